/*
 * Turns the AI settings, the configure argument and the stored profile from JSON into structs, and
 * those records and request events back into JSON text. Decoding is driven by constexpr tables: a
 * row names a key, a flag and the function that fills one member, and a nested record is filled by
 * a function that runs a further table. Encoding is written out by hand on a json::Writer. The two
 * sides share no list of keys, so a key renamed in a table must also be renamed in its writer, or
 * a stored profile no longer reads back.
 */
#include "contracts/ai_api_records.h"

#include "contracts/record_fields.h"

namespace corvane_zozi_lib::contracts {

namespace {

namespace f = fields;
using f::Fault;

// The text given is never repeated: it may be anything the caller misplaced.
Result<Protocol, std::string> read_protocol(const json::Value& value) {
  // Stays null for the plain string form, so the payload check at the end applies to the object
  // form only.
  const json::Value* unit = nullptr;
  std::string_view name;
  if (value.is_string()) {
    name = value.as_string();
  } else if (value.is_object() && value.as_object().size() == 1) {
    // The enumeration's object form: {"chat":null}.
    name = value.as_object().front().first;
    unit = &value.as_object().front().second;
  } else {
    return make_err(f::invalid_type(value, "enum Protocol"));
  }
  // The position in kProtocolTexts is also the enumerator's number: "responses" is found at 1 and
  // becomes Protocol::responses. The array and the enum must therefore keep the same order.
  const auto index = f::index_of(kProtocolTexts, name);
  if (!index) return make_err(f::unknown_variant(kProtocolTexts, f::NameList::one_of));
  // The name is judged before the payload: {"other":1} is reported as an unknown variant,
  // {"chat":1} as a wrong payload type, and {"chat":null} passes.
  if (unit != nullptr && !unit->is_null()) return make_err(f::invalid_type(*unit, "unit variant"));
  return static_cast<Protocol>(*index);
}

// The count in the type matches the number of rows, so a new setting needs a row, a new count and
// a line in write_settings.
constexpr f::Rules<Settings, 10> kSettingsRules{{
    {"protocol", true, &f::take<Settings, Protocol, &Settings::protocol, &read_protocol>},
    {"endpoint", true, &f::take_string<Settings, &Settings::endpoint>},
    {"model", true, &f::take_string<Settings, &Settings::model>},
    {"stream", true, &f::take_bool<Settings, &Settings::stream>},
    {"tools", true, &f::take_bool<Settings, &Settings::tools>},
    {"includeUsage", true, &f::take_bool<Settings, &Settings::include_usage>},
    {"chatTokenField", true, &f::take_string<Settings, &Settings::chat_token_field>},
    {"maxTokens", true, &f::take_unsigned<Settings, std::uint32_t, &Settings::max_tokens>},
    {"timeoutSeconds", true, &f::take_unsigned<Settings, std::uint32_t, &Settings::timeout_seconds>},
    {"allowLocalHttp", true, &f::take_bool<Settings, &Settings::allow_local_http>},
}};

// Fits the nested settings object into a rule table of any record that has a Settings member. The
// member pointer is a template argument, which leaves a plain function whose address a row can
// hold; path is handed on to the nested decoding.
template <typename Record, Settings Record::*member>
Fault take_settings(const json::Value& value, const std::string& path, Record& record) {
  return f::decode_fields(value, "Settings", kSettingsRules, record.*member, path);
}

// The two rows marked false fill std::optional members, so a decoded Configure can tell a key that
// was not given from an empty one.
constexpr f::Rules<Configure, 4> kConfigureRules{{
    {"settings", true, &take_settings<Configure, &Configure::settings>},
    {"key", false, &f::take_optional_string<Configure, &Configure::key>},
    {"remember", true, &f::take_bool<Configure, &Configure::remember>},
    {"expectedRevision", false, &f::take_optional_string<Configure, &Configure::expected_revision>},
}};

constexpr f::Rules<StoredProfile, 2> kStoredProfileRules{{
    {"settings", true, &take_settings<StoredProfile, &StoredProfile::settings>},
    {"key", true, &f::take_string<StoredProfile, &StoredProfile::key>},
}};

// Same bridge as take_settings, with the member fixed because PersistedProfile is the one record
// here that holds a StoredProfile.
Fault take_profile(const json::Value& value, const std::string& path, PersistedProfile& record) {
  return f::decode_fields(value, "StoredProfile", kStoredProfileRules, record.profile, path);
}

constexpr f::Rules<PersistedProfile, 2> kPersistedProfileRules{{
    {"version", true, &f::take_unsigned<PersistedProfile, std::uint8_t, &PersistedProfile::version>},
    {"profile", true, &take_profile},
}};

}  // namespace

Result<Protocol, std::string> decode_protocol(const json::Value& value) { return read_protocol(value); }

Result<Settings, std::string> decode_settings(const json::Value& value) {
  return f::decode_record(value, "Settings", kSettingsRules);
}

Result<Configure, std::string> decode_configure(const json::Value& value) {
  return f::decode_record(value, "Configure", kConfigureRules);
}

Result<PersistedProfile, std::string> decode_persisted_profile(std::string_view text) {
  return f::decode_document(text, "PersistedProfile", kPersistedProfileRules);
}

// Writes a complete object, braces included, so the caller must stand where a value is due, such
// as right after key("settings"). The protocol must be one of the three enumerators, since
// wire_text indexes its array without a range check.
void write_settings(json::Writer& out, const Settings& s) {
  out.begin_object();
  out.key("protocol").string(wire_text(s.protocol));
  out.key("endpoint").string(s.endpoint);
  out.key("model").string(s.model);
  out.key("stream").boolean(s.stream);
  out.key("tools").boolean(s.tools);
  out.key("includeUsage").boolean(s.include_usage);
  out.key("chatTokenField").string(s.chat_token_field);
  out.key("maxTokens").u64(s.max_tokens);
  out.key("timeoutSeconds").u64(s.timeout_seconds);
  out.key("allowLocalHttp").boolean(s.allow_local_http);
  out.end_object();
}

// Reports only whether a key exists, through hasKey; the snapshot type has no member for the key
// itself.
std::string encode_settings_snapshot(const SettingsSnapshot& snapshot) {
  std::string text;
  json::Writer out(text);
  out.begin_object();
  out.key("revision").string(snapshot.revision);
  out.key("settings");
  write_settings(out, snapshot.settings);
  out.key("hasKey").boolean(snapshot.has_key);
  out.key("remembered").boolean(snapshot.remembered);
  out.end_object();
  return text;
}

// The fallback is the bare JSON literal null, not a quoted string, so the result is a JSON
// document either way.
std::string encode_optional_settings_snapshot(const std::optional<SettingsSnapshot>& snapshot) {
  return snapshot ? encode_settings_snapshot(*snapshot) : std::string("null");
}

// The version comes from the constant, not from the caller. Unlike the settings snapshot, this
// text contains the API key itself.
std::string encode_persisted_profile(const StoredProfile& profile) {
  std::string text;
  json::Writer out(text);
  out.begin_object();
  out.key("version").u64(kPersistedProfileVersion);
  out.key("profile").begin_object();
  out.key("settings");
  write_settings(out, profile.settings);
  out.key("key").string(profile.key);
  out.end_object();
  out.end_object();
  return text;
}

std::string encode_api_event(const ApiEvent& event) {
  std::string text;
  json::Writer out(text);
  out.begin_object();
  // Only the members that belong to the kind are written, so a done event is exactly
  // {"kind":"done"} even if data or code is filled. There is no default branch: a new kind without
  // its own case would come out as {}.
  switch (event.kind) {
    case ApiEventKind::event:
      out.key("kind").string("event").key("data").string(event.data);
      break;
    case ApiEventKind::json:
      out.key("kind").string("json").key("data").string(event.data);
      break;
    case ApiEventKind::done:
      out.key("kind").string("done");
      break;
    case ApiEventKind::error:
      out.key("kind").string("error").key("code").string(event.code);
      break;
  }
  out.end_object();
  return text;
}

}  // namespace corvane_zozi_lib::contracts
