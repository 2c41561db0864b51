// The standalone store's file primitives.
//
// ReadOrCreate reads a whole file, creating it empty (mode 0600) when it does
// not exist, so that a fresh data directory fills itself on first use.
// WriteAtomic replaces a file by writing a temporary file in the same
// directory, flushing it to disk and renaming it over the target: a crash
// leaves either the old or the new content, never a mix, and the result has
// mode 0600 because the store holds fingerprint templates and key records.
//
// LoadJson decodes a file's content: an empty file, or one holding null,
// reads as none. Content that does not decode is an error, and callers then
// never write the file, so hand-edited mistakes are kept for the operator.
//
// No locking here; the store serialises callers. Errors name the path and
// the cause, never file content.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "common/error.h"
#include "utils/json.h"

namespace ostrel::service::storefile {

Result<std::string> ReadOrCreate(const std::string& path);
// Reads a file that the store never writes; an error when it is missing or unreadable.
Result<std::string> ReadExisting(const std::string& path);
Status WriteAtomic(const std::string& path, const std::string& content);

// What the file system tells of a file's content: a replaced file has another
// inode, an edited one another size or modification time, and any change at
// all another change time, which, unlike the modification time, no user tool
// can set back (`cp -p`, `touch -r` and archive extraction all do the latter).
struct FileStamp {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = -1;
  std::int64_t modifiedNs = 0;
  std::int64_t changedNs = 0;
  friend bool operator==(const FileStamp&, const FileStamp&) = default;
};

// When a read may be kept as the content of its stamp.
struct ChangeWatch {
  // A file whose modification or change time lies this close to the read
  // (or after it) may change again within the same tick of the file
  // system's clock without its stamp showing it; such a read is not kept.
  // Two seconds cover the kernel's coarse clock and file systems that keep
  // times in whole seconds or two.
  std::chrono::nanoseconds racyWindow = std::chrono::seconds(2);
  // Runs between reading the content and looking at the file again (tests).
  std::function<void()> afterRead;
};

// Like ReadExisting, but none when the file still has the stamp `known`.
// Otherwise the content as read now; `known` becomes its stamp only when the
// file showed the same stamp before and after the read and that stamp is
// older than the watch's racy window, else `known` is cleared so that the
// next call reads again.
Result<std::optional<std::string>> ReadExistingIfChanged(const std::string& path, FileStamp& known,
                                                         const ChangeWatch& watch = {});

template <class T>
Result<std::optional<T>> LoadJson(const std::string& path) {
  auto text = ReadOrCreate(path);
  if (!text) return std::unexpected(text.error());
  if (text->empty()) return std::optional<T>{};
  auto decoded = utils::json::Unmarshal<std::optional<T>>(*text);
  if (!decoded) return std::unexpected(Error::Wrap("failed decode " + path, decoded.error()));
  return std::move(*decoded);
}

}  // namespace ostrel::service::storefile
