#include <cstdio>

int main() {
  std::printf("Version: %s\n", "0.3.4");
  return 0;
}
