// workspace_state: the workers behind the five workspace commands (load, set,
// remove, merge, compare-exchange). Each checks its inputs before taking the
// store's lock - a refused input never loads or touches a file - then loads
// the store if needed and works on it under the lock. Failures are the bare
// codes of workspace_state.h. Thread-safe through WorkspaceState.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "workspace_state/workspace_state.h"

namespace corvane_zozi_lib::workspace_state {

// All entries, keys in byte order.
Result<Entries, std::string> load(WorkspaceState& state);

// Puts key to value; always writes a new generation, even for an unchanged value.
Result<Unit, std::string> set(WorkspaceState& state, std::string_view key, std::string_view value);

// Removes key; an absent key succeeds without writing.
Result<Unit, std::string> remove(WorkspaceState& state, std::string_view key);

// Adds every given entry whose key is not present yet (present keys keep
// their values). All entries are checked first, in key order; the first bad
// one decides the code and nothing is added. Writes once, or not at all when
// nothing was added.
Result<Unit, std::string> merge(WorkspaceState& state, const Entries& entries);

// When `expected` matches (nullopt: key absent; a string: the current value,
// byte for byte), puts key to `value` (nullopt removes it), writes and answers
// true - a new generation even if nothing changed. Otherwise answers false
// without writing.
Result<bool, std::string> compare_exchange(WorkspaceState& state, std::string_view key,
                                           const std::optional<std::string>& expected,
                                           const std::optional<std::string>& value);

}  // namespace corvane_zozi_lib::workspace_state
