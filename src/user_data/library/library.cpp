/*
 * Keeps the picked source folders in an id-ordered map and mirrors them in one JSON file. Loading
 * validates the whole file before it reopens a folder. Registering a folder, committing a ticket
 * and rolling back a committed one share one order: do the steps that can fail, write the file
 * with save_connections, then swap the entry in memory with replace_record. prepare_change fixes
 * the new record, revision and folder handle in a ticket, which commit_change applies,
 * rollback_change undoes and finish_change drops. Revisions act as an optimistic lock: a caller
 * names the one it saw, and find_source refuses another.
 */
#include "user_data/library/library.h"

#include <set>

#include "platform/files.h"
#include "platform/random.h"

namespace corvane_zozi_lib::user_data::library {
namespace {

Err<std::string> fail(std::string_view code) { return make_err(std::string(code)); }

// Accepts exactly the form new_id makes. Upper-case digits are refused, so one id cannot appear in
// two spellings that the map would hold as different keys.
bool is_lower_hex_id(std::string_view id) {
  if (id.size() != 2 * kIdBytes) return false;
  for (char c : id) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// UTF-8 marks each byte after a character's first with the top bits 10. For "é" (C3 A9), C3 & C0
// is C0, a start, while A9 & C0 is 80, a continuation.
bool is_continuation_byte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// Limits on names are in characters, not bytes: 128 times "é" takes 256 bytes but counts as 128
// and still passes.
std::size_t count_scalars(std::string_view text) {
  std::size_t count = 0;
  for (char c : text) count += is_continuation_byte(c) ? 0 : 1;
  return count;
}

// The first `limit` Unicode scalar values of valid UTF-8 text.
std::string first_scalars(std::string_view text, std::size_t limit) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // The counter moves only at start bytes, so the cut never falls inside a character. For "é€a"
    // with limit 2 the starts are at 0, 2 and 5; at 5 the count is already 2, and the first 5
    // bytes are returned.
    if (!is_continuation_byte(text[i]) && count++ == limit) return std::string(text.substr(0, i));
  }
  return std::string(text);
}

}  // namespace

Sources system_sources() {
  return Sources{[] { return Clock::now(); }, [](std::span<std::uint8_t> out) { return platform::fill_random(out); }};
}

Result<std::string, std::string> new_id(const RandomSource& random) {
  std::uint8_t bytes[kIdBytes];
  if (!random(std::span(bytes))) return fail(kRandomUnavailable);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string id;
  id.reserve(2 * kIdBytes);
  for (std::uint8_t b : bytes) {
    // High half first, so 0xA7 becomes "a7"; both indexes stay within 0 to 15.
    id.push_back(kHex[b >> 4]);
    id.push_back(kHex[b & 0xF]);
  }
  return id;
}

Result<Unit, std::string> check_scope(const ProtectedList& locations, const access::RootHandle& root) {
  for (const auto& location : locations) {
    // The result has two layers: its own truth says whether the test ran, the dereferenced bool
    // says whether the folder overlaps. A test that fails stops the check with its error instead
    // of passing as no overlap.
    auto overlaps = location.test == ProtectedLocation::Test::same_folder
                        ? access::is_same_folder(root, location.path)
                        : access::is_ancestor_by_identity(root, location.path);
    if (!overlaps) return fail(access::error_code(overlaps.error()));
    if (*overlaps) return fail(kScopeTooBroad);
  }
  return Unit{};
}

SourceLibrary::SourceLibrary(std::filesystem::path folder, ProtectedList protected_locations, Sources sources)
    : folder_(std::move(folder)), protected_(std::move(protected_locations)), sources_(std::move(sources)) {}

SourceLibrary::~SourceLibrary() {
  for (auto& [id, entry] : entries_) {
    // resolve_request_root hands out copies of this handle that may outlive the entry, so it is
    // revoked and not merely released.
    if (entry.root) entry.root->revoke();
  }
}

contracts::SourceSummary source_summary(const SourceEntry& entry) {
  contracts::SourceSummary summary;
  summary.id = entry.record.id;
  summary.name = entry.record.name;
  summary.revision = entry.revision;
  // Disabled is tested first, so a disabled source never asks for a folder although its handle is
  // null as well.
  summary.state = !entry.record.enabled ? contracts::SourceState::disabled
                  : entry.root          ? contracts::SourceState::ready
                                        : contracts::SourceState::needs_directory;
  summary.has_connector = entry.record.source.has_value();
  return summary;
}

