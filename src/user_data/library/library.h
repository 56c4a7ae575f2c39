// user_data::library: the library of folders the user picked as data sources,
// in memory (SourceLibrary) and on disk (connections.json in user-data-v1 of
// the storage root), with the protected locations no source may overlap,
// the per-load revisions, the registration of a picked folder and the change
// tickets (prepare, commit, rollback, finish).
//
// A change is written to the file first (temporary file, flush, rename,
// flush of the folder) and applied in memory only after the write
// succeeded, so a failed step never changes memory or the file. A record
// whose entry is replaced or removed has its folder handle revoked.
//
// Not thread-safe: a SourceLibrary is used under the library lock of
// user_data::state. Every failure is a "data_" code text.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "base/result.h"
#include "contracts/user_data_changes.h"
#include "contracts/user_data_library.h"
#include "contracts/user_data_replies.h"
#include "user_data/access/access.h"

namespace corvane_zozi_lib::user_data::library {

// Codes of the library steps (the access codes come from user_data::access).
inline constexpr std::string_view kUnavailable = "data_unavailable";
inline constexpr std::string_view kCancelled = "data_cancelled";
inline constexpr std::string_view kNotReady = "data_not_ready";
inline constexpr std::string_view kStorageFailed = "data_storage_failed";
inline constexpr std::string_view kStorageInvalid = "data_storage_invalid";
inline constexpr std::string_view kRandomUnavailable = "data_random_unavailable";
inline constexpr std::string_view kBudgetExceeded = "data_budget_exceeded";
inline constexpr std::string_view kConflict = "data_conflict";
inline constexpr std::string_view kBusy = "data_busy";
inline constexpr std::string_view kRevoked = "data_revoked";
inline constexpr std::string_view kRootChanged = "data_root_changed";
inline constexpr std::string_view kScopeTooBroad = "data_scope_too_broad";
inline constexpr std::string_view kChangeClosed = "data_change_closed";

inline constexpr std::size_t kSourceLimit = 128;
inline constexpr std::size_t kNameLimit = 128;  // Unicode scalar values
inline constexpr std::size_t kConnectorTextLimit = 262'144;
inline constexpr std::size_t kConnectionsFileLimit = 37'748'736;  // 36 MiB, read and write
inline constexpr std::size_t kTicketLimit = 4;
inline constexpr std::chrono::seconds kTicketLifetime{300};
inline constexpr std::size_t kIdBytes = 16;  // ids are twice as many lower-case hex digits

inline constexpr std::string_view kLibraryFolderName = "user-data-v1";
inline constexpr std::string_view kConnectionsFileName = "connections.json";
inline constexpr std::string_view kTempFilePrefix = ".connections-";
inline constexpr std::string_view kTempFileSuffix = ".tmp";

using Clock = std::chrono::steady_clock;
using MonotonicClock = std::function<Clock::time_point()>;
using RandomSource = std::function<Result<Unit, std::error_code>(std::span<std::uint8_t>)>;

// Where the library reads time and randomness; tests inject their own.
struct Sources {
  MonotonicClock now;
  RandomSource random;
};
// steady_clock and the operating system's random source.
Sources system_sources();

// A folder no source may overlap.
struct ProtectedLocation {
  enum class Test {
    overlap,      // the same folder, inside it, or containing it
    same_folder,  // only the folder itself (the file-system root: every folder lies inside it)
  };
  std::filesystem::path path;
  Test test = Test::overlap;
};
using ProtectedList = std::vector<ProtectedLocation>;

// Nothing, kScopeTooBroad at the first overlap, or the access code of a
// failed test (a location that cannot be opened or identified).
Result<Unit, std::string> check_scope(const ProtectedList& locations, const access::RootHandle& root);

struct SourceEntry {
  contracts::SavedSource record;
  std::string revision;     // drawn anew at every load and change
  access::SharedRoot root;  // null: disabled, not re-opened, or overlapping
};

enum class TicketState { prepared, committed, rolled_back };

struct ChangeTicket {
  contracts::SavedSource before;
  std::optional<contracts::SavedSource> after;  // none for a removal
  access::SharedRoot root;                      // opened for `after` at prepare
  std::string ticket_id;
  contracts::SourceStateReply reply;
  Clock::time_point deadline;
  TicketState state = TicketState::prepared;
};

class SourceLibrary {
 public:
  SourceLibrary(std::filesystem::path folder, ProtectedList protected_locations, Sources sources);
  // Revokes every entry's folder handle; tickets go with the library.
  ~SourceLibrary();
  SourceLibrary(const SourceLibrary&) = delete;
  SourceLibrary& operator=(const SourceLibrary&) = delete;

