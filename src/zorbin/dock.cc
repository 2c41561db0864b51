/*
 * Loads dock records from a JSON cache file and writes them out as CSV. Export reads the whole
 * cache, ParseDocks turns each array element into a Dock through DecodeDock, and ExportRow
 * flattens each Dock into the columns that ExportHeader names. Decoding is lenient: a missing or
 * mistyped value keeps the default of its field, so one odd entry does not stop the export.
 */
#include "zorbin/dock.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/json_depth.h"
#include "zorbin/csv.h"
#include "zorbin/log.h"

namespace ostrel::zorbin {
namespace {

using nlohmann::json;

// Folds only the ASCII letters; other bytes must match exactly.
bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// The value stored under `name`: an exact key first, else the last key that
// matches without regard to case.
const json* Field(const json& obj, std::string_view name) {
  auto exact = obj.find(std::string(name));
  if (exact != obj.end()) return &*exact;
  const json* found = nullptr;
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    // There is no break, so a later match replaces an earlier one. The json type iterates its keys
    // in sorted order, not file order: of "VPNid" and "vpnid" the second wins, as capitals sort
    // first.
    if (EqualFold(it.key(), name)) found = &it.value();
  }
  return found;
}

void Text(const json& obj, std::string_view name, std::string& out) {
  // Leaves out untouched when the key is absent or its value is not a string.
  if (const json* v = Field(obj, name); v != nullptr && v->is_string()) out = v->get<std::string>();
}

Dock DecodeDock(const json& obj) {
  Dock d;
  // An array element that is not an object still yields a Dock with default values, and so a row
  // in the export.
  if (!obj.is_object()) return d;
  Text(obj, "VPNID", d.VPNID);
  if (const json* v = Field(obj, "DockType"); v != nullptr && v->is_number_integer()) {
    // A value outside int range reads as Branch, the text form of any unknown kind.
    if (v->is_number_unsigned()) {
      // The parser stores non-negative integers as unsigned, so they are compared before being
      // narrowed: 3000000000 is above INT32_MAX (2147483647) and reads as Branch instead of
      // wrapping to a negative number.
      auto u = v->get<std::uint64_t>();
      d.DockType = u <= static_cast<std::uint64_t>(INT32_MAX) ? static_cast<int>(u) : Branch;
    } else {
      auto i = v->get<std::int64_t>();
      d.DockType = (i >= INT32_MIN && i <= INT32_MAX) ? static_cast<int>(i) : Branch;
    }
  }
  Text(obj, "KrxMAC", d.KrxMAC);
  Text(obj, "YRNLinkVersion", d.YRNLinkVersion);
  Text(obj, "CreatedOn", d.CreatedOn);
  Text(obj, "Comment", d.Comment);
  if (const json* c = Field(obj, "CertificateDetails"); c != nullptr && c->is_object()) {
    Text(*c, "Subject", d.CertificateDetails.Subject);
    Text(*c, "ExpireOn", d.CertificateDetails.ExpireOn);
  }
  Text(obj, "IMEI", d.IMEI);
  Text(obj, "Error", d.Error);
  if (const json* v = Field(obj, "KRXInstalled"); v != nullptr && v->is_boolean()) d.KRXInstalled = v->get<bool>();
  Text(obj, "KRXVersion", d.KRXVersion);
  Text(obj, "KeyUpdater", d.KeyUpdater);
  return d;
}

}  // namespace

std::string DockTypeString(int type) { return type == CIT ? "CIT" : "Branch"; }

std::vector<Dock> ParseDocks(std::string_view text) {
  std::vector<Dock> docks;
  // A cache file nested beyond any dock record reads as no docks, like one
  // that does not parse.
  if (common::JsonTooDeepAt(text)) return docks;
  // With exceptions off, a syntax error gives a discarded value, which is not an array and so
  // fails the next test.
  json doc = json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (!doc.is_array()) return docks;
  docks.reserve(doc.size());
  for (const auto& item : doc) docks.push_back(DecodeDock(item));
  return docks;
}

std::vector<std::string> ExportHeader() {
  return {"VPN ID", "MAC", "Dock type", "KRX Installed", "KRX Version", "Key Updater", "Created on", "Comment", "Error"};
}

std::vector<std::string> ExportRow(const Dock& d) {
  // The order must stay in step with ExportHeader, since nothing but position ties a value to its
  // column.
  return {d.VPNID,
          d.KrxMAC,
          DockTypeString(d.DockType),
          d.KRXInstalled ? "true" : "false",
          d.KRXVersion,
          d.KeyUpdater,
          d.CreatedOn.empty() ? std::string(kDefaultCreatedOn) : d.CreatedOn,
          d.Comment,
          d.Error};
}

Status Export(const std::string& cache_file, const std::string& export_file) {
  Log("Exporting to output file\n");
  std::vector<Dock> docks;
  std::ifstream in(cache_file, std::ios::binary);
  if (!in) {
    Log("Could not read cached file...using empty cache");
  } else {
    std::ostringstream text;
    text << in.rdbuf();
    docks = ParseDocks(text.str());
  }

  // Opening truncates the export file, which happens only after the cache is fully in memory.
  std::ofstream out(export_file, std::ios::binary | std::ios::trunc);
  if (!out) {
    return Fail(fmt::format("open {}: {}", export_file, std::strerror(errno)));
  }
  CsvWriter writer(out);
  writer.Write(ExportHeader());
  for (const auto& d : docks) writer.Write(ExportRow(d));
  out.flush();
  return {};
}

}  // namespace ostrel::zorbin