// The reason for a failure is dropped on purpose of the null result: one lost folder leaves its
// source without a handle and does not stop the rest of the library from loading.
access::SharedRoot open_root(const ProtectedList& locations, const contracts::SavedSource& record) {
  if (!record.enabled) return nullptr;
  auto root = access::reopen_root(record.root);
  if (!root) return nullptr;
  if (!check_scope(locations, **root)) return nullptr;
  return std::move(*root);
}

Result<std::unique_ptr<SourceLibrary>, std::string> load_connections(const std::filesystem::path& folder,
                                                                     ProtectedList locations, Sources sources) {
  if (!platform::create_directories(folder, 0700)) return fail(kStorageFailed);
  auto canonical = platform::canonical_folder_path(folder);
  if (!canonical) return fail(kStorageFailed);
  // The library's own folder joins the protected list, so a source can neither contain nor lie
  // beside connections.json within it.
  locations.push_back({*canonical, ProtectedLocation::Test::overlap});
  auto library = std::make_unique<SourceLibrary>(*canonical, std::move(locations), std::move(sources));

  auto read = platform::read_regular_file(*canonical / kConnectionsFileName, kConnectionsFileLimit);
  if (!read) return fail(kStorageFailed);
  switch (read->status) {
    case platform::ReadStatus::not_found:
      return library;
    case platform::ReadStatus::not_regular:
      return fail(kStorageFailed);
    case platform::ReadStatus::too_large:
      return fail(kStorageInvalid);
    case platform::ReadStatus::ok:
      break;
  }
  auto saved = contracts::decode_saved_library(read->contents);
  // One bad record rejects the whole file. The checks finish before the first folder is opened or
  // entry added.
  if (!saved || saved->version != 1 || saved->records.size() > kSourceLimit) return fail(kStorageInvalid);
  std::set<std::string> seen;
  for (const auto& record : saved->records) {
    if (!is_lower_hex_id(record.id)) return fail(kStorageInvalid);
    if (record.name.empty() || count_scalars(record.name) > kNameLimit) return fail(kStorageInvalid);
    if (record.source && record.source->size() > kConnectorTextLimit) return fail(kStorageInvalid);
    // A repeated id must be caught here, because emplace into the map would silently keep the
    // first record and lose the second.
    if (!seen.insert(record.id).second) return fail(kStorageInvalid);
  }
  for (auto& record : saved->records) {
    access::SharedRoot root = open_root(library->protected_locations(), record);
    // Revisions are not saved, so one that a caller kept from an earlier load meets kConflict in
    // find_source.
    auto revision = new_id(library->sources().random);
    if (!revision) return make_err(std::move(revision).error());
    // Copied before the record is moved into the entry, which would leave record.id unspecified.
    std::string id = record.id;
    library->entries().emplace(std::move(id), SourceEntry{std::move(record), std::move(*revision), std::move(root)});
  }
  return library;
}

Result<Unit, std::string> save_connections(const SourceLibrary& library, std::string_view id,
                                           const std::optional<contracts::SavedSource>& record) {
  contracts::SavedLibrary document;
  document.version = 1;
  for (const auto& [entry_id, entry] : library.entries()) {
    // Leaving out the old record and appending the new one covers all cases: add (nothing to leave
    // out), replace, and remove (no record given). The changed record's place at the end does not
    // matter, as loading sorts by id.
    if (entry_id != id) document.records.push_back(entry.record);
  }
  if (record) document.records.push_back(*record);
  auto text = contracts::encode_saved_library(document);
  if (!text) return fail(kStorageFailed);
  // load_connections refuses a file above the same limit, so a larger one must not replace the
  // current file.
  if (text->size() > kConnectionsFileLimit) return fail(kBudgetExceeded);
  auto temp_id = new_id(library.sources().random);
  if (!temp_id) return make_err(std::move(temp_id).error());
  const auto temp = library.folder() / (std::string(kTempFilePrefix) + *temp_id + std::string(kTempFileSuffix));
  if (!platform::write_file_through(library.folder() / kConnectionsFileName, temp, *text)) {
    return fail(kStorageFailed);
  }
  return Unit{};
}

// Memory only; callers run save_connections first. The id must not view into the entry being
// replaced, because it is read again after the erase.
void replace_record(SourceLibrary& library, std::string_view id, std::optional<SourceEntry> entry) {
  auto& entries = library.entries();
  if (auto it = entries.find(std::string(id)); it != entries.end()) {
    if (it->second.root) it->second.root->revoke();
    // emplace does not overwrite an existing key, so the old entry has to go first.
    entries.erase(it);
  }
  if (entry) entries.emplace(std::string(id), std::move(*entry));
}

