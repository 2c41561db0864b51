// A small CSV writer: fields separated by commas, each record ended by a line
// feed alone. A field is quoted when it holds a comma, a double quote, a
// carriage return or a line feed, or begins with white space; a double quote
// inside a quoted field is doubled. Spreadsheets then read the cell exactly.
#pragma once

#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel::zorbin {

class CsvWriter {
 public:
  explicit CsvWriter(std::ostream& out) : out_(out) {}

  void Write(const std::vector<std::string>& record);

  static bool FieldNeedsQuotes(std::string_view field);

 private:
  std::ostream& out_;
};

}  // namespace ostrel::zorbin
