// The environment file: "KEY=value" settings, one per line.
//
// A line is "KEY=value" (blanks allowed around "="), "KEY: value" (white
// space after the colon) or either form after "export ". Keys are letters,
// digits, "_" and ".". Blank lines and lines starting with "#" are skipped;
// "#" ends an unquoted value. Single-quoted values are literal; double-quoted
// values resolve \n, \r and backslash-escaped characters. Unquoted and
// double-quoted values have $NAME and ${NAME} (NAME upper case) replaced by an
// earlier line's value, else by the process environment; "\$" keeps a
// literal dollar. A leading byte-order mark is ignored.
//
// One line that fits none of these forms makes the whole file an error: a
// half-read configuration is worse than none.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"

namespace ostrel::common {

// Settings in file order, keys as written.
using EnvEntries = std::vector<std::pair<std::string, std::string>>;

Result<EnvEntries> ParseEnvFile(std::string_view text);

// True for the names this reader takes: "*.env" and "*.dotenv" (".env"
// itself included), by the last path element's extension.
bool IsEnvFileName(std::string_view path);

// Reads and parses `path`; an error for a name IsEnvFileName() refuses, a
// file that cannot be read, or a malformed line.
Result<EnvEntries> ReadEnvFile(const std::string& path);

}  // namespace ostrel::common