// The pointer stays valid until this entry is erased; changes to other entries of the map do not
// move it.
Result<SourceEntry*, std::string> find_source(SourceLibrary& library, std::string_view id, std::string_view revision) {
  auto it = library.entries().find(std::string(id));
  if (it == library.entries().end()) return fail(kUnavailable);
  if (it->second.revision != revision) return fail(kConflict);
  return &it->second;
}

Result<access::SharedRoot, std::string> resolve_request_root(SourceLibrary& library, std::string_view id,
                                                             std::string_view revision) {
  auto entry = find_source(library, id, revision);
  if (!entry) return make_err(std::move(entry).error());
  if (!(*entry)->record.enabled) return fail(kRevoked);
  if (!(*entry)->root) return fail(kRootChanged);
  return (*entry)->root;
}

// The root must not be null. A replacement keeps the id and connector, but takes its name from the
// new folder and becomes enabled, even if the source was disabled.
Result<contracts::SourceSummary, std::string> register_root(
    SourceLibrary& library, const access::SharedRoot& root,
    const std::optional<std::pair<std::string, std::string>>& replacement) {
  purge_expired_tickets(library);
  if (auto scoped = check_scope(library.protected_locations(), *root); !scoped) return make_err(scoped.error());
  access::CancelFlag cleared{false};
  if (auto checked = access::check_root(*root, cleared); !checked) {
    return fail(access::error_code(checked.error()));
  }
  std::optional<contracts::SavedSource> previous;
  if (replacement) {
    for (const auto& [ticket_id, ticket] : library.tickets()) {
      // A ticket holds copies of the record from before this pick, so a later commit or rollback
      // would overwrite the new folder. Its state does not matter; it blocks until finished or
      // expired.
      if (ticket.reply.source_id == replacement->first) return fail(kBusy);
    }
    auto entry = find_source(library, replacement->first, replacement->second);
    if (!entry) return make_err(std::move(entry).error());
    previous = (*entry)->record;
  } else if (library.entries().size() >= kSourceLimit) {
    // Only a new source needs room; a replacement leaves the count unchanged.
    return fail(kBudgetExceeded);
  }
  std::string id;
  if (previous) {
    id = previous->id;
  } else {
    auto drawn = new_id(library.sources().random);
    if (!drawn) return make_err(std::move(drawn).error());
    // Going on with an id in use would make save_connections leave out the other source's record
    // and replace_record erase its entry.
    if (library.entries().contains(*drawn)) return fail(kConflict);
    id = std::move(*drawn);
  }
  contracts::SavedSource record;
  record.id = id;
  record.name = first_scalars(access::source_name(*root), kNameLimit);
  record.enabled = true;
  record.root = access::saved_root(*root);
  if (previous) record.source = previous->source;
  // Drawn before the save, so a failure of the random source cannot leave the file ahead of
  // memory.
  auto revision = new_id(library.sources().random);
  if (!revision) return make_err(std::move(revision).error());
  if (auto saved = save_connections(library, id, record); !saved) return make_err(saved.error());
  replace_record(library, id, SourceEntry{std::move(record), std::move(*revision), root});
  return source_summary(library.entries().at(id));
}

void purge_expired_tickets(SourceLibrary& library) {
  const auto now = library.sources().now();
  // The deadline itself is already too late: a ticket prepared at 10 s has deadline 310 s and is
  // gone at 310 s. Committing does not extend it.
  std::erase_if(library.tickets(), [now](const auto& item) { return now >= item.second.deadline; });
}

