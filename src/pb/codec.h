// Encoding and decoding of key link messages with the checks the wire needs.
//
// Marshal refuses a message whose text fields hold invalid UTF-8 (the C++
// runtime would only log and send the bytes anyway); Unmarshal refuses
// malformed wire data and invalid UTF-8 in text fields. Neither throws, and
// error texts never carry field contents. Unmarshal keeps in the message
// whatever it decoded before a fault, so callers that want to go on with a
// partly decoded message may.
//
// Protobuf's own log lines are routed into our logger (module "protobuf")
// once this library is loaded. Thread safety: all functions may be called
// from any thread.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <google/protobuf/message.h>

#include "common/error.h"

namespace ostrel::pb {

Result<std::vector<std::uint8_t>> Marshal(const google::protobuf::Message& message);
Status Unmarshal(std::span<const std::uint8_t> data, google::protobuf::Message& message);

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool ValidUTF8(std::string_view text);
// The text with every byte that does not start a valid character (by the
// rule above) replaced by U+FFFD; a valid text comes back unchanged.
std::string RepairUTF8(std::string_view text);

// Protobuf's log lines go to our logger. Idempotent; runs at load time too.
void RouteProtobufLogs();

}  // namespace ostrel::pb
