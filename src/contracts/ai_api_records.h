// contracts: the AI assistant's endpoint settings, the ai_api_configure
// argument and reply, the profile document kept in the credential store and
// the events of a running AI request. Writers put the fields in their fixed
// order and never leave one out; decoders check structure and JSON types only
// (value rules belong to the AI API client) and their reasons never hold a
// string value, so an API key cannot leak into a message. Stateless;
// thread-safe.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "json/value.h"
#include "json/writer.h"

namespace corvane_zozi_lib::contracts {

// Request protocol of an endpoint; the wire texts are exact and case-sensitive.
enum class Protocol : std::uint8_t { chat = 0, responses = 1, anthropic = 2 };

inline constexpr std::array<std::string_view, 3> kProtocolTexts = {"chat", "responses", "anthropic"};
inline std::string_view wire_text(Protocol p) { return kProtocolTexts[static_cast<std::size_t>(p)]; }

// The whole endpoint configuration; always carried and written whole.
struct Settings {
  Protocol protocol = Protocol::chat;
  std::string endpoint;
  std::string model;
  bool stream = false;
  bool tools = false;
  bool include_usage = false;
  std::string chat_token_field;
  std::uint32_t max_tokens = 0;
  std::uint32_t timeout_seconds = 0;
  bool allow_local_http = false;

  bool operator==(const Settings&) const = default;
};

// Argument `input` of ai_api_configure (input only).
struct Configure {
  Settings settings;
  std::optional<std::string> key;  // a new API key; none means keep the current one
  bool remember = false;
  std::optional<std::string> expected_revision;

  bool operator==(const Configure&) const = default;
};

// Reply of ai_api_configure and of ai_api_load when a profile exists (output only).
struct SettingsSnapshot {
  std::string revision;  // 32 lower-case hex digits
  Settings settings;
  bool has_key = false;
  bool remembered = false;
};

// The profile as kept in the credential store.
struct StoredProfile {
  Settings settings;
  std::string key;

  bool operator==(const StoredProfile&) const = default;
};

// The whole credential-store text: a version (written as 1) and the profile.
struct PersistedProfile {
  std::uint8_t version = 1;
  StoredProfile profile;

  bool operator==(const PersistedProfile&) const = default;
};

inline constexpr std::uint8_t kPersistedProfileVersion = 1;

// One event of a running AI request, the reply of ai_api_next (output only).
enum class ApiEventKind { event, json, done, error };

struct ApiEvent {
  ApiEventKind kind = ApiEventKind::done;
  std::string data;  // event: one server-sent event's data; json: a non-streamed reply body
  std::string code;  // error: the snake_case code the request ended with

  static ApiEvent sse(std::string data) { return {ApiEventKind::event, std::move(data), {}}; }
  static ApiEvent body(std::string json_text) { return {ApiEventKind::json, std::move(json_text), {}}; }
  static ApiEvent done() { return {ApiEventKind::done, {}, {}}; }
  static ApiEvent failure(std::string code) { return {ApiEventKind::error, {}, std::move(code)}; }
};

// Decoders. `decode_protocol` also takes the object form {"chat":null}.
Result<Protocol, std::string> decode_protocol(const json::Value& value);
Result<Settings, std::string> decode_settings(const json::Value& value);
Result<Configure, std::string> decode_configure(const json::Value& value);
// From the credential-store text itself: a key given twice is refused. The
// version is returned as read; checking it is the AI API client's job.
Result<PersistedProfile, std::string> decode_persisted_profile(std::string_view text);

// Writers, field by field in declaration order.
void write_settings(json::Writer& out, const Settings& settings);
std::string encode_settings_snapshot(const SettingsSnapshot& snapshot);
// Reply of ai_api_load: null when no profile exists.
std::string encode_optional_settings_snapshot(const std::optional<SettingsSnapshot>& snapshot);
// The credential-store text for `profile`, version 1.
std::string encode_persisted_profile(const StoredProfile& profile);
std::string encode_api_event(const ApiEvent& event);

}  // namespace corvane_zozi_lib::contracts
