/*
 * Opens a user's folder as a shared root and serves listings, chunk reads, open data files and
 * database checks beneath it. A request normally goes through check_root, then
 * check_relative_path, then a platform call relative to the root's open folder handle, so the path
 * text is validated before the file system sees it. Listings and chunk reads end with a second
 * check_root, and reads compare revision texts taken before and after the bytes. The revoked mark
 * in RootHandle and the caller's cancel flag are the state shared between threads, polled during
 * long work.
 */
#include "user_data/access/access.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <map>
#include <utility>
#include <vector>

#include "json/reader.h"

namespace corvane_zozi_lib::user_data::access {
namespace {

using platform::NodeType;

Err<AccessError> fail(AccessError error) { return make_err(error); }

// Decodes one UTF-8 sequence at `i` (the text is known to be valid).
char32_t next_code_point(std::string_view text, std::size_t& i) {
  // The lead byte gives the number of continuation bytes, and each of those adds six bits. C2 B9
  // has one: C2 & 1F is 2, and 2 << 6 | 39 gives U+00B9. `i` ends just past the sequence, which is
  // why the caller's loop has no increment of its own.
  auto byte = static_cast<unsigned char>(text[i]);
  int extra = byte < 0x80 ? 0 : byte < 0xE0 ? 1 : byte < 0xF0 ? 2 : 3;
  char32_t cp = extra == 0 ? byte : extra == 1 ? (byte & 0x1F) : extra == 2 ? (byte & 0x0F) : (byte & 0x07);
  ++i;
  for (int k = 0; k < extra && i < text.size(); ++k, ++i) cp = (cp << 6) | (static_cast<unsigned char>(text[i]) & 0x3F);
  return cp;
}

// Applied only to the end of a stem before the name comparison. It covers spaces outside ASCII, so
// "nul" followed by U+3000 is still recognised as NUL.
bool is_unicode_white_space(char32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F || cp == 0x3000;
}

// Upper case as far as the reserved names can tell: every code point whose
// full upper-case mapping is an ASCII letter of them (a-z, and dotless i).
char32_t upper_for_device_names(char32_t cp) {
  if (cp >= U'a' && cp <= U'z') return cp - U'a' + U'A';
  if (cp == 0x0131) return U'I';
  return cp;
}

bool is_reserved_device_name(std::string_view component) {
  // Without a dot, find returns npos and the whole component is the stem. A dot is a single ASCII
  // byte, so the cut cannot split a UTF-8 sequence. For "nul .txt" the stem is "nul ", which
  // becomes "NUL" and is refused.
  std::string_view stem = component.substr(0, component.find('.'));
  std::u32string upper;
  for (std::size_t i = 0; i < stem.size();) upper.push_back(upper_for_device_names(next_code_point(stem, i)));
  while (!upper.empty() && is_unicode_white_space(upper.back())) upper.pop_back();
  static constexpr std::array<std::u32string_view, 6> kNames = {U"CON", U"PRN", U"AUX", U"NUL", U"CONIN$", U"CONOUT$"};
  for (auto name : kNames) {
    if (upper == name) return true;
  }
  // The length counts code points, not bytes: "COM¹" is five bytes of UTF-8 but four elements
  // here. "COM10" has five elements and "COMX" ends in no digit, so both are allowed.
  if (upper.size() == 4 && (upper.starts_with(U"COM") || upper.starts_with(U"LPT"))) {
    char32_t last = upper[3];
    return (last >= U'0' && last <= U'9') || last == 0xB9 || last == 0xB2 || last == 0xB3;
  }
  return false;
}

// One component of a valid UTF-8 path.
bool component_allowed(std::string_view component) {
  // The empty test must come first because back() below is undefined on an empty view. Empty
  // components come from paths such as "a//b" or "a/".
  if (component.empty() || component == "." || component == "..") return false;
  if (component.back() == ' ' || component.back() == '.') return false;
  return !is_reserved_device_name(component);
}

contracts::FileIdentity identity_of(const platform::NodeInfo& info) {
  contracts::FileIdentity identity;
  identity.device = info.device;
  // Lowest byte first: inode 0x1234 gives file[0] = 0x34 and file[1] = 0x12. Only the first eight
  // bytes are written here.
  for (std::size_t i = 0; i < 8; ++i) identity.file[i] = static_cast<std::uint8_t>(info.inode >> (8 * i));
  // A birth time before 1970 is treated like a missing one, since casting a negative number to
  // unsigned would turn it into a huge one.
  if (info.birth_seconds && *info.birth_seconds >= 0) {
    identity.created = contracts::CreationTime{static_cast<std::uint64_t>(*info.birth_seconds), info.birth_nanoseconds};
  }
  return identity;
}

// Opens the folder just long enough to identify it. A folder that cannot be opened is read_failed
// here, whereas check_root reports root_changed for the root's own path.
Result<contracts::FileIdentity, AccessError> identity_at(const std::filesystem::path& folder) {
  auto opened = platform::open_folder(folder);
  if (!opened) return fail(AccessError::read_failed);
  return file_identity(*opened);
}

// `path` and each of its parents, nearest first.
std::vector<std::filesystem::path> path_and_parents(const std::filesystem::path& path) {
  std::vector<std::filesystem::path> chain;
  for (std::filesystem::path p = path;; p = p.parent_path()) {
    chain.push_back(p);
    // The parent of "/" is "/" itself, so without this test the loop would never end. "/a/b" gives
    // "/a/b", "/a", "/".
    if (p == p.parent_path() || p.empty()) break;
  }
  return chain;
}

// Stops at the first match, so folders further up need not be readable. A folder that fails before
// any match makes the whole answer an error rather than false, because it might have been the
// wanted one.
Result<bool, AccessError> any_has_identity(const std::vector<std::filesystem::path>& chain,
                                           const contracts::FileIdentity& wanted) {
  for (const auto& folder : chain) {
    auto identity = identity_at(folder);
    if (!identity) return make_err(identity.error());
    if (*identity == wanted) return true;
  }
  return false;
}

// The cheap part of check_root, with no file system call, so read_chunk can run it before every
// slice. When both marks are set, revoked is the one reported.
Result<Unit, AccessError> check_marks(const RootHandle& root, const CancelFlag& cancel) {
  if (root.revoked()) return fail(AccessError::revoked);
  if (cancel.load(std::memory_order_acquire)) return fail(AccessError::cancelled);
  return Unit{};
}

std::string replace_invalid_utf8(std::string_view text) {
  if (json::is_valid_utf8(text)) return std::string(text);
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    // The longest valid sequence starting here, else one replaced byte.
    std::size_t taken = 0;
    // Lengths are tried from 1 upwards and the first valid one is taken, so each round copies
    // exactly one code point.
    for (std::size_t n = 1; n <= 4 && i + n <= text.size(); ++n) {
      if (json::is_valid_utf8(text.substr(i, n))) {
        taken = n;
        break;
      }
    }
    if (taken == 0) {
      // Only one byte is skipped, so every undecodable byte gets its own U+FFFD: a name ending in
      // the cut-off sequence E4 B8 ends in two of them.
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(text.substr(i, taken));
      i += taken;
    }
  }
  return out;
}

}  // namespace

