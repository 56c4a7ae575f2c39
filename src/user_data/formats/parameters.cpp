/*
 * Tests a request's parameters one by one and stops at the first that breaks a limit; an empty
 * list passes.
 */
#include "user_data/formats/parameters.h"

#include <cmath>

#include "user_data/formats/output_values.h"

namespace corvane_zozi_lib::user_data::formats {

bool check_parameters(std::span<const json::Value> parameters) {
  if (parameters.size() > kMaxParameters) return false;
  for (const auto& parameter : parameters) {
    switch (parameter.type()) {
      case json::Type::null:
        break;
      case json::Type::unsigned_integer:
        // 9007199254740991 passes and 9007199254740992 is refused.
        if (parameter.as_u64() > static_cast<std::uint64_t>(kMaxSafeInteger)) return false;
        break;
      case json::Type::signed_integer:
        if (parameter.as_i64() < -kMaxSafeInteger) return false;
        break;
      case json::Type::floating: {
        const double x = parameter.as_f64();
        // NaN is unequal to itself, so the integral test below would let it through.
        if (!std::isfinite(x)) return false;
        // 1.5 passes, while 1e16 is integral and too large.
        if (std::trunc(x) == x && std::fabs(x) > static_cast<double>(kMaxSafeInteger)) return false;
        break;
      }
      case json::Type::string:
        // The size counts bytes, not characters.
        if (parameter.as_string().size() > kMaxParameterTextBytes) return false;
        break;
      default:
        return false;
    }
  }
  return true;
}

}  // namespace corvane_zozi_lib::user_data::formats
