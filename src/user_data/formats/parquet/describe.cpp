/*
 * Turns a node of the decoded schema list into one line of descriptive text, working on a single
 * string that every helper appends to. A group recurses into its children through their indices in
 * the flat list, while a leaf ends with its physical type and sizes. Enum-like numbers become
 * words through tables indexed by the stored value, so the order of those tables is part of the
 * format. The size limit is tested between children and after each node, and the first failure
 * unwinds the whole recursion, leaving the caller with no text.
 */
#include "user_data/formats/parquet/describe.h"

#include <array>
#include <string_view>

#include "base/debug_quoted.h"

namespace corvane_zozi_lib::user_data::formats::parquet {

namespace {

// Position is the stored converted_type number, so entries must not be reordered: 0 gives UTF8, 5
// gives DECIMAL and 21 gives INTERVAL.
constexpr std::array<std::string_view, 22> kConvertedTypes = {"UTF8",
                                                              "MAP",
                                                              "MAP_KEY_VALUE",
                                                              "LIST",
                                                              "ENUM",
                                                              "DECIMAL",
                                                              "DATE",
                                                              "TIME_MILLIS",
                                                              "TIME_MICROS",
                                                              "TIMESTAMP_MILLIS",
                                                              "TIMESTAMP_MICROS",
                                                              "UINT_8",
                                                              "UINT_16",
                                                              "UINT_32",
                                                              "UINT_64",
                                                              "INT_8",
                                                              "INT_16",
                                                              "INT_32",
                                                              "INT_64",
                                                              "JSON",
                                                              "BSON",
                                                              "INTERVAL"};

constexpr std::array<std::string_view, 8> kPhysicalTypes = {"BOOLEAN", "INT32",  "INT64",      "INT96",
                                                            "FLOAT",   "DOUBLE", "BYTE_ARRAY", "FIXED_LEN_BYTE_ARRAY"};

// Indexed by the value of Repetition, which schema_node limits to 0 to 2.
constexpr std::array<std::string_view, 3> kRepetitions = {"REQUIRED", "OPTIONAL", "REPEATED"};

// The number is the field id that logical_type_of found in the unit union; 0, its default when no
// unit was stored, comes out as UNKNOWN.
std::string_view unit_text(int unit) {
  switch (unit) {
    case 1:
      return "MILLIS(MilliSeconds)";
    case 2:
      return "MICROS(MicroSeconds)";
    case 3:
      return "NANOS(NanoSeconds)";
    default:
      return "UNKNOWN";
  }
}

// Kinds without parameters map to a fixed word, the others also print their fields. An annotation
// id the decoder did not recognise has Kind::other and falls to the default, so it reads the same
// as Kind::unknown.
std::string logical_text(const LogicalType& logical) {
  using Kind = LogicalType::Kind;
  switch (logical.kind) {
    case Kind::string:
      return "String";
    case Kind::map:
      return "Map";
    case Kind::list:
      return "List";
    case Kind::enumeration:
      return "Enum";
    case Kind::decimal:
      // Scale is printed before precision: precision 10 with scale 2 gives "Decimal { scale: 2,
      // precision: 10 }".
      return "Decimal { scale: " + std::to_string(logical.scale) + ", precision: " + std::to_string(logical.precision) +
             " }";
    case Kind::date:
      return "Date";
    case Kind::time:
    case Kind::timestamp:
      return std::string(logical.kind == Kind::time ? "Time" : "Timestamp") +
             " { is_adjusted_to_u_t_c: " + (logical.adjusted_to_utc ? "true" : "false") +
             ", unit: " + std::string(unit_text(logical.unit)) + " }";
    case Kind::integer:
      return "Integer { bit_width: " + std::to_string(logical.bit_width) +
             ", is_signed: " + (logical.is_signed ? "true" : "false") + " }";
    case Kind::unknown:
      return "Unknown";
    case Kind::json:
      return "Json";
    case Kind::bson:
      return "Bson";
    case Kind::uuid:
      return "Uuid";
    case Kind::float16:
      return "Float16";
    default:
      return "Unknown";
  }
}

void append_basic_info(std::string& out, const SchemaNode& node) {
  out += "BasicTypeInfo { name: ";
  append_debug_quoted(out, node.name);
  out += ", repetition: ";
  if (node.repetition) {
    out += "Some(";
    out += kRepetitions[static_cast<std::size_t>(*node.repetition)];
    out += ")";
  } else {
    out += "None";
  }
  out += ", converted_type: ";
  // The decoder does not range-check converted_type, so the table lookup needs the test below. An
  // absent value becomes -1 and takes the same path as an out-of-range one such as 22: both print
  // NONE, without a Some( ) wrapper.
  const auto converted = node.converted_type.value_or(-1);
  out += converted >= 0 && converted < static_cast<std::int64_t>(kConvertedTypes.size())
             ? kConvertedTypes[static_cast<std::size_t>(converted)]
             : std::string_view("NONE");
  out += ", logical_type: ";
  out += node.logical_type ? "Some(" + logical_text(*node.logical_type) + ")" : std::string("None");
  out += ", id: ";
  out += node.field_id ? "Some(" + std::to_string(*node.field_id) + ")" : std::string("None");
  out += " }";
}

// Returns false as soon as the text is longer than the limit; `out` then holds a partial
// description that must be discarded. The index must be valid for the schema, as the children
// indices set by decode_file_meta are.
bool append_node(std::string& out, const std::vector<SchemaNode>& schema, std::size_t index, std::size_t limit) {
  const SchemaNode& node = schema[index];
  if (node.is_group()) {
    out += "GroupType { basic_info: ";
    append_basic_info(out, node);
    out += ", fields: [";
    for (std::size_t i = 0; i < node.children.size(); ++i) {
      // Tested before descending, after the group's own text is in place. Each nesting level adds
      // text, so the limit also bounds the recursion depth, and a wide group stops at the first
      // child that starts past the limit.
      if (out.size() > limit) return false;
      if (i > 0) out += ", ";
      if (!append_node(out, schema, node.children[i], limit)) return false;
    }
    out += "] }";
  } else {
    out += "PrimitiveType { basic_info: ";
    append_basic_info(out, node);
    out += ", physical_type: ";
    // The type is present here, because is_group() is true exactly when it is absent.
    out += kPhysicalTypes[static_cast<std::size_t>(*node.type)];
    out += ", type_length: " + std::to_string(node.type_length.value_or(-1));
    out += ", scale: " + std::to_string(node.scale.value_or(-1));
    out += ", precision: " + std::to_string(node.precision.value_or(-1));
    out += " }";
  }
  // The limit is inclusive: with the default, a text of 2048 bytes is returned and one of 2049 is
  // not.
  return out.size() <= limit;
}

}  // namespace

std::optional<std::string> describe_node(const std::vector<SchemaNode>& schema, std::size_t index, std::size_t limit) {
  std::string out;
  if (!append_node(out, schema, index, limit)) return std::nullopt;
  return out;
}

}  // namespace corvane_zozi_lib::user_data::formats::parquet
