// A dock's record in zorbin's JSON cache file, and the CSV export of those
// records. The export only reads the cache file; it never writes it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace ostrel::zorbin {

enum DockType : int { Branch = 0, CIT = 1 };

// "CIT" for 1, "Branch" for every other value.
std::string DockTypeString(int type);

struct CertificateDetails {
  std::string Subject;
  std::string ExpireOn;
};

struct Dock {
  std::string VPNID;
  int DockType = Branch;
  std::string KrxMAC;
  std::string YRNLinkVersion;
  std::string CreatedOn;
  std::string Comment;
  zorbin::CertificateDetails CertificateDetails;
  std::string IMEI;
  std::string Error;
  bool KRXInstalled = false;
  std::string KRXVersion;
  std::string KeyUpdater;
};

// Decodes the cache file's JSON array. Keys match the field names without
// regard to letter case (an exact match wins); unknown keys are ignored and a
// value of the wrong type leaves its field empty. Text that is not a JSON
// array gives no docks.
std::vector<Dock> ParseDocks(std::string_view json);

inline constexpr std::string_view kDefaultCreatedOn = "03 Aug 20 13:00 SAST";

// The nine CSV columns, header first.
std::vector<std::string> ExportHeader();
std::vector<std::string> ExportRow(const Dock& dock);

// Writes the docks of `cache_file` as CSV to `export_file` (created or
// truncated). A missing or unreadable cache gives the header row alone; only
// a failure to create the export file is an error.
Status Export(const std::string& cache_file, const std::string& export_file);

}  // namespace ostrel::zorbin
