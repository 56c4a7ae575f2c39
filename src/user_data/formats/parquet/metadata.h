// user_data::formats::parquet: the file metadata of a Parquet footer (schema
// tree, row groups, column chunks) and page headers, taken from decoded
// Thrift structs. The schema tree is built iteratively from the flat schema
// list. Pure functions; data_invalid_parquet for metadata that breaks the format.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "user_data/formats/byte_source.h"

namespace corvane_zozi_lib::user_data::formats::parquet {

enum class PhysicalType : std::int64_t {
  boolean = 0,
  int32 = 1,
  int64 = 2,
  int96 = 3,
  float32 = 4,
  float64 = 5,
  byte_array = 6,
  fixed_len_byte_array = 7
};

enum class Repetition : std::int64_t { required = 0, optional = 1, repeated = 2 };

// The logical-type annotation (a Thrift union) as far as the reader uses it.
struct LogicalType {
  enum class Kind {
    string = 1,
    map = 2,
    list = 3,
    enumeration = 4,
    decimal = 5,
    date = 6,
    time = 7,
    timestamp = 8,
    integer = 10,
    unknown = 11,
    json = 12,
    bson = 13,
    uuid = 14,
    float16 = 15,
    other = 99
  };
  Kind kind = Kind::other;
  std::int64_t scale = 0, precision = 0;  // decimal
  bool adjusted_to_utc = false;           // time, timestamp
  int unit = 0;                           // time, timestamp: 1 millis, 2 micros, 3 nanos
  std::int64_t bit_width = 0;             // integer
  bool is_signed = true;                  // integer
};

struct SchemaNode {
  std::string name;
  std::optional<PhysicalType> type;  // absent for a group
  std::optional<std::int64_t> type_length;
  std::optional<Repetition> repetition;
  std::optional<std::int64_t> converted_type;
  std::optional<std::int64_t> scale, precision, field_id;
  std::optional<LogicalType> logical_type;
  std::optional<std::int64_t> num_children;
  std::vector<std::size_t> children;  // indices into the schema list

  bool is_group() const { return !type.has_value(); }
};

struct ColumnChunkMeta {
  bool external = false;
  std::optional<std::int64_t> type;
  std::int64_t codec = 0;
  std::int64_t num_values = 0;
  std::int64_t data_page_offset = 0;
  std::optional<std::int64_t> dictionary_page_offset;  // a stored 0 counts as absent
  std::int64_t total_compressed_size = 0;
  bool has_meta_data = false;

  std::int64_t start() const { return dictionary_page_offset.value_or(data_page_offset); }
};

struct RowGroupMeta {
  std::int64_t num_rows = 0;
  std::vector<ColumnChunkMeta> columns;
};

struct FileMeta {
  std::int64_t num_rows = 0;
  std::vector<SchemaNode> schema;  // schema[0] is the root
  std::vector<RowGroupMeta> row_groups;
};

Result<FileMeta, Code> decode_file_meta(std::span<const std::uint8_t> footer);

struct PageHeader {
  std::int64_t type = -1;  // 0 data, 1 index, 2 dictionary, 3 data v2
  std::int64_t uncompressed_size = 0;
  std::int64_t compressed_size = 0;
  // Data page (v1 and v2) and dictionary page fields.
  std::int64_t num_values = 0;
  std::int64_t encoding = 0;
  std::int64_t definition_level_encoding = 3;
  // Data page v2.
  std::int64_t num_nulls = 0;
  std::int64_t num_rows = 0;
  std::int64_t definition_levels_length = 0;
  std::int64_t repetition_levels_length = 0;
  bool is_compressed = true;
  std::size_t header_length = 0;
};

Result<PageHeader, Code> decode_page_header(std::span<const std::uint8_t> bytes);

}  // namespace corvane_zozi_lib::user_data::formats::parquet
