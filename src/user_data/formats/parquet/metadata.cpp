/*
 * Maps generic Thrift values, looked up by field id, onto the plain structs the reader works with.
 * Footer decoding first converts the flat schema list, then links children to parents in one pass,
 * then converts row groups and their chunks. Page headers are decoded separately, each from the
 * front of a byte span. A missing or mistyped required field ends decoding with an error, while
 * optional ones stay empty or take a default, so later code sees a value in either case.
 */
#include "user_data/formats/parquet/metadata.h"

#include "user_data/formats/parquet/thrift_scan.h"
#include "user_data/formats/parquet/thrift_value.h"

namespace corvane_zozi_lib::user_data::formats::parquet {

namespace {

const Code kInvalid = "data_invalid_parquet";

// A field of the wrong kind is treated like an absent one, so callers that require the field
// reject both with a single test.
std::optional<std::int64_t> optional_int(const ThriftValue& value, std::int16_t id) {
  const ThriftValue* field = value.field(id);
  if (field == nullptr || field->kind != ThriftValue::Kind::integer) return std::nullopt;
  return field->integer;
}

// The annotation is a union: its first field tells by its id which type is meant, and that field's
// struct holds the parameters. An empty union leaves Kind::other.
LogicalType logical_type_of(const ThriftValue& value) {
  LogicalType logical;
  if (value.fields.empty()) return logical;
  const ThriftField& member = value.fields.front();
  const ThriftValue& body = *member.value;
  switch (member.id) {
    case 1:
    case 2:
    case 3:
    case 4:
    case 6:
    case 11:
    case 12:
    case 13:
    case 14:
    case 15:
      // These ids equal the enumerators of LogicalType::Kind, so the cast needs no table; 12, for
      // example, is Kind::json.
      logical.kind = static_cast<LogicalType::Kind>(member.id);
      break;
    case 5:
      logical.kind = LogicalType::Kind::decimal;
      logical.scale = body.int_or(1, 0);
      logical.precision = body.int_or(2, 0);
      break;
    case 7:
    case 8: {
      logical.kind = member.id == 7 ? LogicalType::Kind::time : LogicalType::Kind::timestamp;
      logical.adjusted_to_utc = body.int_or(1, 0) != 0;
      const ThriftValue* unit = body.field(2);
      // The unit is itself a union whose member id is the answer: a first field with id 2 means
      // microseconds. Without one the unit stays 0.
      if (unit != nullptr && !unit->fields.empty()) logical.unit = unit->fields.front().id;
      break;
    }
    case 10:
      logical.kind = LogicalType::Kind::integer;
      logical.bit_width = body.int_or(1, 0);
      logical.is_signed = body.int_or(2, 1) != 0;
      break;
    default:
      logical.kind = LogicalType::Kind::other;
  }
  return logical;
}

// Only the name is mandatory. Type and repetition are range-checked before their casts, because
// the enum values later index the tables in describe.cpp. The child count is taken as stored and
// checked by decode_file_meta.
Result<SchemaNode, Code> schema_node(const ThriftValue& element) {
  if (element.kind != ThriftValue::Kind::structure) return make_err(kInvalid);
  SchemaNode node;
  const ThriftValue* name = element.field(4);
  if (name == nullptr || name->kind != ThriftValue::Kind::binary) return make_err(kInvalid);
  node.name = name->binary;
  if (auto type = optional_int(element, 1)) {
    if (*type < 0 || *type > 7) return make_err(kInvalid);
    node.type = static_cast<PhysicalType>(*type);
  }
  node.type_length = optional_int(element, 2);
  if (auto repetition = optional_int(element, 3)) {
    if (*repetition < 0 || *repetition > 2) return make_err(kInvalid);
    node.repetition = static_cast<Repetition>(*repetition);
  }
  node.num_children = optional_int(element, 5);
  node.converted_type = optional_int(element, 6);
  node.scale = optional_int(element, 7);
  node.precision = optional_int(element, 8);
  node.field_id = optional_int(element, 9);
  if (const ThriftValue* logical = element.field(10); logical != nullptr) {
    if (logical->kind != ThriftValue::Kind::structure) return make_err(kInvalid);
    node.logical_type = logical_type_of(*logical);
  }
  return node;
}

Result<ColumnChunkMeta, Code> column_chunk(const ThriftValue& chunk) {
  if (chunk.kind != ThriftValue::Kind::structure) return make_err(kInvalid);
  ColumnChunkMeta meta;
  meta.external = chunk.has(1);
  const ThriftValue* data = chunk.field(3);
  // A chunk without its metadata struct is not an error at this point; has_meta_data stays false
  // to tell the caller.
  if (data == nullptr) return meta;
  if (data->kind != ThriftValue::Kind::structure) return make_err(kInvalid);
  meta.has_meta_data = true;
  meta.type = optional_int(*data, 1);
  meta.codec = data->int_or(4, 0);
  meta.num_values = data->int_or(5, 0);
  meta.total_compressed_size = data->int_or(7, 0);
  meta.data_page_offset = data->int_or(9, 0);
  // A stored 0 must not be kept, since start() prefers the dictionary offset and would then return
  // 0 instead of data_page_offset.
  if (auto dictionary = optional_int(*data, 11); dictionary && *dictionary != 0)
    meta.dictionary_page_offset = dictionary;
  return meta;
}

}  // namespace

Result<FileMeta, Code> decode_file_meta(std::span<const std::uint8_t> footer) {
  auto root = decode_thrift(footer);
  if (!root) return make_err(root.error());
  FileMeta meta;
  auto rows = optional_int(root.value(), 3);
  const ThriftValue* schema = root->field(2);
  const ThriftValue* groups = root->field(4);
  // The row count, a non-empty schema list and the row group list are all required; the group list
  // itself may be empty.
  if (!rows || schema == nullptr || schema->kind != ThriftValue::Kind::list || schema->elements.empty() ||
      groups == nullptr || groups->kind != ThriftValue::Kind::list) {
    return make_err(kInvalid);
  }
  meta.num_rows = *rows;
  meta.schema.reserve(schema->elements.size());
  for (const auto& element : schema->elements) {
    auto node = schema_node(element);
    if (!node) return make_err(node.error());
    meta.schema.push_back(std::move(node.value()));
  }
  // Each element is followed by its children, depth first: attach them with
  // an explicit stack of (group, children still owed).
  std::vector<std::pair<std::size_t, std::int64_t>> open;
  // Example: root with 2 children, group a with 1, then leaves b and c. Element a goes to root,
  // which still owes 1; b goes to a, which owes 0; at c, a is popped and c goes to root.
  for (std::size_t i = 0; i < meta.schema.size(); ++i) {
    if (i > 0) {
      while (!open.empty() && open.back().second == 0) open.pop_back();
      // No group still owes a child, so this element has no parent.
      if (open.empty()) return make_err(kInvalid);
      meta.schema[open.back().first].children.push_back(i);
      --open.back().second;
    }
    const std::int64_t children = meta.schema[i].num_children.value_or(0);
    // A count above the list length can never be met, so it is refused at once, as is a negative
    // one.
    if (children < 0 || static_cast<std::uint64_t>(children) > meta.schema.size()) return make_err(kInvalid);
    // Element 0 is opened as the root even if it carries a type. A group with no children is
    // pushed owing 0 and popped when the next element arrives.
    if (i == 0 || meta.schema[i].is_group()) {
      open.emplace_back(i, children);
    } else if (children > 0) {
      return make_err(kInvalid);
    }
  }
  // A group that still owes children here means the list ended too early.
  for (const auto& [index, owed] : open) {
    if (owed != 0) return make_err(kInvalid);
  }
  for (const auto& group : groups->elements) {
    if (group.kind != ThriftValue::Kind::structure) return make_err(kInvalid);
    RowGroupMeta row_group;
    auto group_rows = optional_int(group, 3);
    const ThriftValue* columns = group.field(1);
    if (!group_rows || columns == nullptr || columns->kind != ThriftValue::Kind::list) return make_err(kInvalid);
    row_group.num_rows = *group_rows;
    for (const auto& chunk : columns->elements) {
      auto column = column_chunk(chunk);
      if (!column) return make_err(column.error());
      row_group.columns.push_back(column.value());
    }
    meta.row_groups.push_back(std::move(row_group));
  }
  return meta;
}

Result<PageHeader, Code> decode_page_header(std::span<const std::uint8_t> bytes) {
  // The same checks as the page walk: the header must pass the scanner first.
  auto scanned = scan_thrift(bytes, false);
  if (!scanned) return make_err(scanned.error());
  std::size_t length = 0;
  // The span may run on past the header, so only the length found by the scanner is decoded.
  auto root = decode_thrift(bytes.first(scanned->length), &length);
  if (!root) return make_err(root.error());
  PageHeader header;
  header.header_length = length;
  auto type = optional_int(root.value(), 1);
  auto uncompressed = optional_int(root.value(), 2);
  auto compressed = optional_int(root.value(), 3);
  if (!type || !uncompressed || !compressed || *uncompressed < 0 || *compressed < 0) return make_err(kInvalid);
  header.type = *type;
  header.uncompressed_size = *uncompressed;
  header.compressed_size = *compressed;
  // The type number and its matching struct must occur together. A type 3 header carrying only
  // field 5 matches no branch and is refused below, while a type without a struct here, such as 1,
  // passes with default fields. Missing counts become -1, which no real count equals.
  if (const ThriftValue* data = root->field(5); data != nullptr && header.type == 0) {
    header.num_values = data->int_or(1, -1);
    header.encoding = data->int_or(2, -1);
    header.definition_level_encoding = data->int_or(3, 3);
  } else if (const ThriftValue* dictionary = root->field(7); dictionary != nullptr && header.type == 2) {
    header.num_values = dictionary->int_or(1, -1);
    header.encoding = dictionary->int_or(2, 0);
  } else if (const ThriftValue* v2 = root->field(8); v2 != nullptr && header.type == 3) {
    header.num_values = v2->int_or(1, -1);
    header.num_nulls = v2->int_or(2, -1);
    header.num_rows = v2->int_or(3, -1);
    header.encoding = v2->int_or(4, -1);
    header.definition_levels_length = v2->int_or(5, -1);
    header.repetition_levels_length = v2->int_or(6, -1);
    // An absent flag means compressed.
    header.is_compressed = v2->int_or(7, 1) != 0;
  } else if (header.type == 0 || header.type == 2 || header.type == 3) {
    return make_err(kInvalid);
  }
  return header;
}

}  // namespace corvane_zozi_lib::user_data::formats::parquet
