// lib: one command call being handled. Gathers the command's inputs in the
// order the handler asks for them, with the framework's texts for an input
// that cannot be produced, and encodes the one answer in the family's form.
//
// An Invocation is used by one thread at a time (the main thread for
// synchronous commands, a runtime thread for task commands); its responder
// may be answered from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "contracts/app_error.h"
#include "host/host.h"
#include "json/value.h"

namespace corvane_zozi_lib::runtime {
class TaskRuntime;
}  // namespace corvane_zozi_lib::runtime

namespace corvane_zozi_lib::lib {

// How a command's failures reach the page.
enum class RejectionForm {
  app_error,  // {"code":...,"message":...}
  bare_code,  // "code"
};

// What a task command answers when a blocking job (or the task itself) ends
// abnormally: for the app_error form an AppError {code, message_prefix +
// the runtime's description}; for the bare form the code alone.
struct FaultForm {
  std::string_view code;
  std::string_view message_prefix;
};

// An input that could not be produced: the framework text to reject with.
struct InputFailure {
  std::string text;
};

template <typename T>
using Gathered = Result<T, InputFailure>;

// Decodes one keyed value; the error is the JSON reader's reason text.
template <typename T>
using Decoder = std::function<Result<T, std::string>(const json::Value&)>;

class Invocation {
 public:
  Invocation(host::CommandCall call, host::AppHandle& app, RejectionForm form, FaultForm fault = {},
             runtime::TaskRuntime* runtime = nullptr);

  const std::string& command() const { return call_.name; }
  host::AppHandle& app() { return app_; }
  // The runtime that runs this call's task, where its blocking jobs go (the
  // process's shared runtime when the call was made without one).
  runtime::TaskRuntime& runtime() const;

  // Injected inputs.
  Gathered<std::string> window();
  template <typename T>
  Gathered<std::shared_ptr<T>> state() {
    auto found = app_.states().get<T>();
    if (!found) return make_err(missing_state(app_.states().name_of<T>()));
    return found;
  }

  // Keyed inputs.
  Gathered<std::string> string(std::string_view key);
  Gathered<bool> boolean(std::string_view key);
  Gathered<std::uint64_t> u64(std::string_view key);
  Gathered<double> number(std::string_view key);
  Gathered<std::optional<std::string>> optional_string(std::string_view key);
  Gathered<json::Value> any(std::string_view key);
  Gathered<std::vector<std::pair<std::string, std::string>>> string_map(std::string_view key);
  Gathered<std::shared_ptr<host::Channel>> channel(std::string_view key);
  template <typename T>
  Gathered<T> decode(std::string_view key, const Decoder<T>& decoder) {
    auto value = lookup(key);
    if (!value) return make_err(std::move(value).error());
    return read(key, decoder(**value));
  }

  // Answers.
  void reply_json(std::string json_text);
  void reply_null() { reply_json("null"); }
  void reply_bool(bool value) { reply_json(value ? "true" : "false"); }
  void reply_string(std::string_view text);
  void reject_input(const InputFailure& failure);
  void reject_code(std::string_view code);
  void reject_app_error(const contracts::AppError& error);
  // A blocking job or the task ended abnormally (description from the runtime).
  void reject_fault(std::string_view description);
  bool answered() const { return call_.responder.answered(); }

  // The window rule: true when the caller is the main window; otherwise the
  // call is rejected with `refusal_code` and false is returned.
  bool require_main_window(const std::string& label, std::string_view refusal_code);

 private:
  Gathered<const json::Value*> lookup(std::string_view key);
  InputFailure invalid(std::string_view key, std::string_view reason) const;
  // The decoded value, or the decoder's reason as the framework's text.
  template <typename T>
  Gathered<T> read(std::string_view key, Result<T, std::string> decoded) const {
    if (!decoded) return make_err(invalid(key, decoded.error()));
    return std::move(decoded).value();
  }
  InputFailure bytes_payload(std::string_view key) const;
  InputFailure missing_state(std::string_view state_name) const;

  host::CommandCall call_;
  host::AppHandle& app_;
  RejectionForm form_;
  FaultForm fault_;
  runtime::TaskRuntime* runtime_;
};

}  // namespace corvane_zozi_lib::lib

// Gathers one input into `var`, or rejects the call and returns.
#define CZ_GATHER(inv, var, expr)               \
  auto var##_gathered = (expr);                 \
  if (!var##_gathered) {                        \
    (inv).reject_input(var##_gathered.error()); \
    return;                                     \
  }                                             \
  [[maybe_unused]] auto var = std::move(var##_gathered).value()
