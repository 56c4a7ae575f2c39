/*
 * Pins down the content security policy as exact text and as structure. The production policy is
 * compared directive by directive and as one string, and its sources are filtered to show which
 * outside hosts it admits. The development policy is then checked as a difference from production,
 * and policy_text is checked for where it places hashes. A deliberate policy change therefore has
 * to be repeated here, often in more than one test.
 */
#include "host/assets/csp.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace corvane_zozi_lib::assets {
namespace {

// Joins sources with single spaces, which lets a whole directive be compared as one string with
// order included.
std::string joined(const Directive& directive) {
  std::string out;
  for (auto source : directive.sources) {
    if (!out.empty()) out += ' ';
    out += source;
  }
  return out;
}

const Directive& directive(const Policy& policy, std::string_view name) {
  for (const auto& d : policy) {
    if (d.name == name) return d;
  }
  // Static because a reference to it is returned. ADD_FAILURE marks the test as failed but lets it
  // run on, so the caller still needs a valid object.
  static const Directive none{};
  ADD_FAILURE() << "no directive " << name;
  return none;
}

TEST(Csp, ProductionHasTheTenDirectivesInOrder) {
  const Policy policy = production_policy();
  std::vector<std::string_view> names;
  for (const auto& d : policy) names.push_back(d.name);
  EXPECT_EQ(names, (std::vector<std::string_view>{"base-uri", "connect-src", "default-src", "form-action", "frame-src",
                                                  "img-src", "object-src", "script-src", "style-src", "worker-src"}));
  const std::string logos = std::string(symbol_logo_host()) + " " + std::string(company_logo_host());
  EXPECT_EQ(policy_text(policy),
            "base-uri 'none'; connect-src 'self' ipc: http://ipc.invalid; default-src 'self' customprotocol: asset:; "
            "form-action 'none'; frame-src 'none'; img-src 'self' asset: http://asset.invalid data: " +
                logos +
                "; object-src 'none'; script-src 'self' 'wasm-unsafe-eval'; style-src 'self' 'unsafe-inline'; "
                "worker-src 'self'");
}

TEST(Csp, TheOnlyOutsideSourcesAreTheTwoLogoHosts) {
  std::vector<std::string_view> outside;
  for (const auto& d : production_policy()) {
    for (auto source : d.sources) {
      const bool keyword = source.front() == '\'';
      // Matches sources such as data: or ipc:, which name a scheme and no host. Together with
      // quoted keywords and names under .invalid they are set aside, and what remains must be a
      // real host.
      const bool scheme_only = source.back() == ':';
      const bool reserved = source.ends_with(".invalid");
      if (!keyword && !scheme_only && !reserved) outside.push_back(source);
    }
  }
  // Comparing the whole list also fixes the order and shows that neither host appears in a second
  // directive.
  EXPECT_EQ(outside, (std::vector<std::string_view>{symbol_logo_host(), company_logo_host()}));
  for (auto host : outside) {
    EXPECT_TRUE(host.starts_with("https://")) << host;
    EXPECT_EQ(host.find('/', 8), std::string_view::npos) << host << " must be an origin";
  }
  EXPECT_NE(symbol_logo_host(), company_logo_host());
}

TEST(Csp, DevelopmentAddsOnlyTheDevServerSocketToConnectSrc) {
  const Policy production = production_policy();
  const Policy development = development_policy();
  ASSERT_EQ(production.size(), development.size());
  // Pairing by index is valid because the sizes were asserted equal and the names are compared at
  // each position.
  for (std::size_t i = 0; i < production.size(); ++i) {
    EXPECT_EQ(production[i].name, development[i].name);
    if (production[i].name == "connect-src") {
      EXPECT_EQ(joined(development[i]), joined(production[i]) + " ws://127.0.0.1:5173");
    } else {
      EXPECT_EQ(joined(development[i]), joined(production[i])) << production[i].name;
    }
  }
}

TEST(Csp, HashesGoToTheDirectiveOfTheirKind) {
  // The style hash sits between two script hashes, so the test shows both the sorting by kind and
  // that script hashes keep their relative order.
  const HashSource hashes[] = {
      {HashKind::script, "'sha256-s1'"}, {HashKind::style, "'sha256-t1'"}, {HashKind::script, "'sha256-s2'"}};
  const Policy policy = production_policy();
  const std::string text = policy_text(policy, hashes);
  EXPECT_NE(text.find("script-src 'self' 'wasm-unsafe-eval' 'sha256-s1' 'sha256-s2';"), std::string::npos);
  EXPECT_NE(text.find("style-src 'self' 'unsafe-inline' 'sha256-t1';"), std::string::npos);
  // Nothing else changes.
  std::string without = text;
  // The leading space is part of the erased text, so removing the three hashes must give back the
  // plain policy exactly.
  for (std::string_view hash : {" 'sha256-s1'", " 'sha256-s2'", " 'sha256-t1'"}) {
    without.erase(without.find(hash), hash.size());
  }
  EXPECT_EQ(without, policy_text(policy));
  EXPECT_EQ(joined(directive(policy, "worker-src")), "'self'");
}

}  // namespace
}  // namespace corvane_zozi_lib::assets
