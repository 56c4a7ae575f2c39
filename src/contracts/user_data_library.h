// contracts: the stored user-data library, the document connections.json
// (`SavedLibrary` with its `SavedSource`, `SavedRoot` and `FileIdentity`
// records). Reading and writing are pure functions, safe from any thread;
// the file itself, and every check on the content beyond shape and types
// (version 1, record count, ids, name and connector lengths, file size),
// belong to the user-data subsystem.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace corvane_zozi_lib::contracts {

// Creation time of a folder since 1970-01-01 00:00:00 UTC. Nanoseconds are
// kept as read, also when they reach a second or more.
struct CreationTime {
  std::uint64_t seconds = 0;
  std::uint32_t nanoseconds = 0;
  bool operator==(const CreationTime&) const = default;
};

// The identity of a folder as the file system reports it.
struct FileIdentity {
  std::uint64_t device = 0;             // serial number of the volume
  std::array<std::uint8_t, 16> file{};  // 128-bit file id, bytes as reported
  std::optional<CreationTime> created;  // none when before 1970
  bool operator==(const FileIdentity&) const = default;
};

// Where a source's folder is and how to recognise it.
struct SavedRoot {
  std::uint8_t version = 1;  // a value read is kept and written back unchanged
  std::string locator;       // the folder's path
  FileIdentity identity;
  bool operator==(const SavedRoot&) const = default;
};

// One saved data source.
struct SavedSource {
  std::string id;
  std::string name;
  bool enabled = false;
  SavedRoot root;
  std::optional<std::string> source;  // the connector's text; none without one
  bool operator==(const SavedSource&) const = default;
};

// The whole document.
struct SavedLibrary {
  std::uint8_t version = 1;
  std::vector<SavedSource> records;  // order kept both ways
  bool operator==(const SavedLibrary&) const = default;
};

// Reads the whole content of the file. Strict: one JSON value with only
// whitespace after it, no byte-order mark, valid UTF-8, no repeated and no
// unknown key at any level, integers only within their widths, `file` of
// exactly 16 bytes and `created` of exactly two numbers. `source` and
// `created` may be null or absent. Positional arrays are not accepted. The
// first breach refuses the whole document; the reason names it.
Result<SavedLibrary, std::string> decode_saved_library(std::string_view text);

// Compact text, keys in declaration order, absent values as null. Fails
// (writing nothing) when a text is not valid UTF-8, such as a locator taken
// from a path that has no Unicode form.
Result<std::string, std::string> encode_saved_library(const SavedLibrary& library);

}  // namespace corvane_zozi_lib::contracts
