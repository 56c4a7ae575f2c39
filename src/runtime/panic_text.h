// runtime: the texts that describe a task or job that ended abnormally.
//
// A thrown value "carries text" when it is a std::exception (its what()), a
// std::string or a non-null C string; anything else carries none. Texts are
// made valid UTF-8 (each ill-formed sequence becomes U+FFFD) before quoting,
// so descriptions can always be written as JSON. Pure functions, thread-safe.
#pragma once

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

namespace corvane_zozi_lib::runtime {

// The text carried by a thrown value, if any.
std::optional<std::string> panic_message(std::exception_ptr thrown);

// "task <id> panicked with message <quoted>" or "task <id> panicked".
std::string panic_description(std::uint64_t id, const std::optional<std::string>& message);

// "task <id> was cancelled".
std::string cancelled_description(std::uint64_t id);

// text in double quotes, escaped like a Rust debug string: \" \\ \n \r \t \0
// and \u{hex} for other control characters (C0, DEL, C1).
std::string debug_quoted(std::string_view text);

}  // namespace corvane_zozi_lib::runtime
