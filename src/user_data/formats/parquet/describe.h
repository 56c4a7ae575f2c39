// user_data::formats::parquet: the text description of a schema node given in
// a page's "types": "PrimitiveType { basic_info: BasicTypeInfo { name: …,
// repetition: Some(OPTIONAL), converted_type: NONE, logical_type: None,
// id: None }, physical_type: INT64, type_length: -1, scale: -1,
// precision: -1 }", or "GroupType { basic_info: …, fields: [ … ] }".
#pragma once

#include <optional>
#include <string>

#include "user_data/formats/parquet/metadata.h"

namespace corvane_zozi_lib::user_data::formats::parquet {

inline constexpr std::size_t kMaxTypeDescriptionBytes = 2048;

// The description of schema[index], or nullopt once it grows past `limit`
// bytes (nesting is walked only as far as the text stays within the limit).
std::optional<std::string> describe_node(const std::vector<SchemaNode>& schema, std::size_t index,
                                         std::size_t limit = kMaxTypeDescriptionBytes);

}  // namespace corvane_zozi_lib::user_data::formats::parquet
