/*
 * Pins the exact bytes written by the CSV writer and by the export of a JSON dock cache. Field
 * cases pass through a writer into a string stream. Export cases put a cache file into a temporary
 * directory, run Export() and compare the whole output file with a fixed header plus the expected
 * rows. The remaining tests cover an output file that cannot be created, a cache that must stay
 * unchanged and the limit on JSON nesting.
 */
#include "zorbin/csv.h"

#include <sstream>

#include <gtest/gtest.h>

#include "support/process.h"
#include "zorbin/dock.h"
#include "zorbin/log_capture.h"

namespace ostrel::zorbin {
namespace {

using ostrel::testing::ReadFile;
using ostrel::testing::TempDir;

struct FieldCase {
  std::string field;
  std::string written;
};

class ZorbinCsvFieldTest : public ::testing::TestWithParam<FieldCase> {};

TEST_P(ZorbinCsvFieldTest, WritesFieldAsSpreadsheetsReadIt) {
  std::ostringstream out;
  // The second field puts a comma right after the field under test, so an empty field or a
  // trailing blank still shows: "" must give ",x\n".
  CsvWriter(out).Write({GetParam().field, "x"});
  EXPECT_EQ(out.str(), GetParam().written + ",x\n");
}

// A comma, a quote, a CR, an LF or a leading blank calls for quotes, and a UTF-8 no-break space
// counts as a leading blank. Trailing and inner blanks do not. Quotes inside a field are doubled,
// so a lone quote becomes four. Bytes outside ASCII pass unchanged, even "\xFF", which is not
// valid UTF-8.
INSTANTIATE_TEST_SUITE_P(
    Fields, ZorbinCsvFieldTest,
    ::testing::Values(FieldCase{"", ""}, FieldCase{"plain", "plain"}, FieldCase{"a,b", "\"a,b\""},
                      FieldCase{"say \"hi\"", "\"say \"\"hi\"\"\""}, FieldCase{"\"", "\"\"\"\""},
                      FieldCase{"line\nbreak", "\"line\nbreak\""}, FieldCase{"cr\rhere", "\"cr\rhere\""},
                      FieldCase{" leading blank", "\" leading blank\""}, FieldCase{"\tleading tab", "\"\tleading tab\""},
                      FieldCase{"\xC2\xA0nbsp first", "\"\xC2\xA0nbsp first\""},
                      FieldCase{"trailing blank ", "trailing blank "}, FieldCase{"in side", "in side"},
                      FieldCase{"caf\xC3\xA9", "caf\xC3\xA9"}, FieldCase{"\xFF", "\xFF"}));

TEST(ZorbinCsvWriterTest, RecordsEndWithLineFeedAlone) {
  std::ostringstream out;
  CsvWriter w(out);
  w.Write({"a", "b"});
  w.Write({"", "", ""});
  w.Write({});
  // Three empty fields leave two commas, and a record without fields still writes its line feed,
  // which gives the empty last line.
  EXPECT_EQ(out.str(), "a,b\n,,\n\n");
}

struct ExportCase {
  // Used as the test's name suffix, so it must be unique within the suite and hold just letters,
  // digits or underscores.
  std::string name;
  std::string cache;  // empty: no cache file at all
  std::string csv;    // rows after the header
};

// Expected even when there are no docks. Error is the last column, so a row without an error ends
// in a comma.
const char kHeader[] = "VPN ID,MAC,Dock type,KRX Installed,KRX Version,Key Updater,Created on,Comment,Error\n";

class ZorbinExportTest : public ::testing::TestWithParam<ExportCase> {
 protected:
  // As a fixture member it is in place before the test body calls Export().
  testing::LogCapture log_;
};

TEST_P(ZorbinExportTest, WritesHeaderAndOneRowPerDock) {
  TempDir dir;
  std::string cache = (dir / "cache.json").string();
  if (!GetParam().cache.empty()) dir.Write("cache.json", GetParam().cache);
  auto out = dir / "export.csv";
  ASSERT_TRUE(Export(cache, out.string()));
  EXPECT_EQ(ReadFile(out), kHeader + GetParam().csv);
  EXPECT_NE(log_.text().find("Exporting to output file\n"), std::string::npos);
  // The warning belongs to a missing file alone: "NotJson" also exports just the header, but must
  // not log it.
  EXPECT_EQ(log_.text().find("Could not read cached file...using empty cache") != std::string::npos,
            GetParam().cache.empty());
}

// DockType 1 is written as CIT; 7, a missing value, a string and a number too large for 32 bits
// all give Branch. A missing CreatedOn gets a fixed default date. A key in lower case is accepted,
// but the exact spelling wins when both are present. A value of the wrong type leaves its own
// field at the default and keeps the rest of the record, as "kept" shows, and a null element still
// produces a row. IMEI, YRNLinkVersion and CertificateDetails have no column.
INSTANTIATE_TEST_SUITE_P(
    Caches, ZorbinExportTest,
    ::testing::Values(
        ExportCase{"MissingCache", "", ""}, ExportCase{"EmptyArray", "[]", ""},
        ExportCase{"NotJson", "{broken", ""}, ExportCase{"NotAnArray", R"({"VPNID":"a"})", ""},
        ExportCase{"FullRecord",
                   R"([{"VPNID":"dock-1","DockType":1,"KrxMAC":"aabbccddeeff","YRNLinkVersion":"9",
                        "CreatedOn":"01 Jan 21 10:00 SAST","Comment":"ok","IMEI":"35","Error":"",
                        "CertificateDetails":{"Subject":"CN=x","ExpireOn":"2030"},
                        "KRXInstalled":true,"KRXVersion":"2.1","KeyUpdater":"v3"}])",
                   "dock-1,aabbccddeeff,CIT,true,2.1,v3,01 Jan 21 10:00 SAST,ok,\n"},
        ExportCase{"DefaultsAndUnknownType", R"([{"VPNID":"dock-2","DockType":7}])",
                   "dock-2,,Branch,false,,,03 Aug 20 13:00 SAST,,\n"},
        ExportCase{"LowerCaseKeys", R"([{"vpnid":"dock-3","docktype":1,"krxmac":"m","krxinstalled":true,
                                       "createdon":"d","comment":"c","error":"e","krxversion":"v","keyupdater":"k"}])",
                   "dock-3,m,CIT,true,v,k,d,c,e\n"},
        ExportCase{"ExactKeyWinsOverOtherCase", R"([{"vpnid":"lower","VPNID":"exact"}])",
                   "exact,,Branch,false,,,03 Aug 20 13:00 SAST,,\n"},
        ExportCase{"QuotedComments",
                   R"([{"VPNID":"d","Comment":"north, gate"},{"VPNID":"e","Comment":"the \"old\" one"},
                      {"VPNID":"f","Comment":" indented"}])",
                   "d,,Branch,false,,,03 Aug 20 13:00 SAST,\"north, gate\",\n"
                   "e,,Branch,false,,,03 Aug 20 13:00 SAST,\"the \"\"old\"\" one\",\n"
                   "f,,Branch,false,,,03 Aug 20 13:00 SAST,\" indented\",\n"},
        ExportCase{"WrongTypesLeaveFieldsEmpty",
                   R"([{"VPNID":5,"DockType":"1","KRXInstalled":"yes","Comment":"kept"},null,{"DockType":99999999999}])",
                   ",,Branch,false,,,03 Aug 20 13:00 SAST,kept,\n"
                   ",,Branch,false,,,03 Aug 20 13:00 SAST,,\n"
                   ",,Branch,false,,,03 Aug 20 13:00 SAST,,\n"}),
    [](const auto& info) { return info.param.name; });

