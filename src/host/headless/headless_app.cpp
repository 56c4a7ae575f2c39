/*
 * Hands commands to a handler, and events and channel messages straight to registered callbacks,
 * with no page in between. Event and channel callbacks run on the sender's thread while the app's
 * lock is held, so deliveries from several threads come one at a time and a slow callback holds up
 * the other senders.
 */
#include "host/headless/headless_app.h"

#include "json/writer.h"

namespace corvane_zozi_lib::host::headless {

class HeadlessApp::HeadlessChannel final : public Channel {
 public:
  HeadlessChannel(HeadlessApp& app, std::uint64_t id) : app_(app), id_(id) {}
  std::uint64_t id() const override { return id_; }
  bool send(std::string message_json) override { return app_.deliver(id_, std::move(message_json)); }

 private:
  // A plain reference: a channel kept by a caller must not send once the app is gone.
  HeadlessApp& app_;
  std::uint64_t id_;
};

void HeadlessApp::on_event(EventCallback callback) {
  std::lock_guard lock(mutex_);
  event_callback_ = std::move(callback);
}

void HeadlessApp::on_channel_message(ChannelCallback callback) {
  std::lock_guard lock(mutex_);
  channel_callback_ = std::move(callback);
}

void HeadlessApp::invoke(CommandCall call) {
  // Name and responder are copied first because the call is moved into the handler, yet both are
  // needed to reject it when the handler declines.
  std::string name = call.name;
  Responder responder = call.responder;
  if (!handler_ || !handler_(std::move(call))) {
    std::string text;
    json::append_string(text, command_not_found_text(name));
    responder.reject_text(std::move(text));
  }
}

json::Value HeadlessApp::open_channel() {
  std::lock_guard lock(mutex_);
  std::uint64_t id = next_channel_id_++;
  channels_[id] = std::make_shared<HeadlessChannel>(*this, id);
  // If the next id is 7, the channel is stored under 7, the reference reads "__CHANNEL__:7" and
  // the counter moves to 8.
  return json::Value("__CHANNEL__:" + std::to_string(id));
}

// Channels stay in the table and can still be looked up, but their sends return false from here
// on.
void HeadlessApp::close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
}

std::shared_ptr<Channel> HeadlessApp::channel(const json::Value& reference) {
  auto id = parse_channel_reference(reference);
  if (!id) return nullptr;
  std::lock_guard lock(mutex_);
  auto it = channels_.find(*id);
  return it == channels_.end() ? nullptr : it->second;
}

Result<Unit, std::string> HeadlessApp::emit(std::string_view event, std::string payload_json) {
  std::lock_guard lock(mutex_);
  if (closed_) return make_err(std::string(kAppClosedText));
  // Without a callback the event is dropped and still reported as a success.
  if (event_callback_) event_callback_(event, payload_json);
  return Unit{};
}

bool HeadlessApp::deliver(std::uint64_t channel_id, std::string message_json) {
  std::lock_guard lock(mutex_);
  if (closed_) return false;
  if (channel_callback_) channel_callback_(channel_id, message_json);
  return true;
}

}  // namespace corvane_zozi_lib::host::headless
