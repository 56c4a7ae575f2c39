// cz-tdx-securities: the security lists of one TDX quote host as JSON lines,
//   {"exchange":"SH","code":"600000","name":"浦发银行","volumeUnit":100,"decimalPoint":2}
// one line per entry, markets in the order asked (default SZ, SH, BJ), each
// in the host's order. Names arrive as GBK and are written as UTF-8.
//
//   cz-tdx-securities HOST:PORT [--market SZ|SH|BJ]... [--timeout-ms N]
//
// Exits 0 after the last entry; 1 with the reason on standard error when the
// host fails or sends a name that is not GBK (what was printed before is
// then incomplete); 64 on bad arguments.
#include <charconv>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "corvane_tdx/client/tdx_client.h"
#include "json/writer.h"

namespace {

namespace json = corvane_zozi_lib::json;

struct Market {
  std::string_view exchange;
  std::uint8_t number;
};

constexpr Market kMarkets[] = {
    {"SZ", corvane_tdx::kMarketShenzhen},
    {"SH", corvane_tdx::kMarketShanghai},
    {"BJ", corvane_tdx::kMarketBeijing},
};

// The list request's start is a u16, so no list reaches past this.
constexpr std::size_t kMaxListStart = 0xFFFF;

int fail(const std::string& text) {
  std::fprintf(stderr, "cz-tdx-securities: %s\n", text.c_str());
  return 1;
}

int usage(const char* problem) {
  std::fprintf(stderr,
               "cz-tdx-securities: %s\n"
               "usage: cz-tdx-securities HOST:PORT [--market SZ|SH|BJ]... [--timeout-ms N]\n",
               problem);
  return 64;
}

std::string line_of(std::string_view exchange, const corvane_tdx::TdxSecurity& security, std::string_view name) {
  std::string line = "{\"exchange\":";
  json::append_string(line, exchange);
  line += ",\"code\":";
  json::append_string(line, security.code.view());
  line += ",\"name\":";
  json::append_string(line, name);
  line += ",\"volumeUnit\":";
  json::append_u64(line, security.volume_unit);
  line += ",\"decimalPoint\":";
  json::append_u64(line, security.decimal_point);
  line += "}\n";
  return line;
}

// Prints every entry of one market's list; the reason of the first failure.
std::string list_market(corvane_tdx::Client& client, const Market& market) {
  auto count = client.get_security_count(market.number);
  if (!count) return std::string(market.exchange) + " count: " + count.error().fmt();
  std::size_t start = 0;
  while (start < *count && start <= kMaxListStart) {
    auto page = client.get_security_list(market.number, static_cast<std::uint16_t>(start));
    if (!page) return std::string(market.exchange) + " list from " + std::to_string(start) + ": " + page.error().fmt();
    // A host may count entries it does not list; an empty page ends the list.
    if (page->empty()) break;
    for (const corvane_tdx::TdxSecurity& security : *page) {
      auto name = corvane_tdx::wire::decode_security_name(security.name);
      if (!name) return std::string(market.exchange) + ":" + security.code.text() + ": " + name.error().fmt();
      const std::string line = line_of(market.exchange, security, *name);
      std::fwrite(line.data(), 1, line.size(), stdout);
    }
    start += page->size();
  }
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  std::string host;
  std::vector<Market> markets;
  auto timeout = corvane_tdx::kDefaultTimeout;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::printf("usage: cz-tdx-securities HOST:PORT [--market SZ|SH|BJ]... [--timeout-ms N]\n\n"
                  "Prints the securities a TDX quote host lists, one JSON line each, names in UTF-8.\n");
      return 0;
    }
    if (arg == "--market" && i + 1 < argc) {
      const std::string_view wanted = argv[++i];
      const Market* found = nullptr;
      for (const Market& market : kMarkets) {
        if (market.exchange == wanted) found = &market;
      }
      if (found == nullptr) return usage("--market must be SZ, SH or BJ");
      markets.push_back(*found);
    } else if (arg == "--timeout-ms" && i + 1 < argc) {
      const std::string_view text = argv[++i];
      unsigned millis = 0;
      const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), millis);
      if (ec != std::errc{} || end != text.data() + text.size() || millis == 0) {
        return usage("--timeout-ms must be a positive number");
      }
      timeout = std::chrono::milliseconds(millis);
    } else if (host.empty() && !arg.starts_with("--")) {
      host = arg;
    } else {
      return usage(("unexpected argument " + std::string(arg)).c_str());
    }
  }
  if (host.empty()) return usage("no host given");
  if (markets.empty()) markets.assign(std::begin(kMarkets), std::end(kMarkets));

  auto client = corvane_tdx::Client::connect(host, timeout);
  if (!client) return fail(host + ": " + client.error().fmt());
  for (const Market& market : markets) {
    if (auto failure = list_market(*client, market); !failure.empty()) return fail(host + ": " + failure);
  }
  return std::fflush(stdout) == 0 ? 0 : fail("cannot write standard output");
}
