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
// SyncDirectoryOf flushes the folder that holds a path, so that a file just
// renamed into it stays there after a power cut. OpenFile, SysError and
// WriteAt serve the store's other file code (the event log).
//
// No locking here; the store serialises callers. Errors name the path and
// the cause, never file content.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/error.h"
#include "utils/json.h"

namespace ostrel::service::storefile {

Result<std::string> ReadOrCreate(const std::string& path);
// Reads a file that the store never writes; an error when it is missing or unreadable.
Result<std::string> ReadExisting(const std::string& path);
Status WriteAtomic(const std::string& path, const std::string& content);
Status SyncDirectoryOf(const std::string& path);

// An open descriptor (or -1), closed when destroyed.
struct OpenFile {
  int fd;
  explicit OpenFile(int descriptor) : fd(descriptor) {}
  ~OpenFile();
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;
};

// "<op> <path>: <strerror(err)>".
Error SysError(std::string_view op, const std::string& path, int err);
// Writes all of `data` at `offset`; `path` names the file in errors.
Status WriteAt(int fd, std::string_view data, off_t offset, const std::string& path);

// How much of a read ReadRegular compares at a time.
inline constexpr std::size_t kComparePiece = 256 * 1024;

// What ReadRegular found: the index of the known content that the file holds
// exactly, or else the file's bytes.
struct RegularRead {
  std::optional<std::size_t> same;
  std::string bytes;  // empty when `same` is set
};

// Reads a file that the store never writes and that others may replace or
// edit at any time, whole: it must be a regular file of at most `max_size`
// bytes. Anything else at the path (a FIFO, a directory, a device) fails at
// once, without waiting for a writer. A larger file fails before memory of
// its size is taken; one that grows past `max_size` while being read fails
// as that many bytes have come. Errors name the step that failed: open,
// fstat or read.
//
// What is read is compared with the `known` contents (any number) in pieces
// of kComparePiece bytes through one buffer, so a file that holds one of
// them costs no memory of its size. Memory of that size is taken only once
// what the file holds differs from each of them, and it is then read whole.
// Either way the answer is what one pass over the file read.
Result<RegularRead> ReadRegular(const std::string& path, std::size_t max_size,
                                std::span<const std::string_view> known = {});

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
