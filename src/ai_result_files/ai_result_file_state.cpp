/*
 * Prepares result files under a hidden pending name and later turns them into real files or takes
 * them back. A prepare resolves the location, walks the sub-folders, reserves a free name and
 * enters the open handles in a table under a random ticket. That ticket is the key for commit,
 * which writes the target, and for rollback, which removes the pending file and the folders made
 * for it. The mutex guards the table only; the name helpers are stateless. The sweep handles
 * leftovers on disk that have no table entry, recognising them by name form and age.
 */
#include "ai_result_files/ai_result_file_state.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <vector>

#include "json/reader.h"
#include "platform/known_folders.h"
#include "platform/random.h"

namespace corvane_zozi_lib::ai_result_files {
namespace {

constexpr std::string_view kInvalidFolder = "result_file_invalid_folder";
constexpr std::string_view kWriteFailed = "result_file_write_failed";

// Decodes one UTF-8 scalar value at `i` (the text is valid UTF-8).
char32_t next_char(std::string_view s, std::size_t& i) {
  // The lead byte gives the length and the first bits. For E6 B5 8B, E6 is below F0, so the length
  // is 3 and the bits are 6; adding 35 and 0B, six bits each, gives U+6D4B. The index ends on the
  // next character.
  const auto c = static_cast<unsigned char>(s[i]);
  std::size_t len = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
  char32_t cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
  for (std::size_t k = 1; k < len && i + k < s.size(); ++k)
    cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  i += len;
  return cp;
}

// Limits are counted in code points, not bytes: "桌面" counts as 2 although it takes 6 bytes.
std::size_t char_count(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size();) {
    next_char(s, i);
    ++n;
  }
  return n;
}

bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

// Embeddings, overrides, isolates and the direction marks change the order a
// name reads in, so a name could show as something other than what is
// written.
bool is_bidi_control(char32_t c) {
  return (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069) || c == 0x200E || c == 0x200F || c == 0x061C;
}

// Line and paragraph separators break the line a name is shown on; the
// zero-width characters (and the byte order mark) hide inside it. Either lets
// a name imitate another line of an approval card.
bool is_hidden_or_break(char32_t c) {
  return c == 0x2028 || c == 0x2029 || (c >= 0x200B && c <= 0x200D) || c == 0x2060 || c == 0xFEFF;
}

// A character a shown name may not hold.
bool has_control(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const char32_t c = next_char(s, i);
    if (is_control(c) || is_bidi_control(c) || is_hidden_or_break(c)) return true;
  }
  return false;
}

// Zero-width characters are not white space here, so trimming leaves them in place and
// folder_parts then refuses the folder through has_control.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string_view trim_white_space(std::string_view s) {
  std::size_t start = 0;
  while (start < s.size()) {
    std::size_t i = start;
    if (!is_white_space(next_char(s, i))) break;
    start = i;
  }
  std::size_t end = start;  // end of the last character that is not white space
  // Scans forward, since characters are decoded from their lead byte, and moves the end after each
  // character that is not white space. For " a b " the start is 1 and the end goes to 2, then 4,
  // which keeps the inner space. Text of white space alone gives an empty view.
  for (std::size_t i = start; i < s.size();) {
    const bool space = is_white_space(next_char(s, i));
    if (!space) end = i;
  }
  return s.substr(start, end - start);
}

// A part such as "C:x" can select another drive on Windows, so a letter and colon at the front are
// refused on all systems.
bool has_drive_prefix(std::string_view part) {
  return part.size() >= 2 && part[1] == ':' &&
         ((part[0] >= 'a' && part[0] <= 'z') || (part[0] >= 'A' && part[0] <= 'Z'));
}

