#include "corvane_tdx/wire/tdx_text.h"

#include <iconv.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace corvane_tdx::wire {

namespace {

std::string hex_bytes(std::string_view bytes) {
  std::string out;
  for (unsigned char byte : bytes) {
    char text[4];
    std::snprintf(text, sizeof text, "%02X", byte);
    if (!out.empty()) out.push_back(' ');
    out += text;
  }
  return out;
}

}  // namespace

TdxResult<std::string> decode_security_name(std::string_view gbk) {
  iconv_t converter = ::iconv_open("UTF-8", "GB18030");
  if (converter == reinterpret_cast<iconv_t>(-1)) {
    return tdx_err(TdxError::decode(std::string("no GB18030 text converter: ") + std::strerror(errno)));
  }
  // A GB18030 character of n bytes is at most n + 1 bytes of UTF-8.
  std::string utf8(2 * gbk.size() + 4, '\0');
  char* in = const_cast<char*>(gbk.data());
  std::size_t in_left = gbk.size();
  char* out = utf8.data();
  std::size_t out_left = utf8.size();
  const std::size_t converted = ::iconv(converter, &in, &in_left, &out, &out_left);
  const int error = errno;
  ::iconv_close(converter);
  // EINVAL is a character cut off at the end of the field: it is dropped.
  if (converted == static_cast<std::size_t>(-1) && error != EINVAL) {
    return tdx_err(TdxError::decode("security name is not GBK text at byte " + std::to_string(gbk.size() - in_left) +
                                    ": " + hex_bytes(gbk)));
  }
  utf8.resize(utf8.size() - out_left);
  while (!utf8.empty() && utf8.back() == ' ') utf8.pop_back();
  return utf8;
}

}  // namespace corvane_tdx::wire
