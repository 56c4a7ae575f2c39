/*
 * Answers the built-in commands a page calls over the bridge and keeps the record of which page
 * listens to which event. A call passes the authorizer first, then is matched by its full name,
 * has its arguments checked and is answered through its responder, at once or, for a launched URL,
 * from the launcher's callback. The listener record is shared: listen and unlisten change it, a
 * page commit prunes it, and event emitters on other threads query it, so its methods take the
 * mutex.
 */
#include "host/gtk/builtins.h"

#include "json/writer.h"

namespace corvane_zozi_lib::host::gtk {
namespace {

// Replies and rejections carry JSON text, so plain text has to be quoted and escaped here first.
std::string json_string(std::string_view text) {
  std::string out;
  json::append_string(out, text);
  return out;
}

void reject_text(const Responder& responder, std::string_view text) { responder.reject_text(json_string(text)); }

// Reads one argument; on failure answers the call and returns null.
const json::Value* argument(const json::Value& args, std::string_view command, std::string_view key, json::Type type,
                            const Responder& responder) {
  // Arguments that are not an object count as having no keys. The pointer returned points into
  // args, so it must not outlive them.
  const json::Value* value = args.is_object() ? args.find(key) : nullptr;
  if (!value || value->is_null()) {
    reject_text(responder,
                invalid_args_text(command, key,
                                  "command " + std::string(command) + " missing required key " + std::string(key)));
    return nullptr;
  }
  // Types must match exactly; nothing is converted, so the string "7" is refused where a u64 is
  // expected.
  if (value->type() != type) {
    std::string_view expected = type == json::Type::boolean  ? "a boolean"
                                : type == json::Type::string ? "a string"
                                                             : "u64";
    reject_text(responder, invalid_args_text(command, key,
                                             "invalid type: " + std::string(value->type_name()) + ", expected " +
                                                 std::string(expected)));
    return nullptr;
  }
  return value;
}

// The window a window command names: its "label" argument when given (only
// the calling window exists), else the calling window.
bool target_window_ok(const json::Value& args, std::string_view command, WindowControl& window,
                      const Responder& responder) {
  // A false result means the call has already been answered, so the caller must return without
  // replying again.
  const json::Value* label = args.is_object() ? args.find("label") : nullptr;
  if (!label || label->is_null()) return true;
  if (!label->is_string()) {
    reject_text(responder,
                invalid_args_text(command, "label",
                                  "invalid type: " + std::string(label->type_name()) + ", expected a string"));
    return false;
  }
  if (label->as_string() != window.label()) {
    reject_text(responder, "window not found");
    return false;
  }
  return true;
}

}  // namespace

// For key event and command listen, a missing argument gives: invalid args `event` for command
// `listen`: command listen missing required key event.
std::string invalid_args_text(std::string_view command, std::string_view key, std::string_view reason) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(command) + "`: " + std::string(reason);
}

std::uint64_t EventListeners::listen(std::uint64_t page, std::string event) {
  std::lock_guard lock(mutex_);
  // The counter is not reset when the page changes, so an old page's id is not handed to a new
  // one.
  std::uint64_t id = next_id_++;
  // The key copies the event name, which must happen before the next statement moves it away.
  ++counts_[{page, event}];
  by_id_.emplace(id, Listener{page, std::move(event)});
  return id;
}

bool EventListeners::unlisten(std::uint64_t page, std::uint64_t id) {
  std::lock_guard lock(mutex_);
  auto it = by_id_.find(id);
  // An id that belongs to another page is treated like an unknown one, so a page can remove only
  // its own listeners.
  if (it == by_id_.end() || it->second.page != page) return false;
  auto count = counts_.find(std::pair{page, it->second.event});
  // wanted() tests only whether the entry exists, so a count must be erased when it reaches zero.
  // Two listens to one event give 2; the first unlisten leaves 1 and the event still wanted, the
  // second removes the entry.
  if (count != counts_.end() && --count->second == 0) counts_.erase(count);
  by_id_.erase(it);
  return true;
}

