/*
 * Checks how providers are admitted to a list and how such a list becomes a router.
 * validate_descriptors takes the list so far and one newcomer: success appends it, a refusal
 * leaves the list alone and returns an AppError. register_providers takes a whole set and gives
 * back an error if one entry is bad, while builtin_registry and registry_of yield a router with
 * the given providers enabled. The helpers build fakes whose declared capabilities and real facets
 * can differ, so a test can break one rule at a time.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fake_providers/fake_providers.h"
#include "market_providers/builtin.h"
#include "market_router/market_router.h"

namespace corvane_zozi_lib::market_router {
namespace {

using contracts::SymbolKind;
using fake_providers::FakeFacets;
using fake_providers::FakeProvider;
using fake_providers::make_descriptor;

// Flags run quote, catalog, realtime, then history, which is left at its default here.
constexpr FakeFacets kAll{true, true, true};

// The facets say what the fake really serves. What it claims to serve sits in the descriptor, so
// passing the two separately lets a test make them disagree.
ProviderHandle provider(ProviderDescriptor d, FakeFacets facets = kAll) {
  return std::make_shared<FakeProvider>(std::move(d), facets);
}

// The kind is fixed to crypto, so two of these in one list need different venues, or the second is
// refused as an overlapping route.
ProviderHandle crypto(std::string id, std::string venue = "FAKE") {
  return provider(make_descriptor(id, "Fake " + id, {std::move(venue)}, {SymbolKind::crypto}, kAll));
}

std::vector<std::string> ids(const ProviderList& list) {
  std::vector<std::string> out;
  for (const auto& p : list) out.push_back(p->descriptor().id);
  return out;
}

// The vectors are compared position by position, so a changed registration order fails as surely
// as a missing id.
TEST(Registry, BuiltinRegistryRegistersTheSixInOrderAllEnabled) {
  auto router = builtin_registry(market_providers::builtin_providers());
  ASSERT_TRUE(router.ok()) << router.error().debug_text();
  EXPECT_EQ(ids(router->providers()),
            (std::vector<std::string>{"tdx", "binance_spot", "binance_usdm", "okx_spot", "okx_swap", "polymarket"}));
  EXPECT_EQ(router->edition(), 0);
  for (std::string_view id : kDefaultProviderIds) EXPECT_TRUE(is_enabled(*router, id)) << id;
}

TEST(Registry, MalformedDescriptorsAreRefusedNamingTheDisplayName) {
  // Rows may leave out trailing members, which then keep these valid defaults. Each row thus
  // breaks a single field, and the error can be traced to it.
  struct Case {
    std::string label;
    std::string id = "fake";
    std::string display_name = "Fake 源";
    std::string version = "1";
    std::string contract_version = "3";
  };
  const Case cases[] = {
      {"65-byte id", std::string(65, 'a')},
      {"empty id", ""},
      {"space in id", "fa ke"},
      {"non-ASCII letter in id", "fakeé"},
      {"colon in id", "fake:1"},
      {"empty display name", "fake", ""},
      {"empty version", "fake", "Fake 源", ""},
      {"contract 3.0", "fake", "Fake 源", "1", "3.0"},
      {"contract 03", "fake", "Fake 源", "1", "03"},
      {"contract 2", "fake", "Fake 源", "1", "2"},
      {"empty contract", "fake", "Fake 源", "1", ""},
  };
  for (const Case& c : cases) {
    ProviderDescriptor d = make_descriptor(c.id, c.display_name, {"FAKE"}, {SymbolKind::crypto}, kAll);
    d.version = c.version;
    d.contract_version = c.contract_version;
    ProviderList list;
    auto result = validate_descriptors(list, provider(d));
    ASSERT_FALSE(result.ok()) << c.label;
    EXPECT_EQ(result.error().code, "invalid_provider_descriptor") << c.label;
    EXPECT_EQ(result.error().message, c.display_name + " 的 provider 描述不合法") << c.label;
    // A refused descriptor must not be left behind in the list, or later registrations would be
    // checked against it.
    EXPECT_TRUE(list.empty()) << c.label;
  }
}

TEST(Registry, WellFormedIdsAreAccepted) {
  ProviderList list;
  // The prefix is 7 bytes and covers the permitted punctuation; with 57 more the id is 64 bytes,
  // the longest accepted. The 65-byte id in the test above is refused.
  const std::string long_id = "Az09-._" + std::string(57, 'x');
  ASSERT_EQ(long_id.size(), 64u);
  EXPECT_TRUE(validate_descriptors(list, crypto(long_id, "A")).ok());
  EXPECT_TRUE(validate_descriptors(list, crypto("UPPER_CASE", "B")).ok());
  EXPECT_EQ(ids(list), (std::vector<std::string>{long_id, "UPPER_CASE"}));
}

// Registering tdx twice breaks two rules at once, since the copy also has the same venues and
// kinds. The code that comes back shows which check runs first.
TEST(Registry, DuplicateIdIsFoundBeforeRouteOverlap) {
  ProviderList list;
  ASSERT_TRUE(validate_descriptors(list, market_providers::builtin_providers()[0]).ok());
  auto again = validate_descriptors(list, market_providers::builtin_providers()[0]);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error(), AppError::make("duplicate_provider_id", "provider id tdx 已注册"));
  EXPECT_EQ(list.size(), 1u);
}

// A route is a venue paired with a kind, and both must be shared to clash. In the last row X and
// crypto are new, but BJ and etf both belong to tdx, so one common pair is enough to refuse the
// newcomer.
TEST(Registry, RoutesOverlapOnlyWhenVenueAndKindAreShared) {
  struct Case {
    std::vector<std::string> venues;
    std::vector<SymbolKind> kinds;
    bool accepted;
  };
  const Case cases[] = {
      {{"SH"}, {SymbolKind::crypto}, true},  // venue shared, kind not
      {{"NEW"}, {SymbolKind::stock}, true},  // kind shared, venue not
      {{}, {SymbolKind::stock}, true},       // empty venue list
      {{"SH"}, {}, true},                    // empty kind list
      {{"sh"}, {SymbolKind::stock}, true},   // venues compare byte for byte
      {{"SH"}, {SymbolKind::index}, false},  //
      {{"X", "BJ"}, {SymbolKind::crypto, SymbolKind::etf}, false},
  };
  for (const Case& c : cases) {
    // A fresh list per row keeps an accepted newcomer from clashing with the next one, which has
    // the same id.
    ProviderList list;
    ASSERT_TRUE(validate_descriptors(list, market_providers::builtin_providers()[0]).ok());
    auto result = validate_descriptors(list, provider(make_descriptor("newcomer", "N", c.venues, c.kinds, kAll)));
    EXPECT_EQ(result.ok(), c.accepted) << (c.venues.empty() ? "" : c.venues[0]);
    if (!c.accepted) {
      EXPECT_EQ(result.error(), AppError::make("ambiguous_provider_route", "tdx 与 newcomer 的市场/品种路由重叠"));
      EXPECT_EQ(list.size(), 1u);
    }
  }
}

// The newcomer names venue B before A, yet the message names "first", the holder of A. The search
// follows registration order, not the order of the newcomer's venues.
TEST(Registry, OverlapNamesTheFirstEarlierProvider) {
  ProviderList list;
  ASSERT_TRUE(validate_descriptors(list, crypto("first", "A")).ok());
  ASSERT_TRUE(validate_descriptors(list, crypto("second", "B")).ok());
  auto result =
      validate_descriptors(list, provider(make_descriptor("third", "T", {"B", "A"}, {SymbolKind::crypto}, kAll)));
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().message, "first 与 third 的市场/品种路由重叠");
}

// A mismatch is refused in both directions: claiming a facet that is absent, and having one that
// is not claimed.
TEST(Registry, CapabilityFlagsMustMatchTheFacets) {
  struct Case {
    std::string label;
    FakeFacets declared;
    FakeFacets actual;
  };
  const Case cases[] = {
      {"quote declared, no facet", {true, true, true}, {false, true, true}},
      {"catalog not declared, facet", {true, false, true}, {true, true, true}},
      {"realtime declared, no facet", {true, true, true}, {true, true, false}},
      {"history declared, not supported", {true, true, true, true}, {true, true, true, false}},
      {"history not declared, supported", {true, true, true, false}, {true, true, true, true}},
  };
  for (const Case& c : cases) {
    ProviderList list;
    auto result = validate_descriptors(
        list, provider(make_descriptor("mismatch", "M", {"FAKE"}, {SymbolKind::crypto}, c.declared), c.actual));
    ASSERT_FALSE(result.ok()) << c.label;
    EXPECT_EQ(result.error(), AppError::make("provider_capability_mismatch", "mismatch 的能力声明与实际 facet 不一致"))
        << c.label;
    EXPECT_TRUE(list.empty());
  }
}

// A venue with spaces, empty kinds, resolutions and adjustments, and a cleared enabled flag do not
// stop registration.
TEST(Registry, RegistrationIgnoresListsItDoesNotCheck) {
  ProviderDescriptor d = make_descriptor("bare", "B", {"lower case venue"}, {}, kAll);
  d.capabilities.resolutions.clear();
  d.capabilities.adjustments.clear();
  d.enabled = false;
  ProviderList list;
  EXPECT_TRUE(validate_descriptors(list, provider(d)).ok());
}

// The third entry repeats id "a" under a new venue, so the id alone causes the failure, and the
// two good entries before it are not returned.
TEST(Registry, FirstFailingRegistrationDiscardsTheWholeList) {
  auto result = register_providers({crypto("a", "A"), crypto("b", "B"), crypto("a", "C"), crypto("d", "D")});
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), AppError::make("duplicate_provider_id", "provider id a 已注册"));

  auto router = registry_of({crypto("a", "A"), crypto("b", "B")}, 1);
  ASSERT_TRUE(router.ok());
  EXPECT_EQ(router->edition(), 1);
  // Neither id is a default of edition 1, so registry_of enables what it is given rather than the
  // edition's defaults.
  EXPECT_TRUE(is_enabled(*router, "a"));
  EXPECT_TRUE(is_enabled(*router, "b"));
}

}  // namespace
}  // namespace corvane_zozi_lib::market_router
