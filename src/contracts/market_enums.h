// contracts: the market vocabulary enumerations, their wire texts and their
// decoders from JSON. Pure functions and constants; safe from any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "json/value.h"

namespace corvane_zozi_lib::contracts {

// One-byte codes in declaration order; the order is also the order in which
// decoding failures list the accepted texts.
enum class Resolution : std::uint8_t { m1, m5, m15, m30, m60, m120, m240, d1, w1, mo1 };
enum class SymbolKind : std::uint8_t { stock, etf, index, crypto, prediction };
enum class Adjustment : std::uint8_t { none, qfq };
// Written only (the seriesKind of a history reply).
enum class MarketSeriesKind : std::uint8_t { ohlcv, probability };

inline constexpr std::array<std::string_view, 10> kResolutionTexts = {"1",   "5",   "15", "30", "60",
                                                                      "120", "240", "1D", "1W", "1M"};
inline constexpr std::array<std::string_view, 5> kSymbolKindTexts = {"stock", "etf", "index", "crypto", "prediction"};
inline constexpr std::array<std::string_view, 2> kAdjustmentTexts = {"none", "qfq"};
inline constexpr std::array<std::string_view, 2> kMarketSeriesKindTexts = {"ohlcv", "probability"};

inline std::string_view wire_text(Resolution r) { return kResolutionTexts[static_cast<std::size_t>(r)]; }
inline std::string_view wire_text(SymbolKind k) { return kSymbolKindTexts[static_cast<std::size_t>(k)]; }
inline std::string_view wire_text(Adjustment a) { return kAdjustmentTexts[static_cast<std::size_t>(a)]; }
inline std::string_view wire_text(MarketSeriesKind s) { return kMarketSeriesKindTexts[static_cast<std::size_t>(s)]; }

// Exact, byte-for-byte lookup of a wire text (no trimming, no case folding).
std::optional<Resolution> resolution_from_text(std::string_view text);
std::optional<SymbolKind> symbol_kind_from_text(std::string_view text);
std::optional<Adjustment> adjustment_from_text(std::string_view text);

// Venue codes (the VENUE part of a symbol text) and the provider declaring each.
struct VenueInfo {
  std::string_view venue;
  std::string_view provider_id;
};
inline constexpr std::array<VenueInfo, 8> kVenues = {{
    {"SH", "tdx"},
    {"SZ", "tdx"},
    {"BJ", "tdx"},
    {"BINANCE", "binance_spot"},
    {"BINANCE_USDM", "binance_usdm"},
    {"OKX", "okx_spot"},
    {"OKX_SWAP", "okx_swap"},
    {"POLYMARKET", "polymarket"},
}};

// What the member of a one-member object may hold when an enum is given as
// {"TEXT": …}: command arguments take only null; the market query input also
// takes an empty object.
enum class UnitValueRule { null_only, null_or_empty_object };

// Decoders: a JSON string, or an object with exactly one member whose key is
// the text. The error is a reader-style reason that names the expected type
// or the accepted texts in declaration order; it never repeats a string given.
Result<Resolution, std::string> decode_resolution(const json::Value& value);
Result<SymbolKind, std::string> decode_symbol_kind(const json::Value& value);
Result<Adjustment, std::string> decode_adjustment(const json::Value& value);

Result<Resolution, std::string> decode_resolution_with(const json::Value& value, UnitValueRule rule);
Result<SymbolKind, std::string> decode_symbol_kind_with(const json::Value& value, UnitValueRule rule);
Result<Adjustment, std::string> decode_adjustment_with(const json::Value& value, UnitValueRule rule);

}  // namespace corvane_zozi_lib::contracts
