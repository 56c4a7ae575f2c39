/*
 * Checks validate_settings, which gives a parsed endpoint on success and an error code otherwise.
 * good() supplies settings that pass, a table row changes what it wants to test, and verdict()
 * flattens the outcome to "ok" or the code so that rows compare as plain strings. One table covers
 * field sizes and ranges, the other covers endpoints with local HTTP allowed or not. Rows share
 * one expectation, so each prints its name or endpoint on failure.
 */
#include "ai_api/settings.h"

#include <gtest/gtest.h>

#include <string>

namespace corvane_zozi_lib::ai_api {
namespace {

contracts::Settings good(std::string endpoint = "https://api.example.com/v1/chat/completions",
                         bool allow_local_http = false) {
  contracts::Settings s;
  s.protocol = contracts::Protocol::chat;
  s.endpoint = std::move(endpoint);
  s.model = "gpt-test";
  s.chat_token_field = "max_tokens";
  s.max_tokens = 4096;
  s.timeout_seconds = 120;
  s.allow_local_http = allow_local_http;
  return s;
}

std::string verdict(const contracts::Settings& s) {
  auto checked = validate_settings(s);
  return checked ? "ok" : std::string(checked.error());
}

TEST(ValidateSettings, ReturnsTheParsedEndpoint) {
  // Scheme and host are lowered, the default port 443 is dropped and the dot segments are
  // resolved, so /v1/../v2/messages becomes /v2/messages.
  auto checked = validate_settings(good("HTTPS://API.Example.com:443/v1/../v2/messages"));
  ASSERT_TRUE(checked);
  EXPECT_EQ(checked->href(), "https://api.example.com/v2/messages");
}

TEST(ValidateSettings, LimitsComeBeforeTheEndpoint) {
  struct Case {
    const char* name;
    // Lambdas without captures convert to this plain function pointer, and their auto& parameter
    // is then deduced as Settings&.
    void (*change)(contracts::Settings&);
    const char* code;
  };
  // The first row is 9 + 1016 = 1025 bytes and no URL at all, yet it must give
  // invalid_configuration, which shows that the length is checked before parsing. The second is 14
  // + 1010 = 1024 bytes and passes. The numeric rows sit on either side of each bound. U+0085 is a
  // control character and refused, while U+00A0 is the first code point after that range and
  // allowed.
  const Case cases[] = {
      {"endpoint 1025 bytes", [](auto& s) { s.endpoint = "not a url" + std::string(1016, 'x'); },
       "invalid_configuration"},
      {"endpoint 1024 bytes", [](auto& s) { s.endpoint = "https://e.com/" + std::string(1010, 'x'); }, "ok"},
      {"model empty", [](auto& s) { s.model = ""; }, "invalid_configuration"},
      {"model 128 bytes", [](auto& s) { s.model = std::string(128, 'm'); }, "ok"},
      {"model 129 bytes", [](auto& s) { s.model = std::string(129, 'm'); }, "invalid_configuration"},
      {"model 43 three-byte characters",
       [](auto& s) {
         s.model.clear();
         // 43 characters of three bytes make 129, one over the limit, so the model is measured in
         // bytes and not in characters.
         for (int i = 0; i < 43; ++i) s.model += "\xE6\xA8\xA1";
       },
       "invalid_configuration"},
      {"model with tab", [](auto& s) { s.model = "a\tb"; }, "invalid_configuration"},
      {"model with DEL", [](auto& s) { s.model = "a\x7F"; }, "invalid_configuration"},
      {"model with U+0085", [](auto& s) { s.model = "a\xC2\x85"; }, "invalid_configuration"},
      {"model with U+00A0", [](auto& s) { s.model = "a\xC2\xA0"; }, "ok"},
      {"maxTokens 127", [](auto& s) { s.max_tokens = 127; }, "invalid_configuration"},
      {"maxTokens 128", [](auto& s) { s.max_tokens = 128; }, "ok"},
      {"maxTokens 1000000", [](auto& s) { s.max_tokens = 1'000'000; }, "ok"},
      {"maxTokens 1000001", [](auto& s) { s.max_tokens = 1'000'001; }, "invalid_configuration"},
      {"timeout 14", [](auto& s) { s.timeout_seconds = 14; }, "invalid_configuration"},
      {"timeout 15", [](auto& s) { s.timeout_seconds = 15; }, "ok"},
      {"timeout 3600", [](auto& s) { s.timeout_seconds = 3600; }, "ok"},
      {"timeout 3601", [](auto& s) { s.timeout_seconds = 3601; }, "invalid_configuration"},
      {"token field max_completion_tokens", [](auto& s) { s.chat_token_field = "max_completion_tokens"; }, "ok"},
      {"token field max_output_tokens",
       [](auto& s) {
         // The protocol is switched as well, so the row shows that this field name is refused even
         // outside the chat protocol.
         s.protocol = contracts::Protocol::responses;
         s.chat_token_field = "max_output_tokens";
       },
       "invalid_configuration"},
  };
  for (const auto& c : cases) {
    // Each row starts from fresh settings, so no change carries over to the next.
    auto s = good();
    c.change(s);
    EXPECT_EQ(verdict(s), c.code) << c.name;
  }
}

TEST(ValidateSettings, EndpointRules) {
  struct Case {
    const char* endpoint;
    bool allow_local_http;
    const char* code;
  };
  const Case cases[] = {
      {"http://localhost/v1", true, "ok"},
      {"http://localhost:11434", true, "ok"},
      {"HTTP://LOCALHOST/v1", true, "ok"},
      {"http://127.0.0.1/", true, "ok"},
      {"http://127.255.0.9/", true, "ok"},
      {"http://[::1]:8080/x", true, "ok"},
      {"http://10.0.0.7/", true, "ok"},
      {"http://172.16.0.1/", true, "ok"},
      {"http://172.31.255.1/", true, "ok"},
      {"http://192.168.1.20/", true, "ok"},
      {"http://[fd00::1]/", true, "ok"},
      {"http://0x7f.1/", true, "ok"},
      {"http://172.32.0.1/", true, "insecure_endpoint"},
      {"http://169.254.1.1/", true, "insecure_endpoint"},
      {"http://0.0.0.0/", true, "insecure_endpoint"},
      {"http://[fe80::1]/", true, "insecure_endpoint"},
      {"http://[::ffff:127.0.0.1]/", true, "insecure_endpoint"},
      {"http://localhost./", true, "insecure_endpoint"},
      {"http://example.com/", true, "insecure_endpoint"},
      {"http://localhost/", false, "insecure_endpoint"},
      {"http://127.0.0.1/", false, "insecure_endpoint"},
      {"ftp://localhost/x", true, "insecure_endpoint"},
      {"foo://localhost/x", true, "insecure_endpoint"},
      {"wss://example.com/", false, "insecure_endpoint"},
      {"api.example.com/v1", false, "invalid_endpoint"},
      {"https://user@example.com/", false, "invalid_endpoint"},
      {"https://:secret@example.com/", false, "invalid_endpoint"},
      {"https://example.com/v1?", false, "invalid_endpoint"},
      {"https://example.com/v1#", false, "invalid_endpoint"},
      {"https://example.com/v1?x=1", false, "invalid_endpoint"},
      {"file:///etc/passwd", false, "invalid_endpoint"},
      {"mailto:a@example.com", false, "invalid_endpoint"},
      {"foo:///x", false, "invalid_endpoint"},
      {"https://[::1/", false, "invalid_endpoint"},
      {"https://@example.com/", false, "ok"},
      {"https://例子.测试/v1", false, "ok"},
  };
  for (const auto& c : cases) EXPECT_EQ(verdict(good(c.endpoint, c.allow_local_http)), c.code) << c.endpoint;
}

}  // namespace
}  // namespace corvane_zozi_lib::ai_api
