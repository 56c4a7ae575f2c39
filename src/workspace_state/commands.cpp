#include "workspace_state/commands.h"

namespace corvane_zozi_lib::workspace_state {
namespace {

Result<Unit, std::string> check_value(std::string_view value) {
  if (value.size() > kMaxValueBytes) return make_err(std::string(kStorageTooLarge));
  return Unit{};
}

Result<Unit, std::string> check_entry(std::string_view key, std::string_view value) {
  if (auto valid = validate_key(key); !valid) return valid;
  return check_value(value);
}

}  // namespace

Result<Entries, std::string> load(WorkspaceState& state) {
  return state.with_loaded([](LoadedState& loaded) -> Result<Entries, std::string> { return loaded.entries; });
}

Result<Unit, std::string> set(WorkspaceState& state, std::string_view key, std::string_view value) {
  if (auto checked = check_entry(key, value); !checked) return checked;
  return state.with_loaded([&](LoadedState& loaded) {
    Entries next = loaded.entries;
    next.insert_or_assign(std::string(key), std::string(value));
    return write_envelope(loaded, std::move(next));
  });
}

Result<Unit, std::string> remove(WorkspaceState& state, std::string_view key) {
  if (auto valid = validate_key(key); !valid) return valid;
  return state.with_loaded([&](LoadedState& loaded) -> Result<Unit, std::string> {
    auto found = loaded.entries.find(std::string(key));
    if (found == loaded.entries.end()) return Unit{};
    Entries next = loaded.entries;
    next.erase(found->first);
    return write_envelope(loaded, std::move(next));
  });
}

Result<Unit, std::string> merge(WorkspaceState& state, const Entries& entries) {
  // The map is in key-byte order already, the order the checks must follow.
  for (const auto& [key, value] : entries) {
    if (auto checked = check_entry(key, value); !checked) return checked;
  }
  return state.with_loaded([&](LoadedState& loaded) -> Result<Unit, std::string> {
    Entries next = loaded.entries;
    bool added = false;
    for (const auto& [key, value] : entries) added |= next.try_emplace(key, value).second;
    if (!added) return Unit{};
    return write_envelope(loaded, std::move(next));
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
    Entries next = loaded.entries;
    if (value) {
      next.insert_or_assign(std::string(key), *value);
    } else {
      next.erase(std::string(key));
    }
    if (auto written = write_envelope(loaded, std::move(next)); !written) {
      return make_err(std::move(written).error());
    }
    return true;
  });
}

}  // namespace corvane_zozi_lib::workspace_state
