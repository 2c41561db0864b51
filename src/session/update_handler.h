// The update phase of a key session: the notification the key is to show,
// a request for the key's CA certificate details when the platform has none
// recorded, and the files the platform holds ready for the key, sent in
// chunks of the key's packet size and closed with UPDATES_DONE.
//
// The session makes one requestManager on the first UPDATE_REQUEST,
// FILE_TRANSFER_RESPONSE, TRANSFER_ACK or CA_INFO_REPLY and shares its
// notificationHandler with NOTIFICATION_REQUEST. Everything here belongs to
// the session's thread and dies with the session; only the services are
// shared.
//
// Nothing a key sends is trusted as an index: packet sizes and acknowledged
// sequence numbers are checked against the active file before any byte of it
// is read, and no log line carries file contents.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/error.h"
#include "domain/model.h"
#include "pb/vorn.pb.h"
#include "service/interfaces.h"
#include "session/handlers.h"

namespace ostrel::session {

// What a negative TRANSFER_ACK reports: -1, -2, -3, any other negative value.
extern const Error ErrFileCRCFailed;        // "file crc32 failed"
extern const Error ErrInvalidFileType;      // "invalid file type"
extern const Error ErrInvalidBinaryType;    // "invalid binary type"
extern const Error ErrGeneralFileTransfer;  // "general file transfer error"

// The packet size offered with every FILE_TRANSFER_REQUEST.
inline constexpr std::uint32_t kFilePacketSize = 512;

// CRC-32/ISO-HDLC (IEEE 802.3, zlib) of the bytes.
std::uint32_t CRC32(std::span<const std::uint8_t> data);

// The file as FILE_TRANSFER_REQUEST offers it: type, name, length and CRC-32.
pb::VornFile convertFile(const domain::File& file);

class notificationHandler final : public NotificationHandler {
 public:
  explicit notificationHandler(std::shared_ptr<service::INotificationService> service);

  // While not handled, every command but TRANSFER_ACK gets the platform's
  // notification (NOTIFICATION_REPLY) again; TRANSFER_ACK, or no
  // notification, ends the step without a reply.
  Result<Reply> Handle(pb::BufferType command, std::span<const std::uint8_t> payload, SessionInfo& session) override;
  // Asks the platform once per session; a failure counts as no notification.
  void Initialize(domain::KeySerialNumber serial);
  bool Handled() const { return handled; }

 private:
  std::shared_ptr<service::INotificationService> notificationService;
  bool fetched = false;
  bool handled = false;
  std::optional<domain::KeyNotification> notification;
};

class caHandler {
 public:
  explicit caHandler(std::shared_ptr<service::IKeyService> service);

  // CA_INFO_REQUEST once, when the session's key record holds no CA; a
  // CA_INFO_REPLY is recorded with UpdateKeyCA and ends the step.
  Result<Reply> Handle(pb::BufferType command, std::span<const std::uint8_t> payload, SessionInfo& session);
  bool Handled() const { return handled; }

 private:
  bool handled = false;
  bool requested = false;
  std::shared_ptr<service::IKeyService> keyService;
};

// The chunking of one file: chunk i is the bytes [i * chunkSize,
// min((i + 1) * chunkSize, length)).
struct fileTransferFlow {
  domain::Bytes fileData;
  std::int32_t chunkSize = 0;      // at least 1
  std::int32_t maxChunkIndex = 0;  // -1 for an empty file
};

class fileTransferHandler {
 public:
  // `chunkSize` must be at least 1.
  fileTransferHandler(domain::Bytes fileData, std::int32_t chunkSize);

  // FILE_TRANSFER_RESPONSE: chunk 0, or none for an empty file.
  // TRANSFER_ACK n: chunk n + 1, none once n + 1 passes the last chunk (the
  // file is complete), or the error of a negative n.
  Result<std::optional<domain::FileChunk>> Handle(pb::BufferType command, std::span<const std::uint8_t> payload,
                                                  domain::KeySerialNumber serial);
  const fileTransferFlow& Flow() const { return flow; }

 private:
  domain::FileChunk chunk(std::int32_t index) const;

  fileTransferFlow flow;
};

class fileTransferManager {
 public:
  explicit fileTransferManager(std::shared_ptr<service::IFileService> service);

  // UPDATE_REQUEST fetches the pending files anew and offers the first;
  // FILE_TRANSFER_RESPONSE and TRANSFER_ACK move the active file's transfer
  // on. The answer is FILE_TRANSFER_REQUEST, TRANSFER_DATA or UPDATES_DONE.
  Result<Reply> Handle(pb::BufferType command, std::span<const std::uint8_t> payload, SessionInfo& session);
  // Ids of the files delivered in this session, in delivery order.
  const std::vector<std::string>& DownloadedFileIds() const { return downloadedFileIds; }

 private:
  Result<Reply> runTransfer(pb::BufferType command, std::span<const std::uint8_t> payload,
                            domain::KeySerialNumber serial);
  Result<Reply> offerNext();
  Result<Reply> offer(const domain::File& file);
  Result<Reply> retry(domain::KeySerialNumber serial);

  std::shared_ptr<service::IFileService> fileService;
  std::deque<domain::File> files;
  std::optional<domain::File> activeFile;
  std::unique_ptr<fileTransferHandler> transferHandler;
  std::vector<std::string> downloadedFileIds;
};

class requestManager final : public RequestManager {
 public:
  requestManager(std::unique_ptr<fileTransferManager> files, std::shared_ptr<notificationHandler> notification,
                 std::unique_ptr<caHandler> ca);

  // Notification step, then CA step, then file step (see the .cc).
  Result<Reply> Handle(pb::BufferType command, std::span<const std::uint8_t> payload, SessionInfo& session) override;
  std::vector<std::string> DownloadedFiles() const override { return fileManager->DownloadedFileIds(); }

 private:
  std::unique_ptr<fileTransferManager> fileManager;
  std::shared_ptr<notificationHandler> notificationHandler_;
  std::unique_ptr<caHandler> caHandler_;
  bool requestedCA = false;  // kept with the manager; no step reads it
};

// The session's notification handler over the vorn service's notification
// view; nullptr without a vorn service.
std::shared_ptr<NotificationHandler> NewNotificationHandler(const HandlerContext& context);
// The request manager over the vorn service's file and key views, sharing
// `notification` when it is one of ours; nullptr without a vorn service.
std::unique_ptr<RequestManager> NewRequestManager(const HandlerContext& context,
                                                  std::shared_ptr<NotificationHandler> notification);

}  // namespace ostrel::session
