// Every record decoder of the contracts module behind one shape, for the
// mutation test: value decoders (command arguments, already read) and text
// decoders (stored documents, pairing lines). A target answers whether it
// accepted and its reason when it refused; a record that is also written
// checks that what it accepts survives its writer and a second decode, and
// reports a broken round trip as a problem.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "contracts/ai_api_records.h"
#include "contracts/market_enums.h"
#include "contracts/market_query_input.h"
#include "contracts/mcp_records.h"
#include "contracts/result_file_records.h"
#include "contracts/user_data_changes.h"
#include "contracts/user_data_library.h"
#include "contracts/user_data_requests.h"
#include "json/reader.h"
#include "json/value.h"
#include "json/writer.h"

namespace corvane_zozi_lib::contracts::fuzz {

// Holds one of three states: refused, with reason set; accepted, with both texts empty; or
// accepted with problem set. A broken round trip leaves accepted true, so a caller has to look at
// problem separately and cannot infer it from accepted.
struct Outcome {
  bool accepted = false;
  std::string reason;   // the refusal
  std::string problem;  // a fault of the code under test, never expected
};

// Drops the decoded value and keeps only the verdict, which lets records of different types share
// one result type. The error is read only on refusal, and problem stays empty because a single
// decode cannot reveal a writer fault.
template <typename T>
Outcome outcome_of(const Result<T, std::string>& result) {
  return result.ok() ? Outcome{true, {}, {}} : Outcome{false, result.error(), {}};
}

// Decodes again what `encode` wrote for an accepted record and compares.
template <typename T, typename Encode, typename Decode>
Outcome round_trip(const Result<T, std::string>& first, Encode encode, Decode decode) {
  // A refused first decode returns here with its reason, so encode runs only on a record that
  // exists and callers may pass a refused result without checking it.
  Outcome outcome = outcome_of(first);
  if (!outcome.accepted) return outcome;
  const std::string text = encode(first.value());
  // The text is a named local because decoders that take a string_view read from it; it has to
  // outlive the second decode and is quoted again in the problem.
  auto second = decode(text);
  // The two faults are told apart: a writer whose output its own decoder refuses, and one whose
  // output decodes but has lost or changed a field. The comparison needs only operator== on the
  // record.
  if (!second.ok()) {
    outcome.problem = "written text does not decode: " + second.error() + "\ntext: " + text;
  } else if (!(second.value() == first.value())) {
    outcome.problem = "written text decodes to another record\ntext: " + text;
  }
  return outcome;
}

// std::function hides the record type, so decoders of unrelated records fit in one list. The name
// is the label that tells the entries apart.
struct ValueTarget {
  const char* name;
  std::function<Outcome(const json::Value&)> run;
};

// Takes raw text instead of a parsed value, so malformed text reaches the decoder too. The view
// has to stay valid for the whole call.
struct TextTarget {
  const char* name;
  std::function<Outcome(std::string_view)> run;
};

// The list is built on the first call and the same vector is returned afterwards, so references to
// its entries stay valid. Only Settings makes a round trip here; the other entries report just the
// verdict of one decode.
inline const std::vector<ValueTarget>& value_targets() {
  static const std::vector<ValueTarget> kTargets = {
      {"Resolution", [](const json::Value& v) { return outcome_of(decode_resolution(v)); }},
      {"SymbolKind", [](const json::Value& v) { return outcome_of(decode_symbol_kind(v)); }},
      {"Adjustment", [](const json::Value& v) { return outcome_of(decode_adjustment(v)); }},
      {"Resolution (query form)",
       [](const json::Value& v) { return outcome_of(decode_resolution_with(v, UnitValueRule::null_or_empty_object)); }},
      {"QueryInput", [](const json::Value& v) { return outcome_of(decode_query_input(v)); }},
      {"Protocol", [](const json::Value& v) { return outcome_of(decode_protocol(v)); }},
      {"Settings",
       [](const json::Value& v) {
         // Decoding starts from a json::Value but writing yields text, so the second decode has to
         // parse that text first.
         return round_trip(
             decode_settings(v),
             [](const Settings& s) {
               std::string text;
               json::Writer out(text);
               write_settings(out, s);
               return text;
             },
             [](const std::string& text) {
               // A parse failure is turned into a refused Settings result. round_trip then reports
               // it as written text that does not decode, the same way as a refusal by the decoder
               // itself.
               auto value = json::read(text);
               return value.ok() ? decode_settings(*value)
                                 : Result<Settings, std::string>(make_err(value.error().message));
             });
       }},
      {"Configure", [](const json::Value& v) { return outcome_of(decode_configure(v)); }},
      {"ResultFileInput", [](const json::Value& v) { return outcome_of(decode_result_file_input(v)); }},
      {"DataRequest", [](const json::Value& v) { return outcome_of(DataRequest::from_command_arg(v)); }},
      {"FileOperation", [](const json::Value& v) { return outcome_of(FileOperation::deserialize(v)); }},
      {"Change", [](const json::Value& v) { return outcome_of(Change::deserialize(v)); }},
  };
  return kTargets;
}

// Built once like the value list. The encoders of versioned records take the fields but no
// version, so a record accepted with another version would come back with a different one and look
// like a broken round trip; those entries stop after the first decode.
inline const std::vector<TextTarget>& text_targets() {
  static const std::vector<TextTarget> kTargets = {
      {"SavedLibrary",
       [](std::string_view text) {
         auto first = decode_saved_library(text);
         // Writing may refuse text that has no Unicode form; what it writes must read back.
         if (first.ok() && encode_saved_library(*first).ok()) {
           // Taking value() relies on the encode having just succeeded for this same record; the
           // text is produced a second time here.
           return round_trip(
               first, [](const SavedLibrary& l) { return encode_saved_library(l).value(); },
               [](const std::string& t) { return decode_saved_library(t); });
         }
         // Reached by a refused text, which reports its reason, and by an accepted library that
         // cannot be written, which counts as accepted without a problem.
         return outcome_of(first);
       }},
      {"PersistedProfile",
       [](std::string_view text) {
         auto first = decode_persisted_profile(text);
         // Only version 1 is ever written.
         if (first.ok() && first->version != kPersistedProfileVersion) return outcome_of(first);
         return round_trip(
             first, [](const PersistedProfile& p) { return encode_persisted_profile(p.profile); },
             [](const std::string& t) { return decode_persisted_profile(t); });
       }},
      {"Preferences",
       [](std::string_view text) {
         auto first = decode_preferences(text);
         if (first.ok() && first->version != kMcpRecordVersion) return outcome_of(first);
         return round_trip(
             first, [](const Preferences& p) { return encode_preferences(p.enabled); },
             [](const std::string& t) { return decode_preferences(t); });
       }},
      {"RuntimeEndpoint",
       [](std::string_view text) {
         auto first = decode_runtime_endpoint(text);
         if (first.ok() && first->version != kMcpRecordVersion) return outcome_of(first);
         return round_trip(
             first, [](const RuntimeEndpoint& r) { return encode_runtime_endpoint(r.server_id, r.port); },
             [](const std::string& t) { return decode_runtime_endpoint(t); });
       }},
      {"PairingHello",
       [](std::string_view text) {
         auto first = decode_pairing_hello(text);
         if (first.ok() && first->version != kPairingVersion) return outcome_of(first);
         return round_trip(
             first, [](const PairingHello& h) { return encode_pairing_hello(h.nonce); },
             [](const std::string& t) { return decode_pairing_hello(t); });
       }},
      {"PairingChallenge",
       [](std::string_view text) {
         // No version is compared here, so each accepted challenge goes through the round trip,
         // with both nonce and proof handed to the writer.
         return round_trip(
             decode_pairing_challenge(text),
             [](const PairingChallenge& c) { return encode_pairing_challenge(c.nonce, c.proof); },
             [](const std::string& t) { return decode_pairing_challenge(t); });
       }},
      {"PairingProof",
       [](std::string_view text) {
         return round_trip(
             decode_pairing_proof(text), [](const PairingProof& p) { return encode_pairing_proof(p.proof); },
             [](const std::string& t) { return decode_pairing_proof(t); });
       }},
  };
  return kTargets;
}

}  // namespace corvane_zozi_lib::contracts::fuzz
