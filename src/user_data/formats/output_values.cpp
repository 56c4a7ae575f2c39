#include "user_data/formats/output_values.h"

#include <cmath>
#include <limits>
#include <string>
#include <utility>

#include "json/writer.h"

namespace corvane_zozi_lib::user_data::formats {

namespace {

json::Value typed(std::string_view type, std::string value) {
  json::Object object;
  object.emplace_back("type", json::Value(type));
  object.emplace_back("value", json::Value(std::move(value)));
  return json::Value(std::move(object));
}

}  // namespace

json::Value integer_value(__int128 value) {
  if (value >= -kMaxSafeInteger && value <= kMaxSafeInteger) return json::Value(static_cast<std::int64_t>(value));
  const bool negative = value < 0;
  // Work on the magnitude as unsigned so the smallest value does not overflow.
  unsigned __int128 magnitude =
      negative ? -static_cast<unsigned __int128>(value) : static_cast<unsigned __int128>(value);
  std::string digits;
  while (magnitude != 0) {
    digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(magnitude % 10)));
    magnitude /= 10;
  }
  if (negative) digits.insert(digits.begin(), '-');
  return typed("integer", std::move(digits));
}

Result<json::Value, Code> check_number(double value) {
  if (!std::isfinite(value)) return make_err(Code("data_nonfinite_value"));
  if (std::fabs(value) > static_cast<double>(kMaxSafeInteger) && std::trunc(value) == value) {
    return make_err(Code("data_numeric_precision"));
  }
  return json::Value(value);
}

Result<json::Value, Code> blob_value(std::span<const std::uint8_t> bytes) {
  if (bytes.size() > kMaxBinaryCellBytes) return make_err(Code("data_output_limit"));
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(bytes.size() * 2);
  for (std::uint8_t byte : bytes) {
    hex.push_back(kHex[byte >> 4]);
    hex.push_back(kHex[byte & 0xF]);
  }
  return typed("binary", std::move(hex));
}

Result<Unit, Code> push_row(json::Array& rows, json::Array row, std::uint64_t& total) {
  json::Value value(std::move(row));
  const std::uint64_t size = json::written_size(value, json::KeyOrder::sorted);
  if (size > kMaxRowTextBytes) return make_err(Code("data_output_limit"));
  const std::uint64_t sum = total > std::numeric_limits<std::uint64_t>::max() - size
                                ? std::numeric_limits<std::uint64_t>::max()
                                : total + size;
  if (sum > kMaxRowsTextBytes) return make_err(Code("data_output_limit"));
  rows.push_back(std::move(value));
  total = sum;
  return Unit{};
}

// The whole budget reserved at once: pages never touched cost nothing, and
// a page of rows is never copied as its buffer grows.
RowsText::RowsText() { text_.reserve(kMaxRowsTextBytes + kMaxRowsTextBytes / 64); }

void RowsText::begin_row() {
  if (rows_ > 0) text_.push_back(',');
  row_start_ = text_.size();
  text_.push_back('[');
}

Result<Unit, Code> RowsText::end_row() {
  text_.push_back(']');
  const std::uint64_t size = text_.size() - row_start_;
  if (size > kMaxRowTextBytes || total_ + size > kMaxRowsTextBytes) {
    return make_err(Code("data_output_limit"));
  }
  total_ += size;
  ++rows_;
  return Unit{};
}

json::Value RowsText::take() && {
  text_.push_back(']');
  return json::Value(json::RawText{std::move(text_)});
}

Result<json::Value, Code> check_reply(json::Value reply) {
  // The rows came through push_row, so together they are at most
  // kMaxRowsTextBytes of text, plus the commas between them. When that bound
  // and the rest of the reply counted exactly settle the limit, the rows are
  // not counted again.
  json::Value* rows = nullptr;
  if (reply.is_object()) {
    auto& members = reply.as_object();
    // The member written is the last of its key.
    for (auto it = members.rbegin(); it != members.rend(); ++it) {
      if (it->first == "rows") {
        if (it->second.is_array()) rows = &it->second;
        break;
      }
    }
  }
  if (rows != nullptr) {
    json::Array items = std::move(rows->as_array());
    rows->as_array().clear();
    const std::uint64_t rest = json::written_size(reply, json::KeyOrder::sorted);
    const std::uint64_t commas = items.empty() ? 0 : items.size() - 1;
    rows->as_array() = std::move(items);
    if (rest + kMaxRowsTextBytes + commas <= kMaxReplyBytes) return reply;
  }
  // Rows written as text are counted at their length, without a walk.
  if (json::written_size(reply, json::KeyOrder::sorted) > kMaxReplyBytes) return make_err(Code("data_output_limit"));
  return reply;
}

}  // namespace corvane_zozi_lib::user_data::formats
