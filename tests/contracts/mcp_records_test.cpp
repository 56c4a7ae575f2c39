/*
 * Checks the small JSON records of the MCP bridge: stored preferences, the runtime endpoint, the
 * pairing lines, the runtime info and the connection events. Writers are compared with golden
 * files, and the records that also have a decoder here are read back. The decoder tests then use
 * tables of accepted and refused texts, covering integer ranges, key rules, array forms, nesting
 * depth and the exact wording of refusals. The decoders settle only shape and type; whether a
 * version or nonce is acceptable is left to their callers. A last test makes sure that refusals do
 * not quote string values from the input.
 */
#include "contracts/mcp_records.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "golden_files.h"

namespace corvane_zozi_lib::contracts {
namespace {

// Unlike the market reply tests, this passes no newline option, so read_golden's default decides
// how the end of the file is treated.
std::string golden(const std::string& name) { return testing::read_golden("mcp", name); }

constexpr const char* kServerId = "0123456789abcdef0123456789abcdef";
constexpr const char* kToken = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
constexpr const char* kNonce = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
constexpr const char* kProof = "ffeeddccbbaa99887766554433221100ffeeddccbbaa99887766554433221100";

// Two levels give "[[]]": the innermost array is empty and each outer one holds exactly one
// element. The nesting test relies on that single element for its expected length error.
std::string nested_arrays(std::size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); }

// Compares complete documents, so key order, spacing and escaping are all fixed by the files.
TEST(McpRecordWriters, MatchTheGoldenBytes) {
  // One path contains a space and the other a non-ASCII character, so the golden file shows how
  // both are written.
  const McpRuntimeInfo info{kServerId, 49152, kToken, "/opt/Corvane Zozi/corvane-zozi",
                            "/home/李/.local/share/corvane-zozi/mcp-runtime-v1.json"};
  // Fixes the server id so that the cases differ only in connection, kind, sequence and message.
  // The connection is a text, which lets the closed case carry 18446744073709551615, the largest
  // unsigned 64-bit value, with no number conversion.
  const auto event = [](std::string connection, McpConnectionKind kind, std::uint64_t sequence,
                        std::optional<std::string> message) {
    return McpConnectionEvent{kServerId, std::move(connection), kind, sequence, std::move(message)};
  };
  // The texts are encoded while the table is built. The message case carries a JSON document of
  // its own, with quotes and a doubled backslash, so the event writer has to deal with text that
  // is already escaped.
  const struct {
    const char* file;
    std::string written;
  } cases[] = {
      {"preferences_enabled.json", encode_preferences(true)},
      {"preferences_disabled.json", encode_preferences(false)},
      {"runtime_endpoint.json", encode_runtime_endpoint("0123456789ABCDEFabcdef0123456789", 65535)},
      {"pairing_hello.json", encode_pairing_hello(kNonce)},
      {"pairing_challenge.json", encode_pairing_challenge(kNonce, kProof)},
      {"pairing_proof.json", encode_pairing_proof(kProof)},
      {"runtime_info.json", encode_mcp_runtime_info(info)},
      {"event_opened.json", encode_mcp_connection_event(event("7", McpConnectionKind::opened, 0, std::nullopt))},
      {"event_message.json",
       encode_mcp_connection_event(event("7", McpConnectionKind::message, 1,
                                         R"({"jsonrpc":"2.0","id":1,"method":"tools/list","params":{"q":"a\\b"}})"))},
      {"event_closed.json",
       encode_mcp_connection_event(event("18446744073709551615", McpConnectionKind::closed, 0, std::nullopt))},
  };
  // The file name is added to the message because the loop sets no trace.
  for (const auto& c : cases) EXPECT_EQ(c.written, golden(c.file)) << c.file;
}

TEST(McpRecordWriters, WrittenDocumentsReadBack) {
  // The encoders take no version; the expected records show which one they write: 1 for
  // preferences and the endpoint, 2 for the pairing hello, and none for the challenge and the
  // proof.
  EXPECT_EQ(*decode_preferences(encode_preferences(true)), (Preferences{1, true}));
  // The id holds a quote, a backslash and the control character 0x01, all of which JSON requires
  // to be escaped inside a string, so a missing escape would break the round trip.
  EXPECT_EQ(*decode_runtime_endpoint(encode_runtime_endpoint("id\"\\\x01", 1)), (RuntimeEndpoint{1, "id\"\\\x01", 1}));
  EXPECT_EQ(*decode_pairing_hello(encode_pairing_hello("n\n")), (PairingHello{2, "n\n"}));
  EXPECT_EQ(*decode_pairing_challenge(encode_pairing_challenge("n", "p\"")), (PairingChallenge{"n", "p\""}));
  EXPECT_EQ(*decode_pairing_proof(encode_pairing_proof("p")), (PairingProof{"p"}));
}

// Shows where the decoder stops: it checks that version is an integer from 0 to 255 and that
// enabled is a boolean, but not which version is supported. 255 decodes and 256 does not, and 0
// decodes although the bridge refuses it later.
TEST(McpPreferencesDecoder, DecodesTheStoredTextAtAndPastEachLimit) {
  // The expected record is read only for accepted rows, so refused rows leave it empty. Numbers
  // written as 1.0 or 1e0 are refused even though their value is whole, because the written form
  // decides the type. Keys must match exactly, appear once and have no extras, while the array
  // form takes the values by position and needs exactly two.
  const struct {
    const char* name;
    std::string text;
    bool ok;
    Preferences expected;
  } cases[] = {
      {"as written", golden("preferences_enabled.json"), true, {1, true}},
      {"whitespace around every token", " \t{ \"enabled\" :\r\nfalse , \"version\"\t: 1 }\n\n", true, {1, false}},
      {"array form", "[1,true]", true, {1, true}},
      {"version 0 decodes; the bridge refuses it", R"({"version":0,"enabled":true})", true, {0, true}},
      {"version at the u8 limit", R"({"version":255,"enabled":true})", true, {255, true}},
      {"version past the u8 limit", R"({"version":256,"enabled":true})", false, {}},
      {"negative version", R"({"version":-1,"enabled":true})", false, {}},
      {"version with a fraction", R"({"version":1.0,"enabled":true})", false, {}},
      {"version with an exponent", R"({"version":1e0,"enabled":true})", false, {}},
      {"version as a string", R"({"version":"1","enabled":true})", false, {}},
      {"version null", R"({"version":null,"enabled":true})", false, {}},
      {"enabled as the string true", R"({"version":1,"enabled":"true"})", false, {}},
      {"enabled null", R"({"version":1,"enabled":null})", false, {}},
      {"enabled as a number", R"({"version":1,"enabled":1})", false, {}},
      {"an additional key", R"({"version":1,"enabled":true,"remember":true})", false, {}},
      {"a key in another case", R"({"Version":1,"enabled":true})", false, {}},
      {"a repeated key", R"({"version":1,"enabled":false,"enabled":true})", false, {}},
      {"array with one element", "[1]", false, {}},
      {"array with three elements", "[1,true,true]", false, {}},
      {"trailing characters", R"({"version":1,"enabled":true}x)", false, {}},
      {"a second document", R"({"version":1,"enabled":true}{})", false, {}},
      {"a byte-order mark", "\xEF\xBB\xBF{\"version\":1,\"enabled\":true}", false, {}},
      {"empty text", "", false, {}},
      {"only whitespace", " \n", false, {}},
      {"a bare value", "true", false, {}},
  };
  for (const auto& c : cases) {
    auto decoded = decode_preferences(c.text);
    // The sizes of the table rows do not matter here, but the order of checks does: this assertion
    // stops the test before the record of a refused text could be read. The error is asked for
    // only when there is one.
    ASSERT_EQ(decoded.ok(), c.ok) << c.name << ": " << (decoded.ok() ? "" : decoded.error());
    if (c.ok) {
      EXPECT_EQ(*decoded, c.expected) << c.name;
    }
  }
}

TEST(McpRecordDecoders, RefusalsNameTheFieldAndTheExpectedType) {
  using Decode = std::string (*)(const std::string&);
  // These lambdas capture nothing, so they convert to the plain function pointer type and decoders
  // with different result types can share one table. They ask for the error without checking, so
  // each text in the table must be one that its decoder refuses.
  const Decode preferences = [](const std::string& t) { return decode_preferences(t).error(); };
  const Decode runtime = [](const std::string& t) { return decode_runtime_endpoint(t).error(); };
  const Decode pairing = [](const std::string& t) { return decode_pairing_hello(t).error(); };
  // The wording is part of the contract. Numbers are repeated in the reason, with 1e0 shown as
  // `1.0`, but strings are named only by type. When several fields are missing, the first in
  // declared order is reported, so an empty object names version. The duplicate case gives a
  // position: the second "enabled" begins at column 29, counting the opening brace as column 1.
  const struct {
    Decode decode;
    const char* text;
    const char* reason;
  } cases[] = {
      {preferences, R"({"version":1,"enabled":"true"})", "invalid type: string, expected a boolean at `enabled`"},
      {preferences, R"({"version":256,"enabled":true})", "invalid value: integer `256`, expected u8 at `version`"},
      {preferences, R"({"version":1e0,"enabled":true})",
       "invalid type: floating point `1.0`, expected u8 at `version`"},
      {preferences, R"({"enabled":true})", "missing field `version`"},
      {preferences, R"({})", "missing field `version`"},
      {preferences, R"({"version":1,"enabled":true,"on":1})",
       "unknown field `on`, expected one of `version`, `enabled`"},
      {preferences, "[1]", "invalid length 1, expected struct Preferences with 2 elements"},
      {preferences, R"({"version":1,"enabled":true,"enabled":true})", "duplicate field `enabled` at line 1 column 29"},
      {runtime, R"({"version":1,"serverId":"x","port":65536})",
       "invalid value: integer `65536`, expected u16 at `port`"},
      {runtime, R"({"version":1,"serverId":"x","port":-1})", "invalid value: integer `-1`, expected u16 at `port`"},
      {runtime, R"({"version":1,"serverId":"x","port":80.0})",
       "invalid type: floating point `80.0`, expected u16 at `port`"},
      {runtime, R"({"version":1,"serverId":7,"port":80})",
       "invalid type: integer `7`, expected a string at `serverId`"},
      {runtime, R"({"version":1})", "missing field `serverId`"},
      {runtime, R"({"version":1,"serverId":"x","port":1,"pid":2})",
       "unknown field `pid`, expected one of `version`, `serverId`, `port`"},
      {runtime, R"([1,"x"])", "invalid length 2, expected struct RuntimeEndpoint with 3 elements"},
      {pairing, R"({"nonce":5,"version":2})", "invalid type: integer `5`, expected a string at `nonce`"},
      {pairing, R"({"nonce":"n"})", "missing field `version`"},
      {pairing, R"({"version":2,"nonce":"n","token":"x"})",
       "unknown field `token`, expected one of `version`, `nonce`"},
      {pairing, R"("t")", "invalid type: string, expected struct PairingHello"},
  };
  // The decoder returns a std::string, so this compares the characters and not the two pointers.
  for (const auto& c : cases) EXPECT_EQ(c.decode(c.text), c.reason) << c.text;
}

// The endpoint follows the same rules as the preferences, with a port limited to 16 bits: 65535
// decodes and 65536 is refused. Port 0 fits the type and so decodes, though the bridge does not
// write it.
TEST(McpRuntimeEndpointDecoder, DecodesAtAndPastEachLimit) {
  // Keys may come in any order in the object form, but the array form is positional: version,
  // server id, port.
  const struct {
    const char* name;
    std::string text;
    bool ok;
    RuntimeEndpoint expected;
  } cases[] = {
      {"as written", golden("runtime_endpoint.json"), true, {1, "0123456789ABCDEFabcdef0123456789", 65535}},
      {"fields in another order", R"({"port":1,"serverId":"abc","version":1})", true, {1, "abc", 1}},
      {"array form", R"([1,"abc",443])", true, {1, "abc", 443}},
      {"port 0 decodes; the bridge never writes it", R"({"version":1,"serverId":"abc","port":0})", true, {1, "abc", 0}},
      {"port past the u16 limit", R"({"version":1,"serverId":"abc","port":65536})", false, {}},
      {"version past the u8 limit", R"({"version":256,"serverId":"abc","port":1})", false, {}},
      {"an additional key", R"({"version":1,"serverId":"abc","port":1,"pid":1})", false, {}},
      {"serverId null", R"({"version":1,"serverId":null,"port":1})", false, {}},
      {"a repeated key", R"({"version":1,"serverId":"abc","serverId":"abc","port":1})", false, {}},
      {"array with four elements", R"([1,"abc",1,1])", false, {}},
  };
  for (const auto& c : cases) {
    auto decoded = decode_runtime_endpoint(c.text);
    ASSERT_EQ(decoded.ok(), c.ok) << c.name << ": " << (decoded.ok() ? "" : decoded.error());
    if (c.ok) {
      EXPECT_EQ(*decoded, c.expected) << c.name;
    }
  }
}

// The three pairing lines: keys in any order, any string values (the
// handshake checks them), nothing else.
TEST(McpPairingDecoders, TakeTheKeysInEitherOrderAndAnyText) {
  // Reducing the three decoders to a yes or no gives them one signature, so their cases fit in one
  // table even though they return different records.
  const auto hello = [](std::string_view t) { return decode_pairing_hello(t).ok(); };
  const auto challenge = [](std::string_view t) { return decode_pairing_challenge(t).ok(); };
  const auto proof = [](std::string_view t) { return decode_pairing_proof(t).ok(); };
  // Whitespace after the document is accepted, including CR LF, but a second document after a
  // newline is not, so a caller must pass one line at a time. Version 1 still decodes in a hello
  // and is refused later by the broker. The texts are owned strings, which keeps them alive while
  // the decoder looks at them through a std::string_view.
  const struct {
    const char* name;
    std::function<bool(std::string_view)> decodes;
    std::string text;
    bool ok;
  } cases[] = {
      {"the bridge's hello", hello, golden("pairing_hello.json"), true},
      {"version first", hello, std::string(R"({"version":2,"nonce":")") + kNonce + "\"}", true},
      {"hello ending in CR LF", hello, std::string(R"({"nonce":")") + kNonce + "\",\"version\":2}\r\n", true},
      {"version 1 decodes; the broker refuses it", hello, R"({"nonce":"n","version":1})", true},
      {"the old token line", hello, std::string(R"({"token":")") + kToken + "\",\"version\":1}", false},
      {"version past the u8 limit", hello, R"({"nonce":"n","version":256})", false},
      {"nonce null", hello, R"({"nonce":null,"version":2})", false},
      {"a repeated nonce", hello, R"({"nonce":"n","nonce":"n","version":2})", false},
      {"two lines", hello, "{\"nonce\":\"n\",\"version\":2}\n{\"nonce\":\"n\",\"version\":2}", false},
      {"key case differs", hello, R"({"Nonce":"n","version":2})", false},
      {"the broker's challenge", challenge, golden("pairing_challenge.json"), true},
      {"proof first", challenge, R"({"proof":"p","nonce":"n"})", true},
      {"challenge without a proof", challenge, R"({"nonce":"n"})", false},
      {"challenge with a token", challenge, R"({"nonce":"n","proof":"p","token":"t"})", false},
      {"the bridge's proof", proof, golden("pairing_proof.json"), true},
      {"array form", proof, R"(["p"])", true},
      {"proof as a number", proof, R"({"proof":1})", false},
      {"proof with a nonce", proof, R"({"proof":"p","nonce":"n"})", false},
  };
  for (const auto& c : cases) EXPECT_EQ(c.decodes(c.text), c.ok) << c.name;
}

TEST(McpRecordDecoders, NestingIsRefusedOnlyPastOneHundredTwentyEightLevels) {
  // The top-level object is the first level; a value 127 arrays deep reaches the limit.
  const std::string at_limit = R"({"version":1,"enabled":)" + nested_arrays(127) + "}";
  // One object plus 128 arrays makes 129 levels, one more than is allowed; the text above it has 1
  // + 127 = 128.
  const std::string past_limit = R"({"version":1,"enabled":)" + nested_arrays(128) + "}";
  // At the limit the depth is accepted, so the refusal is the ordinary type error for an array
  // where a boolean belongs.
  EXPECT_EQ(decode_preferences(at_limit).error(), "invalid type: sequence, expected a boolean at `enabled`");
  // rfind with position 0 looks only at the start of the text, so this tests for a prefix and
  // leaves the rest of the message open.
  EXPECT_EQ(decode_preferences(past_limit).error().rfind("recursion limit exceeded", 0), 0u);
  // Without an enclosing object all 128 levels are arrays. The depth passes, and the outermost
  // array is then refused because it has one element instead of three.
  EXPECT_EQ(decode_runtime_endpoint(nested_arrays(128)).error(),
            "invalid length 1, expected struct RuntimeEndpoint with 3 elements");
  EXPECT_EQ(decode_runtime_endpoint(nested_arrays(129)).error().rfind("recursion limit exceeded", 0), 0u);
  EXPECT_EQ(
      decode_pairing_hello(R"({"nonce":)" + nested_arrays(128) + "}").error().rfind("recursion limit exceeded", 0), 0u);
}

// A refused pairing line may contain a token or proof, and a reason may end up somewhere less
// private than the line itself, so no string value may appear in it.
TEST(McpRecordDecoders, ReasonsNeverRepeatAToken) {
  // The quotes are part of the text, so it can be joined into a document as a complete JSON
  // string. The capital letters in the middle are the mark that the checks search for.
  const std::string secret = "\"ffffSECRETffff00112233445566778899aabbccddeeff001122334455667788\"";
  // The cases fail in different places: a wrong type, a repeated key, an unknown key, an object
  // that is cut off, text after the end, an invalid escape, arrays and a bare string. Each path
  // builds its own reason, so each has to be tried.
  const std::string cases[] = {
      R"({"version":)" + secret + R"(,"nonce":5})",
      R"({"version":2,"nonce":)" + secret + R"(,"nonce":)" + secret + "}",
      R"({"version":2,"nonce":)" + secret + R"(,"token":)" + secret + "}",
      R"({"version":2,"nonce":)" + secret,
      R"({"proof":)" + secret + "} " + secret,
      R"({"proof":"ffffSECRET\x"})",
      "[" + secret + "," + secret + "]",
      "[" + secret + "]",
      secret,
  };
  // Returns a fixed word for an accepted text so that error() is not called on a successful
  // result.
  const auto refusal = [](const auto& decoded) { return decoded.ok() ? std::string("accepted") : decoded.error(); };
  for (const auto& text : cases) {
    for (const std::string& reason : {refusal(decode_pairing_hello(text)), refusal(decode_runtime_endpoint(text)),
                                      refusal(decode_preferences(text))}) {
      // An accepted text would have no reason to inspect, and the search below would pass without
      // testing anything.
      EXPECT_NE(reason, "accepted") << text;
      EXPECT_EQ(reason.find("SECRET"), std::string::npos) << reason;
    }
    // The array forms are a challenge's and a proof's shapes; whatever else
    // they refuse, their reasons hold no value either.
    for (const std::string& reason : {refusal(decode_pairing_challenge(text)), refusal(decode_pairing_proof(text))}) {
      // Acceptance is not an error here: an array of two strings is a valid challenge and an array
      // of one is a valid proof, so only the mark is searched for.
      EXPECT_EQ(reason.find("SECRET"), std::string::npos) << reason;
    }
  }
}

}  // namespace
}  // namespace corvane_zozi_lib::contracts
