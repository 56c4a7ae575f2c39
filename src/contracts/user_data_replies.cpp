/*
 * Turns the user-data reply records into JSON in two ways. File chunks and directory pages become
 * json::Value trees, a page gathering the trees of its entries, and the text is left to the holder
 * of the value. The other records stream into a json::Writer: a `write` method adds one complete
 * object to a writer that may already stand inside an array or object, and `serialize` supplies
 * the string behind it. No state is kept between calls.
 */
#include "contracts/user_data_replies.h"

namespace corvane_zozi_lib::contracts {

// The value forms below list their members already in ascending byte order,
// so the reply text is the same whichever key order the writer is asked for.

json::Value FileChunk::to_value() const {
  json::Array bytes;
  bytes.reserve(data.size());
  // Bytes travel as plain numbers, so 0x00 0xFF becomes [0,255].
  for (std::uint8_t byte : data) bytes.emplace_back(static_cast<std::uint64_t>(byte));
  json::Object object;
  object.emplace_back("data", json::Value(std::move(bytes)));
  object.emplace_back("offset", json::Value(offset));
  object.emplace_back("revision", json::Value(revision));
  object.emplace_back("size", json::Value(size));
  return json::Value(std::move(object));
}

json::Value DirectoryEntry::to_value() const {
  json::Object object;
  // wire_text uses the enumerator's value as an index, so an enumerator and its text must hold the
  // same position in their two lists.
  object.emplace_back("kind", json::Value(wire_text(kind)));
  object.emplace_back("name", json::Value(name));
  return json::Value(std::move(object));
}

json::Value DirectoryPage::to_value() const {
  json::Array items;
  items.reserve(entries.size());
  for (const auto& entry : entries) items.push_back(entry.to_value());
  json::Object object;
  object.emplace_back("entries", json::Value(std::move(items)));
  // Both arms build a json::Value because the conditional needs one common type.
  object.emplace_back("next", next ? json::Value(*next) : json::Value(nullptr));
  return json::Value(std::move(object));
}

void SourceSummary::write(json::Writer& writer) const {
  writer.begin_object();
  writer.key("id").string(id);
  writer.key("name").string(name);
  writer.key("revision").string(revision);
  writer.key("state").string(wire_text(state));
  writer.key("hasConnector").boolean(has_connector);
  writer.end_object();
}

std::string SourceSummary::serialize() const {
  std::string out;
  json::Writer writer(out);
  write(writer);
  return out;
}

std::string serialize_source_list(std::span<const SourceSummary> summaries) {
  std::string out;
  json::Writer writer(out);
  writer.begin_array();
  for (const auto& summary : summaries) summary.write(writer);
  writer.end_array();
  return out;
}

std::string serialize_picked_source(const std::optional<SourceSummary>& summary) {
  return summary ? summary->serialize() : std::string("null");
}

void SourceStateReply::write(json::Writer& writer) const {
  writer.begin_object();
  writer.key("sourceId").string(source_id);
  writer.key("revision").string(revision);
  // A ChangeOutcome here, while the same key in SourceSummary carries a SourceState; "disabled"
  // occurs in both.
  writer.key("state").string(wire_text(state));
  writer.end_object();
}

std::string SourceStateReply::serialize() const {
  std::string out;
  json::Writer writer(out);
  write(writer);
  return out;
}

std::string PreparedChange::serialize() const {
  std::string out;
  json::Writer writer(out);
  writer.begin_object();
  writer.key("ticketId").string(ticket_id);
  // The key waits for its value, which is the object that result.write opens, so nothing may be
  // written in between.
  writer.key("result");
  result.write(writer);
  writer.end_object();
  return out;
}

}  // namespace corvane_zozi_lib::contracts