  const std::filesystem::path& folder() const { return folder_; }
  const ProtectedList& protected_locations() const { return protected_; }
  const std::map<std::string, SourceEntry>& entries() const { return entries_; }
  std::map<std::string, SourceEntry>& entries() { return entries_; }
  std::map<std::string, ChangeTicket>& tickets() { return tickets_; }
  const std::map<std::string, ChangeTicket>& tickets() const { return tickets_; }
  const Sources& sources() const { return sources_; }

 private:
  std::filesystem::path folder_;
  ProtectedList protected_;
  std::map<std::string, SourceEntry> entries_;  // ascending byte order of the id
  std::map<std::string, ChangeTicket> tickets_;
  Sources sources_;
};

// 32 lower-case hex digits from 16 random bytes, or kRandomUnavailable.
Result<std::string, std::string> new_id(const RandomSource& random);

// A SourceSummary of an entry: "disabled", else "ready" with a folder, else
// "needs_directory".
contracts::SourceSummary source_summary(const SourceEntry& entry);

// Re-opens a saved source's folder: null when disabled, when the folder is
// gone or is another folder now, or when it overlaps a protected location.
access::SharedRoot open_root(const ProtectedList& locations, const contracts::SavedSource& record);

// Creates `folder` (with its parents), appends its canonical path to the
// protected list and loads connections.json from it: empty when there is no
// file; kStorageInvalid for a file over 36 MiB, not a valid library, of
// another version, with more than 128 records or a bad or repeated id, name
// or connector; kStorageFailed when it cannot be created, opened or read.
Result<std::unique_ptr<SourceLibrary>, std::string> load_connections(const std::filesystem::path& folder,
                                                                     ProtectedList locations, Sources sources);

// Writes every record but `id`'s in ascending id order, then `record` (if
// any) last, to connections.json through ".connections-<id>.tmp". Memory is
// not touched. kBudgetExceeded over 36 MiB (nothing written),
// kStorageFailed when it cannot be serialized or written.
Result<Unit, std::string> save_connections(const SourceLibrary& library, std::string_view id,
                                           const std::optional<contracts::SavedSource>& record);

// Removes `id`'s entry (revoking its folder handle), then inserts `entry`.
void replace_record(SourceLibrary& library, std::string_view id, std::optional<SourceEntry> entry);

// The entry, kUnavailable for an unknown id, kConflict for another revision.
Result<SourceEntry*, std::string> find_source(SourceLibrary& library, std::string_view id, std::string_view revision);

// The folder handle a read request works on: find_source, then kRevoked
// for a disabled source and kRootChanged for one without a folder.
Result<access::SharedRoot, std::string> resolve_request_root(SourceLibrary& library, std::string_view id,
                                                             std::string_view revision);

// Adds the freshly opened folder as a new source, or points the source of
// `replacement` (id, revision at the pick) at it, keeping its id and
// connector. kScopeTooBroad, access codes, kBusy (a ticket on the replaced
// source), kUnavailable, kConflict, kBudgetExceeded (128 sources), storage
// codes.
Result<contracts::SourceSummary, std::string> register_root(
    SourceLibrary& library, const access::SharedRoot& root,
    const std::optional<std::pair<std::string, std::string>>& replacement);

// Change tickets: at most 4, one per source, each for 300 s from prepare.
void purge_expired_tickets(SourceLibrary& library);
Result<contracts::PreparedChange, std::string> prepare_change(SourceLibrary& library, std::string_view id,
                                                              std::string_view revision,
                                                              const contracts::Change& change);
// Repeatable: a committed ticket answers its reply again.
Result<contracts::SourceStateReply, std::string> commit_change(SourceLibrary& library, std::string_view ticket_id);
// Of a committed ticket: writes the earlier record back under a fresh
// revision. A removed source that would be the 129th is kBudgetExceeded.
Result<Unit, std::string> rollback_change(SourceLibrary& library, std::string_view ticket_id);
// Forgets the ticket in any state; an unknown id is fine.
void finish_change(SourceLibrary& library, std::string_view ticket_id);

}  // namespace corvane_zozi_lib::user_data::library
