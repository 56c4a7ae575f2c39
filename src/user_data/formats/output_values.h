// user_data::formats: stored values as JSON cells, and the row and reply
// budgets shared by the SQLite and Parquet readers. Pure functions.
//
//  - integers within ±(2^53−1) are JSON numbers, others {"type":"integer",
//    "value": decimal text};
//  - doubles must be finite and not integral beyond ±(2^53−1);
//  - binary values of at most 32768 bytes are {"type":"binary","value": hex};
//  - each row's compact text is at most 4 MiB, all rows together at most
//    4 MiB less 32 KiB, and the whole reply at most 4 MiB.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "json/value.h"
#include "user_data/formats/byte_source.h"

namespace corvane_zozi_lib::user_data::formats {

inline constexpr std::int64_t kMaxSafeInteger = 9007199254740991;  // 2^53 − 1
inline constexpr std::size_t kMaxBinaryCellBytes = 32768;
inline constexpr std::size_t kMaxTextCellBytes = 65536;
inline constexpr std::uint64_t kMaxRowTextBytes = 4194304;
inline constexpr std::uint64_t kMaxRowsTextBytes = 4161536;
inline constexpr std::uint64_t kMaxReplyBytes = 4194304;

json::Value integer_value(__int128 value);
Result<json::Value, Code> check_number(double value);
Result<json::Value, Code> blob_value(std::span<const std::uint8_t> bytes);

// Appends `row` (an array of cells) to `rows` when its compact text fits the
// row budgets; `total` is the operation's running sum of row text lengths.
// The lengths are counted, not written.
Result<Unit, Code> push_row(json::Array& rows, json::Array row, std::uint64_t& total);

// The rows of a reply written as text once, as they are read, under the same
// row budgets as push_row; the text is what the writer would make of the
// same cells (sorted keys). Cells go to cells() between begin_row() and
// end_row(), a comma written by next_cell() before each but the first.
class RowsText {
 public:
  void begin_row();
  void next_cell() { text_.push_back(','); }
  std::string& cells() { return text_; }
  // Closes the row; data_output_limit when it breaks a row budget.
  Result<Unit, Code> end_row();

  std::uint64_t rows() const { return rows_; }
  // The rows as one array value (RawText).
  json::Value take() &&;

  RowsText();

 private:
  std::string text_ = "[";
  std::size_t row_start_ = 0;
  std::uint64_t rows_ = 0;
  std::uint64_t total_ = 0;  // row text lengths so far, commas between rows not counted
};

// Checks the reply limit on a reply value written with its keys in byte
// order: more than 4 MiB of text is data_output_limit. Its "rows" must have
// come through push_row or RowsText; their budget usually settles the limit
// without counting them again.
Result<json::Value, Code> check_reply(json::Value reply);

}  // namespace corvane_zozi_lib::user_data::formats
