#include "contracts/result_file_records.h"

#include <array>
#include <string_view>

#include "contracts/record_fields.h"
#include "json/writer.h"

namespace corvane_zozi_lib::contracts {

namespace {

constexpr std::array<std::string_view, 4> kInputFields = {"destination", "folder", "filename", "content"};

}  // namespace

Result<ResultFileInput, std::string> decode_result_file_input(const json::Value& value) {
  // Keys beyond the four are ignored whatever they hold; only these four are read.
  const fields::RecordShape shape{"ResultFileInput", kInputFields, fields::UnknownKeys::ignore};
  CZ_FIELD_TRY(set, fields::FieldSet::collect(value, shape, ""));
  CZ_FIELD_TRY(destination, fields::required_string(set, 0));
  CZ_FIELD_TRY(folder, fields::optional_string(set, 1));
  CZ_FIELD_TRY(filename, fields::required_string(set, 2));
  CZ_FIELD_TRY(content, fields::required_string(set, 3));
  return ResultFileInput{std::move(destination), std::move(folder), std::move(filename), std::move(content)};
}

std::string encode_prepared_result_file(const PreparedResultFile& reply) {
  std::string text;
  json::Writer out(text);
  out.begin_object();
  out.key("ticket").string(reply.ticket);
  out.key("destination").string(reply.destination);
  out.key("displayPath").string(reply.display_path);
  out.key("filename").string(reply.filename);
  out.key("bytes").u64(reply.bytes);
  out.end_object();
  return text;
}

}  // namespace corvane_zozi_lib::contracts
