// user_data::formats: the rule for the positional parameters of a "sqlite"
// read request, checked when the request begins (a violation refuses it
// with data_invalid_io). Pure function.
#pragma once

#include <cstddef>
#include <span>

#include "json/value.h"

namespace corvane_zozi_lib::user_data::formats {

inline constexpr std::size_t kMaxParameters = 128;
inline constexpr std::size_t kMaxParameterTextBytes = 16384;

// True when there are at most 128 parameters and each is null, a finite
// number (an integral one within ±(2^53−1)) or a string of at most 16384
// bytes; booleans, arrays and objects are refused.
bool check_parameters(std::span<const json::Value> parameters);

}  // namespace corvane_zozi_lib::user_data::formats