TEST(ZorbinExportFailureTest, ExportFileThatCannotBeCreatedIsAnError) {
  TempDir dir;
  testing::LogCapture log;
  // The cache is missing as well, but that alone still lets an export succeed, so the failure
  // comes from the absent output directory.
  auto st = Export((dir / "cache.json").string(), (dir / "no-such-dir" / "export.csv").string());
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Message().find("no-such-dir/export.csv"), std::string::npos);
}

TEST(ZorbinExportFailureTest, ExportNeverWritesTheCache) {
  TempDir dir;
  auto cache = dir.Write("cache.json", R"([{"VPNID":"d"}])");
  testing::LogCapture log;
  ASSERT_TRUE(Export(cache.string(), (dir / "out.csv").string()));
  // The record leaves out most fields, so a cache written back with its defaults filled in would
  // differ from these bytes.
  EXPECT_EQ(ReadFile(cache), R"([{"VPNID":"d"}])");
}

// A cache file nested beyond the JSON depth limit reads as no docks, as one
// that does not parse; nesting within it still reads.
TEST(ZorbinCacheTest, DeeplyNestedCacheReadsAsNoDocks) {
  // The brackets balance, so the text is well-formed JSON and its depth alone accounts for the
  // empty result.
  const std::string deep = R"([{"VPNID":"d","x":)" + std::string(300000, '[') + std::string(300000, ']') + "}]";
  EXPECT_TRUE(ParseDocks(deep).empty());
  // With the outer array and object this nests 202 levels deep. The unknown key "x" must not cost
  // the dock its record.
  const std::string within = R"([{"VPNID":"d","x":)" + std::string(200, '[') + std::string(200, ']') + "}]";
  auto docks = ParseDocks(within);
  ASSERT_EQ(docks.size(), 1u);
  EXPECT_EQ(docks[0].VPNID, "d");
}

}  // namespace
}  // namespace ostrel::zorbin
