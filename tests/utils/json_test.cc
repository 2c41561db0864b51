/*
 * Checks the JSON layer in both directions: number formatting, writing records, and strict or
 * lenient reading. Small records declare their keys through ToJson and FromJson, or through one
 * shared key list in the case of Node; Marshal and Unmarshal then work through those functions.
 * Reading is tested mostly by what it must refuse: narrowed numbers, trailing bytes, deep nesting.
 * The last test hands the written text to Python, so the writer is not judged by its own reader.
 */
#include "utils/json.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "support/process.h"

namespace ostrel::utils::json {
namespace {

// The edges of plain notation matter here: 1e20 and 1e-6 are written out in full, while 1e21 and
// 1.5e-7 take an exponent. NaN and infinity have no JSON form and become null.
TEST(FormatFloat, Float32ShortestForm) {
  struct Case {
    float v;
    const char* want;
  } cases[] = {
      {3.3f, "3.3"},          {0.1f, "0.1"},         {-2.5f, "-2.5"},     {0.0f, "0"},
      {-0.0f, "-0"},          {100.0f, "100"},       {1e20f, "100000000000000000000"},
      {1e21f, "1e+21"},       {1e-6f, "0.000001"},   {1.5e-7f, "1.5e-7"}, {16777216.0f, "16777216"},
      {3.4028235e38f, "3.4028235e+38"},
      {std::numeric_limits<float>::quiet_NaN(), "null"},
      {std::numeric_limits<float>::infinity(), "null"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatFloat32(c.v), c.want) << c.want;
}

TEST(FormatFloat, Float64ShortestForm) {
  EXPECT_EQ(FormatFloat64(3.3), "3.3");
  EXPECT_EQ(FormatFloat64(static_cast<double>(3.3f)), "3.299999952316284");
  EXPECT_EQ(FormatFloat64(1e16), "10000000000000000");
  EXPECT_EQ(FormatFloat64(123456.789e3), "123456789");
  // The smallest positive double, where a formatter with a fixed number of digits would print zero
  // or needless digits.
  EXPECT_EQ(FormatFloat64(5e-324), "5e-324");
  EXPECT_EQ(FormatFloat64(-18.4236), "-18.4236");
}

struct Inner {
  std::string name;
};
void ToJson(Object& o, const Inner& v) { o.Field("name", v.name); }
Status FromJson(const Value& j, Inner& v) { return Reader(j).Field("name", v.name).status(); }

// One field for each kind of value the tests convert, with defaults that make a fresh record
// predictable.
struct Rec {
  std::int32_t i32 = 0;
  std::uint32_t u32 = 0;
  std::int64_t i64 = 0;
  float f32 = 0;
  std::optional<double> opt;
  std::string text;
  Bytes bytes;
  Time when;
  std::optional<Inner> inner;
  std::vector<Inner> list;
  bool flag = false;
};
// The order of these calls is the order of the keys in the text. Field writes its key even for
// zero or null; OmitEmpty leaves the key out for 0, an empty text, empty bytes or false.
void ToJson(Object& o, const Rec& v) {
  o.Field("i32", v.i32)
      .OmitEmpty("u32", v.u32)
      .Field("i64", v.i64)
      .Field("f32", v.f32)
      .Field("opt", v.opt)
      .OmitEmpty("text", v.text)
      .OmitEmpty("bytes", v.bytes)
      .Field("when", v.when)
      .Field("inner", v.inner)
      .Field("list", v.list)
      .OmitEmpty("flag", v.flag);
}
// Keys missing from the text are no error, so the tests can pass just the key they are about.
// Problems are collected by the reader and come out in status() at the end.
Status FromJson(const Value& j, Rec& v) {
  return Reader(j)
      .Field("i32", v.i32)
      .Field("u32", v.u32)
      .Field("i64", v.i64)
      .Field("f32", v.f32)
      .Field("opt", v.opt)
      .Field("text", v.text)
      .Field("bytes", v.bytes)
      .Field("when", v.when)
      .Field("inner", v.inner)
      .Field("list", v.list)
      .Field("flag", v.flag)
      .status();
}

TEST(JsonWrite, OrderNullsAndOmission) {
  Rec r;
  // An empty optional is written as null and an empty list as [], and a default Time is the first
  // instant of year 1. The four OmitEmpty keys are absent.
  EXPECT_EQ(Marshal(r),
            R"({"i32":0,"i64":0,"f32":0,"opt":null,"when":"0001-01-01T00:00:00Z","inner":null,"list":[]})");
  r.u32 = 7;
  r.f32 = 3.3f;
  r.opt = 0.0;  // a present zero is written
  r.text = "a\"b";
  // The three bytes FF 00 10 split into the 6-bit groups 63, 48, 0 and 16, which base64 writes as
  // "/wAQ".
  r.bytes = {0xff, 0x00, 0x10};
  // The fraction is written without trailing zeros: 120000000 nanoseconds become ".12".
  r.when = Time::FromUnix(1700000000, 120000000);
  r.inner = Inner{"x"};
  r.list = {Inner{"y"}};
  r.flag = true;
  EXPECT_EQ(Marshal(r),
            R"({"i32":0,"u32":7,"i64":0,"f32":3.3,"opt":0,"text":"a\"b","bytes":"/wAQ",)"
            R"("when":"2023-11-14T22:13:20.12Z","inner":{"name":"x"},"list":[{"name":"y"}],"flag":true})");
}

TEST(JsonRead, RoundTripAndCaseInsensitiveKeys) {
  // The extremes of uint32 and int64 must arrive exactly, so integers may not pass through a lossy
  // type. The time has an offset of one hour and must equal 22:13:20 UTC, and the unknown key with
  // its nested value is skipped.
  auto r = Unmarshal<Rec>(
      R"({"I32":-5,"U32":4294967295,"i64":-9223372036854775808,"F32":3.3,"opt":null,"TEXT":"t",)"
      R"("bytes":"/wAQ","when":"2023-11-14T23:13:20.12+01:00","inner":{"NAME":"x"},"list":[{"name":"y"}],)"
      R"("flag":true,"unknown":{"deep":[1,2,3]}})");
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->i32, -5);
  EXPECT_EQ(r->u32, 4294967295u);
  EXPECT_EQ(r->i64, std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(r->f32, 3.3f);
  EXPECT_FALSE(r->opt);
  EXPECT_EQ(r->text, "t");
  EXPECT_EQ(r->bytes, (Bytes{0xff, 0x00, 0x10}));
  EXPECT_EQ(r->when, Time::FromUnix(1700000000, 120000000));
  ASSERT_TRUE(r->inner);
  EXPECT_EQ(r->inner->name, "x");
  ASSERT_EQ(r->list.size(), 1u);
  EXPECT_TRUE(r->flag);
}

TEST(JsonRead, ExactKeyWinsOverCaseFold) {
  // Both keys match "name" when case is ignored. The folded one stands first in the text and still
  // must not supply the value.
  auto r = Unmarshal<Inner>(R"({"NAME":"folded","name":"exact"})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->name, "exact");
}

TEST(JsonRead, RefusesWhatWouldBeTruncatedOrNarrowed) {
  // Integers are refused when written with a fraction or exponent, even 1.0, and when one past the
  // range, such as 2147483648 for int32. The others include a float above its maximum, base64
  // without padding, a date that does not exist (29 February 2023) and text after the value.
  const char* bad[] = {
      R"({"i32":3.7})",          R"({"i32":1e10})",         R"({"i32":2147483648})",
      R"({"i32":1.0})",          R"({"u32":-1})",           R"({"u32":4294967296})",
      R"({"i64":9223372036854775808})", R"({"f32":1e39})",  R"({"i32":"5"})",
      R"({"text":5})",           R"({"flag":"true"})",      R"({"bytes":"not base64!"})",
      R"({"bytes":"/wA"})",      R"({"when":"2023-11-14 22:13:20Z"})", R"({"when":"2023-02-29T00:00:00Z"})",
      R"({"list":{}})",          R"({"inner":{"name":1}})", R"([1])",
      R"({"i32":1} x)",          R"({"i32":})",
  };
  for (const char* text : bad) {
    auto r = Unmarshal<Rec>(text);
    EXPECT_FALSE(r) << text;
  }
  auto r = Unmarshal<Rec>(R"({"inner":{"name":1}})");
  ASSERT_FALSE(r);
  // The message names the path from the outer field inwards, so a fault deep in a record can be
  // found.
  EXPECT_EQ(r.error().Message(), "field \"inner\": field \"name\": cannot decode integer as text");
}

TEST(JsonRead, NullLeavesPlainFieldsAndResetsOptionals) {
  Rec r;
  // Starts with values that differ from the defaults; otherwise a field that null left alone would
  // look the same as one it had reset.
  r.i32 = 9;
  r.opt = 1.0;
  r.list = {Inner{"a"}};
  auto v = Parse(R"({"i32":null,"opt":null,"list":null})");
  ASSERT_TRUE(v);
  // Decodes into the existing record, as Unmarshal returns a new one and could not show which old
  // values survive.
  ASSERT_TRUE(Decode(*v, r));
  EXPECT_EQ(r.i32, 9);
  EXPECT_FALSE(r.opt);
  EXPECT_TRUE(r.list.empty());
}

TEST(JsonRead, LenientModeZeroesMismatchedFields) {
  auto v = Parse(R"({"a":"text","b":12.5,"c":7,"d":"x"})");
  ASSERT_TRUE(v);
  // Starts at 3 so that the reset to 0 is visible: a mismatched field is zeroed, not left as it
  // was, and the status stays good.
  std::int32_t a = 3, c = 0;
  std::optional<double> b;
  std::optional<std::int32_t> d;
  Reader r(*v, Reader::Mode::kLenient);
  r.Field("a", a).Field("b", b).Field("c", c).Field("d", d);
  ASSERT_TRUE(r.status());
  EXPECT_EQ(a, 0);
  EXPECT_EQ(b, 12.5);
  EXPECT_EQ(c, 7);
  EXPECT_EQ(d, 0);  // present with zero
}

// A rule tree holds itself through shared_ptr; keys listed once serve both
// directions.
struct Node {
  std::string op;
  // Null ends the chain and is written as null. A shared_ptr may refer to Node while the type is
  // still incomplete, which a direct member could not.
  std::shared_ptr<Node> child;
};
// V is const Node when writing and Node when reading, and F is the matching writer or reader. A
// key added here therefore serves both directions, and each call returns something that takes the
// next key.
template <class F, class V>
void Fields(F& f, V& v) {
  f("op", v.op)("child", v.child);
}
void ToJson(Object& o, const Node& v) {
  FieldWriter w(o);
  Fields(w, v);
}
Status FromJson(const Value& j, Node& v) {
  FieldReader r(j);
  Fields(r, v);
  // The calls inside Fields report nothing themselves, so this status is the only way a reading
  // error gets out.
  return r.status();
}

TEST(JsonFields, RecursiveRecordBothWays) {
  Node n{"AND", std::make_shared<Node>(Node{"OR", nullptr})};
  const std::string text = Marshal(n);
  EXPECT_EQ(text, R"({"op":"AND","child":{"op":"OR","child":null}})");
  auto back = Unmarshal<Node>(text);
  ASSERT_TRUE(back);
  ASSERT_TRUE(back->child);
  EXPECT_EQ(back->child->op, "OR");
  EXPECT_FALSE(back->child->child);
  // The wrong type sits two children down and must still fail the whole record.
  EXPECT_FALSE(Unmarshal<Node>(R"({"child":{"child":{"op":1}}})"));
}

TEST(JsonRead, RefusesAbsurdNesting) {
  std::string deep;
  // 100000 levels could exhaust the stack of a recursive parser or decoder, so the depth has to be
  // refused with an ordinary error.
  for (int i = 0; i < 100000; ++i) deep += R"({"child":)";
  deep += "null";
  deep += std::string(100000, '}');
  auto r = Unmarshal<Node>(deep);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "JSON text nested too deeply");
  // Brackets inside texts do not count.
  EXPECT_TRUE(Parse("[\"" + std::string(1000, '[') + "\\\"\"]"));
  // The limit is exactly 256 open brackets: 256 parse and 257 do not.
  EXPECT_TRUE(Parse(std::string(256, '[') + std::string(256, ']')));
  EXPECT_FALSE(Parse(std::string(257, '[') + std::string(257, ']')));
}

// Whatever follows the value refuses the text, a NUL before it included.
TEST(JsonRead, RefusesTrailingBytes) {
  using namespace std::string_literals;
  // The s suffix keeps the NUL bytes inside the strings; plain literals would end at the first one
  // and turn "{}\0garbage" into a valid "{}". The last case has a raw NUL within a text, which
  // JSON does not allow.
  for (const std::string& text : {"{}x"s, "{} {}"s, "{}\0"s, "{}\0garbage"s, "{}\0{\"a\":1}"s, "\0{}"s,
                                  "{\"a\":\"x\0y\"}"s}) {
    SCOPED_TRACE(::testing::PrintToString(text));
    auto v = Parse(text);
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error().Message(), "invalid JSON text");
  }
  // White space after the value is the one thing that may follow it.
  EXPECT_TRUE(Parse("{} \n\t "));
  EXPECT_TRUE(Parse(R"({"a":"x\u0000y"})"));  // an escaped NUL is text like any other
}

TEST(JsonRead, RawKeepsValueText) {
  auto v = Parse(R"({"result":{"a":[1,2]}})");
  ASSERT_TRUE(v);
  // Raw takes the nested value as JSON text instead of decoding it, so it can be handled later.
  Raw raw;
  ASSERT_TRUE(Reader(*v).Field("result", raw).status());
  EXPECT_EQ(raw.text, R"({"a":[1,2]})");
}

// The written text must be JSON that an independent parser reads back to the
// same values.
TEST(JsonWrite, PythonReadsTheText) {
  Rec r;
  // Written as 0.1, which Python reads as exactly its own 0.1. Widened to double first, it would
  // be 0.10000000149011612 and fail the comparison.
  r.f32 = 0.1f;
  // Mixes a valid two-byte character, a control character that must be escaped, and an invalid
  // byte that must come back as U+FFFD.
  r.text = "zw\xc3\xa9i \x01 \xff";
  r.when = Time::FromDate(9999, 12, 31, 23, 59, 59, 999999999);
  testing::TempDir dir;
  auto path = dir.Write("rec.json", Marshal(r));
  // A failed assert in the script ends Python with a nonzero status and prints the record to
  // standard error, which the check below shows.
  auto res = testing::RunCommand(
      {"/usr/bin/python3", "-c",
       "import json,sys; d=json.load(open(sys.argv[1])); "
       "assert d['f32']==0.1, d; assert d['text']=='zw\\u00e9i \\x01 \\ufffd', d; "
       "assert d['when']=='9999-12-31T23:59:59.999999999Z', d; print(list(d))",
       path.string()});
  EXPECT_EQ(res.status, 0) << res.err;
  // Python keeps keys in the order of the text, so this also checks the order and that u32, bytes
  // and flag were left out.
  EXPECT_EQ(res.out, "['i32', 'i64', 'f32', 'opt', 'text', 'when', 'inner', 'list']\n");
}

}  // namespace
}  // namespace ostrel::utils::json
