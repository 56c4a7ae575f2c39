// host/headless: the host interfaces without any display, for tests and the
// cz-invoke tool. Events and channel messages go to callbacks; command calls
// are delivered by invoke() from the caller's thread.
// Thread-safety: emit/send may be called from any thread; callbacks are
// invoked under one lock, so they never run concurrently.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "host/host.h"

namespace corvane_zozi_lib::host::headless {

// Why an event is refused after close().
inline constexpr std::string_view kAppClosedText = "the application has closed";

class HeadlessApp final : public AppHandle, private EventSink {
 public:
  using EventCallback = std::function<void(std::string_view event, const std::string& payload_json)>;
  using ChannelCallback = std::function<void(std::uint64_t channel_id, const std::string& message_json)>;

  HeadlessApp() = default;

  void set_handler(CommandHandler handler) { handler_ = std::move(handler); }
  void on_event(EventCallback callback);
  void on_channel_message(ChannelCallback callback);

  // Delivers one call; a name the handler does not take is rejected with
  // the framework's not-found text.
  void invoke(CommandCall call);

  // Opens a channel as a page would; returns its reference value.
  json::Value open_channel();

  // After close(), events and channel messages report that the page is gone
  // (an event with kAppClosedText).
  void close();

  EventSink& events() override { return *this; }
  std::shared_ptr<Channel> channel(const json::Value& reference) override;

 private:
  class HeadlessChannel;
  Result<Unit, std::string> emit(std::string_view event, std::string payload_json) override;
  bool deliver(std::uint64_t channel_id, std::string message_json);

  CommandHandler handler_;
  std::mutex mutex_;
  EventCallback event_callback_;
  ChannelCallback channel_callback_;
  std::map<std::uint64_t, std::shared_ptr<Channel>> channels_;
  std::uint64_t next_channel_id_ = 1;
  bool closed_ = false;
};

}  // namespace corvane_zozi_lib::host::headless
