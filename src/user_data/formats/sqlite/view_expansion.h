// user_data::formats::sqlite: how many view references a statement expands
// to, counted from the texts alone. SQLite expands views while it prepares a
// statement, where neither the progress guard nor an interrupt is looked
// at: views that each name the one below them a few times make a single
// prepare run for minutes. The count over-counts (a column or alias named
// like a view counts too) and never under-counts: every identifier, quoted
// name or string literal equal to a view's name (ASCII case folded) is one
// reference, and a view's references count again at every use.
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
// that refer to themselves, directly or not, count as over the cap.
std::uint64_t view_references(std::string_view sql, const std::vector<ViewText>& views);

}  // namespace corvane_zozi_lib::user_data::formats::sqlite
