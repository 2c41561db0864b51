/*
 * Leads a key through the update phase: a notification, a request for its CA information, then the
 * files, one at a time and in chunks. requestManager passes each command down these steps; a step
 * that has nothing to say returns an empty reply and the command goes on to the next.
 * fileTransferManager holds the queue and the file on offer, while a fileTransferHandler cuts that
 * file to the packet size the key asked for. The key drives the transfer: its acknowledgement
 * decides whether the next chunk, a new offer of the same file or the next file follows.
 */
#include "session/update_handler.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <limits>
#include <utility>

#include "common/logging.h"
#include "pb/codec.h"
#include "proto/secure.h"
#include "transformer/transformer.h"
#include "utils/time.h"

namespace ostrel::session {

const Error ErrFileCRCFailed = Error::New("file crc32 failed");
const Error ErrInvalidFileType = Error::New("invalid file type");
const Error ErrInvalidBinaryType = Error::New("invalid binary type");
const Error ErrGeneralFileTransfer = Error::New("general file transfer error");

namespace {

// Retries of one file before it is reported failed.
constexpr std::int8_t kMaxAttempts = 3;

logging::Line At(const char* module, logging::Level level, domain::KeySerialNumber serial) {
  return std::move(logging::Logger(module).At(level).Str("key", domain::Hex(serial)));
}

// The two plain lines of the update phase go to standard output, outside the
// log, as operators watch them there.
void PrintLine(const char* text) {
  std::fputs(text, stdout);
  // Standard output is fully buffered when it is not a terminal, so without the flush the line
  // could stay unseen for long.
  std::fflush(stdout);
}

// A message that cannot be built comes back as an error, not as an empty Reply, which callers take
// to mean that there is nothing to send.
template <class M>
Result<Reply> Answer(pb::BufferType command, const M& message) {
  auto reply = proto::CreateOstrelMessage(command, message);
  if (!reply) return Fail(reply.error());
  return Reply(std::move(*reply));
}

Result<Reply> UpdatesDone() { return Answer(pb::UPDATES_DONE, pb::VornFileTransferData{}); }

// Maps the negative sequence of an acknowledgement to its error; -4 and below are the general one.
// The objects have static storage, so the reference stays valid. runTransfer looks only at whether
// there is an error, so the retry is the same for each of them.
const Error& AckError(std::int32_t sequence) {
  switch (sequence) {
    case -1:
      return ErrFileCRCFailed;
    case -2:
      return ErrInvalidFileType;
    case -3:
      return ErrInvalidBinaryType;
    default:
      return ErrGeneralFileTransfer;
  }
}

// Built at compile time: entry i is the CRC remainder of the single byte i, worked out bit by bit
// with the reflected polynomial, so that CRC32 needs one lookup per byte.
constexpr std::array<std::uint32_t, 256> kCRC32Table = [] {
  std::array<std::uint32_t, 256> table{};
  for (std::uint32_t i = 0; i < 256; ++i) {
    std::uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    table[i] = c;
  }
  return table;
}();

}  // namespace

// The common CRC-32, as in zlib: it starts from all ones and inverts the result. The ASCII digits
// 123456789 give 0xCBF43926, and empty data gives 0.
std::uint32_t CRC32(std::span<const std::uint8_t> data) {
  std::uint32_t crc = 0xFFFFFFFFu;
  for (std::uint8_t b : data) crc = kCRC32Table[(crc ^ b) & 0xFFu] ^ (crc >> 8);
  return crc ^ 0xFFFFFFFFu;
}

// Describes a file to the key before any data is sent. Size and checksum cover the whole file, not
// a chunk, and a type other than the three named cases is announced as firmware.
pb::VornFile convertFile(const domain::File& file) {
  pb::VornFile out;
  switch (file.FileType) {
    case domain::FileType::CERTIFICATE:
      out.set_file_type(pb::CERTIFICATE);
      break;
    case domain::FileType::KEY:
      out.set_file_type(pb::KEY);
      break;
    case domain::FileType::CA:
      out.set_file_type(pb::CA);
      break;
    default:
      out.set_file_type(pb::FIRMWARE);
      break;
  }
  out.set_name(file.Name);
  out.set_size(static_cast<std::uint32_t>(file.Data.size()));
  out.set_crc(CRC32(file.Data));
  return out;
}

// ---- Notification step

notificationHandler::notificationHandler(std::shared_ptr<service::INotificationService> service)
    : notificationService(std::move(service)) {}

void notificationHandler::Initialize(domain::KeySerialNumber serial) {
  // Set before the call, so the service is asked once per handler even if it fails. After a
  // failure the notification stays empty and the step ends as if there were none.
  if (fetched) return;
  fetched = true;
  auto result = notificationService->GetKeyNotification(serial);
  if (!result) {
    logging::Err().Msgf("Could not retieve notifications. {}", result.error().Message());
    return;
  }
  notification = std::move(*result);
}

Result<Reply> notificationHandler::Handle(pb::BufferType command, std::span<const std::uint8_t>, SessionInfo& session) {
  if (handled) return Reply{};
  // Until the key acknowledges, each other command is answered with the notification again. The
  // step ends on TRANSFER_ACK or when there is no notification; in the latter case the empty reply
  // lets the same command move on to the next step.
  if (command != pb::TRANSFER_ACK) {
    Initialize(session.KeySerial());
    if (notification) {
      logging::Debug().Msgf("Notification Top: {}, Bottom: {}, Colour: {}", notification->Top, notification->Bottom,
                            notification->Color);
      return Answer(pb::NOTIFICATION_REPLY, transformer::ConvertUpdateNotification(*notification));
    }
  }
  handled = true;
  return Reply{};
}

// ---- CA step

caHandler::caHandler(std::shared_ptr<service::IKeyService> service) : keyService(std::move(service)) {}

Result<Reply> caHandler::Handle(pb::BufferType command, std::span<const std::uint8_t> payload, SessionInfo& session) {
  if (handled) return Reply{};
  const domain::Key* key = session.KeyDetails();
  const domain::KeySerialNumber serial = session.KeySerial();
  // Asked at most once, and only of a key whose details are known and show no CA. Whichever
  // command arrives first is answered with this request, so that command gets no other answer.
  if (!requested && key != nullptr && !key->CA) {
    At("request-ca", logging::Level::kDebug, serial).Msg("Request key CA");
    PrintLine("Request key CA\n");
    requested = true;
    return Answer(pb::CA_INFO_REQUEST, pb::TransactionLogicState{});
  }
  // For a key that already has a CA, this is the usual way out: the step stays unhandled and lets
  // other commands through each time.
  if (command != pb::CA_INFO_REPLY) return Reply{};
  if (key == nullptr) {
    // Without the key details there is no key id to record the CA under.
    logging::Warn().Msg("CA information before the key details; not recorded");
    return Reply{};
  }
  pb::CaInformation info;
  // A damaged reply is still recorded with whatever it yielded.
  if (auto s = pb::Unmarshal(payload, info); !s) {
    logging::Warn().Msgf("Failed to unmarshal CA [{}]", s.error().Message());
  }
  At("request-transfer", logging::Level::kDebug, serial).Msgf("CA {}", info.subject());
  domain::UpdateCertificate ca;
  ca.DistinguishName = info.subject();
  ca.ExpireOn = utils::Time::FromUnix(info.until());
  ca.IssuedOn = utils::Time::FromUnix(info.from());
  ca.KeyId = key->ID;
  At("session-details", logging::Level::kInfo, serial).Msg("Update key CA");
  (void)keyService->UpdateKeyCA(ca);
  handled = true;
  return Reply{};
}

// ---- Chunking

fileTransferHandler::fileTransferHandler(domain::Bytes fileData, std::int32_t chunkSize) {
  // The length is read before the data is moved away below. chunkSize must be positive, which the
  // caller checks.
  const auto length = static_cast<std::int64_t>(fileData.size());
  // Rounds up: 10 bytes in chunks of 4 make (10 + 3) / 4 = 3 chunks and a last index of 2. An
  // empty file makes 0 chunks and an index of -1, which Handle takes as nothing to send.
  const std::int64_t chunks = (length + chunkSize - 1) / chunkSize;
  flow.fileData = std::move(fileData);
  flow.chunkSize = chunkSize;
  flow.maxChunkIndex =
      static_cast<std::int32_t>(std::min<std::int64_t>(chunks - 1, std::numeric_limits<std::int32_t>::max()));
}

domain::FileChunk fileTransferHandler::chunk(std::int32_t index) const {
  // Callers keep 0 <= index <= maxChunkIndex, so start lies inside the file.
  const auto size = static_cast<std::int64_t>(flow.fileData.size());
  const std::int64_t start = static_cast<std::int64_t>(index) * flow.chunkSize;
  // The last chunk may be short: with 10 bytes in chunks of 4, index 2 covers bytes 8 and 9.
  const std::int64_t end = std::min<std::int64_t>(start + flow.chunkSize, size);
  return domain::FileChunk{.Sequence = index,
                           .Data = domain::Bytes(flow.fileData.begin() + start, flow.fileData.begin() + end)};
}

// There are three outcomes: a chunk to send, an empty optional when the file is complete, and an
// error when the key reports a failure. No position is stored; the next chunk follows from the
// number in the acknowledgement, so a repeated acknowledgement gets the same chunk again.
Result<std::optional<domain::FileChunk>> fileTransferHandler::Handle(pb::BufferType command,
                                                                     std::span<const std::uint8_t> payload,
                                                                     domain::KeySerialNumber serial) {
  if (command == pb::FILE_TRANSFER_RESPONSE) {
    // An empty file is complete as soon as the key takes the offer, with no data message.
    if (flow.maxChunkIndex < 0) return std::optional<domain::FileChunk>{};
    return chunk(0);
  }
  pb::VornFileTransferAck ack;
  std::int32_t sequence = 0;
  if (auto s = pb::Unmarshal(payload, ack); !s) {
    logging::Warn().Msgf("Failed to unmarshal request [{}]", s.error().Message());
  } else {
    sequence = ack.sequence();
  }
  At("session-files", logging::Level::kDebug, serial).Msgf("Key acknowledge chunk {}", sequence);
  if (sequence < 0) return Fail(AckError(sequence));
  // The server always sends the chunk after the one acknowledged; past the
  // last chunk the file is complete. 64-bit, so that INT32_MAX + 1 cannot wrap.
  const std::int64_t next = static_cast<std::int64_t>(sequence) + 1;
  // With a last index of 2, acknowledging 1 sends chunk 2 and acknowledging 2 completes the file.
  if (next > flow.maxChunkIndex) return std::optional<domain::FileChunk>{};
  return chunk(static_cast<std::int32_t>(next));
}

// ---- File step

fileTransferManager::fileTransferManager(std::shared_ptr<service::IFileService> service)
    : fileService(std::move(service)) {}

Result<Reply> fileTransferManager::Handle(pb::BufferType command, std::span<const std::uint8_t> payload,
                                          SessionInfo& session) {
  const domain::KeySerialNumber serial = session.KeySerial();
  switch (command) {
    case pb::UPDATE_REQUEST: {
      // An update request starts the step afresh: the file on offer and its chunking are dropped
      // before the service is asked.
      activeFile.reset();
      transferHandler.reset();
      auto fetched = fileService->FetchFiles(serial);
      if (!fetched) {
        At("session-files", logging::Level::kError, serial).Msg("Failed to retrieve files for key");
      } else {
        // Replaces the queue instead of adding to it, so a repeated request does not queue a file
        // twice. After a failed fetch the queue stays as it was, and offerNext goes on with what
        // it holds.
        files.assign(std::make_move_iterator(fetched->begin()), std::make_move_iterator(fetched->end()));
      }
      return offerNext();
    }
    case pb::FILE_TRANSFER_RESPONSE: {
      // Nothing on offer: tell the key there is nothing to take.
      if (!activeFile) return UpdatesDone();
      pb::VornFileTransferResponse response;
      if (auto s = pb::Unmarshal(payload, response); !s) {
        logging::Warn().Msgf("Failed to unmarshal request [{}]", s.error().Message());
      }
      At("session-files", logging::Level::kDebug, serial).Msgf("Send {}", activeFile->Name);
      const std::uint32_t packetSize = response.packet_size();
      // Zero would divide by zero when the chunks are counted, and a value above INT32_MAX would
      // turn negative in the cast below.
      if (packetSize == 0 || packetSize > static_cast<std::uint32_t>(std::numeric_limits<std::int32_t>::max())) {
        // No usable chunk size: counts as a failed attempt, never as delivered.
        At("session-files", logging::Level::kWarn, serial)
            .Msgf("Unusable packet size {} for {}", packetSize, activeFile->Name);
        // The new take replaces the old chunking, and this one has none.
        transferHandler.reset();
        return retry(serial);
      }
      // The handler gets its own copy of the data, because activeFile must keep its bytes for
      // another offer. Each take starts again at chunk 0.
      transferHandler = std::make_unique<fileTransferHandler>(activeFile->Data, static_cast<std::int32_t>(packetSize));
      return runTransfer(command, payload, serial);
    }
    case pb::TRANSFER_ACK:
      if (!activeFile) return UpdatesDone();
      // An acknowledgement before the key first took the offer of this file
      // has nothing to acknowledge. After a re-offer the file's chunking is
      // still there: a further negative acknowledgement is the next attempt.
      if (!transferHandler) return Reply{};
      return runTransfer(command, payload, serial);
    default:
      return Reply{};
  }
}

// Turns the outcome of the chunking into a reply: an error becomes a retry, a chunk becomes
// TRANSFER_DATA, and no chunk means the file is delivered. Both activeFile and transferHandler
// must be set, as its two callers see to.
Result<Reply> fileTransferManager::runTransfer(pb::BufferType command, std::span<const std::uint8_t> payload,
                                               domain::KeySerialNumber serial) {
  auto next = transferHandler->Handle(command, payload, serial);
  if (!next) return retry(serial);
  if (*next) {
    pb::VornFileTransferData data;
    data.set_sequence(static_cast<std::uint32_t>((*next)->Sequence));
    data.set_data((*next)->Data.data(), (*next)->Data.size());
    return Answer(pb::TRANSFER_DATA, data);
  }
  (void)fileService->DownloadedFile(activeFile->Id);
  // The id has to be read before offerNext, which replaces or clears activeFile.
  downloadedFileIds.push_back(activeFile->Id);
  return offerNext();
}

Result<Reply> fileTransferManager::offerNext() {
  // The chunking belongs to the file just left. If it stayed, an acknowledgement arriving before
  // the key takes the new offer would be answered with chunks of the old file.
  transferHandler.reset();
  if (files.empty()) {
    // Nothing is on offer any more: a late 103 or 105 must not deliver the
    // last file a second time.
    activeFile.reset();
    return UpdatesDone();
  }
  activeFile = std::move(files.front());
  files.pop_front();
  (void)fileService->StartFileDownload(activeFile->Id);
  return offer(*activeFile);
}

Result<Reply> fileTransferManager::offer(const domain::File& file) {
  pb::VornFileTransferRequest request;
  *request.mutable_file() = convertFile(file);
  // Only a proposal: the chunks are cut to the packet size in the key's response.
  request.set_packet_size(kFilePacketSize);
  return Answer(pb::FILE_TRANSFER_REQUEST, request);
}

Result<Reply> fileTransferManager::retry(domain::KeySerialNumber serial) {
  if (!activeFile) return UpdatesDone();
  // The chunking stays until the key takes the offer again (103) or the file
  // changes: a TRANSFER_ACK that comes first still belongs to this file.
  activeFile->RetryCount = static_cast<std::int8_t>(activeFile->RetryCount + 1);
  At("session-files", logging::Level::kError, serial)
      .Msgf("Retry attempt {} for {}", static_cast<int>(activeFile->RetryCount), activeFile->Name);
  // Counts failures, not repeats: a file that starts at 0 is offered again after its first and
  // second failure and given up at the third, so it is offered three times in all.
  if (activeFile->RetryCount < kMaxAttempts) return offer(*activeFile);
  At("session-files", logging::Level::kError, serial).Msg("Failed file transfer after 3 attempts");
  (void)fileService->FailedDownload(activeFile->Id, "general", kMaxAttempts);
  // A file that is given up does not end the phase; the next one in the queue is offered.
  return offerNext();
}

// ---- The phase

requestManager::requestManager(std::unique_ptr<fileTransferManager> files,
                               std::shared_ptr<notificationHandler> notification, std::unique_ptr<caHandler> ca)
    : fileManager(std::move(files)), notificationHandler_(std::move(notification)), caHandler_(std::move(ca)) {}

// For an UPDATE_REQUEST with no notification waiting and a CA already known, both earlier steps
// return an empty reply and the file step fetches the files within the same call.
Result<Reply> requestManager::Handle(pb::BufferType command, std::span<const std::uint8_t> payload,
                                     SessionInfo& session) {
  if (!notificationHandler_->Handled()) {
    auto reply = notificationHandler_->Handle(command, payload, session);
    if (!reply) return reply;
    if (*reply) {
      PrintLine("Sending notification\n");
      return reply;
    }
    // The acknowledgement that ends the notification asks for the files;
    // the CA step does not see it.
    if (command == pb::TRANSFER_ACK) return fileManager->Handle(pb::UPDATE_REQUEST, {}, session);
  }
  if (!caHandler_->Handled()) {
    auto reply = caHandler_->Handle(command, payload, session);
    if (!reply || *reply) return reply;
    // The command that set off the CA request was answered with that request and is not kept, so
    // the file step is started here with an UPDATE_REQUEST of its own. This also happens when the
    // CA information could not be recorded for lack of key details.
    if (command == pb::CA_INFO_REPLY) return fileManager->Handle(pb::UPDATE_REQUEST, {}, session);
  }
  return fileManager->Handle(command, payload, session);
}

std::shared_ptr<NotificationHandler> NewNotificationHandler(const HandlerContext& context) {
  if (!context.vornService) return nullptr;
  return std::make_shared<notificationHandler>(context.vornService);
}

std::unique_ptr<RequestManager> NewRequestManager(const HandlerContext& context,
                                                  std::shared_ptr<NotificationHandler> notification) {
  if (!context.vornService) return nullptr;
  // The handler passed in is reused so that its state carries over: a notification already fetched
  // or finished is not fetched or shown again. A null pointer or another implementation fails the
  // cast and is replaced by a new handler.
  auto shared = std::dynamic_pointer_cast<notificationHandler>(std::move(notification));
  if (!shared) shared = std::make_shared<notificationHandler>(context.vornService);
  return std::make_unique<requestManager>(std::make_unique<fileTransferManager>(context.vornService), shared,
                                          std::make_unique<caHandler>(context.vornService));
}

}  // namespace ostrel::session
