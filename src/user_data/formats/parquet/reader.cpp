/*
 * Turns one page of rows of a Parquet file into a JSON reply. read_file checks the magic bytes and
 * footer, resolves the requested columns, then goes through the row groups, skipping those that
 * end at or before the offset. For a group it needs, it first obtains all selected chunks, either
 * kept from an earlier read or freshly walked, then decodes them, and last writes the rows as text
 * cell by cell. The page budget and the expanded byte count run across all groups of one read.
 * Only a read that succeeds hands its last group to the keeper.
 */
#include "user_data/formats/parquet/reader.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <iterator>
#include <unordered_set>

#include "json/reader.h"
#include "json/writer.h"
#include "user_data/formats/output_values.h"
#include "user_data/formats/parquet/column_reader.h"
#include "user_data/formats/parquet/describe.h"
#include "user_data/formats/parquet/metadata.h"
#include "user_data/formats/parquet/page_check.h"
#include "user_data/formats/parquet/thrift_scan.h"

namespace corvane_zozi_lib::user_data::formats::parquet {

namespace {

const Code kInvalid = "data_invalid_parquet";
const Code kBudget = "data_format_budget";
constexpr std::size_t kMaxDecimalBytes = 64;

// How a cell is rendered, as opposed to how it is stored. classify() picks the kind once per
// column, and cell() and write_cell() switch on it for each value.
enum class CellKind { boolean, signed_integer, unsigned32, unsigned64, real, float16, decimal, string, binary };

// One requested column. The field position also indexes a row group's column list, which holds
// only because read_file refuses nested and repeated fields before building these.
struct Selected {
  PhysicalType type = PhysicalType::byte_array;
  std::size_t field = 0;   // index among the top-level fields (= leaf column)
  std::size_t schema = 0;  // index in the schema list
  CellKind kind = CellKind::binary;
  std::int64_t scale = 0;
  std::int64_t precision = 0;
};

bool has_converted(const SchemaNode& node, std::initializer_list<std::int64_t> types) {
  if (!node.converted_type) return false;
  for (auto type : types) {
    if (*node.converted_type == type) return true;
  }
  return false;
}

bool logical_is(const SchemaNode& node, LogicalType::Kind kind) {
  return node.logical_type && node.logical_type->kind == kind;
}

// Needs a node with a physical type, since it dereferences it. A decimal annotation wins over an
// unsigned one, and an annotation that does not suit the physical type is ignored.
Selected classify(const std::vector<SchemaNode>& schema, std::size_t field, std::size_t index) {
  const SchemaNode& node = schema[index];
  Selected selected{*node.type, field, index};
  const bool decimal = has_converted(node, {5}) || logical_is(node, LogicalType::Kind::decimal);
  if (decimal) {
    // The node's own scale and precision take precedence over those inside the logical type. With
    // neither present both become 0, which cell() accepts as a decimal without fraction digits.
    selected.scale = node.scale ? *node.scale : node.logical_type ? node.logical_type->scale : 0;
    selected.precision = node.precision ? *node.precision : node.logical_type ? node.logical_type->precision : 0;
  }
  const bool unsigned_integer = has_converted(node, {11, 12, 13, 14}) ||
                                (logical_is(node, LogicalType::Kind::integer) && !node.logical_type->is_signed);
  switch (*node.type) {
    case PhysicalType::boolean:
      selected.kind = CellKind::boolean;
      break;
    case PhysicalType::int32:
      selected.kind = decimal ? CellKind::decimal : unsigned_integer ? CellKind::unsigned32 : CellKind::signed_integer;
      break;
    case PhysicalType::int64:
      selected.kind = decimal ? CellKind::decimal : unsigned_integer ? CellKind::unsigned64 : CellKind::signed_integer;
      break;
    case PhysicalType::float32:
    case PhysicalType::float64:
      selected.kind = CellKind::real;
      break;
    case PhysicalType::byte_array:
      // Byte arrays count as text only when annotated as such. Without an annotation they become
      // binary, so their bytes are not required to be UTF-8.
      selected.kind = decimal ? CellKind::decimal
                      : has_converted(node, {0, 4, 19}) || logical_is(node, LogicalType::Kind::string) ||
                              logical_is(node, LogicalType::Kind::enumeration) ||
                              logical_is(node, LogicalType::Kind::json)
                          ? CellKind::string
                          : CellKind::binary;
      break;
    case PhysicalType::fixed_len_byte_array:
      // The length test guarantees the two bytes that cell() reads for a float16. With any other
      // length the column is treated as binary.
      selected.kind = decimal ? CellKind::decimal
                      : logical_is(node, LogicalType::Kind::float16) && node.type_length.value_or(0) == 2
                          ? CellKind::float16
                          : CellKind::binary;
      break;
    default:
      selected.kind = CellKind::binary;
  }
  return selected;
}

// Splits the 16 bits into 1 sign, 5 exponent and 10 mantissa bits. Each half value is exactly
// representable as a double, so nothing is rounded.
double half_to_double(std::uint16_t bits) {
  const int sign = bits >> 15;
  const int exponent = (bits >> 10) & 0x1F;
  const int mantissa = bits & 0x3FF;
  double value = 0;
  if (exponent == 0) {
    // Subnormal numbers have no implied leading bit: bits 0x0001 give 2 to the power of -24. A
    // zero mantissa gives zero, and the sign applied at the end preserves negative zero.
    value = std::ldexp(static_cast<double>(mantissa), -24);
  } else if (exponent == 31) {
    value = mantissa == 0 ? INFINITY : NAN;
  } else {
    // Adding 1024 restores the implied leading bit, and 25 is the exponent bias of 15 plus the 10
    // mantissa bits. For 0xC000 the exponent is 16 and the mantissa 0, so 1024 times 2 to the
    // power of -9 is 2, returned as -2.
    value = std::ldexp(static_cast<double>(mantissa + 1024), exponent - 25);
  }
  return sign ? -value : value;
}

// Decimal digits of a big-endian two's-complement integer.
std::string big_endian_digits(std::string_view bytes) {
  if (bytes.empty()) return "0";
  const bool negative = static_cast<unsigned char>(bytes[0]) & 0x80;
  std::vector<std::uint8_t> magnitude(bytes.begin(), bytes.end());
  if (negative) {
    // Two's complement negation: invert and add one.
    for (auto& b : magnitude) b = static_cast<std::uint8_t>(~b);
    // The carry moves left only while a byte wraps to 0. Bytes FF 85 invert to 00 7A and become 00
    // 7B, which is 123, so the result is -123. The lowest value also works, because the magnitude
    // is unsigned: 80 inverts to 7F and becomes 80, giving -128.
    for (std::size_t i = magnitude.size(); i-- > 0;) {
      if (++magnitude[i] != 0) break;
    }
  }
  std::string digits;
  std::size_t start = 0;
  // Long division by ten, yielding one decimal digit per pass from the least significant end.
  // Bytes 01 2C (300) leave remainder 0 and quotient 30, then 0 and 3, then 3 and 0. Leading zero
  // bytes are dropped after each pass, so the work shrinks. The remainder is at most 9, so current
  // is at most 2559 and each quotient fits a byte.
  while (start < magnitude.size()) {
    unsigned remainder = 0;
    for (std::size_t i = start; i < magnitude.size(); ++i) {
      const unsigned current = (remainder << 8) | magnitude[i];
      magnitude[i] = static_cast<std::uint8_t>(current / 10);
      remainder = current % 10;
    }
    digits.insert(digits.begin(), static_cast<char>('0' + remainder));
    while (start < magnitude.size() && magnitude[start] == 0) ++start;
  }
  if (digits.empty()) digits = "0";
  if (negative && digits != "0") digits.insert(digits.begin(), '-');
  return digits;
}

// The decimal text of an INT32 or INT64 decimal's unscaled value.
std::string integer_decimal_text(std::int64_t unscaled, std::int64_t scale) {
  // The longest 64-bit value, the minimum with its sign, takes 20 characters, so the conversion
  // cannot run out of room.
  char digits[24];
  const auto written = std::to_chars(std::begin(digits), std::end(digits), unscaled).ptr;
  return decimal_text(std::string_view(digits, static_cast<std::size_t>(written - digits)), scale);
}

// Wraps a value whose exact text a JSON number might not preserve. The members are added in key
// order, which write_cell() relies on when it writes the same object by hand.
json::Value typed(std::string_view type, std::string value) {
  json::Object object;
  object.emplace_back("type", json::Value(type));
  object.emplace_back("value", json::Value(std::move(value)));
  return json::Value(std::move(object));
}

// Builds the JSON value of one cell. The slot indexes whichever of the value arrays suits the
// column's kind, so a column and its decoded values must belong together.
Result<json::Value, Code> cell(const Selected& column, const ColumnValues& values, std::uint32_t slot) {
  if (slot == kNullSlot) return json::Value(nullptr);
  switch (column.kind) {
    case CellKind::boolean:
      return json::Value(values.integers[slot] != 0);
    case CellKind::signed_integer:
      return integer_value(values.integers[slot]);
    case CellKind::unsigned32:
      // Integers are held signed, so the cast recovers the unsigned reading: a stored -1 becomes
      // 4294967295 here, and 18446744073709551615 in the 64-bit case below.
      return integer_value(static_cast<std::uint32_t>(values.integers[slot]));
    case CellKind::unsigned64:
      return integer_value(static_cast<std::uint64_t>(values.integers[slot]));
    case CellKind::real:
      return check_number(values.reals[slot]);
    case CellKind::float16: {
      const std::string_view bytes = values.bytes[slot];
      // The low byte comes first: bytes 00 3C form 0x3C00, which is 1.0. Both bytes exist because
      // classify() demands a length of 2 for this kind.
      const auto bits = static_cast<std::uint16_t>(static_cast<unsigned char>(bytes[0]) |
                                                   (static_cast<unsigned char>(bytes[1]) << 8));
      return check_number(half_to_double(bits));
    }
    case CellKind::decimal: {
      // The scale comes from the file. Refusing a negative one here matters because decimal_text()
      // needs a scale of at least 0.
      if (column.scale < 0 || column.scale > column.precision) return make_err(Code("data_read_failed"));
      if (column.type == PhysicalType::int32 || column.type == PhysicalType::int64) {
        return typed("decimal", integer_decimal_text(values.integers[slot], column.scale));
      }
      const std::string_view bytes = values.bytes[slot];
      // The digit conversion takes time quadratic in the byte count, so the length is capped
      // before it starts.
      if (bytes.size() > kMaxDecimalBytes) return make_err(kBudget);
      return typed("decimal", decimal_text(big_endian_digits(bytes), column.scale));
    }
    case CellKind::string: {
      const std::string_view text = values.bytes[slot];
      if (text.size() > kMaxTextCellBytes) return make_err(Code("data_output_limit"));
      if (!json::is_valid_utf8(text)) return make_err(kInvalid);
      return json::Value(text);
    }
    case CellKind::binary: {
      const std::string_view bytes = values.bytes[slot];
      return blob_value(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
    }
  }
  return make_err(kInvalid);
}

// cell() written straight into a row's text, the same bytes the writer makes
// of its value; the common cells are written without building one.
Result<Unit, Code> write_cell(std::string& out, const Selected& column, const ColumnValues& values,
                              std::uint32_t slot) {
  if (slot == kNullSlot) {
    out += "null";
    return Unit{};
  }
  switch (column.kind) {
    case CellKind::boolean:
      out += values.integers[slot] != 0 ? "true" : "false";
      return Unit{};
    case CellKind::signed_integer:
    case CellKind::unsigned32:
      // Only integers within plus or minus kMaxSafeInteger are written directly. Larger ones leave
      // the switch and go through cell(), so integer_value() alone decides their form.
      if (const std::int64_t integer = column.kind == CellKind::unsigned32
                                           ? static_cast<std::int64_t>(static_cast<std::uint32_t>(values.integers[slot]))
                                           : values.integers[slot];
          integer >= -kMaxSafeInteger && integer <= kMaxSafeInteger) {
        json::append_i64(out, integer);
        return Unit{};
      }
      break;
    case CellKind::unsigned64:
      if (const auto integer = static_cast<std::uint64_t>(values.integers[slot]);
          integer <= static_cast<std::uint64_t>(kMaxSafeInteger)) {
        json::append_u64(out, integer);
        return Unit{};
      }
      break;
    case CellKind::real:
      // NaN, infinities and magnitudes above kMaxSafeInteger are left to check_number() by way of
      // cell().
      if (const double real = values.reals[slot];
          std::isfinite(real) && std::fabs(real) <= static_cast<double>(kMaxSafeInteger)) {
        json::append_f64(out, real);
        return Unit{};
      }
      break;
    case CellKind::string: {
      // These two checks must stay the same as in cell(), including their order and codes, or the
      // two paths would report different errors.
      const std::string_view text = values.bytes[slot];
      if (text.size() > kMaxTextCellBytes) return make_err(Code("data_output_limit"));
      if (!json::is_valid_utf8(text)) return make_err(kInvalid);
      json::append_string(out, text);
      return Unit{};
    }
    case CellKind::decimal:
      // Decimals stored as bytes, and those with a scale out of range, fall through to cell(),
      // which converts or rejects them.
      if (column.scale >= 0 && column.scale <= column.precision &&
          (column.type == PhysicalType::int32 || column.type == PhysicalType::int64)) {
        // typed()'s members, already in key order.
        out += R"({"type":"decimal","value":)";
        json::append_string(out, integer_decimal_text(values.integers[slot], column.scale));
        out += '}';
        return Unit{};
      }
      break;
    default:
      break;
  }
  // The fallback for whatever the switch did not finish. Sorted keys keep its output the same as
  // the hand-written decimal object.
  auto value = cell(column, values, slot);
  if (!value) return make_err(value.error());
  json::write_to(out, *value, json::KeyOrder::sorted);
  return Unit{};
}

// A kept column chunk charged to this read as walking it again would be: its
// bytes to the read budget, its sizes and values to the page budgets. Only
// when every charge is sure to pass; else null, and the chunk is walked again
// so that a read over the budgets fails exactly as it would without it.
Result<std::shared_ptr<ColumnChunkRows>, Code> charge_kept(BudgetedReader& reader,
                                                           std::shared_ptr<ColumnChunkRows> kept, PageBudget& budget) {
  // A null result is not an error: the caller takes it as a sign to walk the chunk from the file.
  if (!kept) return kept;
  const CheckedChunk& chunk = kept->chunk();
  // Taking the smaller of budget and chunk size keeps the unsigned subtraction from wrapping when
  // the chunk alone exceeds the budget. All three limits are tested before anything is charged, so
  // a refusal leaves the counters untouched for the walk that follows.
  if (reader.bytes_requested() > kReadBudgetBytes - std::min<std::uint64_t>(kReadBudgetBytes, chunk.bytes.size()) ||
      budget.decompressed_bytes + chunk.decompressed_bytes > kMaxDecompressedBytes ||
      budget.values + chunk.values > kMaxPageValues) {
    return std::shared_ptr<ColumnChunkRows>();
  }
  if (auto counted = count_request(reader, chunk.bytes.size()); !counted) return make_err(counted.error());
  budget.decompressed_bytes += chunk.decompressed_bytes;
  budget.values += chunk.values;
  return kept;
}

}  // namespace

std::string decimal_text(std::string_view unscaled, std::int64_t scale) {
  const bool negative = !unscaled.empty() && unscaled[0] == '-';
  const std::string_view digits = negative ? unscaled.substr(1) : unscaled;
  const auto d = static_cast<std::int64_t>(digits.size());
  std::string out;
  out.reserve(digits.size() + 3);
  if (negative) out += '-';
  // The point goes scale digits from the right if at least one digit remains before it. Otherwise
  // zeros fill the gap: -5 at scale 3 has one digit, gets two zeros and becomes -0.005, and 12 at
  // scale 2 needs none and becomes 0.12.
  if (d > scale) {
    out.append(digits.substr(0, static_cast<std::size_t>(d - scale)));
    out += '.';
    out.append(digits.substr(static_cast<std::size_t>(d - scale)));
  } else {
    out += "0.";
    out.append(static_cast<std::size_t>(scale - d), '0');
    out.append(digits);
  }
  return out;
}

Result<json::Value, Code> read_file(BudgetedReader& reader, std::uint64_t offset, std::uint64_t limit,
                                    const std::optional<std::vector<std::string>>& columns, RowGroupKeeper* keeper) {
  const std::uint64_t length = reader.length();
  // The smallest layout is 4 magic bytes, a 4-byte footer length and 4 more magic bytes. This test
  // also keeps the subtractions of 8 and 12 below from wrapping.
  if (length < 12) return make_err(kInvalid);
  auto tail = read_at(reader, length - 8, 8);
  if (!tail) return make_err(tail.error());
  if (std::memcmp(tail->data() + 4, "PAR1", 4) != 0) return make_err(kInvalid);
  auto head = read_at(reader, 0, 4);
  if (!head) return make_err(head.error());
  if (std::memcmp(head->data(), "PAR1", 4) != 0) return make_err(kInvalid);
  std::uint32_t footer_length = 0;
  std::memcpy(&footer_length, tail->data(), 4);
  // The limit of length - 12 keeps the footer clear of the leading magic. In a file of 1000 bytes,
  // a 200-byte footer starts at 792 and ends at 992, where its length field begins.
  if (footer_length > kMaxFooterBytes || footer_length > length - 12) return make_err(kBudget);
  auto footer = read_at(reader, length - 8 - footer_length, footer_length);
  if (!footer) return make_err(footer.error());
  auto scanned = scan_thrift(footer.value(), false);
  if (!scanned) return make_err(scanned.error());
  // The scanned structure must fill the footer exactly, so trailing bytes make the file invalid.
  // The scan runs before decode_file_meta() so that only a footer that passed it is decoded.
  if (scanned->length != footer->size()) return make_err(kInvalid);
  auto decoded = decode_file_meta(footer.value());
  if (!decoded) return make_err(kInvalid);
  const FileMeta& meta = decoded.value();
  const std::vector<SchemaNode>& schema = meta.schema;

  // An offset equal to the row count is allowed and gives an empty page. Only one beyond it is
  // refused.
  if (meta.num_rows < 0 || meta.num_rows > kMaxSafeInteger || static_cast<std::uint64_t>(meta.num_rows) < offset) {
    return make_err(kBudget);
  }
  const auto total_rows = static_cast<std::uint64_t>(meta.num_rows);
  const std::vector<std::size_t>& fields = schema[0].children;
  if (meta.row_groups.size() > kMaxRowGroups || fields.size() > kMaxTopLevelFields) return make_err(kBudget);
  // The set holds views into the schema's names, so it must not outlive the decoded metadata.
  // Refusing duplicates means a requested name can match at most one field.
  std::unordered_set<std::string_view> names;
  for (std::size_t index : fields) {
    if (schema[index].name.size() > kMaxFieldNameBytes || !names.insert(schema[index].name).second) {
      return make_err(kBudget);
    }
  }

  // Follows the order of the request, not of the file, and a name requested twice appears twice.
  // Without a request all fields are taken in schema order.
  std::vector<std::size_t> chosen;  // top-level field positions, in reply order
  if (columns) {
    for (const auto& name : *columns) {
      std::size_t found = fields.size();
      for (std::size_t i = 0; i < fields.size(); ++i) {
        if (schema[fields[i]].name == name) found = i;
      }
      if (found == fields.size()) return make_err(Code("data_parquet_column_missing"));
      chosen.push_back(found);
    }
  } else {
    for (std::size_t i = 0; i < fields.size(); ++i) chosen.push_back(i);
  }
  json::Array column_names;
  json::Array types;
  for (std::size_t position : chosen) {
    column_names.emplace_back(schema[fields[position]].name);
    auto description = describe_node(schema, fields[position]);
    if (!description) return make_err(kBudget);
    types.emplace_back(std::move(*description));
  }

  // Moves the column names and types into the page, so it can run only once per read. Both callers
  // return its result at once. With offset 100, 50 rows returned and 500 in total, the page is
  // truncated and the next offset is 150.
  auto reply = [&](json::Value rows, std::uint64_t returned) {
    const std::uint64_t next = offset + returned;
    json::Object page;
    page.emplace_back("columns", json::Value(std::move(column_names)));
    page.emplace_back("types", json::Value(std::move(types)));
    page.emplace_back("rows", json::Value(std::move(rows)));
    page.emplace_back("revision", json::Value(reader.revision()));
    page.emplace_back("offset", json::Value(offset));
    page.emplace_back("totalRows", json::Value(total_rows));
    const bool truncated = limit > 0 && next < total_rows;
    page.emplace_back("truncated", json::Value(truncated));
    if (truncated) page.emplace_back("nextOffset", json::Value(next));
    return json::Value(std::move(page));
  };
  // A limit of 0 asks only for columns and types. Returning before the type checks below lets
  // files with nested or INT96 columns still be described.
  if (limit == 0) return reply(json::Value(json::Array{}), 0);

  // All fields are checked, not just the chosen ones: one nested field would shift the leaf
  // columns after it, and field positions would no longer match the group's column list.
  for (std::size_t index : fields) {
    const SchemaNode& node = schema[index];
    if (node.is_group() || node.repetition == Repetition::repeated) {
      return make_err(Code("data_parquet_type_unsupported"));
    }
  }
  std::vector<Selected> selected;
  for (std::size_t position : chosen) {
    if (*schema[fields[position]].type == PhysicalType::int96) return make_err(Code("data_parquet_int96_precision"));
    selected.push_back(classify(schema, position, fields[position]));
  }

  std::optional<KeptRowGroup> kept;
  if (keeper != nullptr) kept = keeper->take(reader.path(), reader.revision(), length, footer.value());
  // Stays empty without a keeper. An error return drops it, so chunks of a failed read are not
  // handed on.
  std::optional<KeptRowGroup> last;  // the last group this read used, kept for the next page on success
  RowsText rows;
  PageBudget budget;
  std::uint64_t expanded_bytes = 0;
  std::uint64_t before = 0;  // rows of the groups already passed
  for (std::size_t group_index = 0; group_index < meta.row_groups.size(); ++group_index) {
    const RowGroupMeta& group = meta.row_groups[group_index];
    if (auto live = reader.check_liveness(); !live) return make_err(live.error());
    // Keeps the running row total from wrapping, which would make the comparison with the offset
    // meaningless.
    if (group.num_rows < 0 || static_cast<std::uint64_t>(group.num_rows) > UINT64_MAX - before) {
      return make_err(kInvalid);
    }
    const auto group_rows = static_cast<std::uint64_t>(group.num_rows);
    if (offset < before + group_rows) {
      if (rows.rows() >= limit) break;
      if (group.columns.size() != fields.size()) return make_err(kInvalid);
      // Both bounds count from the group's first row. With groups of 100 rows, offset 250 and
      // limit 80, the third group gives [50, 100) and 50 rows. The fourth then starts at 0 and
      // stops at the 30 rows still missing.
      const std::uint64_t first = offset > before ? offset - before : 0;
      const std::uint64_t needed = std::min(group_rows, first + (limit - rows.rows()));
      const bool reusable = kept && kept->group == group_index;
      // After the first loop each column has either reused rows or a checked chunk. All chunks
      // pass the walk before any is decoded, so a bad or oversized later column fails before
      // decoding work is spent on earlier ones.
      std::vector<std::shared_ptr<ColumnChunkRows>> chunk_rows(selected.size());
      std::vector<std::optional<CheckedChunk>> checked(selected.size());
      for (std::size_t c = 0; c < selected.size(); ++c) {
        const ColumnChunkMeta& chunk = group.columns[selected[c].field];
        if (!chunk.has_meta_data && !chunk.external) return make_err(kInvalid);
        if (reusable) {
          auto reused = charge_kept(reader, kept->column(selected[c].field), budget);
          if (!reused) return make_err(reused.error());
          chunk_rows[c] = std::move(reused.value());
          if (chunk_rows[c]) continue;
        }
        auto walked = read_column_chunk(
            reader, {chunk.external, chunk.start(), chunk.total_compressed_size, chunk.codec}, budget, {first, needed});
        if (!walked) return make_err(walked.error());
        checked[c] = std::move(walked.value());
      }
      for (std::size_t c = 0; c < selected.size(); ++c) {
        const ColumnChunkMeta& chunk = group.columns[selected[c].field];
        // The chunk's own type must agree with the schema, because classify() chose the cell kind,
        // and so the value array to read, from the schema alone.
        if (chunk.type && *chunk.type != static_cast<std::int64_t>(*schema[selected[c].schema].type)) {
          return make_err(kInvalid);
        }
        if (!chunk_rows[c]) {
          if (chunk.start() < 0 || chunk.total_compressed_size < 0) return make_err(Code("data_read_failed"));
          auto created = ColumnChunkRows::create(std::move(*checked[c]), chunk.codec, schema[selected[c].schema]);
          if (!created) return make_err(created.error());
          chunk_rows[c] = std::make_shared<ColumnChunkRows>(std::move(created.value()));
        }
        if (auto decoded = chunk_rows[c]->decode(
                first, needed, [&reader] { return reader.check_liveness(); }, expanded_bytes);
            !decoded) {
          return make_err(decoded.error());
        }
      }
      // One position per column, carried from row to row. Rows are asked for in rising order.
      std::vector<ColumnChunkRows::Cursor> cursors(selected.size());
      for (std::uint64_t k = first; k < needed; ++k) {
        if (auto live = reader.check_liveness(); !live) return make_err(live.error());
        rows.begin_row();
        for (std::size_t c = 0; c < selected.size(); ++c) {
          if (c > 0) rows.next_cell();
          const auto [values, slot] = chunk_rows[c]->at(cursors[c], k);
          // Writes directly into the row's text. A failure midway leaves a partial row behind,
          // which does no harm because the whole read then returns the error.
          if (auto written = write_cell(rows.cells(), selected[c], *values, slot); !written) {
            return make_err(written.error());
          }
        }
        if (auto ended = rows.end_row(); !ended) return make_err(ended.error());
      }
      if (keeper != nullptr) {
        // Each group used replaces the one before, so only the last survives. This must come after
        // the row loop, since it moves the chunks away. Rows before needed are released because
        // the following page starts there.
        last = KeptRowGroup{reader.path(), reader.revision(), length, footer.value(), group_index, {}};
        for (std::size_t c = 0; c < selected.size(); ++c) {
          chunk_rows[c]->release_before(needed);
          last->columns.push_back({selected[c].field, std::move(chunk_rows[c])});
        }
      }
    }
    before += group_rows;
  }
  const std::uint64_t returned = rows.rows();
  const std::uint64_t next = offset + returned;
  // The groups must agree with the footer's row count. More rows than declared fail here. Fewer
  // fail on the next line: with 100 declared, 60 present and a limit of 80, the page ends short at
  // 60 although rows should remain.
  if (total_rows < next) return make_err(kInvalid);
  if (returned < limit && next < total_rows) return make_err(kInvalid);
  // Lets go of the group taken at the start before the new one is handed over. The keeper is not
  // tested for null, because last is set only when there is one.
  kept.reset();
  if (last) keeper->keep(std::move(*last));
  return reply(std::move(rows).take(), returned);
}

}  // namespace corvane_zozi_lib::user_data::formats::parquet
