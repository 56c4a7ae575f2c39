/*
 * Reads the `input` argument of ai_result_prepare through a table of field rules and writes the
 * reply as one JSON object. The two directions are independent and share no state.
 */
#include "contracts/result_file_records.h"

#include "contracts/record_fields.h"
#include "json/writer.h"

namespace corvane_zozi_lib::contracts {

namespace {

namespace f = fields;

// Each row holds the key, whether it is required, and the function that stores its value; only
// folder may be left out. The row count is part of the type, so a new field needs the 4 raised
// too.
constexpr f::Rules<ResultFileInput, 4> kInputRules{{
    {"destination", true, &f::take_string<ResultFileInput, &ResultFileInput::destination>},
    {"folder", false, &f::take_optional_string<ResultFileInput, &ResultFileInput::folder>},
    {"filename", true, &f::take_string<ResultFileInput, &ResultFileInput::filename>},
    {"content", true, &f::take_string<ResultFileInput, &ResultFileInput::content>},
}};

}  // namespace

Result<ResultFileInput, std::string> decode_result_file_input(const json::Value& value) {
  // Keys beyond the four are ignored whatever they hold; only these four are read.
  return f::decode_record(value, "ResultFileInput", kInputRules, f::UnknownKeys::ignore);
}

std::string encode_prepared_result_file(const PreparedResultFile& reply) {
  std::string text;
  // The writer fills text in place, so text is returned only after the object is closed.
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