std::string_view error_code(AccessError error) {
  // Indexed by the enumerator's value, so the order must match AccessError: file_changed is 5 and
  // selects "data_file_changed". A new kind needs an entry at the same position, or the index goes
  // wrong or out of range.
  static constexpr std::array<std::string_view, 8> kCodes = {
      "data_invalid_request", "data_path_denied",  "data_root_changed", "data_revoked",
      "data_cancelled",       "data_file_changed", "data_read_failed",  "data_budget_exceeded"};
  return kCodes[static_cast<std::size_t>(error)];
}

Result<std::string, AccessError> check_relative_path(std::string_view path, bool allow_empty) {
  if (path.empty()) {
    // "." stands for the root folder itself and is produced only here. A caller who sends "."
    // literally is refused by the component rule.
    if (allow_empty) return std::string(".");
    return fail(AccessError::path_denied);
  }
  if (path.size() > kMaxPathBytes) return fail(AccessError::path_denied);
  // The explicit length 3 keeps the NUL in the set; built from the literal alone, the view would
  // end before it and search only for ':' and '\'.
  if (path.find_first_of(std::string_view(":\\\0", 3)) != std::string_view::npos) {
    return fail(AccessError::path_denied);
  }
  // UTF-8 validity has to be settled before the component loop, because next_code_point decodes
  // without checking.
  if (path.front() == '/' || !json::is_valid_utf8(path)) return fail(AccessError::path_denied);
  std::size_t start = 0;
  for (;;) {
    std::size_t end = path.find('/', start);
    // For "a/b" the rounds yield "a" and then "b". For "a/" the last start equals the path's size,
    // which substr accepts and answers with an empty component, so a trailing slash is denied.
    std::string_view component = path.substr(start, end == std::string_view::npos ? end : end - start);
    if (!component_allowed(component)) return fail(AccessError::path_denied);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return std::string(path);
}

// Performs no checks itself; open_root and reopen_root call check_root on the new handle before
// giving it out.
RootHandle::RootHandle(contracts::FileIdentity identity, std::filesystem::path path, platform::Handle folder)
    : identity_(std::move(identity)), path_(std::move(path)), folder_(std::move(folder)) {}

Result<contracts::FileIdentity, AccessError> file_identity(const platform::Handle& handle) {
  auto info = platform::node_info(handle);
  if (!info) return fail(AccessError::read_failed);
  return identity_of(*info);
}

// The result is compared as a whole string, so any change of format makes revisions held by
// callers mismatch. Device 0x803, inode 0x1234, modified at 1700000000 s and 5 ns, size 10 and no
// birth time give "803-", 28 zeros, then "1234-1700000000-5-10-None".
Result<std::string, AccessError> revision_text(const platform::NodeInfo& info) {
  if (info.type == NodeType::directory || info.type == NodeType::symlink) return fail(AccessError::path_denied);
  if (info.modified_seconds < 0) return fail(AccessError::read_failed);
  const contracts::FileIdentity identity = identity_of(info);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  text.reserve(160);
  // Sixteen hex digits of a 64-bit device number plus the terminating NUL.
  char buffer[17];
  int n = std::snprintf(buffer, sizeof buffer, "%llx", static_cast<unsigned long long>(identity.device));
  text.append(buffer, static_cast<std::size_t>(n));
  text.push_back('-');
  // Walks from the last byte to the first, so the little-endian id reads as an ordinary hex
  // number. The test happens before the decrement, which lets an unsigned index stop after 0.
  for (std::size_t i = identity.file.size(); i-- > 0;) {
    text.push_back(kHex[identity.file[i] >> 4]);
    text.push_back(kHex[identity.file[i] & 0xF]);
  }
  text += '-' + std::to_string(info.modified_seconds) + '-' + std::to_string(info.modified_nanoseconds) + '-' +
          std::to_string(info.size) + '-';
  if (identity.created) {
    text += "Some((" + std::to_string(identity.created->seconds) + ", " +
            std::to_string(identity.created->nanoseconds) + "))";
  } else {
    text += "None";
  }
  return text;
}

Result<std::string, AccessError> file_revision(const platform::Handle& handle) {
  auto info = platform::node_info(handle);
  if (!info) return fail(AccessError::read_failed);
  return revision_text(*info);
}

Result<Unit, AccessError> check_root(const RootHandle& root, const CancelFlag& cancel) {
  if (auto marks = check_marks(root, cancel); !marks) return marks;
  {
    // The stored path is opened afresh because the handle in the root keeps pointing at the
    // original folder even after a rename; only a new lookup shows what the path leads to now.
    auto fresh = platform::open_folder(root.path());
    if (!fresh) return fail(AccessError::root_changed);
    auto identity = file_identity(*fresh);
    if (!identity) return make_err(identity.error());
    if (*identity != root.identity()) return fail(AccessError::root_changed);
  }
  // Opening the folder can take time, so a revocation or cancellation that arrived meanwhile is
  // caught here.
  return check_marks(root, cancel);
}

Result<SharedRoot, AccessError> open_root(const std::filesystem::path& folder) {
  auto canonical = platform::canonical_folder_path(folder);
  if (!canonical) return fail(AccessError::read_failed);
  // Opens the canonical path, not the one passed in, because that is the path the root stores and
  // check_root opens again later.
  auto opened = platform::open_folder(*canonical);
  if (!opened) return fail(AccessError::read_failed);
  auto identity = file_identity(*opened);
  if (!identity) return make_err(identity.error());
  auto root = std::make_shared<const RootHandle>(std::move(*identity), std::move(*canonical), std::move(*opened));
  // There is no request to cancel here, so a local flag that stays false satisfies check_root.
  CancelFlag cleared{false};
  if (auto checked = check_root(*root, cleared); !checked) return make_err(checked.error());
  return SharedRoot(std::move(root));
}

Result<SharedRoot, AccessError> reopen_root(const contracts::SavedRoot& saved) {
  std::filesystem::path locator(saved.locator);
  // A relative locator would depend on the current working directory and could name a different
  // folder in each run.
  if (saved.version != kRootVersion || !locator.is_absolute()) return fail(AccessError::root_changed);
  auto opened = platform::open_folder(locator);
  if (!opened) return fail(AccessError::root_changed);
  auto identity = file_identity(*opened);
  if (!identity) return make_err(identity.error());
  // The saved identity decides, not the path: another folder now standing at the same locator is
  // refused.
  if (*identity != saved.identity) return fail(AccessError::root_changed);
  auto root = std::make_shared<const RootHandle>(std::move(*identity), std::move(locator), std::move(*opened));
  CancelFlag cleared{false};
  if (auto checked = check_root(*root, cleared); !checked) return make_err(checked.error());
  return SharedRoot(std::move(root));
}

// The counterpart of reopen_root, which compares this version and identity and opens this path
// again.
contracts::SavedRoot saved_root(const RootHandle& root) {
  return contracts::SavedRoot{root.version(), root.path().string(), root.identity()};
}

std::string source_name(const RootHandle& root) {
  std::string last = root.path().filename().string();
  // The path "/" is such a case: its filename is empty.
  if (last.empty()) return std::string(kDefaultSourceName);
  return replace_invalid_utf8(last);
}

Result<bool, AccessError> is_ancestor_by_identity(const RootHandle& root, const std::filesystem::path& other) {
  auto canonical = platform::canonical_folder_path(other);
  if (!canonical) return fail(AccessError::read_failed);
  auto other_identity = identity_at(*canonical);
  if (!other_identity) return make_err(other_identity.error());
  // First direction: is the root at or above `other`? With root /data and other /data/x, the walk
  // tries /data/x and then matches at /data. Equal folders match at the first step, since the
  // chain includes the path itself.
  auto inside = any_has_identity(path_and_parents(*canonical), root.identity());
  // An error and a true are both final; only a false goes on to the second direction, which looks
  // for `other` among the root's own parents.
  if (!inside || *inside) return inside;
  return any_has_identity(path_and_parents(root.path()), *other_identity);
}

Result<bool, AccessError> is_same_folder(const RootHandle& root, const std::filesystem::path& other) {
  auto canonical = platform::canonical_folder_path(other);
  if (!canonical) return fail(AccessError::read_failed);
  auto identity = identity_at(*canonical);
  if (!identity) return make_err(identity.error());
  return *identity == root.identity();
}

Result<contracts::DirectoryPage, AccessError> list_directory(const RootHandle& root, std::string_view path,
                                                             const std::optional<std::string>& after,
                                                             std::uint64_t limit, const CancelFlag& cancel) {
  if (auto checked = check_root(root, cancel); !checked) return make_err(checked.error());
  auto relative = check_relative_path(path, /*allow_empty=*/true);
  if (!relative) return make_err(relative.error());
  // A limit of at least 1 is also needed below: with 0, dropping the extra name would empty the
  // map and leave no last name for page.next.
  if (limit < 1 || limit > kMaxListLimit) return fail(AccessError::budget_exceeded);
  if (after && after->size() > kMaxAfterBytes) return fail(AccessError::invalid_request);

  auto folder = platform::open_beneath(root.folder(), *relative, platform::Target::folder);
  if (!folder) return fail(AccessError::read_failed);

  // Sorted by name and holding up to limit + 1 names, whatever order the folder is read in. The
  // one extra name only shows that another page exists.
  std::map<std::string, contracts::DirectoryEntryKind> kept;
  std::optional<AccessError> stopped;
  auto listed = platform::read_folder(*folder, [&](const platform::FolderEntry& entry) {
    // Both marks are polled for every entry, so a huge folder can be abandoned midway. The reason
    // is kept in `stopped` because the callback can only return a bool.
    if (root.revoked()) {
      stopped = AccessError::revoked;
      return false;
    }
    if (cancel.load(std::memory_order_acquire)) {
      stopped = AccessError::cancelled;
      return false;
    }
    // A name with no text form cannot be shown or named in a request.
    if (!json::is_valid_utf8(entry.name)) return true;
    if (after && entry.name <= std::string_view(*after)) return true;
    // With the page full, a name past its greatest one cannot enter it.
    if (kept.size() > limit && entry.name >= std::string_view(kept.rbegin()->first)) return true;
    contracts::DirectoryEntryKind kind = contracts::DirectoryEntryKind::other;
    // Tested before the type, so a folder called "aux" or a file called "a:b" is listed as other
    // whatever it really is.
    if (!check_relative_path(entry.name, false)) {
      kind = contracts::DirectoryEntryKind::other;  // legal here, but no request can name it
    } else if (entry.type == NodeType::symlink) {
      kind = contracts::DirectoryEntryKind::link;
    } else if (entry.type == NodeType::directory) {
      kind = contracts::DirectoryEntryKind::directory;
    } else if (entry.type == NodeType::regular) {
      kind = contracts::DirectoryEntryKind::file;
    }
    kept.emplace(std::string(entry.name), kind);
    // With limit 2 and names arriving as d, a, c, b, the map reaches {a, c, d}; b enters and d is
    // dropped, leaving {a, b, c}.
    if (kept.size() > limit + 1) kept.erase(std::prev(kept.end()));
    return true;
  });
  // Looked at before `listed`, so a stop requested by the callback keeps its own error kind
  // whatever read_folder returns for it.
  if (stopped) return fail(*stopped);
  if (!listed) return fail(AccessError::read_failed);
  if (auto checked = check_root(root, cancel); !checked) return make_err(checked.error());

  contracts::DirectoryPage page;
  if (kept.size() > limit) {
    kept.erase(std::prev(kept.end()));
    // The last name kept on this page, not the dropped one, because `after` is exclusive. From {a,
    // b, c} with limit 2 the page is a, b and next is b, so the following call starts at c.
    page.next = std::prev(kept.end())->first;
  }
  page.entries.reserve(kept.size());
  for (auto& [name, kind] : kept) page.entries.push_back({name, kind});
  return page;
}

Result<contracts::FileChunk, AccessError> read_chunk(const RootHandle& root, std::string_view path,
                                                     std::uint64_t offset, std::uint64_t length,
                                                     const std::optional<std::string>& expected_revision,
                                                     const CancelFlag& cancel) {
  if (auto checked = check_root(root, cancel); !checked) return make_err(checked.error());
  auto relative = check_relative_path(path, /*allow_empty=*/false);
  if (!relative) return make_err(relative.error());
  if (length < 1 || length > kMaxChunkBytes) return fail(AccessError::budget_exceeded);

  auto file = platform::open_beneath(root.folder(), *relative, platform::Target::regular_file);
  if (!file) return fail(AccessError::read_failed);
  auto info = platform::node_info(*file);
  if (!info) return fail(AccessError::read_failed);
  auto revision = revision_text(*info);
  if (!revision) return make_err(revision.error());
  if (expected_revision && *expected_revision != *revision) return fail(AccessError::file_changed);
  const std::uint64_t size = info->size;
  // An offset equal to the size is accepted and yields an empty chunk. Refusing larger offsets
  // also keeps size - offset below from wrapping around.
  if (size < offset || size >= kMaxFileOffset) return fail(AccessError::invalid_request);

  contracts::FileChunk chunk;
  // Reserves only what the file can supply: size 100, offset 90 and length 50 reserve 10 bytes,
  // not 50.
  chunk.data.reserve(static_cast<std::size_t>(std::min(length, size - offset)));
  std::array<std::uint8_t, kReadSliceBytes> slice;
  while (chunk.data.size() < length) {
    // Checked once per slice, so a full chunk of 1 MiB takes at least sixteen rounds, and a revoke
    // or cancel need not wait for all of them.
    if (auto marks = check_marks(root, cancel); !marks) return make_err(marks.error());
    std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(length - chunk.data.size(), slice.size()));
    // The position is derived from the bytes received so far, so a short read simply continues
    // where it ended.
    auto got = platform::read_at(*file, offset + chunk.data.size(), std::span(slice.data(), want));
    if (!got) return fail(AccessError::read_failed);
    // End of file. If the file shrank during the loop, the data is short, and the size in the
    // revision taken next differs, which turns it into file_changed.
    if (*got == 0) break;
    chunk.data.insert(chunk.data.end(), slice.begin(), slice.begin() + static_cast<std::ptrdiff_t>(*got));
  }
  auto after = file_revision(*file);
  if (!after) return make_err(after.error());
  if (*after != *revision) return fail(AccessError::file_changed);
  if (auto checked = check_root(root, cancel); !checked) return make_err(checked.error());

  chunk.offset = offset;
  chunk.size = size;
  // A caller can pass this text back as expected_revision, so that later chunks are accepted only
  // from the same state of the file.
  chunk.revision = std::move(*revision);
  return chunk;
}

