// host: the media types of the application's origin, by file extension. The
// asset packer stamps them on the packaged files at build time and the
// scheme handler answers them for anything it serves without one, so both
// read this one table. Constant data; safe from any thread.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

namespace corvane_zozi_lib::host {

struct ContentType {
  std::string_view extension;  // lower case, with the dot
  std::string_view media;      // text types name UTF-8
};

inline constexpr std::array<ContentType, 18> kContentTypes = {{
    {".html", "text/html; charset=utf-8"},
    {".js", "text/javascript; charset=utf-8"},
    {".mjs", "text/javascript; charset=utf-8"},
    {".css", "text/css; charset=utf-8"},
    {".svg", "image/svg+xml"},
    {".json", "application/json"},
    {".map", "application/json"},
    {".wasm", "application/wasm"},
    {".png", "image/png"},
    {".jpg", "image/jpeg"},
    {".jpeg", "image/jpeg"},
    {".gif", "image/gif"},
    {".webp", "image/webp"},
    {".ico", "image/x-icon"},
    {".woff2", "font/woff2"},
    {".woff", "font/woff"},
    {".ttf", "font/ttf"},
    {".txt", "text/plain; charset=utf-8"},
}};

inline constexpr std::string_view kUnknownContentType = "application/octet-stream";

// The media type for a path by its extension, compared without regard to
// ASCII case; kUnknownContentType when no extension matches.
constexpr std::string_view content_type_for_path(std::string_view path) {
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  for (const ContentType& type : kContentTypes) {
    if (path.size() < type.extension.size()) continue;
    const std::string_view tail = path.substr(path.size() - type.extension.size());
    bool same = true;
    for (std::size_t i = 0; i < tail.size() && same; ++i) same = lower(tail[i]) == type.extension[i];
    if (same) return type.media;
  }
  return kUnknownContentType;
}

}  // namespace corvane_zozi_lib::host
