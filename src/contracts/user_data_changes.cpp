#include "contracts/user_data_changes.h"

#include <array>

#include "contracts/user_data_fields.h"

namespace corvane_zozi_lib::contracts {

namespace {

namespace f = user_data_fields;
using f::Fault;
using f::MemberRule;

using Connector = Change::Connector;
using Enabled = Change::Enabled;

constexpr std::array<MemberRule<Connector>, 1> kConnectorRules{{
    {"source", false, &f::take_optional_string<Connector, &Connector::source>},
}};

constexpr std::array<MemberRule<Enabled>, 1> kEnabledRules{{
    {"enabled", true, &f::take_bool<Enabled, &Enabled::enabled>},
}};

template <typename Variant, std::size_t N>
Result<Change, std::string> decode_variant(const std::vector<const json::Member*>& members,
                                           const std::array<MemberRule<Variant>, N>& rules) {
  Variant variant;
  if (Fault fault = f::decode_members(members, "", rules, variant)) return make_err(std::move(*fault));
  return Change{std::move(variant)};
}

}  // namespace

Result<Change, std::string> Change::deserialize(const json::Value& value) {
  if (!value.is_object()) return make_err(f::invalid_type(value, "internally tagged enum Change"));
  const json::Value* tag = nullptr;
  std::vector<const json::Member*> rest;
  for (const json::Member* member : f::sorted_members(value.as_object())) {
    if (member->first == "kind") {
      tag = &member->second;
    } else {
      rest.push_back(member);
    }
  }
  if (tag == nullptr) return make_err(f::missing_field("kind"));
  if (!tag->is_string()) return make_err(f::at(f::invalid_type(*tag, "variant identifier"), "kind"));
  const std::string& name = tag->as_string();
  if (name == "connector") return decode_variant(rest, kConnectorRules);
  if (name == "enabled") return decode_variant(rest, kEnabledRules);
  if (name == "remove") return Change{Remove{}};
  return make_err(f::at("unknown variant, expected " + f::expected_names({"connector", "enabled", "remove"}), "kind"));
}

}  // namespace corvane_zozi_lib::contracts
