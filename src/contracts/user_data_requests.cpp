#include "contracts/user_data_requests.h"

#include <array>
#include <span>

#include "contracts/user_data_fields.h"

namespace corvane_zozi_lib::contracts {

namespace {

namespace f = user_data_fields;
using f::Fault;
using f::MemberRule;

template <typename Record, std::vector<json::Value> Record::*member>
Fault take_parameters(const json::Value& value, const std::string& path, Record& record) {
  if (!value.is_array()) return f::at(f::invalid_type(value, "a sequence"), path);
  record.*member = value.as_array();
  return std::nullopt;
}

template <typename Record, std::optional<std::vector<std::string>> Record::*member>
Fault take_columns(const json::Value& value, const std::string& path, Record& record) {
  if (value.is_null()) {
    (record.*member).reset();
    return std::nullopt;
  }
  if (!value.is_array()) return f::at(f::invalid_type(value, "a sequence"), path);
  std::vector<std::string> names;
  names.reserve(value.as_array().size());
  for (std::size_t i = 0; i < value.as_array().size(); ++i) {
    auto name = f::read_string(value.as_array()[i]);
    if (!name) return f::at(std::move(name).error(), f::element(path, i));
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
constexpr std::array<MemberRule<List>, 3> kListRules{{
    {"path", true, &f::take_string<List, &List::path>},
    {"after", false, &f::take_optional_string<List, &List::after>},
    {"limit", true, &f::take_unsigned<List, std::uint64_t, &List::limit>},
}};

constexpr std::array<MemberRule<Read>, 4> kReadRules{{
    {"path", true, &f::take_string<Read, &Read::path>},
    {"offset", true, &f::take_unsigned<Read, std::uint64_t, &Read::offset>},
    {"length", true, &f::take_unsigned<Read, std::uint64_t, &Read::length>},
    {"fileRevision", false, &f::take_optional_string<Read, &Read::file_revision>},
}};

constexpr std::array<MemberRule<Sqlite>, 5> kSqliteRules{{
    {"path", true, &f::take_string<Sqlite, &Sqlite::path>},
    {"sql", true, &f::take_string<Sqlite, &Sqlite::sql>},
    {"parameters", true, &take_parameters<Sqlite, &Sqlite::parameters>},
    {"limit", true, &f::take_unsigned<Sqlite, std::uint64_t, &Sqlite::limit>},
    {"fileRevision", false, &f::take_optional_string<Sqlite, &Sqlite::file_revision>},
}};

constexpr std::array<MemberRule<Parquet>, 5> kParquetRules{{
    {"path", true, &f::take_string<Parquet, &Parquet::path>},
    {"offset", true, &f::take_unsigned<Parquet, std::uint64_t, &Parquet::offset>},
    {"limit", true, &f::take_unsigned<Parquet, std::uint64_t, &Parquet::limit>},
    {"columns", false, &take_columns<Parquet, &Parquet::columns>},
    {"fileRevision", false, &f::take_optional_string<Parquet, &Parquet::file_revision>},
}};

template <typename Variant, std::size_t N>
Result<FileOperation, std::string> decode_variant(std::span<const json::Member* const> members,
                                                  const std::string& path,
                                                  const std::array<MemberRule<Variant>, N>& rules) {
  Variant variant;
  if (Fault fault = f::decode_members(members, path, rules, variant)) return make_err(std::move(*fault));
  return FileOperation{std::move(variant)};
}

Result<FileOperation, std::string> decode_file_operation(const json::Value& value, const std::string& path) {
  if (!value.is_object()) {
    return make_err(f::at(f::invalid_type(value, "internally tagged enum FileOperation"), path));
  }
  // The tag first, wherever it stands; the other members wait until it is known.
  const json::Value* tag = nullptr;
  std::vector<const json::Member*> rest;
  for (const json::Member* member : f::sorted_members(value.as_object())) {
    if (member->first == "operation") {
      tag = &member->second;
    } else {
      rest.push_back(member);
    }
  }
  if (tag == nullptr) return make_err(f::at(f::missing_field("operation"), path));
  const std::string tag_path = f::child(path, "operation");
  if (!tag->is_string()) return make_err(f::at(f::invalid_type(*tag, "variant identifier"), tag_path));
  const std::string& name = tag->as_string();
  if (name == "list") return decode_variant(rest, path, kListRules);
  if (name == "read") return decode_variant(rest, path, kReadRules);
  if (name == "sqlite") return decode_variant(rest, path, kSqliteRules);
  if (name == "parquet") return decode_variant(rest, path, kParquetRules);
  return make_err(f::at("unknown variant, expected " + f::expected_names({"list", "read", "sqlite", "parquet"}),
                        tag_path));
}

Fault take_request(const json::Value& value, const std::string& path, DataRequest& record) {
  auto operation = decode_file_operation(value, path);
  if (!operation) return std::move(operation).error();
  record.request = std::move(operation).value();
  return std::nullopt;
}

constexpr std::array<MemberRule<DataRequest>, 3> kDataRequestRules{{
    {"sourceId", true, &f::take_string<DataRequest, &DataRequest::source_id>},
    {"revision", true, &f::take_string<DataRequest, &DataRequest::revision>},
    {"request", true, &take_request},
}};

}  // namespace

Result<FileOperation, std::string> FileOperation::deserialize(const json::Value& value) {
  return decode_file_operation(value, "");
}

Result<DataRequest, std::string> DataRequest::from_command_arg(const json::Value& value) {
  if (!value.is_object()) return make_err(f::invalid_type(value, "struct DataRequest"));
  DataRequest request;
  if (Fault fault = f::decode_members(f::sorted_members(value.as_object()), "", kDataRequestRules, request)) {
    return make_err(std::move(*fault));
  }
  return request;
}

}  // namespace corvane_zozi_lib::contracts