// `revision` and `length` must come from the same metadata, as in open_data_file: read_verified
// limits offsets by length_ and relies on the size inside revision_ to keep that limit true.
OpenDataFile::OpenDataFile(std::string relative_path, std::string revision, SharedRoot root, platform::Handle file,
                           std::uint64_t length)
    : relative_path_(std::move(relative_path)),
      revision_(std::move(revision)),
      root_(std::move(root)),
      file_(std::move(file)),
      length_(length) {}

Result<std::unique_ptr<OpenDataFile>, AccessError> open_data_file(const SharedRoot& root, std::string_view path,
                                                                  const std::optional<std::string>& expected_revision) {
  CancelFlag cleared{false};
  if (auto checked = check_root(*root, cleared); !checked) return make_err(checked.error());
  auto relative = check_relative_path(path, /*allow_empty=*/false);
  if (!relative) return make_err(relative.error());
  auto file = platform::open_beneath(root->folder(), *relative, platform::Target::regular_file);
  if (!file) return fail(AccessError::read_failed);
  auto info = platform::node_info(*file);
  if (!info) return fail(AccessError::read_failed);
  auto revision = revision_text(*info);
  if (!revision) return make_err(revision.error());
  if (expected_revision && *expected_revision != *revision) return fail(AccessError::file_changed);
  // The size limit is budget_exceeded here, while read_chunk answers the same size with
  // invalid_request.
  if (info->size >= kMaxFileOffset) return fail(AccessError::budget_exceeded);
  if (auto checked = check_root(*root, cleared); !checked) return make_err(checked.error());
  // The file shares ownership of the root, so the RootHandle lives at least as long as the open
  // file and its revoked mark can still be read.
  return std::make_unique<OpenDataFile>(std::move(*relative), std::move(*revision), root, std::move(*file), info->size);
}

