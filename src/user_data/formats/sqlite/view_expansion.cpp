#include "user_data/formats/sqlite/view_expansion.h"

#include <algorithm>
#include <cctype>
#include <optional>
#include <unordered_map>

namespace corvane_zozi_lib::user_data::formats::sqlite {

namespace {

constexpr std::uint64_t kOverCap = kMaxViewReferences + 1;
// Views nested deeper count as over the cap, which keeps the count's own
// recursion short.
constexpr std::size_t kMaxViewDepth = 64;

struct Token {
  std::string text;  // unquoted, ASCII lower case
  bool bare;         // an unquoted identifier (or keyword)
};

char fold(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool starts_identifier(unsigned char c) { return c == '_' || c >= 0x80 || std::isalpha(c) != 0; }
bool continues_identifier(unsigned char c) { return starts_identifier(c) || c == '$' || std::isdigit(c) != 0; }

// The names and string literals of `sql`, in order; comments and other
// tokens are skipped.
std::vector<Token> name_tokens(std::string_view sql) {
  std::vector<Token> tokens;
  std::size_t i = 0;
  while (i < sql.size()) {
    const char c = sql[i];
    if (sql.substr(i, 2) == "--") {
      const auto end = sql.find('\n', i);
      i = end == std::string_view::npos ? sql.size() : end + 1;
    } else if (sql.substr(i, 2) == "/*") {
      const auto end = sql.find("*/", i + 2);
      i = end == std::string_view::npos ? sql.size() : end + 2;
    } else if (c == '\'' || c == '"' || c == '`' || c == '[') {
      const char close = c == '[' ? ']' : c;
      Token token{"", false};
      for (++i; i < sql.size(); ++i) {
        if (sql[i] != close) {
          token.text.push_back(fold(sql[i]));
        } else if (close != ']' && i + 1 < sql.size() && sql[i + 1] == close) {
          token.text.push_back(close);
          ++i;
        } else {
          break;
        }
      }
      ++i;
      tokens.push_back(std::move(token));
    } else if (starts_identifier(static_cast<unsigned char>(c))) {
      Token token{"", true};
      for (; i < sql.size() && continues_identifier(static_cast<unsigned char>(sql[i])); ++i) {
        token.text.push_back(fold(sql[i]));
      }
      tokens.push_back(std::move(token));
    } else {
      ++i;
    }
  }
  return tokens;
}

class Counter {
 public:
  explicit Counter(const std::vector<ViewText>& views) : views_(views), memo_(views.size()) {
    for (std::size_t i = 0; i < views.size(); ++i) {
      std::string name;
      for (char c : views[i].name) name.push_back(fold(c));
      index_.emplace(std::move(name), i);
    }
  }

  // References the tokens name, each with its own expansion; `skip` tokens
  // from the front are not looked at.
  std::uint64_t references(const std::vector<Token>& tokens, std::size_t skip, std::size_t depth) {
    std::uint64_t total = 0;
    for (std::size_t i = skip; i < tokens.size() && total <= kMaxViewReferences; ++i) {
      const auto found = index_.find(tokens[i].text);
      if (found != index_.end()) total += 1 + expansion(found->second, depth + 1);
    }
    return std::min(total, kOverCap);
  }

 private:
  // The references inside view `index`'s own select.
  std::uint64_t expansion(std::size_t index, std::size_t depth) {
    auto& memo = memo_[index];
    if (memo.has_value()) return *memo;
    if (depth > kMaxViewDepth) return kOverCap;
    memo = kOverCap;  // a view met again while it is counted refers to itself
    const auto tokens = name_tokens(views_[index].sql);
    // The select begins after the first bare AS: the name before it is the view's own.
    std::size_t select = 0;
    while (select < tokens.size() && !(tokens[select].bare && tokens[select].text == "as")) ++select;
    memo = references(tokens, select, depth);
    return *memo;
  }

  const std::vector<ViewText>& views_;
  std::vector<std::optional<std::uint64_t>> memo_;
  std::unordered_map<std::string, std::size_t> index_;
};

}  // namespace

std::uint64_t view_references(std::string_view sql, const std::vector<ViewText>& views) {
  if (views.empty()) return 0;
  Counter counter(views);
  return counter.references(name_tokens(sql), 0, 0);
}

}  // namespace corvane_zozi_lib::user_data::formats::sqlite
