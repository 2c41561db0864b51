// A JSON list file that only grows (the store's event log), appended to in
// place so that an element costs about its own size, however long the list.
//
// ArraySplitter cuts the text of such a file into the texts of its elements,
// fed in pieces of any size, without parsing them: the caller decodes each
// element on its own, so reading a list holds one element at a time. The
// list as a whole is valid JSON exactly when every element is, so a file
// passes here and in its element decoder exactly when the whole text would
// decode, apart from one thing: what follows the list's closing bracket.
// There an append that was cut short (a crash, a power cut) leaves the start
// of its element: a '{' (the element's first byte) or a NUL (space the file
// system gave the file before its data) right after the bracket. Such a
// remainder is ignored to the end of the file; anything else after the
// bracket but whitespace makes the file invalid, as does a NUL anywhere
// else.
//
// ArrayLog appends one element to the file:
// - The new element and a closing bracket are written past the list's end
//   and flushed to disk, and only then the old closing bracket becomes a
//   comma (one byte), flushed again. A crash at any point leaves either the
//   old list or the new one, each followed at most by a remainder as above,
//   so the file always reads; an Append that succeeded is on disk.
// - An empty list (or an empty file, or null) is replaced whole, atomically.
// - A file that does not read (see ArraySplitter, and the element check
//   given at construction) is never written; Append fails.
// - The whole file is read only when it is not the file this log last
//   wrote or read: its device, inode, size, change and modification times,
//   and the last bytes of its list, are kept from the last Append. An edit
//   made in between changes them, and the file is read anew: the element
//   then goes after what is there, or the Append fails. Reading holds one
//   element and a 64 KiB buffer, whatever the size of the file.
//
// Not thread safe: callers serialise their calls (the store holds its lock).
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/json_depth.h"

namespace ostrel::service::storefile {

// What a complete text held.
struct ArrayOutline {
  bool list = false;        // false: the text was empty (or whitespace) or null
  std::uint64_t elements = 0;
  std::uint64_t end = 0;    // the offset just past the list's closing bracket
};

class ArraySplitter {
 public:
  // Takes the text of one element (whitespace around it included); an error
  // stops the reading and is returned, marked with the element's index.
  using OnElement = std::function<Status(std::string_view element)>;

  // Feeds the next piece of the text. After an error the splitter takes
  // nothing more.
  Status Feed(std::string_view piece, const OnElement& on_element);
  // The end of the text: its outline, or an error when it ended early.
  Result<ArrayOutline> Finish() const;
  // True once the rest of the text no longer matters (it is the remainder
  // of a cut append).
  bool Settled() const { return state_ == State::kRemainder; }

 private:
  enum class State {
    kLead,
    kByteOrderMark,
    kNull,
    kBeforeElement,
    kElement,
    kAfterList,
    kTrailing,
    kRemainder,
    kFailed,
  };
  Status Fail(std::string message);
  Status Emit(std::string_view piece, std::size_t start, std::size_t end, const OnElement& on_element);

  State state_ = State::kLead;
  std::uint64_t offset_ = 0;  // of the piece being fed
  bool list_ = false;
  bool afterComma_ = false;
  std::size_t matched_ = 0;  // of "null" or the byte-order mark
  // Inside an element: bracket depth, string and escape state, and its bytes
  // from earlier pieces.
  std::int64_t depth_ = 0;
  common::JsonStrings strings_;
  std::string carried_;
  std::uint64_t elements_ = 0;
  std::uint64_t end_ = 0;
};

// Splits a whole text at once.
Result<ArrayOutline> SplitArray(std::string_view text, const ArraySplitter::OnElement& on_element);

class ArrayLog {
 public:
  enum class Stage { kLoad, kWrite };
  struct Failure {
    Stage stage;  // kLoad: the file could not be read and was left as it was
    Error error;
  };

  // `check` decodes one element as the file's readers will; an element it
  // refuses makes the file unreadable.
  ArrayLog(std::string path, ArraySplitter::OnElement check);

  // Appends `element`, the compact JSON text of one object.
  std::expected<void, Failure> Append(std::string_view element);

 private:
  struct Identity {
    dev_t dev;
    ino_t ino;
    off_t size;
    std::int64_t mtimeSec, mtimeNsec, ctimeSec, ctimeNsec;
    friend bool operator==(const Identity&, const Identity&) = default;
  };
  // The file as this log last saw it: a list (its outline and the last bytes
  // of the list) or the error it gave.
  struct Known {
    Identity identity;
    ArrayOutline outline;
    std::string lastBytes;
    std::optional<Error> error;
  };

  Result<Identity> Stat(int fd) const;
  // Up to `size` bytes from `offset`, fewer at the end of the file.
  Result<std::string> ReadAt(int fd, std::uint64_t offset, std::size_t size) const;
  // Reads the whole file; an error only when it cannot be read, its
  // content's verdict in the result.
  Result<Known> Read(int fd, const Identity& identity) const;
  bool StillKnown(int fd, const Identity& identity) const;
  std::expected<void, Failure> AppendInPlace(int fd, const Identity& identity, std::string_view element);

  const std::string path_;
  const ArraySplitter::OnElement check_;
  std::optional<Known> known_;
};

}  // namespace ostrel::service::storefile
