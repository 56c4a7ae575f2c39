// contracts: the replies of the user-data commands that carry the
// subsystem's own records. Output only; building a reply is a pure function,
// safe from any thread.
//
// `FileChunk`, `DirectoryPage` and `DirectoryEntry` are replied as JSON
// values (keys in ascending byte order); `SourceSummary`, `SourceStateReply`
// and `PreparedChange` are written as text field by field in declaration
// order. No field is ever left out: an absent value is written as null.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "json/value.h"
#include "json/writer.h"

namespace corvane_zozi_lib::contracts {

enum class DirectoryEntryKind { directory, file, link, other };
inline constexpr std::array<std::string_view, 4> kDirectoryEntryKindTexts = {"directory", "file", "link", "other"};
inline std::string_view wire_text(DirectoryEntryKind kind) {
  return kDirectoryEntryKindTexts[static_cast<std::size_t>(kind)];
}

// "disabled" when switched off, else "ready" when its folder is open.
enum class SourceState { needs_directory, ready, disabled };
inline constexpr std::array<std::string_view, 3> kSourceStateTexts = {"needs_directory", "ready", "disabled"};
inline std::string_view wire_text(SourceState state) { return kSourceStateTexts[static_cast<std::size_t>(state)]; }

// Outcome of a staged or committed change.
enum class ChangeOutcome { installed, connector_removed, removed, enabled, disabled };
inline constexpr std::array<std::string_view, 5> kChangeOutcomeTexts = {"installed", "connector_removed", "removed",
                                                                        "enabled", "disabled"};
inline std::string_view wire_text(ChangeOutcome outcome) {
  return kChangeOutcomeTexts[static_cast<std::size_t>(outcome)];
}

// Reply of user_data_execute for a "read": the bytes from `offset`.
struct FileChunk {
  std::vector<std::uint8_t> data;
  std::uint64_t offset = 0;
  std::uint64_t size = 0;  // of the whole file at the time of the read
  std::string revision;

  // {"data":[...],"offset":..,"revision":..,"size":..}
  json::Value to_value() const;
};

struct DirectoryEntry {
  std::string name;
  DirectoryEntryKind kind = DirectoryEntryKind::other;

  // {"kind":..,"name":..}
  json::Value to_value() const;
};

// Reply of user_data_execute for a "list".
struct DirectoryPage {
  std::vector<DirectoryEntry> entries;
  // Name of this page's last entry when more remain; written as null otherwise.
  std::optional<std::string> next;

  // {"entries":[...],"next":..}
  json::Value to_value() const;
};

// One saved source as user_data_list and user_data_pick show it.
struct SourceSummary {
  std::string id;
  std::string name;
  std::string revision;
  SourceState state = SourceState::needs_directory;
  bool has_connector = false;

  void write(json::Writer& writer) const;
  std::string serialize() const;
};

// Reply of user_data_list: the summaries in the order given.
std::string serialize_source_list(std::span<const SourceSummary> summaries);
// Reply of user_data_pick: one summary, or null.
std::string serialize_picked_source(const std::optional<SourceSummary>& summary);

// Reply of user_data_commit; also the `result` of a PreparedChange.
struct SourceStateReply {
  std::string source_id;
  std::string revision;  // the one the change gives the source
  ChangeOutcome state = ChangeOutcome::installed;

  void write(json::Writer& writer) const;
  std::string serialize() const;
};

// Reply of user_data_prepare.
struct PreparedChange {
  std::string ticket_id;
  SourceStateReply result;

  std::string serialize() const;
};

}  // namespace corvane_zozi_lib::contracts
