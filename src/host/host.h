// host: our desktop web-view framework's interfaces, independent of any
// display. A backend (headless/ now, gtk/ for the window) delivers command
// calls to the application's one command handler, carries events and ordered
// channel messages to the page, and keeps the application's state objects.
//
// Thread-safety: Responder, EventSink and Channel may be used from any thread.
// The StateRegistry is filled during start-up, before any call is delivered,
// and only read afterwards.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>

#include "base/result.h"
#include "json/value.h"

namespace corvane_zozi_lib::host {

// The one answer to a command call: a reply (JSON text of the result) or a
// rejection (JSON text of the rejection value). Copies share one slot; the
// first answer wins, later ones are dropped. Answerable from any thread.
class Responder {
 public:
  // ok=true: reply body; ok=false: rejection value.
  using Sink = std::function<void(bool ok, std::string json_text)>;

  explicit Responder(Sink sink);

  // Return false when the call had already been answered.
  bool reply(std::string json_text) const;
  bool reject(const json::Value& value) const;
  bool reject_text(std::string json_text) const;

  bool answered() const;

 private:
  struct Slot {
    explicit Slot(Sink s) : sink(std::move(s)) {}
    Sink sink;
    std::atomic<bool> used{false};
  };
  bool answer(bool ok, std::string json_text) const;
  std::shared_ptr<Slot> slot_;
};

// One command call as the bridge delivers it.
struct CommandCall {
  std::string name;
  // The argument value. A raw byte body (no JSON) is flagged instead.
  json::Value args;
  bool raw_body = false;
  // Label of the window whose web view sent the call; none when the sender
  // is not a web-view window.
  std::optional<std::string> window_label;
  Responder responder;
};

// Named events to every web view of the application (payload: JSON text).
class EventSink {
 public:
  virtual ~EventSink() = default;
  // Fails with the framework's own reason when the event cannot be
  // delivered (the window has gone, the page's queue is full).
  virtual Result<Unit, std::string> emit(std::string_view event, std::string payload_json) = 0;
};

// An ordered channel the page created; messages arrive in the order sent.
class Channel {
 public:
  virtual ~Channel() = default;
  virtual std::uint64_t id() const = 0;
  // False when the page that owns the channel has gone.
  virtual bool send(std::string message_json) = 0;
};

// Application state objects keyed by type, each with a readable name used in
// framework texts.
class StateRegistry {
 public:
  template <typename T>
  void manage(std::shared_ptr<T> state, std::string_view readable_name) {
    entries_[std::type_index(typeid(T))] = Entry{std::move(state), std::string(readable_name)};
  }

  template <typename T>
  std::shared_ptr<T> get() const {
    auto it = entries_.find(std::type_index(typeid(T)));
    if (it == entries_.end()) return nullptr;
    return std::static_pointer_cast<T>(it->second.state);
  }

  template <typename T>
  std::string_view name_of() const {
    auto it = entries_.find(std::type_index(typeid(T)));
    return it == entries_.end() ? std::string_view() : std::string_view(it->second.name);
  }

 private:
  struct Entry {
    std::shared_ptr<void> state;
    std::string name;
  };
  std::unordered_map<std::type_index, Entry> entries_;
};

// The application handle handed to commands.
class AppHandle {
 public:
  virtual ~AppHandle() = default;
  virtual EventSink& events() = 0;
  // Resolves a channel reference that the page passed as a command argument.
  virtual std::shared_ptr<Channel> channel(const json::Value& reference) = 0;
  StateRegistry& states() { return states_; }
  const StateRegistry& states() const { return states_; }

 private:
  StateRegistry states_;
};

// The application's command handler: returns false for a name it does not
// handle (the call is then answered by the framework with its not-found text).
using CommandHandler = std::function<bool(CommandCall call)>;

// The framework's rejection text for a name no handler took.
std::string command_not_found_text(std::string_view name);

}  // namespace corvane_zozi_lib::host

namespace corvane_zozi_lib::host {

// Scope patterns of the permission set: '*' any run of characters (also
// empty), '?' one character, everything else literal.
bool glob_match(std::string_view pattern, std::string_view text);

// Channel references travel in command arguments as the string
// "__CHANNEL__:<id>". Returns the id, or none for any other value.
std::optional<std::uint64_t> parse_channel_reference(const json::Value& reference);

}  // namespace corvane_zozi_lib::host
