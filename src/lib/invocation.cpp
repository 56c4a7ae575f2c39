/*
 * Turns the raw arguments of a command call into typed values and its outcome into one JSON reply
 * or rejection. Keyed getters find the value through lookup, then convert it, and a failed
 * conversion is wrapped by invalid into a text naming key and command. Optional strings bypass
 * lookup, since absence is allowed there. Getters only return failures; the caller, usually
 * CZ_GATHER, must reject and stop. Replies and rejections all end at the call's responder, which
 * copies of an Invocation share.
 */
#include "lib/invocation.h"

#include "contracts/record_fields.h"
#include "json/writer.h"
#include "runtime/task_runtime.h"

namespace corvane_zozi_lib::lib {

namespace {

namespace fields = contracts::fields;

std::string backticked(std::string_view text) { return "`" + std::string(text) + "`"; }

}  // namespace

// The fault holds string_views and the app is a reference, so both must outlive this object and
// its copies. A null runtime is allowed.
Invocation::Invocation(host::CommandCall call, host::AppHandle& app, RejectionForm form, FaultForm fault,
                       runtime::TaskRuntime* runtime)
    : call_(std::move(call)), app_(app), form_(form), fault_(fault), runtime_(runtime) {}

// The dispatcher passes a runtime only for task commands; a sync command that asks for one gets
// the shared runtime.
runtime::TaskRuntime& Invocation::runtime() const { return runtime_ ? *runtime_ : runtime::shared_runtime(); }

// For key symbol of stop_demo the text starts: invalid args `symbol` for command `stop_demo`, then
// a colon and the reason.
InputFailure Invocation::invalid(std::string_view key, std::string_view reason) const {
  return InputFailure{"invalid args " + backticked(key) + " for command " + backticked(call_.name) + ": " +
                      std::string(reason)};
}

InputFailure Invocation::bytes_payload(std::string_view key) const {
  return invalid(key, "command " + call_.name + " expected a value for key " + std::string(key) +
                          " but the IPC call used a bytes payload");
}

InputFailure Invocation::missing_state(std::string_view state_name) const {
  return InputFailure{"state not managed for field " + backticked(state_name) + " on command " +
                      backticked(call_.name) + ". You must call `.manage()` before using this command"};
}

// Returns a copy of the label, so it stays usable after the call object is gone.
Gathered<std::string> Invocation::window() {
  if (!call_.window_label) {
    return make_err(InputFailure{"invalid args `window` for command " + backticked(call_.name) +
                                 ": the calling webview is not a webview window"});
  }
  return *call_.window_label;
}

// The pointer refers into this call's own arguments and is valid only while they live. The raw
// body test comes first, because such a call has no keyed values to search.
Gathered<const json::Value*> Invocation::lookup(std::string_view key) {
  if (call_.raw_body) return make_err(bytes_payload(key));
  const json::Value* found = call_.args.find(key);
  if (!found) return make_err(invalid(key, "command " + call_.name + " missing required key " + std::string(key)));
  return found;
}

// The double dereference first opens the result, then follows the pointer that lookup returned.
Gathered<std::string> Invocation::string(std::string_view key) {
  auto value = lookup(key);
  if (!value) return make_err(std::move(value).error());
  return read(key, fields::read_string(**value));
}

Gathered<bool> Invocation::boolean(std::string_view key) {
  auto value = lookup(key);
  if (!value) return make_err(std::move(value).error());
  return read(key, fields::read_bool(**value));
}

Gathered<std::uint64_t> Invocation::u64(std::string_view key) {
  auto value = lookup(key);
  if (!value) return make_err(std::move(value).error());
  return read(key, fields::read_width<std::uint64_t>(**value));
}

// Any JSON number passes, so an integer such as 3 is accepted and read as a double.
Gathered<double> Invocation::number(std::string_view key) {
  auto value = lookup(key);
  if (!value) return make_err(std::move(value).error());
  if (!(*value)->is_number()) return make_err(invalid(key, fields::invalid_type(**value, "f64")));
  return (*value)->as_f64();
}

// A bytes payload is still an error here, even though a missing key is not.
Gathered<std::optional<std::string>> Invocation::optional_string(std::string_view key) {
  if (call_.raw_body) return make_err(bytes_payload(key));
  const json::Value* found = call_.args.find(key);
  if (!found || found->is_null()) return std::optional<std::string>();
  auto text = read(key, fields::read_string(*found));
  if (!text) return make_err(std::move(text).error());
  return std::optional<std::string>(std::move(text).value());
}

// Hands out a copy, so the caller does not depend on the call's arguments staying alive.
Gathered<json::Value> Invocation::any(std::string_view key) {
  auto value = lookup(key);
  if (!value) return make_err(std::move(value).error());
  return **value;
}

// Fails as a whole at the first member that is not a string. The error names the outer key: for
// entries holding a="x" and b=5 it blames entries, not b.
Gathered<std::vector<std::pair<std::string, std::string>>> Invocation::string_map(std::string_view key) {
  auto value = lookup(key);
  if (!value) return make_err(std::move(value).error());
  const json::Value& v = **value;
  if (!v.is_object()) return make_err(invalid(key, fields::invalid_type(v, "a map")));
  std::vector<std::pair<std::string, std::string>> entries;
  entries.reserve(v.as_object().size());
  for (const auto& [member_key, member_value] : v.as_object()) {
    auto text = read(key, fields::read_string(member_value));
    if (!text) return make_err(std::move(text).error());
    entries.emplace_back(member_key, std::move(text).value());
  }
  return entries;
}

Gathered<std::shared_ptr<host::Channel>> Invocation::channel(std::string_view key) {
  auto value = lookup(key);
  if (!value) return make_err(std::move(value).error());
  auto found = app_.channel(**value);
  if (!found) {
    // A string that matches no channel and a value of the wrong type get different reasons.
    return make_err(invalid(key, (*value)->is_string() ? "invalid channel reference"
                                                       : fields::invalid_type(**value, "a channel reference")));
  }
  return found;
}

// The text must already be valid JSON; it is passed on without quoting or checking.
void Invocation::reply_json(std::string json_text) { call_.responder.reply(std::move(json_text)); }

void Invocation::reply_string(std::string_view text) {
  std::string out;
  json::append_string(out, text);
  reply_json(std::move(out));
}

// Input failures go out as a plain JSON string in both rejection forms, even for commands whose
// other failures are AppError objects.
void Invocation::reject_input(const InputFailure& failure) { call_.responder.reject(json::Value(failure.text)); }

void Invocation::reject_code(std::string_view code) { call_.responder.reject(json::Value(code)); }

void Invocation::reject_app_error(const contracts::AppError& error) { call_.responder.reject(error.to_json()); }

// With code command_failed, the app_error form sends that code plus prefix and description as
// message, while the bare form sends only "command_failed".
void Invocation::reject_fault(std::string_view description) {
  if (form_ == RejectionForm::app_error) {
    reject_app_error(
        contracts::AppError::with_message(fault_.code, std::string(fault_.message_prefix) + std::string(description)));
  } else {
    reject_code(fault_.code);
  }
}

// On false the call is already answered, so the caller must return without replying. The label is
// compared exactly, case included.
bool Invocation::require_main_window(const std::string& label, std::string_view refusal_code) {
  if (label == "main") return true;
  reject_code(refusal_code);
  return false;
}

}  // namespace corvane_zozi_lib::lib
