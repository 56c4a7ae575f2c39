#include "workspace_state/commands.h"

#include <vector>

namespace corvane_zozi_lib::workspace_state {
namespace {

// The workers change the loaded map in place and undo the change when the
// write fails, instead of copying the whole map for every write. The undo
// steps (erase, move back, reinsert a node) never allocate, so they cannot
// fail; an exception before them poisons the store (see WorkspaceState).

Result<Unit, std::string> check_value(std::string_view value) {
  if (value.size() > kMaxValueBytes) return make_err(std::string(kStorageTooLarge));
  return Unit{};
}

Result<Unit, std::string> check_entry(std::string_view key, std::string_view value) {
  if (auto valid = validate_key(key); !valid) return valid;
  return check_value(value);
}

// Puts key to value and writes; on failure the map is as before.
Result<Unit, std::string> put_and_write(LoadedState& loaded, std::string_view key, std::string_view value) {
  std::string new_value(value);
  auto [it, inserted] = loaded.entries.try_emplace(std::string(key));
  std::swap(it->second, new_value);  // new_value now holds the previous value
  auto written = write_in_place(loaded);
  if (!written) {
    if (inserted) {
      loaded.entries.erase(it);
    } else {
      it->second = std::move(new_value);
    }
  }
  return written;
}

// Removes the entry at `it` and writes; on failure the map is as before.
Result<Unit, std::string> erase_and_write(LoadedState& loaded, Entries::iterator it) {
  auto node = loaded.entries.extract(it);
  auto written = write_in_place(loaded);
  if (!written) loaded.entries.insert(std::move(node));
  return written;
}

}  // namespace

Result<Entries, std::string> load(WorkspaceState& state) {
  return state.with_loaded([](LoadedState& loaded) -> Result<Entries, std::string> { return loaded.entries; });
}

Result<Unit, std::string> set(WorkspaceState& state, std::string_view key, std::string_view value) {
  if (auto checked = check_entry(key, value); !checked) return checked;
  return state.with_loaded([&](LoadedState& loaded) { return put_and_write(loaded, key, value); });
}

Result<Unit, std::string> remove(WorkspaceState& state, std::string_view key) {
  if (auto valid = validate_key(key); !valid) return valid;
  return state.with_loaded([&](LoadedState& loaded) -> Result<Unit, std::string> {
    auto found = loaded.entries.find(std::string(key));
    if (found == loaded.entries.end()) return Unit{};
    return erase_and_write(loaded, found);
  });
}

Result<Unit, std::string> merge(WorkspaceState& state, const Entries& entries) {
  // The map is in key-byte order already, the order the checks must follow.
  for (const auto& [key, value] : entries) {
    if (auto checked = check_entry(key, value); !checked) return checked;
  }
  return state.with_loaded([&](LoadedState& loaded) -> Result<Unit, std::string> {
    std::vector<Entries::iterator> added;
    added.reserve(entries.size());
    for (const auto& [key, value] : entries) {
      auto [it, inserted] = loaded.entries.try_emplace(key, value);
      if (inserted) added.push_back(it);
    }
    if (added.empty()) return Unit{};
    auto written = write_in_place(loaded);
    if (!written) {
      for (auto it : added) loaded.entries.erase(it);
    }
    return written;
  });
}

Result<bool, std::string> compare_exchange(WorkspaceState& state, std::string_view key,
                                           const std::optional<std::string>& expected,
                                           const std::optional<std::string>& value) {
  if (auto valid = validate_key(key); !valid) return make_err(std::move(valid).error());
  if (value) {
    if (auto checked = check_value(*value); !checked) return make_err(std::move(checked).error());
  }
  return state.with_loaded([&](LoadedState& loaded) -> Result<bool, std::string> {
    const auto found = loaded.entries.find(std::string(key));
    const bool present = found != loaded.entries.end();
    const bool holds = expected ? present && found->second == *expected : !present;
    if (!holds) return false;
    // A comparison that holds writes a new generation even when nothing changes.
    Result<Unit, std::string> written = value     ? put_and_write(loaded, key, *value)
                                        : present ? erase_and_write(loaded, found)
                                                  : write_in_place(loaded);
    if (!written) return make_err(std::move(written).error());
    return true;
  });
}

}  // namespace corvane_zozi_lib::workspace_state
