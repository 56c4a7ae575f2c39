/*
 * Converts the saved library between JSON text and SavedLibrary. Reading parses the text, then
 * descends through nested rule tables, from library to source to root to identity; each take_
 * function for a nested record calls decode_object with the longer path. The first fault ends the
 * walk and comes back as the reason. Writing checks every text first and only then emits the
 * members, in the same order and under the same names as the rule tables, so the two sides must be
 * changed together.
 */
#include "contracts/user_data_library.h"

#include "contracts/record_fields.h"
#include "json/reader.h"
#include "json/writer.h"

namespace corvane_zozi_lib::contracts {

namespace {

namespace f = fields;
using f::Fault;

// A record given as an object, its members decoded in document order, or as
// an array of all its values in member order (a form the writer never uses).
template <typename Record, std::size_t N>
Fault decode_object(const json::Value& value, const std::string& path, std::string_view record_name,
                    const f::Rules<Record, N>& rules, Record& record) {
  const std::string expected = "struct " + std::string(record_name);
  if (value.is_array()) {
    const json::Array& items = value.as_array();
    // The array form has no way to leave a member out, not even an optional one. A FileIdentity
    // needs three entries, with null in third place when there is no creation time; two entries
    // are an invalid length.
    if (items.size() != N) return f::invalid_length(items.size(), expected + " with " + std::to_string(N) + " elements", path);
    for (std::size_t i = 0; i < N; ++i) {
      // The position alone selects the rule, so reordering a rule table changes the meaning of
      // records given as arrays. The path still uses the member's name, not its index.
      if (Fault fault = rules[i].take(items[i], f::child_path(path, rules[i].name), record)) return fault;
    }
    return std::nullopt;
  }
  if (!value.is_object()) return f::invalid_type(value, expected, path);
  return f::decode_members(f::document_members(value.as_object()), path, rules, record, f::kUserDataForm);
}

Fault take_file(const json::Value& value, const std::string& path, FileIdentity& identity) {
  constexpr std::string_view kExpected = "an array of length 16";
  if (!value.is_array()) return f::invalid_type(value, kExpected, path);
  const json::Array& items = value.as_array();
  // The exact length is also what keeps the index below within identity.file.
  if (items.size() != identity.file.size()) return f::invalid_length(items.size(), kExpected, path);
  for (std::size_t i = 0; i < items.size(); ++i) {
    auto byte = f::read_width<std::uint8_t>(items[i]);
    // The reason from read_width carries no place, so the index of the faulty item is added here.
    if (!byte) return f::at(std::move(byte).error(), f::element_path(path, i));
    identity.file[i] = byte.value();
  }
  return std::nullopt;
}

Fault take_created(const json::Value& value, const std::string& path, FileIdentity& identity) {
  constexpr std::string_view kExpected = "a tuple of size 2";
  // Null clears the time, matching the null that write_source emits when there is none.
  if (value.is_null()) {
    identity.created.reset();
    return std::nullopt;
  }
  if (!value.is_array()) return f::invalid_type(value, kExpected, path);
  const json::Array& items = value.as_array();
  if (items.size() != 2) return f::invalid_length(items.size(), kExpected, path);
  auto seconds = f::read_width<std::uint64_t>(items[0]);
  if (!seconds) return f::at(std::move(seconds).error(), f::element_path(path, 0));
  auto nanoseconds = f::read_width<std::uint32_t>(items[1]);
  if (!nanoseconds) return f::at(std::move(nanoseconds).error(), f::element_path(path, 1));
  // Assigned only after both numbers have been read, so a fault in the second leaves created as it
  // was. The array [5, 7] becomes 5 seconds and 7 nanoseconds.
  identity.created = CreationTime{seconds.value(), nanoseconds.value()};
  return std::nullopt;
}

// The tables run from the innermost record outwards, because each one takes the address of a
// function that itself uses the table before it.
constexpr f::Rules<FileIdentity, 3> kIdentityRules{{
    {"device", true, &f::take_unsigned<FileIdentity, std::uint64_t, &FileIdentity::device>},
    {"file", true, &take_file},
    {"created", false, &take_created},
}};

Fault take_identity(const json::Value& value, const std::string& path, SavedRoot& root) {
  return decode_object(value, path, "FileIdentity", kIdentityRules, root.identity);
}

constexpr f::Rules<SavedRoot, 3> kRootRules{{
    {"version", true, &f::take_unsigned<SavedRoot, std::uint8_t, &SavedRoot::version>},
    {"locator", true, &f::take_string<SavedRoot, &SavedRoot::locator>},
    {"identity", true, &take_identity},
}};

// Decodes straight into the source's own root, so after a fault the record may be partly filled;
// decode_saved_library then discards the whole library.
Fault take_root(const json::Value& value, const std::string& path, SavedSource& source) {
  return decode_object(value, path, "SavedRoot", kRootRules, source.root);
}

constexpr f::Rules<SavedSource, 5> kSourceRules{{
    {"id", true, &f::take_string<SavedSource, &SavedSource::id>},
    {"name", true, &f::take_string<SavedSource, &SavedSource::name>},
    {"enabled", true, &f::take_bool<SavedSource, &SavedSource::enabled>},
    {"root", true, &take_root},
    {"source", false, &f::take_optional_string<SavedSource, &SavedSource::source>},
}};

Fault take_records(const json::Value& value, const std::string& path, SavedLibrary& library) {
  if (!value.is_array()) return f::invalid_type(value, "a sequence", path);
  const json::Array& items = value.as_array();
  // One default record per item is made up front, so each item is decoded in place and the vector
  // never grows during the loop.
  std::vector<SavedSource> records(items.size());
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (Fault fault = decode_object(items[i], f::element_path(path, i), "SavedSource", kSourceRules, records[i])) {
      return fault;
    }
  }
  // Reached only when every item decoded, so a fault leaves library.records untouched. An empty
  // array is accepted and gives no records.
  library.records = std::move(records);
  return std::nullopt;
}

// The version has only to fit its 8-bit width; its value is compared with nothing here.
constexpr f::Rules<SavedLibrary, 2> kLibraryRules{{
    {"version", true, &f::take_unsigned<SavedLibrary, std::uint8_t, &SavedLibrary::version>},
    {"records", true, &take_records},
}};

// Every text must already be valid UTF-8: writing it would otherwise change it.
Fault check_text(std::string_view text, const std::string& path) {
  if (json::is_valid_utf8(text)) return std::nullopt;
  // The reason names the member and leaves out its text.
  return "cannot write `" + path + "`: not valid UTF-8";
}

// Covers the four texts that write_source emits: id, name, locator and, when present, source. A
// text member added there needs its check here as well.
Fault check_texts(const SavedLibrary& library) {
  for (std::size_t i = 0; i < library.records.size(); ++i) {
    const SavedSource& record = library.records[i];
    const std::string path = f::element_path("records", i);
    if (Fault fault = check_text(record.id, f::child_path(path, "id"))) return fault;
    if (Fault fault = check_text(record.name, f::child_path(path, "name"))) return fault;
    // Goes down two levels in one step, because root has no loop or path of its own here.
    if (Fault fault = check_text(record.root.locator, f::child_path(path, "root.locator"))) return fault;
    if (record.source) {
      if (Fault fault = check_text(*record.source, f::child_path(path, "source"))) return fault;
    }
  }
  return std::nullopt;
}

void write_source(json::Writer& writer, const SavedSource& record) {
  writer.begin_object();
  writer.key("id").string(record.id);
  writer.key("name").string(record.name);
  writer.key("enabled").boolean(record.enabled);
  writer.key("root").begin_object();
  writer.key("version").u64(record.root.version);
  writer.key("locator").string(record.root.locator);
  const FileIdentity& identity = record.root.identity;
  writer.key("identity").begin_object();
  writer.key("device").u64(identity.device);
  writer.key("file").begin_array();
  for (std::uint8_t byte : identity.file) writer.u64(byte);
  writer.end_array();
  // The key is written in either case and must be followed by exactly one value: the pair that
  // take_created reads, or null.
  writer.key("created");
  if (identity.created) {
    writer.begin_array().u64(identity.created->seconds).u64(identity.created->nanoseconds).end_array();
  } else {
    writer.null();
  }
  writer.end_object();  // identity
  writer.end_object();  // root
  // An absent connector text is written as null, so the key appears in every record.
  writer.key("source");
  if (record.source) {
    writer.string(*record.source);
  } else {
    writer.null();
  }
  writer.end_object();
}

}  // namespace

Result<SavedLibrary, std::string> decode_saved_library(std::string_view text) {
  auto document = f::read_document(text);
  if (!document) return make_err(std::move(document).error());
  SavedLibrary library;
  // The empty path stands for the document itself; the paths of its members start from there.
  if (Fault fault = decode_object(document.value(), "", "SavedLibrary", kLibraryRules, library)) {
    return make_err(std::move(*fault));
  }
  return library;
}

Result<std::string, std::string> encode_saved_library(const SavedLibrary& library) {
  // Runs before any output is made, so a failure returns only the reason and no half-written text.
  if (Fault fault = check_texts(library)) return make_err(std::move(*fault));
  std::string out;
  // Only a starting capacity; the string grows past 128 bytes as records are added.
  out.reserve(128);
  json::Writer writer(out);
  writer.begin_object();
  writer.key("version").u64(library.version);
  writer.key("records").begin_array();
  for (const SavedSource& record : library.records) write_source(writer, record);
  writer.end_array();
  writer.end_object();
  return out;
}

}  // namespace corvane_zozi_lib::contracts