std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The folder's parts to walk, or none when it breaks a rule.
std::optional<std::vector<std::string>> folder_parts(std::string_view folder) {
  // The text must not be empty, because front() is read below; prepare calls this only after
  // checking that.
  if (char_count(folder) > kMaxFolderChars || folder.find('\0') != std::string_view::npos) return std::nullopt;
  if (folder.front() == '/' || folder.front() == '\\') return std::nullopt;  // a root
  std::vector<std::string> parts;
  bool first = true;
  std::size_t start = 0;
  // Both slashes separate, and empty parts are skipped: "a//b\c" gives a, b, c. After the last
  // part the start is one past the size, which ends the loop.
  while (start <= folder.size()) {
    std::size_t end = folder.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = folder.size();
    const std::string_view part = folder.substr(start, end - start);
    start = end + 1;
    if (part.empty()) continue;
    // A leading "." is refused, while a later one is dropped: "./a" fails but "a/./b" gives a, b.
    if (part == "." && first) return std::nullopt;
    first = false;
    if (part == ".") continue;
    // A ".." would climb out of the location, so it is refused rather than resolved.
    if (part == ".." || has_drive_prefix(part) || has_control(part)) return std::nullopt;
    parts.emplace_back(part);
  }
  return parts;
}

// 24 random bytes become 48 lower-case digits, the exact form is_pending_name expects; changing
// one without the other would make the sweep miss leftovers.
std::optional<std::string> random_ticket() {
  std::array<std::uint8_t, 24> bytes{};
  if (!platform::fill_random(bytes)) return std::nullopt;
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (const auto b : bytes) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

// Deepest first, each only while it is still the empty folder that was made.
void remove_made_folders(std::vector<MadeFolder> made) {
  // A parent is empty only once its child is gone, so depths 1, 2, 3 are removed as 3, 2, 1.
  std::stable_sort(made.begin(), made.end(), [](const MadeFolder& a, const MadeFolder& b) { return a.depth > b.depth; });
  for (const MadeFolder& each : made) platform::remove_empty_folder(*each.parent, each.name, *each.folder);
}

}  // namespace

bool valid_file_name(std::string_view name) {
  if (name.empty() || char_count(name) > kMaxNameChars) return false;
  if (name.find_first_of("/\\") != std::string_view::npos || has_control(name) || has_drive_prefix(name)) return false;
  // The last dot decides: "a.b.MD" passes as md, while ".md" has no stem and "report." has an
  // empty extension, so both fail.
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return false;
  const std::string extension = lower_ascii(name.substr(dot + 1));
  return extension == "md" || extension == "txt" || extension == "csv" || extension == "tsv" || extension == "json";
}

