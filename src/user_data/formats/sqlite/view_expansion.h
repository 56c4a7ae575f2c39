// user_data::formats::sqlite: how many view and common-table-expression
// references a statement expands to, counted from the texts alone. SQLite
// expands them while it prepares a statement, where neither the progress
// guard nor an interrupt is looked at: views (or WITH tables) that each name
// the one below them a few times make a single prepare run for minutes.
// The count follows SQLite's own expansion: a name equal to a defined one
// (ASCII case folded) where SQLite resolves a table - after FROM, JOIN, a
// comma of a FROM list or IN, and among a pragma's arguments - is one
// reference, and the definition's own references count again at every such
// use; a WITH table's body counts only where it is used. Column names,
// aliases, qualifiers and literals elsewhere do not count. It may still
// over-count (a view named like a CTE counts both bodies) but never
// under-counts. A WITH table's own name inside its body (recursion) counts
// once.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace corvane_zozi_lib::user_data::formats::sqlite {

// View references one statement may expand to.
inline constexpr std::uint64_t kMaxViewReferences = 1024;

struct ViewText {
  std::string name;
  std::string sql;  // its CREATE VIEW text, as the schema stores it
};

// The references `sql` expands to, capped at kMaxViewReferences + 1; views
// that refer to themselves, directly or not, and definitions nested more than
// 64 deep count as over the cap.
std::uint64_t view_references(std::string_view sql, const std::vector<ViewText>& views);

}  // namespace corvane_zozi_lib::user_data::formats::sqlite
