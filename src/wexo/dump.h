// Hex dumps of labelled buffers to standard output, switched process-wide.
//
// Callers never pass key material (shared secrets, session keys, PINs).
// SetDumpEnabled is called once at start-up before any session thread starts;
// DebugPrint takes no lock, so dumps of concurrent sessions may interleave.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace ostrel::wexo {

// Off until start-up switches it with the configuration's dump setting.
void SetDumpEnabled(bool enabled);
bool DumpEnabled();

// The dump text: the label, then per 16 bytes a line "%08X " offset and the
// bytes as "%02X " with one extra blank after the eighth, then
// "\nTotal bytes %d\n".
std::string FormatDump(std::string_view label, std::span<const std::uint8_t> data);

// Writes FormatDump to standard output when dumping is on.
void DebugPrint(std::string_view label, std::span<const std::uint8_t> data);

}  // namespace ostrel::wexo
