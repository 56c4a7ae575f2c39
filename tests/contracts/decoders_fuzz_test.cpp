// Bounded random mutation of seed documents through the JSON reader and every
// record decoder: nothing may crash, a record that is also written must
// survive its writer, and no refusal may repeat a string value.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "golden_files.h"
#include "fuzz/decoder_targets.h"
#include "json/reader.h"
#include "json/writer.h"

namespace corvane_zozi_lib::contracts::fuzz {
namespace {

// Full counts in optimised builds (about two seconds); unoptimised sanitizer
// builds run a sixteenth so the module's suite stays quick there too.
constexpr int budget(int full) {
#ifdef NDEBUG
  return full;
#else
  // This turns the 100,000 text rounds below into 6,250 and the 60,000 value rounds into 3,750.
  return full / 16;
#endif
}

// Planted only as string values; a reason that holds it has echoed a value.
constexpr std::string_view kMarker = "SECRET-7f3a";

// Binary mode keeps line endings and odd bytes as stored. A file that cannot be opened yields an
// empty string instead of an error.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The seed corpus beside this test, and every golden file of the module.
const std::vector<std::string>& seeds() {
  // Built on first use and then shared. The sorting matters beyond tidiness: the generators start
  // from fixed seeds and choose texts by index, so a different order would turn the same random
  // numbers into different inputs, and a failure could not be replayed.
  static const std::vector<std::string> kSeeds = [] {
    const auto here = testing::contracts_test_dir();
    std::vector<std::filesystem::path> paths;
    for (const char* dir : {"fuzz/seeds", "golden"}) {
      // A missing directory is skipped without complaint; the minimum count in the first test is
      // what notices a lost corpus.
      if (!std::filesystem::exists(here / dir)) continue;
      for (const auto& entry : std::filesystem::recursive_directory_iterator(here / dir)) {
        if (entry.is_regular_file()) paths.push_back(entry.path());
      }
    }
    std::sort(paths.begin(), paths.end());  // the same order on every run
    std::vector<std::string> texts;
    for (const auto& path : paths) texts.push_back(read_file(path));
    return texts;
  }();
  return kSeeds;
}

// Pieces that random bytes would rarely form: JSON punctuation, known keys, and numbers on both
// sides of the 8, 16, 32 and 64-bit limits, such as 18446744073709551615 and the value one above
// it. The byte 0xFF can never occur in valid UTF-8, and the run of opening brackets tests deep
// nesting.
const std::vector<std::string>& fragments() {
  static const std::vector<std::string> kFragments = {
      "\"",
      "\\",
      "{",
      "}",
      "[",
      "]",
      ",",
      ":",
      "null",
      "true",
      "-1",
      "0",
      "1.5",
      "1e3",
      "255",
      "256",
      "65535",
      "65536",
      "-0",
      "4294967295",
      "4294967296",
      "18446744073709551615",
      "18446744073709551616",
      "\"chat\"",
      "{\"chat\":null}",
      "\xFF",
      "\"version\":",
      "\"key\":",
      "\"settings\":",
      "\"operation\":\"quote\",",
      " ",
      "\n",
      std::string(130, '['),
  };
  return kFragments;
}

// Returns an index below n. For n of 0 it returns 0, which avoids a division by zero but is no
// valid element, so callers that index or erase check for emptiness first.
std::size_t pick(std::mt19937_64& random, std::size_t n) { return n == 0 ? 0 : static_cast<std::size_t>(random() % n); }

// Applies one to four edits to its own copy of the text. An edit may leave the text empty, so the
// edits that need an existing byte test for that each time.
std::string mutate_text(std::string text, std::mt19937_64& random) {
  for (int rounds = 1 + static_cast<int>(random() % 4); rounds > 0; --rounds) {
    // The extra 1 lets an insertion land after the last byte. The position is drawn before the
    // edit is chosen and stays valid, since each round makes only one edit.
    const std::size_t at = pick(random, text.size() + 1);
    switch (random() % 6) {
      case 0:
        // Flips a single bit, which can turn a quote into another character or break a multi-byte
        // UTF-8 sequence.
        if (!text.empty()) text[pick(random, text.size())] ^= static_cast<char>(1u << (random() % 8));
        break;
      case 1:
        text.insert(at, 1, static_cast<char>(random()));
        break;
      case 2:
        // Removes one to eight bytes; erase stops at the end of the string by itself.
        if (!text.empty()) text.erase(pick(random, text.size()), 1 + pick(random, 8));
        break;
      case 3:
        text.insert(at, fragments()[pick(random, fragments().size())]);
        break;
      case 4: {
        if (text.empty()) break;
        const std::size_t from = pick(random, text.size());
        // Repeats a piece of the text elsewhere in it. The length is limited by what follows the
        // start: in a text of 10 bytes with a start at 8, the piece is 1 or 2 bytes long. It is
        // copied out before the insertion moves anything.
        text.insert(at, text.substr(from, 1 + pick(random, std::min<std::size_t>(24, text.size() - from))));
        break;
      }
      default: {
        const std::string& other = seeds()[pick(random, seeds().size())];
        // Joins the front of this text to the tail of another seed, giving documents that change
        // record type halfway. An empty seed is harmless here, because substr accepts position 0.
        text = text.substr(0, at) + other.substr(pick(random, other.size()));
      }
    }
  }
  return text;
}

// Lists the value itself first and then its descendants, so the result is never empty. The
// pointers lead into the live tree: adding, removing or replacing nodes can leave them dangling,
// so they must be collected again after a change.
void collect_nodes(json::Value& value, std::vector<json::Value*>& out) {
  out.push_back(&value);
  if (value.is_array()) {
    for (auto& item : value.as_array()) collect_nodes(item, out);
  } else if (value.is_object()) {
    for (auto& member : value.as_object()) collect_nodes(member.second, out);
  }
}

// Besides scalars this also yields empty arrays and objects. Integers sit at the edges of the
// usual widths or between -300 and -1, so that range checks are hit often.
json::Value random_scalar(std::mt19937_64& random) {
  static const std::uint64_t kEdges[] = {
      0, 1, 255, 256, 65535, 65536, 4294967295, 4294967296, std::numeric_limits<std::uint64_t>::max()};
  switch (random() % 8) {
    case 0:
      return json::Value(nullptr);
    case 1:
      return json::Value(random() % 2 == 0);
    case 2:
      return json::Value(kEdges[pick(random, std::size(kEdges))]);
    case 3:
      return json::Value(-static_cast<std::int64_t>(1 + random() % 300));
    case 4:
      return json::Value(random() % 2 == 0 ? 1000.5 : -0.0);
    case 5:
      // The marker gets a numeric suffix, so planted strings vary while a search for the marker
      // alone still finds them.
      return json::Value(std::string(kMarker) + "-" + std::to_string(random() % 100));
    case 6:
      return json::Value(json::Array{});
    default:
      return json::Value(json::Object{});
  }
}

// Keys the records know, and near misses.
const std::vector<std::string>& key_pool() {
  static const std::vector<std::string> kKeys = {"protocol",
                                                 "endpoint",
                                                 "model",
                                                 "stream",
                                                 "tools",
                                                 "includeUsage",
                                                 "chatTokenField",
                                                 "maxTokens",
                                                 "timeoutSeconds",
                                                 "allowLocalHttp",
                                                 "settings",
                                                 "key",
                                                 "remember",
                                                 "expectedRevision",
                                                 "version",
                                                 "profile",
                                                 "destination",
                                                 "folder",
                                                 "filename",
                                                 "content",
                                                 "enabled",
                                                 "serverId",
                                                 "port",
                                                 "token",
                                                 "operation",
                                                 "providerId",
                                                 "symbol",
                                                 "kind",
                                                 "resolution",
                                                 "adjustment",
                                                 "count",
                                                 "chat",
                                                 "qfq",
                                                 "1D",
                                                 "Version",
                                                 "",
                                                 "x"};
  return kKeys;
}

// One structural change at a random node of the tree.
void mutate_tree(json::Value& root, const std::vector<json::Value>& donors, std::mt19937_64& random) {
  // Only one change is made per call because it may invalidate these pointers.
  std::vector<json::Value*> nodes;
  collect_nodes(root, nodes);
  json::Value& node = *nodes[pick(random, nodes.size())];
  switch (random() % 9) {
    // Two of the nine outcomes lead here, so replacing a node by a scalar is twice as likely as
    // any other change.
    case 0:
    case 1:
      node = random_scalar(random);
      break;
    case 2:
      // The old node is moved into a new array before the result is assigned back, so a value
      // becomes a one-element list holding itself.
      node = json::Value(json::Array{std::move(node)});
      break;
    case 3: {  // an object as its array form, members in document order
      if (!node.is_object()) break;
      json::Array items;
      // For example, {"a":1,"b":2} becomes [1,2]. The members are left moved-from, which is fine
      // because the node is overwritten next.
      for (auto& member : node.as_object()) items.push_back(std::move(member.second));
      node = json::Value(std::move(items));
      break;
    }
    case 4:  // drop a member or element
      // The emptiness test is needed because erasing at the end position of an empty container is
      // undefined.
      if (node.is_object() && !node.as_object().empty()) {
        node.as_object().erase(node.as_object().begin() +
                               static_cast<std::ptrdiff_t>(pick(random, node.as_object().size())));
      } else if (node.is_array() && !node.as_array().empty()) {
        node.as_array().erase(node.as_array().begin() +
                              static_cast<std::ptrdiff_t>(pick(random, node.as_array().size())));
      }
      break;
    case 5:  // add a member under a known or unknown key (a repeat when already present)
      if (node.is_object()) node.push_member(key_pool()[pick(random, key_pool().size())], random_scalar(random));
      if (node.is_array()) node.as_array().push_back(random_scalar(random));
      break;
    case 6:  // rename a member
      if (node.is_object() && !node.as_object().empty()) {
        // Only the key changes. The new key may match another member's, which is a second way to
        // get duplicates.
        node.as_object()[pick(random, node.as_object().size())].first = key_pool()[pick(random, key_pool().size())];
      }
      break;
    case 7: {  // graft a subtree of another seed
      // The donor is copied first, so the parts collected from it can be read without touching the
      // shared list.
      json::Value donor = donors[pick(random, donors.size())];
      std::vector<json::Value*> parts;
      collect_nodes(donor, parts);
      node = *parts[pick(random, parts.size())];
      break;
    }
    default:  // shuffle members: order must not matter to the object forms
      if (node.is_object()) std::shuffle(node.as_object().begin(), node.as_object().end(), random);
  }
}

// Counts acceptances by target name. Without it, a fuzz run in which everything was refused early
// would look like a success.
struct Tally {
  std::map<std::string, std::size_t> accepted;
  std::size_t runs = 0;
};

// Runs every value target on `value`; returns the first problem found.
std::string run_value_targets(const json::Value& value, bool marker_planted, Tally& tally) {
  for (const auto& target : value_targets()) {
    // A problem reported by the target ends the run at once. Acceptance is counted before the echo
    // check, so a target that repeats a value still shows up in the tally.
    const Outcome outcome = target.run(value);
    if (!outcome.problem.empty()) return std::string(target.name) + ": " + outcome.problem;
    if (outcome.accepted) ++tally.accepted[target.name];
    if (marker_planted && outcome.reason.find(kMarker) != std::string::npos) {
      return std::string(target.name) + " repeated a string value: " + outcome.reason;
    }
  }
  return {};
}

// The counterpart for targets that take raw text and parse it themselves. Both functions return an
// empty string when all is well, so callers can chain them and keep the first problem.
std::string run_text_targets(std::string_view text, bool marker_planted, Tally& tally) {
  for (const auto& target : text_targets()) {
    const Outcome outcome = target.run(text);
    if (!outcome.problem.empty()) return std::string(target.name) + ": " + outcome.problem;
    if (outcome.accepted) ++tally.accepted[target.name];
    if (marker_planted && outcome.reason.find(kMarker) != std::string::npos) {
      return std::string(target.name) + " repeated a string value: " + outcome.reason;
    }
  }
  return {};
}

// A random subtree as well as the whole value, so that every decoder meets
// its own record even when it sits nested in another seed.
const json::Value& random_subtree(json::Value& root, std::mt19937_64& random) {
  // The result refers into the given tree and is valid only until that tree is changed.
  std::vector<json::Value*> nodes;
  collect_nodes(root, nodes);
  return *nodes[pick(random, nodes.size())];
}

// Runs without mutation to prove that the corpus is useful: a decoder that accepts no seed would
// have only its refusal paths exercised by the fuzz tests.
TEST(ContractDecodersFuzz, EverySeedIsAcceptedBySomeDecoder) {
  ASSERT_GE(seeds().size(), 20u);
  Tally tally;
  for (const std::string& seed : seeds()) {
    ASSERT_EQ(run_text_targets(seed, false, tally), "");
    auto value = json::read(seed);
    if (!value.ok()) continue;  // a golden file need not be a JSON document
    std::vector<json::Value*> nodes;
    collect_nodes(*value, nodes);
    // Nested records count too, so a decoder whose record appears only inside a larger seed is
    // still reached.
    for (json::Value* node : nodes) ASSERT_EQ(run_value_targets(*node, false, tally), "");
  }
  // The corpus reaches the accepting path of every decoder.
  for (const auto& target : value_targets()) EXPECT_GT(tally.accepted[target.name], 0u) << target.name;
  // Looking up a missing name inserts a zero, so a target that never accepted fails here and is
  // named in the message.
  for (const auto& target : text_targets()) EXPECT_GT(tally.accepted[target.name], 0u) << target.name;
}

TEST(ContractDecodersFuzz, MutatedTextNeverCrashesTheReaderOrADecoder) {
  // The fixed start value makes runs repeatable, so a failing input turns up again on the next
  // run.
  std::mt19937_64 random(0x5EED'C0DE);
  Tally tally;
  const int iterations = budget(100'000);
  for (int n = 0; n < iterations; ++n) {
    const std::string text = mutate_text(seeds()[pick(random, seeds().size())], random);
    std::string problem = run_text_targets(text, false, tally);
    auto value = json::read(text);
    auto strict = json::read(text, json::ReadOptions::refuse_duplicates());
    // Refusing duplicates is the stricter mode, so whatever it accepts the default mode must
    // accept as well.
    if (strict.ok() && !value.ok()) problem = "refusing duplicates accepted what keeping the last refused";
    if (value.ok() && problem.empty()) {
      problem = run_value_targets(*value, false, tally);
      // Decoding continues only while no problem is known, so an earlier finding is not
      // overwritten.
      if (problem.empty()) problem = run_value_targets(random_subtree(*value, random), false, tally);
    }
    // The input may hold arbitrary bytes, so it is printed in escaped form.
    ASSERT_EQ(problem, "") << "input: " << ::testing::PrintToString(text);
  }
}

TEST(ContractDecodersFuzz, MutatedValuesNeverCrashAndNeverEchoAString) {
  std::vector<json::Value> donors;
  for (const std::string& seed : seeds()) {
    auto value = json::read(seed);
    // Seeds that are not valid JSON cannot serve as trees and are left out; the assertion after
    // the loop guards the later picks against an empty list.
    if (value.ok()) donors.push_back(std::move(value).value());
  }
  ASSERT_FALSE(donors.empty());
  std::mt19937_64 random(0xDEC0DE5);
  Tally tally;
  const int iterations = budget(60'000);
  for (int n = 0; n < iterations; ++n) {
    // Works on a copy, so changes pile up over at most three rounds and the donors stay as they
    // were read.
    json::Value value = donors[pick(random, donors.size())];
    for (int rounds = 1 + static_cast<int>(random() % 3); rounds > 0; --rounds) mutate_tree(value, donors, random);
    // Seeds hold no marker; a mutation may have planted one as a string value.
    std::string problem = run_value_targets(value, true, tally);
    if (problem.empty()) problem = run_value_targets(random_subtree(value, random), true, tally);
    // The mutated tree is also sent through the text decoders, which brings its duplicate keys and
    // shuffled members to the parser.
    const std::string text = json::write(value);
    if (problem.empty()) problem = run_text_targets(text, true, tally);
    ASSERT_EQ(problem, "") << "input: " << text;
  }
  // Structural mutations keep reaching the accepting paths.
  for (const auto& target : value_targets()) EXPECT_GT(tally.accepted[target.name], 0u) << target.name;
}

}  // namespace
}  // namespace corvane_zozi_lib::contracts::fuzz
