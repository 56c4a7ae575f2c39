/*
 * Decodes the JSON argument of a user-data read into a DataRequest, driven by tables that pair
 * each key with a function storing its value in a field. from_command_arg walks the outer table;
 * its `request` row leads through take_request to decode_file_operation, which reads the
 * `operation` tag and picks the table of that variant. A Fault is an optional reason: empty means
 * success, and the first one set ends the decoding and becomes the error returned.
 */
#include "contracts/user_data_requests.h"

#include <array>

#include "contracts/record_fields.h"

namespace corvane_zozi_lib::contracts {

namespace {

namespace f = fields;
using f::Fault;

template <typename Record, std::vector<json::Value> Record::*member>
Fault take_parameters(const json::Value& value, const std::string& path, Record& record) {
  // Only the outer array is checked. The elements are copied as they are, so mixed types and an
  // empty array pass, while null is refused.
  if (!value.is_array()) return f::invalid_type(value, "a sequence", path);
  record.*member = value.as_array();
  return std::nullopt;
}

template <typename Record, std::optional<std::vector<std::string>> Record::*member>
Fault take_columns(const json::Value& value, const std::string& path, Record& record) {
  // Null clears the field and so reads like an absent member; an empty array gives a list that is
  // present but empty.
  if (value.is_null()) {
    (record.*member).reset();
    return std::nullopt;
  }
  if (!value.is_array()) return f::invalid_type(value, "a sequence", path);
  std::vector<std::string> names;
  names.reserve(value.as_array().size());
  for (std::size_t i = 0; i < value.as_array().size(); ++i) {
    auto name = f::read_string(value.as_array()[i]);
    // Names gather in a local list, so a fault at element 1 is reported with that index in its
    // path and leaves the record's field as it was.
    if (!name) return f::at(std::move(name).error(), f::element_path(path, i));
    names.push_back(std::move(name).value());
  }
  record.*member = std::move(names);
  return std::nullopt;
}

using List = FileOperation::List;
using Read = FileOperation::Read;
using Sqlite = FileOperation::Sqlite;
using Parquet = FileOperation::Parquet;

// Members of each variant in declaration order (also the order named in an
// unknown-field reason and the order missing members are looked for).
constexpr f::Rules<List, 3> kListRules{{
    {"path", true, &f::take_string<List, &List::path>},
    {"after", false, &f::take_optional_string<List, &List::after>},
    {"limit", true, &f::take_unsigned<List, std::uint64_t, &List::limit>},
}};

// In these tables the flag is true for members stored in plain fields and false for those stored
// in std::optional. A new field needs its row here, since a key without one is unknown.
constexpr f::Rules<Read, 4> kReadRules{{
    {"path", true, &f::take_string<Read, &Read::path>},
    {"offset", true, &f::take_unsigned<Read, std::uint64_t, &Read::offset>},
    {"length", true, &f::take_unsigned<Read, std::uint64_t, &Read::length>},
    {"fileRevision", false, &f::take_optional_string<Read, &Read::file_revision>},
}};

constexpr f::Rules<Sqlite, 5> kSqliteRules{{
    {"path", true, &f::take_string<Sqlite, &Sqlite::path>},
    {"sql", true, &f::take_string<Sqlite, &Sqlite::sql>},
    {"parameters", true, &take_parameters<Sqlite, &Sqlite::parameters>},
    {"limit", true, &f::take_unsigned<Sqlite, std::uint64_t, &Sqlite::limit>},
    {"fileRevision", false, &f::take_optional_string<Sqlite, &Sqlite::file_revision>},
}};

constexpr f::Rules<Parquet, 5> kParquetRules{{
    {"path", true, &f::take_string<Parquet, &Parquet::path>},
    {"offset", true, &f::take_unsigned<Parquet, std::uint64_t, &Parquet::offset>},
    {"limit", true, &f::take_unsigned<Parquet, std::uint64_t, &Parquet::limit>},
    {"columns", false, &take_columns<Parquet, &Parquet::columns>},
    {"fileRevision", false, &f::take_optional_string<Parquet, &Parquet::file_revision>},
}};

// Serves only to name the choices in the unknown-variant reason. The comparisons in
// decode_file_operation decide what is accepted, so a new operation has to be added in both
// places, with its own rules table.
constexpr std::array<std::string_view, 4> kOperations = {"list", "read", "sqlite", "parquet"};

Result<FileOperation, std::string> decode_file_operation(const json::Value& value, const std::string& path) {
  if (!value.is_object()) return make_err(f::invalid_type(value, "internally tagged enum FileOperation", path));
  // The tag first, wherever it stands; the other members wait until it is known.
  const f::Tagged tagged = f::split_tag(value.as_object(), "operation");
  if (tagged.tag == nullptr) return make_err(f::missing_field("operation", path));
  const std::string tag_path = f::child_path(path, "operation");
  // A tag of the wrong type is reported at the path of the tag itself, a missing one at the path
  // of the object around it.
  if (!tagged.tag->is_string()) return make_err(f::invalid_type(*tagged.tag, "variant identifier", tag_path));
  const std::string& name = tagged.tag->as_string();
  // The remaining members meet only the table of the named variant, so `sql` beside "read" finds
  // no row although "sqlite" has one.
  if (name == "list") return f::decode_variant<FileOperation>(tagged.rest, path, kListRules, f::kUserDataForm);
  if (name == "read") return f::decode_variant<FileOperation>(tagged.rest, path, kReadRules, f::kUserDataForm);
  if (name == "sqlite") return f::decode_variant<FileOperation>(tagged.rest, path, kSqliteRules, f::kUserDataForm);
  if (name == "parquet") return f::decode_variant<FileOperation>(tagged.rest, path, kParquetRules, f::kUserDataForm);
  return make_err(f::unknown_variant(kOperations, f::NameList::natural, tag_path));
}

// Shaped like the other take functions so that the nested object can be one row of the table
// below. The path handed on lets a reason from inside the operation name its place within the
// whole argument.
Fault take_request(const json::Value& value, const std::string& path, DataRequest& record) {
  auto operation = decode_file_operation(value, path);
  if (!operation) return std::move(operation).error();
  record.request = std::move(operation).value();
  return std::nullopt;
}

constexpr f::Rules<DataRequest, 3> kDataRequestRules{{
    {"sourceId", true, &f::take_string<DataRequest, &DataRequest::source_id>},
    {"revision", true, &f::take_string<DataRequest, &DataRequest::revision>},
    {"request", true, &take_request},
}};

}  // namespace

Result<FileOperation, std::string> FileOperation::deserialize(const json::Value& value) {
  // With an empty path, reasons count from this value as the root.
  return decode_file_operation(value, "");
}

Result<DataRequest, std::string> DataRequest::from_command_arg(const json::Value& value) {
  if (!value.is_object()) return make_err(f::invalid_type(value, "struct DataRequest"));
  DataRequest request;
  // Sorting makes the reported fault independent of the order sent: when both `request` and
  // `sourceId` are wrong, `request` is named, because it sorts first although its row comes last.
  if (Fault fault =
          f::decode_members(f::sorted_members(value.as_object()), "", kDataRequestRules, request, f::kUserDataForm)) {
    return make_err(std::move(*fault));
  }
  return request;
}

}  // namespace corvane_zozi_lib::contracts