bool is_pending_name(std::string_view name) {
  constexpr std::size_t kTicketDigits = 48;
  // The exact length is checked first, 14 + 48 + 4 = 66 characters, so the ticket cut out below
  // lies wholly between prefix and suffix.
  if (name.size() != kPendingPrefix.size() + kTicketDigits + kPendingSuffix.size() || !name.starts_with(kPendingPrefix) ||
      !name.ends_with(kPendingSuffix)) {
    return false;
  }
  const std::string_view ticket = name.substr(kPendingPrefix.size(), kTicketDigits);
  return std::all_of(ticket.begin(), ticket.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::size_t sweep_stale_pending(const LocationResolver& resolver, std::int64_t started) {
  std::size_t removed = 0;
  std::vector<std::filesystem::path> swept;
  for (const std::string_view destination : {"desktop", "documents", "downloads"}) {
    auto location = resolver(destination);
    // A destination that cannot be resolved is skipped, and the others are still swept.
    if (!location) continue;
    std::error_code error;
    // The canonical path makes two spellings of one folder compare equal.
    const std::filesystem::path root = std::filesystem::canonical(location->folder, error);
    // Under CORVANE_RESULT_ROOT the three are one folder.
    if (error || std::find(swept.begin(), swept.end(), root) != swept.end()) continue;
    swept.push_back(root);
    removed += platform::remove_stale_files(root, is_pending_name, started);
  }
  return removed;
}

Result<Location, std::string_view> resolve_location(std::string_view destination) {
  // Read anew on each call. When the override applies, the destination is not looked at; a value
  // that is not UTF-8 counts as unset.
  if (const char* root = std::getenv("CORVANE_RESULT_ROOT"); root != nullptr && json::is_valid_utf8(root)) {
    std::error_code error;
    std::filesystem::create_directories(root, error);
    if (error || !std::filesystem::is_directory(root, error)) {
      return make_err(std::string_view("result_file_location_unavailable"));
    }
    return Location{root, "测试输出"};
  }
  std::optional<platform::KnownFolder> known;
  std::string label;
  if (destination == "desktop") {
    known = platform::KnownFolder::desktop, label = "桌面";
  } else if (destination == "documents") {
    known = platform::KnownFolder::documents, label = "文档";
  } else if (destination == "downloads") {
    known = platform::KnownFolder::downloads, label = "下载";
  } else {
    return make_err(std::string_view("result_file_invalid_location"));
  }
  auto folder = platform::known_folder(*known);
  if (!folder) return make_err(std::string_view("result_file_location_unavailable"));
  return Location{*folder, label};
}

// Name and size are checked before the walk, so a refused request makes no sub-folders. The
// resolver runs even before that and may create the override folder.
Result<contracts::PreparedResultFile, std::string_view> AiResultFileState::prepare(
    const contracts::ResultFileInput& input) {
  auto location = resolver_(input.destination);
  if (!location) return make_err(location.error());
  if (!valid_file_name(input.filename)) return make_err(std::string_view("result_file_invalid_name"));
  if (input.content.size() > kMaxContentBytes) return make_err(std::string_view("result_file_too_large"));

  std::error_code error;
  // Links in the location itself are resolved here, once; the walk below then starts from the real
  // folder. It also gives the target paths compared in the table one common spelling.
  const std::filesystem::path root = std::filesystem::canonical(location->folder, error);
  if (error) return make_err(std::string_view("result_file_location_unavailable"));
  auto opened = platform::open_walk_root(root);
  if (!opened) return make_err(std::string_view("result_file_location_unavailable"));
  std::shared_ptr<platform::FolderHandle> folder = std::move(opened).value();

  const std::string folder_text = input.folder.value_or("");
  // This view points into folder_text, which must live until the display path is built.
  const std::string_view trimmed = trim_white_space(folder_text);
  std::filesystem::path folder_path = root;
  std::vector<MadeFolder> made;
  // Until the pending file is in the table, a failure takes back the folders this prepare made.
  const auto failed = [&made](std::string_view code) {
    remove_made_folders(std::move(made));
    return make_err(code);
  };
  if (!trimmed.empty()) {
    auto parts = folder_parts(trimmed);
    // No folder has been made yet, so there is nothing to take back.
    if (!parts) return make_err(kInvalidFolder);
    std::size_t depth = 0;
    for (const auto& part : *parts) {
      ++depth;
      auto child = platform::open_child_folder(*folder, part, true);
      if (!child) {
        return failed(child.error() == platform::ChildFolderError::create_failed ? kWriteFailed : kInvalidFolder);
      }
      // Recorded before the next line moves the handle on: the current folder is still the parent
      // here, and the child handle is copied while it is still set.
      if (child->made) made.push_back(MadeFolder{folder, part, child->folder, depth});
      folder = std::move(child->folder);
      folder_path /= part;
    }
  }

  const std::string& name = input.filename;
  // valid_file_name has ensured a dot with a stem before it. "report.v2.md" splits into
  // "report.v2" and "md", so its second name is "report.v2-2.md".
  const std::size_t dot = name.rfind('.');
  const std::string stem = name.substr(0, dot);
  const std::string extension = name.substr(dot + 1);

  std::lock_guard lock(mutex_);
  // A target does not exist on disk until its commit, so the table is searched as well. Without
  // that, two pending prepares of "a.md" would both get that name; with it the second gets
  // "a-2.md".
  const auto taken = [&](const std::string& candidate) {
    if (platform::entry_exists(*folder, candidate)) return true;
    const auto target = folder_path / candidate;
    for (const auto& [ticket, entry] : pending_) {
      if (entry.target_path == target) return true;
    }
    return false;
  };
  std::optional<std::string> chosen;
  // The first try is the wanted name itself; the last one ends in "-10000", after which the
  // prepare fails.
  for (int n = 1; n <= kMaxNameNumber && !chosen; ++n) {
    std::string candidate = n == 1 ? name : stem + "-" + std::to_string(n) + "." + extension;
    if (!taken(candidate)) chosen = std::move(candidate);
  }
  if (!chosen) return failed("result_file_capacity");

  auto ticket = random_ticket();
  if (!ticket) return failed(kWriteFailed);
  const std::string pending_name = std::string(kPendingPrefix) + *ticket + std::string(kPendingSuffix);
  auto pending = platform::create_kept_file(*folder, pending_name, input.content, 0600);
  if (!pending) return failed(kWriteFailed);
  // From here the entry owns the made folders, and rollback or discard_all takes them back.
  pending_.emplace(*ticket, PendingResultFile{folder, std::move(pending).value(), pending_name, *chosen,
                                              folder_path / *chosen, std::move(made)});

  contracts::PreparedResultFile reply;
  reply.ticket = *ticket;
  reply.destination = input.destination;
  // Built from the label and not the real path, for example "桌面/notes/a-2.md".
  reply.display_path = location->label + "/" + (trimmed.empty() ? "" : std::string(trimmed) + "/") + *chosen;
  reply.filename = *chosen;
  reply.bytes = input.content.size();
  return reply;
}

// A failed commit leaves the entry and its pending file in place, so the ticket can still be
// committed again or rolled back.
Result<Unit, std::string_view> AiResultFileState::commit(const std::string& ticket) {
  PendingResultFile entry;
  {
    std::lock_guard lock(mutex_);
    const auto found = pending_.find(ticket);
    if (found == pending_.end()) return make_err(std::string_view("result_file_unavailable"));
    // The copy shares the open handles, which keeps them valid while the file work runs without
    // the lock.
    entry = found->second;
  }
  auto content = platform::read_kept_file(*entry.pending, kMaxContentBytes);
  if (!content) return make_err(kWriteFailed);
  // The pending file is 0600, while the finished one is created with 0644.
  auto written = platform::write_new_file(*entry.folder, entry.target_name, *content, 0644);
  if (!written) {
    return make_err(written.error() == platform::NewFileError::create_failed ? std::string_view("result_file_conflict")
                                                                             : kWriteFailed);
  }
  // Removed only after the target has been written, so a failed write does not lose the content.
  // The made folders stay, since they now hold the target.
  platform::remove_kept_file(*entry.folder, entry.pending_name, *entry.pending);
  std::lock_guard lock(mutex_);
  pending_.erase(ticket);
  return Unit{};
}

// An unknown or already finished ticket is ignored.
void AiResultFileState::rollback(const std::string& ticket) {
  std::optional<PendingResultFile> entry;
  {
    std::lock_guard lock(mutex_);
    const auto found = pending_.find(ticket);
    if (found == pending_.end()) return;
    // Taken out of the table under the lock, so a second rollback of the ticket finds nothing and
    // the file work can run unlocked.
    entry = std::move(found->second);
    pending_.erase(found);
  }
  // The file goes first, because a folder is removed only when empty.
  platform::remove_kept_file(*entry->folder, entry->pending_name, *entry->pending);
  remove_made_folders(entry->made_folders);
}

void AiResultFileState::discard_all() {
  std::lock_guard lock(mutex_);
  // All pending files first, then all made folders deepest first: one
  // prepare may have made the parent of another one's folder.
  std::vector<MadeFolder> made;
  for (const auto& [ticket, entry] : pending_) {
    platform::remove_kept_file(*entry.folder, entry.pending_name, *entry.pending);
    made.insert(made.end(), entry.made_folders.begin(), entry.made_folders.end());
  }
  // If one prepare made "x" and another made "x/y", their depths 1 and 2 put "y" first even though
  // the folders come from different entries.
  remove_made_folders(std::move(made));
  pending_.clear();
}

// Includes entries whose commit failed, as they stay in the table.
std::size_t AiResultFileState::pending_count() const {
  std::lock_guard lock(mutex_);
  return pending_.size();
}

}  // namespace corvane_zozi_lib::ai_result_files