bool EventListeners::wanted(std::uint64_t page, std::string_view event) const {
  std::lock_guard lock(mutex_);
  return counts_.find(std::pair{page, std::string(event)}) != counts_.end();
}

void EventListeners::keep_only(std::uint64_t page) {
  std::lock_guard lock(mutex_);
  // Both maps must be pruned under the same lock, since they describe the same listeners.
  for (auto it = by_id_.begin(); it != by_id_.end();) {
    it = it->second.page == page ? std::next(it) : by_id_.erase(it);
  }
  for (auto it = counts_.begin(); it != counts_.end();) {
    it = it->first.first == page ? std::next(it) : counts_.erase(it);
  }
}

void Builtins::call(std::string_view name, const json::Value& args, std::string_view window_label, std::uint64_t page,
                    const Responder& responder) {
  // With no authorizer set, every command is refused.
  auto granted =
      authorizer_ ? authorizer_(name, window_label)
                  : Result<CallScopes, std::string>(make_err("Command " + std::string(name) + " not allowed by ACL"));
  if (!granted) {
    reject_text(responder, granted.error());
    return;
  }
  // The part after the bar is used in error texts: "plugin:window|set_fullscreen" gives
  // "set_fullscreen", and a name without a bar is kept whole.
  std::string_view command = name.substr(name.find('|') == std::string_view::npos ? 0 : name.find('|') + 1);

  if (name == "plugin:app|name") {
    responder.reply(json_string(identity_.name));
  } else if (name == "plugin:app|version") {
    responder.reply(json_string(identity_.version));
  } else if (name == "plugin:app|identifier") {
    responder.reply(json_string(identity_.identifier));
  } else if (name == "plugin:event|listen") {
    const json::Value* event = argument(args, command, "event", json::Type::string, responder);
    if (!event) return;
    responder.reply(std::to_string(listeners_.listen(page, event->as_string())));
  } else if (name == "plugin:event|unlisten") {
    const json::Value* id = argument(args, command, "eventId", json::Type::unsigned_integer, responder);
    if (!id) return;
    // The result is ignored: an unknown or already removed id is answered with null as well.
    listeners_.unlisten(page, id->as_u64());
    responder.reply("null");
  } else if (name == "plugin:window|is_fullscreen") {
    if (!target_window_ok(args, command, window_, responder)) return;
    responder.reply(window_.is_fullscreen() ? "true" : "false");
  } else if (name == "plugin:window|set_fullscreen") {
    if (!target_window_ok(args, command, window_, responder)) return;
    const json::Value* value = argument(args, command, "value", json::Type::boolean, responder);
    if (!value) return;
    window_.set_fullscreen(value->as_bool());
    responder.reply("null");
  } else if (name == "plugin:opener|open_url" && launcher_) {
    const json::Value* url = argument(args, command, "url", json::Type::string, responder);
    if (!url) return;
    std::optional<std::string> with;
    // args is known to be an object here, because argument() found url in it. A null "with" counts
    // as absent.
    if (const json::Value* program = args.find("with"); program && !program->is_null()) {
      if (!program->is_string()) {
        reject_text(responder,
                    invalid_args_text(command, "with",
                                      "invalid type: " + std::string(program->type_name()) + ", expected a string"));
        return;
      }
      with = program->as_string();
    }
    // The scopes granted by the authorizer decide here, and what is launched is the admitted
    // value, not the page's raw url.
    auto admitted = admit_open_url(url->as_string(), with, granted.value());
    if (!admitted) {
      reject_text(responder, admitted.error());
      return;
    }
    // The responder is captured by copy because the answer is given from this callback, which may
    // run after call() has returned.
    launcher_->launch(admitted.value(), [responder](std::optional<std::string> error) {
      if (error) {
        reject_text(responder, *error);
      } else {
        responder.reply("null");
      }
    });
  } else {
    // Also reached by open_url when there is no launcher, since its branch requires one.
    reject_text(responder, command_not_found_text(name));
  }
}

}  // namespace corvane_zozi_lib::host::gtk