Result<std::size_t, AccessError> read_verified(OpenDataFile& file, std::uint64_t offset,
                                               std::span<std::uint8_t> buffer) {
  // Tested before taking the mutex, so a call on a revoked root does not queue behind a running
  // read. The root's path is not checked again here; only the mark and the file's revision count.
  if (file.root_->revoked()) return fail(AccessError::revoked);
  std::lock_guard lock(file.mutex_);
  auto before = file_revision(file.file_);
  if (!before) return make_err(before.error());
  // Compared with the revision from opening time, not from the previous read, so once a file has
  // changed, reads keep failing until it is opened again.
  if (*before != file.revision_) return fail(AccessError::file_changed);
  if (offset > file.length_) return fail(AccessError::invalid_request);
  auto got = platform::read_at(file.file_, offset, buffer);
  if (!got) return fail(AccessError::read_failed);
  auto after = file_revision(file.file_);
  if (!after) return make_err(after.error());
  if (*after != file.revision_) return fail(AccessError::file_changed);
  // A revocation during the read still fails the call, although the buffer may already hold bytes;
  // its content counts only on success.
  if (file.root_->revoked()) return fail(AccessError::revoked);
  return *got;
}

std::optional<std::string> check_sqlite_snapshot(const RootHandle& root, std::string_view path) {
  CancelFlag cleared{false};
  if (auto checked = check_root(root, cleared); !checked) return std::string(error_code(checked.error()));
  auto relative = check_relative_path(path, /*allow_empty=*/false);
  if (!relative) return std::string(error_code(relative.error()));
  constexpr std::string_view kSnapshotRequired = "data_sqlite_snapshot_required";
  const std::string read_failed(error_code(AccessError::read_failed));
  for (std::size_t end = 0; end != std::string::npos;) {
    // Grows the prefix by one component per round. For "a/b.db" it is "a", then the whole path,
    // when find returns npos and the loop ends. No valid path starts with '/', so end is 0 only in
    // the first round.
    end = relative->find('/', end == 0 ? 0 : end + 1);
    std::string_view prefix = std::string_view(*relative).substr(0, end);
    auto info = platform::stat_beneath_nofollow(root.folder(), prefix);
    if (!info) return read_failed;
    if (info->type == NodeType::symlink) return std::string(kSnapshotRequired);
  }
  for (std::string_view suffix : {std::string_view("-wal"), std::string_view("-journal")}) {
    // The suffix goes after the full file name: "a/b.db" is checked against "a/b.db-wal" and
    // "a/b.db-journal".
    auto info = platform::stat_beneath_nofollow(root.folder(), *relative + std::string(suffix));
    if (info) return std::string(kSnapshotRequired);
    int e = info.error().value();
    // Only these two errors prove that the side file is absent. After any other error its presence
    // is unknown, so the answer is read_failed rather than permission to read.
    if (e != ENOENT && e != ENOTDIR) return read_failed;
  }
  return std::nullopt;
}

}  // namespace corvane_zozi_lib::user_data::access
