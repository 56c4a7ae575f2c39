// lib: the application's built-in configuration, assembled from constants
// into one value, the application context: product identity, the one main
// window, development settings, bundle icons, the default window icon, the
// package information and the permission set of the main window. Nothing is
// read from files. The packaged web assets come in from start-up.
// Thread-safety: app_context builds a fresh value; the value is immutable
// once built and may then be read from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "host/permissions.h"

namespace corvane_zozi_lib::lib {

inline constexpr std::string_view kProductName = "Corvane Zozi";
inline constexpr std::string_view kVersion = "0.1.0";
inline constexpr std::string_view kIdentifier = "com.corvane.zozi";
inline constexpr std::string_view kMainWindowLabel = "main";

struct SemanticVersion {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::string pre_release;
  std::string build;
  bool operator==(const SemanticVersion&) const = default;
};

// "MAJOR.MINOR.PATCH[-PRE][+BUILD]" with numbers without leading zeros.
std::optional<SemanticVersion> parse_semantic_version(std::string_view text);

struct WindowConfig {
  std::string label;
  bool create = true;
  std::string url;  // a page of the application's own content
  std::string title;
  double width = 0, height = 0;
  double min_width = 0, min_height = 0;
  std::optional<std::pair<double, double>> max_size;
  bool center = false;
  bool resizable = true, maximizable = true, minimizable = true, closable = true;
  bool fullscreen = false, maximized = false, visible = true, focus = true, focusable = true;
  bool decorations = true, shadow = true, transparent = false;
  bool always_on_top = false, always_on_bottom = false, visible_on_all_workspaces = false;
  bool content_protected = false, skip_taskbar = false;
  bool drag_drop_enabled = true;
  bool zoom_hotkeys_enabled = false, browser_extensions_enabled = false, incognito = false;
  bool javascript_enabled = true, general_autofill_enabled = true, use_https_scheme = false;
};

struct AppConfig {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::vector<WindowConfig> windows;
  std::string dev_url;
  std::string frontend_dist;
  std::vector<std::string> bundle_icons;
  bool freeze_prototype = false;
  bool with_global_framework_object = false;
};

struct PackageInfo {
  std::string name;
  SemanticVersion version;
  std::string authors;
  std::string description;
  std::string crate_name;
};

// One decoded-on-demand image: the PNG bytes of the icon set's file.
struct IconImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::string_view png;
};

// What the main window serves under the application's origin: the body,
// media type and extra headers (the content security policy) for a request
// path, or none. Supplied by the packaged web assets.
struct ServedAsset {
  std::string body;
  std::string content_type;
  std::vector<std::pair<std::string, std::string>> headers;
};
using AssetResolver = std::function<std::optional<ServedAsset>(std::string_view request_path)>;

struct AppContext {
  AppConfig config;
  PackageInfo package;
  std::optional<IconImage> app_icon;  // none: the bundle icons serve
  IconImage default_window_icon;      // 32 x 32, fully opaque
  // Larger images of the same icon for desktops that show one.
  std::vector<IconImage> window_icons;
  host::PermissionSet permissions;
  AssetResolver assets;
};

// Builds the context; `assets` is kept as given.
AppContext app_context(AssetResolver assets);

// The icon set files, for installation.
std::string_view icon_png_32();
std::string_view icon_png_128();
std::string_view icon_png_256();

}  // namespace corvane_zozi_lib::lib
