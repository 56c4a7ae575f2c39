// corvane_tdx::wire: the text of security names. Hosts send a name as GBK
// bytes in a fixed 8-byte field; this turns it into UTF-8. A pure function;
// safe from any thread (every call opens its own converter).
#pragma once

#include <string>
#include <string_view>

#include "corvane_tdx/wire/tdx_error.h"

namespace corvane_tdx::wire {

// The UTF-8 text of a GBK name, read as GB18030 (GBK's superset, so names
// with newer characters decode too). A name that the fixed field cut inside
// its last character loses that half character, and trailing spaces are
// dropped. Bytes that are not GB18030 fail with Decode
// "security name is not GBK text at byte N: HH HH …" (the whole name in hex).
TdxResult<std::string> decode_security_name(std::string_view gbk);

}  // namespace corvane_tdx::wire
