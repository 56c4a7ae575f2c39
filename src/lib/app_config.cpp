/*
 * Assembles the application context from constants and parses the version text it carries.
 * app_context fills the configuration first, then passes the version through
 * parse_semantic_version, which cuts off the build and pre-release parts before reading three
 * numbers. Icons, permissions and the caller's asset resolver are added last.
 */
#include "lib/app_config.h"

#include <cstdlib>

namespace corvane_zozi_lib::lib {
namespace embedded {
std::string_view icon_32x32_png();
std::string_view icon_128x128_png();
std::string_view icon_256x256_png();
}  // namespace embedded

namespace {

std::optional<std::uint64_t> number(std::string_view text) {
  // Nineteen digits at most: even 9999999999999999999 is below 2^64 (about 1.8e19), so the sum
  // cannot overflow. A lone "0" passes, "01" does not.
  if (text.empty() || text.size() > 19 || (text.size() > 1 && text.front() == '0')) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return value;
}

bool identifiers_ok(std::string_view text) {
  if (text.empty()) return false;
  std::size_t start = 0;
  while (true) {
    std::size_t dot = text.find('.', start);
    std::string_view part = text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    // Refuses "a..b", ".a" and "a."; in the last case start equals the text's size, which substr
    // accepts, giving an empty part.
    if (part.empty()) return false;
    for (char c : part) {
      bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
      if (!ok) return false;
    }
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

// Fields not set here keep WindowConfig's defaults: visible, resizable, not centred and without a
// maximum size.
WindowConfig main_window() {
  WindowConfig window;
  window.label = std::string(kMainWindowLabel);
  window.url = "index.html";
  window.title = std::string(kProductName);
  window.width = 1200;
  window.height = 760;
  window.min_width = 900;
  window.min_height = 600;
  return window;
}

}  // namespace

std::optional<SemanticVersion> parse_semantic_version(std::string_view text) {
  SemanticVersion version;
  // The build part goes first because it may itself hold a '-': in "1.0.0+a-b" the dash search
  // would otherwise split inside it.
  if (std::size_t plus = text.find('+'); plus != std::string_view::npos) {
    version.build = std::string(text.substr(plus + 1));
    if (!identifiers_ok(version.build)) return std::nullopt;
    text = text.substr(0, plus);
  }
  if (std::size_t dash = text.find('-'); dash != std::string_view::npos) {
    version.pre_release = std::string(text.substr(dash + 1));
    if (!identifiers_ok(version.pre_release)) return std::nullopt;
    text = text.substr(0, dash);
  }
  std::size_t first = text.find('.');
  std::size_t second = first == std::string_view::npos ? first : text.find('.', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  auto major = number(text.substr(0, first));
  auto minor = number(text.substr(first + 1, second - first - 1));
  auto patch = number(text.substr(second + 1));
  if (!major || !minor || !patch) return std::nullopt;
  version.major = *major;
  version.minor = *minor;
  version.patch = *patch;
  return version;
}

std::string_view icon_png_32() { return embedded::icon_32x32_png(); }
std::string_view icon_png_128() { return embedded::icon_128x128_png(); }
std::string_view icon_png_256() { return embedded::icon_256x256_png(); }

AppContext app_context(AssetResolver assets) {
  AppContext context;
  context.config.product_name = std::string(kProductName);
  context.config.version = std::string(kVersion);
  context.config.identifier = std::string(kIdentifier);
  context.config.windows.push_back(main_window());
  context.config.dev_url = "http://127.0.0.1:5173/";
  context.config.frontend_dist = "../dist";
  // Installed beside the .desktop file; no other bundle formats here.
  context.config.bundle_icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png"};

  auto version = parse_semantic_version(kVersion);
  // A constant that does not parse is a fault of this build, not of input.
  if (!version) std::abort();
  context.package.name = std::string(kProductName);
  context.package.version = *version;
  context.package.description = "Corvane Zozi desktop market chart";
  context.package.crate_name = "corvane-zozi";

  // The sizes are stated by hand, not read from the PNG data, so they must change with the images.
  // IconImage only views the bytes, which must outlive the context.
  context.default_window_icon = IconImage{32, 32, icon_png_32()};
  context.window_icons = {IconImage{128, 128, icon_png_128()}, IconImage{256, 256, icon_png_256()}};
  context.permissions = host::main_window_permissions();
  context.assets = std::move(assets);
  return context;
}

}  // namespace corvane_zozi_lib::lib
