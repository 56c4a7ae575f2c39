// ai_api: one AI model request on the wire. The payload check, the POST to
// the checked endpoint (HTTP/1.1 through libcurl: no redirects followed, no
// proxy, not even one from the environment, 15 s to connect, no user agent,
// the protocol's authentication and version headers), the status map with
// its diagnostic line (which never holds the key or any body), the media
// type check, and the reading of the reply: server-sent events through
// SseDecoder, each handed to the request's event channel, or one JSON body.
//
// send_request blocks its thread for the whole exchange: run it on a thread
// meant for blocking work. The idle timer runs while waiting for the head
// and for each chunk, never while an event waits for room in the channel.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "ai_api/api_state.h"
#include "base/result.h"
#include "contracts/ai_api_records.h"
#include "json/value.h"

namespace corvane_zozi_lib::ai_api {

inline constexpr std::uint64_t kMaxRequestBodyBytes = 67'108'864;  // 64 MiB
inline constexpr std::chrono::seconds kConnectTimeout{15};

// "invalid_request" unless the payload is an object of the known members
// whose model, stream, store, token limits and tools agree with the settings.
Result<Unit, std::string_view> check_payload(const contracts::Settings& settings, const json::Value& payload);

// The code of a status outside 200..299 ("redirect_blocked", ..., "http_error").
std::string_view status_code_for(long status);

enum class ReplyKind { event_stream, json, unknown };
// From a Content-Type value (none: absent): the media type before ";",
// trimmed, compared exactly; a value that is not visible ASCII is unknown.
ReplyKind classify_content_type(std::optional<std::string_view> value);

struct ExchangeRequest {
  contracts::Settings settings;
  std::string key;
  json::Value payload;
  std::optional<std::string> ca_bundle_path;  // PEM roots in place of the system's
  // In place of the settings' timeoutSeconds (tests).
  std::optional<std::chrono::steady_clock::duration> idle_timeout;
};

struct ExchangeEnd {
  enum class Kind { finished, deadline, cancelled };
  Kind kind = Kind::finished;
  std::string_view code;  // finished: empty for success, else the failure code
};

// Runs the exchange, putting "event" or "json" events into `events`. Ends
// early when `cancel` is raised (cancelled) or `deadline` passes (deadline).
ExchangeEnd send_request(const ExchangeRequest& request, EventChannel& events, CancelSignal& cancel,
                         std::chrono::steady_clock::time_point deadline);

}  // namespace corvane_zozi_lib::ai_api
