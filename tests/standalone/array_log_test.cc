#include "standalone/array_log.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "utils/json.h"

namespace ostrel::service::storefile {
namespace {

namespace json = utils::json;

struct Split {
  Result<ArrayOutline> outline;
  std::vector<std::string> elements;  // each as the compact text of its parse
};

// Splits `text` fed in pieces of `piece` bytes (0: whole), each element
// checked by the general parser, as the store's readers check theirs.
Split SplitInPieces(std::string_view text, std::size_t piece) {
  Split out{ArrayOutline{}, {}};
  ArraySplitter splitter;
  auto on_element = [&out](std::string_view element) -> Status {
    auto v = json::Parse(element);
    if (!v) return std::unexpected(v.error());
    out.elements.push_back(v->dump());
    return {};
  };
  if (piece == 0) piece = text.size() + 1;
  for (std::size_t at = 0; at < text.size(); at += piece) {
    if (auto s = splitter.Feed(text.substr(at, piece), on_element); !s) {
      out.outline = std::unexpected(s.error());
      return out;
    }
  }
  out.outline = splitter.Finish();
  return out;
}

// Every text that the general parser reads as a list or null reads the same
// element by element, whatever the pieces it comes in; every text it refuses
// is refused, except for the remainder of a cut append after the list.
TEST(ArraySplitter, AgreesWithTheWholeTextParse) {
  const std::string deep_ok = "[" + std::string(255, '[') + std::string(255, ']') + "]";
  const std::string deep_bad = "[" + std::string(256, '[') + std::string(256, ']') + "]";
  struct Case {
    std::string text;
    std::size_t remainderAt = 0;  // where a cut append's remainder begins
  } cases[] = {
      {""},
      {"null"},
      {" null \n"},
      {"[]"},
      {" [ \n ] \n"},
      {"[1]"},
      {R"([1,{"a":[1,{"b":"]"}]},"x,]\"\\",[],null,true,-2.5e3])"},
      {"[\n  {\"id\": 1},\n  {\"id\": 2}\n]\n"},
      {"\xEF\xBB\xBF[1]"},
      {deep_ok},
      {"[1]{\"id\":3,\"ty", 3},
      {"[1]{\"id\":3}]", 3},
      {std::string("[1]\0\0\0", 6), 3},
      // A NUL anywhere but where a cut append leaves it.
      {std::string("null\0[1", 7)},
      {std::string("[1] \0x", 6)},
      {std::string("[{}\0]", 5)},
      {std::string("[{}\0,1]", 7)},
      {std::string("[\"a\0\"]", 6)},
      {std::string("[\0]", 3)},
      // Refused by both.
      {"  "},
      {"["},
      {"[1"},
      {"[1,]"},
      {"[,1]"},
      {"[1 2]"},
      {"[1}]"},
      {"[{]}"},
      {"[\"ab]"},
      {"[1]]"},
      {"[1]x"},
      {"[1] {}"},
      {"[1]\n{}"},
      {"{}"},
      {"1"},
      {"nul"},
      {"nullx"},
      {"null []"},
      {"[\xEF\xBB\xBF" "1]"},
      {"\xEF\xBB"},
      {"\xEF\xBB\xBF"},
      {deep_bad},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.text.substr(0, 60)));
    // What the general parser makes of the text, or of the list before the
    // remainder.
    std::string_view whole = c.remainderAt > 0 ? std::string_view(c.text).substr(0, c.remainderAt) : c.text;
    const std::size_t end = whole.find_last_of(']') + 1;
    auto parsed = whole.empty() ? json::Parse("null") : json::Parse(whole);
    const bool readable = parsed && (parsed->is_null() || parsed->is_array());
    for (std::size_t piece : {0, 1, 2, 7}) {
      SCOPED_TRACE(piece);
      auto split = SplitInPieces(c.text, piece);
      ASSERT_EQ(split.outline.has_value(), readable) << (split.outline ? "" : split.outline.error().Message());
      if (!readable) continue;
      EXPECT_EQ(split.outline->list, parsed->is_array());
      if (!parsed->is_array()) continue;
      EXPECT_EQ(split.outline->end, end);
      EXPECT_EQ(split.outline->elements, parsed->size());
      std::vector<std::string> want;
      for (const auto& e : *parsed) want.push_back(e.dump());
      EXPECT_EQ(split.elements, want);
    }
  }
}

TEST(ArraySplitter, ElementErrorsNameTheIndexAndStopTheReading) {
  int seen = 0;
  auto outline = SplitArray("[1,2,3,4]", [&seen](std::string_view element) -> Status {
    ++seen;
    if (element == "3") return Fail("no threes");
    return {};
  });
  ASSERT_FALSE(outline);
  EXPECT_EQ(outline.error().Message(), "[2]: no threes");
  EXPECT_EQ(seen, 3);
}

}  // namespace
}  // namespace ostrel::service::storefile
