// contracts: the edit that user_data_prepare stages on one saved source
// (`Change`, the argument `change`). Input only; there is no writer.
//
// The decoder checks shape and types only; the connector text's length and
// whether a source may be switched on are the user-data subsystem's checks.
// Decoding is a pure function, safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <variant>

#include "base/result.h"
#include "json/value.h"

namespace corvane_zozi_lib::contracts {

// The variants of Change (below), in declaration order.

// "connector": install the text, or remove the connector when absent.
struct ChangeConnector {
  std::optional<std::string> source;
  bool operator==(const ChangeConnector&) const = default;
};

// "enabled": switch the source on or off.
struct ChangeEnabled {
  bool enabled = false;
  bool operator==(const ChangeEnabled&) const = default;
};

// "remove": delete the source.
struct ChangeRemove {
  bool operator==(const ChangeRemove&) const = default;
};

struct Change {
  using Connector = ChangeConnector;
  using Enabled = ChangeEnabled;
  using Remove = ChangeRemove;

  std::variant<Connector, Enabled, Remove> kind;

  // Decodes the value of `change`: an object whose `kind` names the variant,
  // with the variant's field beside it. Keys other than `kind` are ignored
  // for "remove". Positional arrays are not accepted.
  static Result<Change, std::string> deserialize(const json::Value& value);

  bool operator==(const Change&) const = default;
};

}  // namespace corvane_zozi_lib::contracts
