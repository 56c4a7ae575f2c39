/*
 * Decodes a change in two stages: split_tag separates `kind` from the other members, then the
 * kind's text selects the rule table by which decode_variant reads those members. Faults come back
 * as text reasons, and the tag's presence and type are settled before its text is compared.
 */
#include "contracts/user_data_changes.h"

#include <array>

#include "contracts/record_fields.h"

namespace corvane_zozi_lib::contracts {

namespace {

namespace f = fields;

using Connector = Change::Connector;
using Enabled = Change::Enabled;

constexpr f::Rules<Connector, 1> kConnectorRules{{
    {"source", false, &f::take_optional_string<Connector, &Connector::source>},
}};

// Required, because an absent value would otherwise look the same as a given false.
constexpr f::Rules<Enabled, 1> kEnabledRules{{
    {"enabled", true, &f::take_bool<Enabled, &Enabled::enabled>},
}};

// Used only for the unknown-kind reason. The comparisons in deserialize are separate, so a new
// variant has to be added in both places.
constexpr std::array<std::string_view, 3> kKinds = {"connector", "enabled", "remove"};

}  // namespace

Result<Change, std::string> Change::deserialize(const json::Value& value) {
  if (!value.is_object()) return make_err(f::invalid_type(value, "internally tagged enum Change"));
  const f::Tagged tagged = f::split_tag(value.as_object(), "kind");
  if (tagged.tag == nullptr) return make_err(f::missing_field("kind"));
  if (!tagged.tag->is_string()) return make_err(f::invalid_type(*tagged.tag, "variant identifier", "kind"));
  const std::string& name = tagged.tag->as_string();
  if (name == "connector") return f::decode_variant<Change>(tagged.rest, "", kConnectorRules, f::kUserDataForm);
  if (name == "enabled") return f::decode_variant<Change>(tagged.rest, "", kEnabledRules, f::kUserDataForm);
  if (name == "remove") return Change{Remove{}};
  return make_err(f::unknown_variant(kKinds, f::NameList::natural, "kind"));
}

}  // namespace corvane_zozi_lib::contracts
