// ai_result_files: AI result files, written in two steps. prepare checks the
// wanted place and name, walks (and creates) the sub-folders below the
// location without ever following a link, picks a free name (the wanted one
// or "stem-N.ext") and writes the content into a hidden pending file next
// to it, which stays open; commit creates the target as a new file (never
// over an existing one) from the pending file's descriptor, so a link or
// file swapped in under the pending name meanwhile is never copied, and
// removes it; rollback and discard_all drop pending files and the folders
// their prepare created, as long as those are still empty (a failed prepare
// drops its new folders too). A name is only removed while it still names
// the pending file or folder. Each pending file holds two
// descriptors (its folder and itself) until it is finished. Failures are
// bare codes beginning "result_file_".
//
// Locations: the folder named by CORVANE_RESULT_ROOT when it is set (made
// if missing; label "测试输出"), else the user's Desktop, Documents or
// Downloads folder, which is never created.
//
// Thread-safety: all members are thread-safe. prepare holds the table's lock
// from the name choice to its reply, so two prepares of one name get two
// names; commit and rollback hold it only to read or remove an entry.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "contracts/result_file_records.h"
#include "platform/folder_walk.h"

namespace corvane_zozi_lib::ai_result_files {

inline constexpr std::size_t kMaxContentBytes = 16'777'216;
inline constexpr std::size_t kMaxNameChars = 180;
inline constexpr std::size_t kMaxFolderChars = 512;
inline constexpr int kMaxNameNumber = 10'000;
// A pending file's name: the prefix, the 48 hexadecimal digits of its ticket, the suffix.
inline constexpr std::string_view kPendingPrefix = ".corvane-zozi-";
inline constexpr std::string_view kPendingSuffix = ".tmp";

// A sub-folder that a prepare created: its parent, its name and itself, held
// open, and how deep below the location it lies (1 for a direct child).
struct MadeFolder {
  std::shared_ptr<platform::FolderHandle> parent;
  std::string name;
  std::shared_ptr<platform::FolderHandle> folder;
  std::size_t depth = 0;
};

struct PendingResultFile {
  std::shared_ptr<platform::FolderHandle> folder;  // the walked folder, held open
  std::shared_ptr<platform::KeptFile> pending;     // the pending file, held open
  std::string pending_name;
  std::string target_name;
  std::filesystem::path target_path;
  std::vector<MadeFolder> made_folders;  // outermost first
};

// Where a destination leads: the folder and its label, or a failure code.
struct Location {
  std::filesystem::path folder;
  std::string label;
};
using LocationResolver = std::function<Result<Location, std::string_view>(std::string_view destination)>;

// CORVANE_RESULT_ROOT, else the three known folders.
Result<Location, std::string_view> resolve_location(std::string_view destination);

class AiResultFileState {
 public:
  explicit AiResultFileState(LocationResolver resolver = resolve_location) : resolver_(std::move(resolver)) {}

  Result<contracts::PreparedResultFile, std::string_view> prepare(const contracts::ResultFileInput& input);
  Result<Unit, std::string_view> commit(const std::string& ticket);
  void rollback(const std::string& ticket);
  // Deletes every pending file and empties the table (the page reset).
  void discard_all();

  std::size_t pending_count() const;

 private:
  LocationResolver resolver_;
  mutable std::mutex mutex_;
  std::map<std::string, PendingResultFile> pending_;
};

// Whether `name` has the form of a pending file's name.
bool is_pending_name(std::string_view name);

// Removes the pending files that an earlier run left behind (it ended
// between prepare and commit or rollback) in the folders `resolver` gives
// for the three destinations and their sub-folders: only files of the
// pending form last modified before `started` (seconds since the epoch), so
// a pending file of this run is never touched. Returns how many went.
std::size_t sweep_stale_pending(const LocationResolver& resolver, std::int64_t started);

// The name rules: 1..180 characters, an extension md, txt, csv, tsv or json
// (any letter case) after a dot that is not the first character, one plain
// name without separators or control characters.
bool valid_file_name(std::string_view name);

}  // namespace corvane_zozi_lib::ai_result_files