// Changes neither the file nor the entries. Until commit the source keeps its old revision, though
// the reply already names the next one.
Result<contracts::PreparedChange, std::string> prepare_change(SourceLibrary& library, std::string_view id,
                                                              std::string_view revision,
                                                              const contracts::Change& change) {
  purge_expired_tickets(library);
  if (library.tickets().size() >= kTicketLimit) return fail(kBusy);
  for (const auto& [ticket_id, ticket] : library.tickets()) {
    // With one ticket per source, no second ticket can alter the record between this one's commit
    // and its rollback.
    if (ticket.reply.source_id == id) return fail(kBusy);
  }
  auto entry = find_source(library, id, revision);
  if (!entry) return make_err(std::move(entry).error());

  ChangeTicket ticket;
  ticket.before = (*entry)->record;
  ticket.after = (*entry)->record;
  contracts::ChangeOutcome outcome = contracts::ChangeOutcome::installed;
  bool enabling = false;
  if (const auto* connector = std::get_if<contracts::Change::Connector>(&change.kind)) {
    if (connector->source) {
      if (connector->source->empty() || connector->source->size() > kConnectorTextLimit) return fail(kBudgetExceeded);
      ticket.after->source = connector->source;
      outcome = contracts::ChangeOutcome::installed;
    } else {
      ticket.after->source.reset();
      outcome = contracts::ChangeOutcome::connector_removed;
    }
  } else if (const auto* enabled = std::get_if<contracts::Change::Enabled>(&change.kind)) {
    ticket.after->enabled = enabled->enabled;
    enabling = enabled->enabled;
    outcome = enabled->enabled ? contracts::ChangeOutcome::enabled : contracts::ChangeOutcome::disabled;
  } else {
    // An empty `after` is what marks a removal for commit_change and save_connections.
    ticket.after.reset();
    outcome = contracts::ChangeOutcome::removed;
  }
  if (ticket.after) {
    // The ticket opens a handle for itself because replace_record revokes the current entry's
    // handle at commit. Only enabling requires a folder; a connector can be changed while the
    // folder is gone, which leaves the source without a handle.
    ticket.root = open_root(library.protected_locations(), *ticket.after);
    if (!ticket.root && enabling) return fail(kRootChanged);
  }
  auto ticket_id = new_id(library.sources().random);
  if (!ticket_id) return make_err(std::move(ticket_id).error());
  auto new_revision = new_id(library.sources().random);
  if (!new_revision) return make_err(std::move(new_revision).error());
  if (library.tickets().contains(*ticket_id)) return fail(kConflict);

  ticket.ticket_id = *ticket_id;
  ticket.reply = contracts::SourceStateReply{std::string(id), std::move(*new_revision), outcome};
  ticket.deadline = library.sources().now() + kTicketLifetime;
  ticket.state = TicketState::prepared;
  // Built before the emplace below moves both the id and the ticket away.
  contracts::PreparedChange prepared{*ticket_id, ticket.reply};
  library.tickets().emplace(std::move(*ticket_id), std::move(ticket));
  return prepared;
}

Result<contracts::SourceStateReply, std::string> commit_change(SourceLibrary& library, std::string_view ticket_id) {
  purge_expired_tickets(library);
  auto it = library.tickets().find(std::string(ticket_id));
  if (it == library.tickets().end()) return fail(kChangeClosed);
  ChangeTicket& ticket = it->second;
  // A repeated commit returns the stored reply without writing again, so a caller that lost the
  // first answer can ask once more.
  if (ticket.state == TicketState::committed) return ticket.reply;
  if (ticket.state == TicketState::rolled_back) return fail(kConflict);
  const std::string& id = ticket.reply.source_id;
  // On failure the ticket stays prepared with its handle still in place, so the commit can be
  // tried again until the deadline.
  if (auto saved = save_connections(library, id, ticket.after); !saved) return make_err(saved.error());
  std::optional<SourceEntry> entry;
  if (ticket.after) entry = SourceEntry{*ticket.after, ticket.reply.revision, std::move(ticket.root)};
  ticket.state = TicketState::committed;
  replace_record(library, id, std::move(entry));
  return ticket.reply;
}

Result<Unit, std::string> rollback_change(SourceLibrary& library, std::string_view ticket_id) {
  purge_expired_tickets(library);
  auto it = library.tickets().find(std::string(ticket_id));
  if (it == library.tickets().end()) return fail(kChangeClosed);
  ChangeTicket& ticket = it->second;
  // Nothing was written for a prepared ticket, so marking it is enough; commit_change then answers
  // kConflict. A second rollback also ends here and succeeds.
  if (ticket.state != TicketState::committed) {
    ticket.state = TicketState::rolled_back;
    return Unit{};
  }
  const std::string& id = ticket.reply.source_id;
  // A removed source comes back only while the library has room for it: a
  // file with more than 128 records could never be loaded again.
  if (!library.entries().contains(id) && library.entries().size() >= kSourceLimit) return fail(kBudgetExceeded);
  contracts::SavedSource before = ticket.before;
  access::SharedRoot root = open_root(library.protected_locations(), before);
  // The earlier revision is not restored, so requests that still name it, or the committed one,
  // get kConflict.
  auto revision = new_id(library.sources().random);
  if (!revision) return make_err(std::move(revision).error());
  if (auto saved = save_connections(library, id, before); !saved) return make_err(saved.error());
  replace_record(library, id, SourceEntry{std::move(before), std::move(*revision), std::move(root)});
  ticket.state = TicketState::rolled_back;
  return Unit{};
}

// Frees the ticket's slot and its source for another change. A committed change stays applied, but
// can no longer be rolled back.
void finish_change(SourceLibrary& library, std::string_view ticket_id) {
  library.tickets().erase(std::string(ticket_id));
}

}  // namespace corvane_zozi_lib::user_data::library
