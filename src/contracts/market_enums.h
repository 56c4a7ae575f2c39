// contracts: the market vocabulary enumerations and their wire texts.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "base/result.h"
#include "json/value.h"

namespace corvane_zozi_lib::contracts {

enum class Resolution { m1, m5, m15, m30, m60, m120, m240, d1, w1, mo1 };
enum class SymbolKind { stock, etf, index, crypto, prediction };
enum class Adjustment { none, qfq };

inline constexpr std::array<std::string_view, 10> kResolutionTexts = {"1",   "5",  "15", "30", "60",
                                                                      "120", "240", "1D", "1W", "1M"};
inline constexpr std::array<std::string_view, 5> kSymbolKindTexts = {"stock", "etf", "index", "crypto",
                                                                    "prediction"};
inline constexpr std::array<std::string_view, 2> kAdjustmentTexts = {"none", "qfq"};

inline std::string_view wire_text(Resolution r) { return kResolutionTexts[static_cast<std::size_t>(r)]; }
inline std::string_view wire_text(SymbolKind k) { return kSymbolKindTexts[static_cast<std::size_t>(k)]; }
inline std::string_view wire_text(Adjustment a) { return kAdjustmentTexts[static_cast<std::size_t>(a)]; }

// Decoders from a JSON string; the error is the reader's reason text, which
// names the expected variants and never echoes the value given.
Result<Resolution, std::string> decode_resolution(const json::Value& value);
Result<SymbolKind, std::string> decode_symbol_kind(const json::Value& value);
Result<Adjustment, std::string> decode_adjustment(const json::Value& value);

}  // namespace corvane_zozi_lib::contracts
