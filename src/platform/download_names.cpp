/*
 * Turns a suggested name into a single bounded file name and reserves a free name on disk by
 * creating an empty file. Cleaning decodes the text one UTF-8 sequence at a time, replaces what is
 * unwanted, trims the ends and then shortens. Creation tries the plain name first, then numbered
 * variants, relying on the kernel's exclusive create rather than a separate existence check. Both
 * steps split off the extension the same way.
 */
#include "platform/download_names.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace corvane_zozi_lib::platform {
namespace {

// Length of the UTF-8 sequence at text[i] and its code point; 0 when it is
// not well formed.
std::size_t decode(std::string_view text, std::size_t i, std::uint32_t& cp) {
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  unsigned char b0 = byte(i);
  // The leading bits of the first byte give the length. For C3 A9 the length is 2, the payload
  // starts as 3, and adding the six bits 0x29 gives 0xE9.
  std::size_t len = b0 < 0x80 ? 1 : (b0 >> 5) == 0x6 ? 2 : (b0 >> 4) == 0xe ? 3 : (b0 >> 3) == 0x1e ? 4 : 0;
  if (len == 0 || i + len > text.size()) return 0;
  cp = len == 1 ? b0 : len == 2 ? (b0 & 0x1f) : len == 3 ? (b0 & 0x0f) : (b0 & 0x07);
  for (std::size_t k = 1; k < len; ++k) {
    if ((byte(i + k) & 0xc0) != 0x80) return 0;
    cp = (cp << 6) | (byte(i + k) & 0x3f);
  }
  static constexpr std::uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  // Rejects overlong forms, surrogates and values past the Unicode range. C0 AF, for example,
  // decodes to 0x2F, below the two-byte minimum of 0x80.
  if (cp < kMin[len] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return 0;
  return len;
}

bool unwanted(std::uint32_t cp) {
  if (cp < 0x20 || (cp >= 0x7f && cp <= 0x9f)) return true;
  switch (cp) {
    case '/':
    case '\\':
    case ':':
    case '*':
    case '?':
    case '"':
    case '<':
    case '>':
    case '|':
      return true;
    default:
      break;
  }
  // Direction marks and overrides can disguise an extension.
  return cp == 0x200e || cp == 0x200f || (cp >= 0x202a && cp <= 0x202e) || (cp >= 0x2066 && cp <= 0x2069) ||
         cp == 0xfeff;
}

bool is_trimmed(char c) { return c == '.' || c == ' '; }

// Largest prefix of `text` of at most `limit` bytes that ends on a
// character boundary (`text` is valid UTF-8 here).
std::string_view utf8_prefix(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return text;
  // text[cut] is the first byte dropped, so stepping back while it is a continuation byte keeps
  // characters whole. A three-byte "aé" with limit 2 becomes "a".
  std::size_t cut = limit;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xc0) == 0x80) --cut;
  return text.substr(0, cut);
}

std::pair<std::string_view, std::string_view> split_extension(std::string_view name) {
  std::size_t dot = name.rfind('.');
  // A leading dot does not start an extension, so ".profile" is all stem. Only the last dot
  // counts: "a.tar.gz" splits into "a.tar" and ".gz".
  if (dot == std::string_view::npos || dot == 0) return {name, {}};
  return {name.substr(0, dot), name.substr(dot)};
}

}  // namespace

std::string sanitize_download_name(std::string_view suggested) {
  std::size_t slash = suggested.find_last_of("/\\");
  if (slash != std::string_view::npos) suggested.remove_prefix(slash + 1);

  std::string cleaned;
  for (std::size_t i = 0; i < suggested.size();) {
    std::uint32_t cp = 0;
    std::size_t len = decode(suggested, i, cp);
    // Skips just one byte, so decoding picks up again at the next possible start. A truncated E2
    // 82 yields two underscores.
    if (len == 0) {
      cleaned += '_';
      ++i;
      continue;
    }
    if (unwanted(cp)) {
      cleaned += '_';
    } else {
      cleaned.append(suggested.substr(i, len));
    }
    i += len;
  }

  std::string_view trimmed = cleaned;
  while (!trimmed.empty() && is_trimmed(trimmed.front())) trimmed.remove_prefix(1);
  while (!trimmed.empty() && is_trimmed(trimmed.back())) trimmed.remove_suffix(1);
  if (trimmed.empty()) return std::string(kFallbackDownloadName);

  if (trimmed.size() > kMaxDownloadNameBytes) {
    // The extension, dot included, counts towards the limit: ".pdf" leaves 196 of the 200 bytes
    // for the stem. One longer than 16 bytes is dropped altogether. Cutting can expose a new
    // trailing dot or space, hence the second trim.
    auto [stem, ext] = split_extension(trimmed);
    if (ext.size() > 16) ext = {};
    std::string cut(utf8_prefix(stem, kMaxDownloadNameBytes - ext.size()));
    while (!cut.empty() && is_trimmed(cut.back())) cut.pop_back();
    if (cut.empty()) return std::string(kFallbackDownloadName) + std::string(ext);
    return cut + std::string(ext);
  }
  return std::string(trimmed);
}

Result<std::filesystem::path, std::error_code> create_unique_file(const std::filesystem::path& folder,
                                                                  std::string_view name) {
  if (name.empty() || name.find('/') != std::string_view::npos || name == "." || name == "..") {
    return make_err(std::make_error_code(std::errc::invalid_argument));
  }
  // Candidates are created relative to this descriptor, so they all land in the same directory
  // even if the folder's path is changed meanwhile.
  int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return make_err(std::error_code(errno, std::system_category()));
  auto [stem, ext] = split_extension(name);
  for (int n = 0; n <= 9999; ++n) {
    std::string candidate =
        n == 0 ? std::string(name) : std::string(stem) + " (" + std::to_string(n) + ")" + std::string(ext);
    // O_EXCL makes the check and the creation one step, so of two callers trying the same name one
    // gets EEXIST and moves on to the next number.
    int fd = ::openat(dir, candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd >= 0) {
      ::close(fd);
      ::close(dir);
      return folder / candidate;
    }
    if (errno != EEXIST) {
      // Saved before close, which may overwrite errno.
      std::error_code error(errno, std::system_category());
      ::close(dir);
      return make_err(error);
    }
  }
  ::close(dir);
  return make_err(std::make_error_code(std::errc::file_exists));
}

}  // namespace corvane_zozi_lib::platform
