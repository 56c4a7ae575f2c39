#include "user_data/formats/sqlite/view_expansion.h"

#include <algorithm>
#include <cctype>
#include <optional>
#include <unordered_map>

namespace corvane_zozi_lib::user_data::formats::sqlite {

namespace {

constexpr std::uint64_t kOverCap = kMaxViewReferences + 1;
// Definitions nested deeper count as over the cap, which keeps the count's
// own recursion short.
constexpr std::size_t kMaxViewDepth = 64;

enum class Kind { name, quoted, punctuation };

struct Token {
  std::string text;  // unquoted, ASCII lower case; "(", ")", "," or "." for punctuation
  Kind kind;
};

char fold(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool starts_identifier(unsigned char c) { return c == '_' || c >= 0x80 || std::isalpha(c) != 0; }
bool continues_identifier(unsigned char c) { return starts_identifier(c) || c == '$' || std::isdigit(c) != 0; }
bool is_word(const Token& token, std::string_view word) { return token.kind == Kind::name && token.text == word; }
bool is_mark(const Token& token, char mark) {
  return token.kind == Kind::punctuation && token.text.size() == 1 && token.text[0] == mark;
}

// The names, string literals and brackets of `sql`, in order; comments and
// other tokens are skipped.
std::vector<Token> tokens_of(std::string_view sql) {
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
      Token token{"", Kind::quoted};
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
      Token token{"", Kind::name};
      for (; i < sql.size() && continues_identifier(static_cast<unsigned char>(sql[i])); ++i) {
        token.text.push_back(fold(sql[i]));
      }
      tokens.push_back(std::move(token));
    } else {
      if (c == '(' || c == ')' || c == ',' || c == '.') tokens.push_back({std::string(1, c), Kind::punctuation});
      ++i;
    }
  }
  return tokens;
}

// For each "(" of `tokens`, the index past the ")" that closes it (the end
// when none does); other tokens get 0.
std::vector<std::size_t> closings(const std::vector<Token>& tokens) {
  std::vector<std::size_t> past(tokens.size(), 0);
  std::vector<std::size_t> open;
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    if (is_mark(tokens[i], '(')) open.push_back(i);
    if (is_mark(tokens[i], ')') && !open.empty()) {
      past[open.back()] = i + 1;
      open.pop_back();
    }
  }
  for (std::size_t i : open) past[i] = tokens.size();
  return past;
}

// Clauses that end a FROM list.
bool ends_table_list(const Token& token) {
  static constexpr std::string_view kWords[] = {"where", "group",  "having",   "order",
                                                "limit", "window", "union",    "except",
                                                "intersect"};
  if (token.kind != Kind::name) return false;
  return std::any_of(std::begin(kWords), std::end(kWords), [&](std::string_view word) { return token.text == word; });
}

bool starts_query(const Token& token) {
  return is_word(token, "select") || is_word(token, "values") || is_word(token, "with");
}

// The tokens of `tokens` that SQLite resolves as tables, which is where a
// view or a WITH table expands: the name after FROM, JOIN, a comma of a FROM
// list (also inside a parenthesised join) or IN, its schema prefix passed
// over; and every name or literal a pragma is given (table_info expands the
// view it names while it runs). Column names, aliases, qualifiers and other
// literals are left out.
std::vector<Token> table_names(std::vector<Token> tokens) {
  struct Level {
    bool table_list = false;    // a comma here starts another table
    bool pragma_args = false;   // every name here may be a table
  };
  std::vector<Level> levels(1);
  levels.back().pragma_args = !tokens.empty() && is_word(tokens.front(), "pragma");
  std::vector<Token> names;
  bool expecting = false;  // the next name is a table
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    const Token& token = tokens[i];
    if (is_mark(token, '(')) {
      const bool pragma_call = i > 0 && tokens[i - 1].kind == Kind::name && tokens[i - 1].text.starts_with("pragma_");
      levels.push_back(Level{expecting, pragma_call || levels.back().pragma_args});
      continue;  // "FROM (a JOIN b)": still expecting a table
    }
    if (levels.back().pragma_args && token.kind != Kind::punctuation) {
      names.push_back(token);
      continue;
    }
    if (is_mark(token, ')')) {
      if (levels.size() > 1) levels.pop_back();
      expecting = false;
      continue;
    }
    if (is_mark(token, ',')) {
      expecting = levels.back().table_list;
      continue;
    }
    if (is_mark(token, '.')) continue;
    if (is_word(token, "from")) {
      levels.back().table_list = true;
      expecting = true;
      continue;
    }
    if (is_word(token, "join")) {
      expecting = true;
      continue;
    }
    if (is_word(token, "in")) {
      expecting = i + 1 < tokens.size() && !is_mark(tokens[i + 1], '(');
      continue;
    }
    if (starts_query(token) || ends_table_list(token)) {
      levels.back().table_list = false;
      expecting = false;
      continue;
    }
    if (!expecting) continue;
    // schema.table: the name after the dot is the table.
    if (i + 2 < tokens.size() && is_mark(tokens[i + 1], '.') && tokens[i + 2].kind != Kind::punctuation) continue;
    names.push_back(token);
    expecting = false;
  }
  return names;
}

// A definition a reference expands to: a view's select, or a common table
// expression's body. A body that names its own table is recursive, and that
// name does not expand again.
struct Definition {
  std::vector<Token> tokens;
  bool may_name_itself = false;
  std::optional<std::uint64_t> expansion;
};

class Counter {
 public:
  // Views and the statement: every common table expression they define is
  // known before anything is counted (a name defined twice, in two scopes,
  // expands to both bodies).
  Counter(const std::vector<ViewText>& views, std::string_view sql) {
    for (const auto& view : views) {
      auto tokens = without_heads(tokens_of(view.sql));
      // The select begins after the first bare AS: the name before it is the view's own.
      auto select = std::find_if(tokens.begin(), tokens.end(), [](const Token& t) { return is_word(t, "as"); });
      if (select != tokens.end()) ++select;
      std::string name;
      for (char c : view.name) name.push_back(fold(c));
      auto& definition = define(name);
      definition.tokens.insert(definition.tokens.end(), select, tokens.end());
    }
    statement_ = table_names(without_heads(tokens_of(sql)));
    for (auto& definition : definitions_) definition.tokens = table_names(std::move(definition.tokens));
  }

  std::uint64_t count() {
    std::uint64_t total = 0;
    for (std::size_t i = 0; i < statement_.size() && total <= kMaxViewReferences; ++i) {
      total += reference(statement_[i], nullptr, 0);
    }
    return std::min(total, kOverCap);
  }

 private:
  Definition& define(const std::string& name) {
    auto [it, added] = index_.emplace(name, definitions_.size());
    if (added) definitions_.emplace_back();
    return definitions_[it->second];
  }

  // Defines the common table expressions of `tokens` and answers the tokens
  // without their names where they are defined:
  //   name [ ( columns ) ] AS [NOT] [MATERIALIZED] ( body )
  std::vector<Token> without_heads(std::vector<Token> tokens, std::size_t depth = 0) {
    const std::vector<std::size_t> past = closings(tokens);
    std::vector<Token> kept;
    kept.reserve(tokens.size());
    for (std::size_t i = 0; i < tokens.size(); ++i) {
      std::size_t at = i + 1;
      if (at < tokens.size() && is_mark(tokens[at], '(')) at = past[at];
      const bool head = tokens[i].kind != Kind::punctuation && at < tokens.size() && is_word(tokens[at], "as");
      if (head) {
        ++at;
        if (at < tokens.size() && is_word(tokens[at], "not")) ++at;
        if (at < tokens.size() && is_word(tokens[at], "materialized")) ++at;
      }
      if (!head || at >= tokens.size() || !is_mark(tokens[at], '(')) {
        kept.push_back(tokens[i]);
        continue;
      }
      // A WITH inside the body defines its own tables first; past any sane nesting the body counts as over the cap.
      std::vector<Token> body(tokens.begin() + static_cast<std::ptrdiff_t>(at),
                              tokens.begin() + static_cast<std::ptrdiff_t>(past[at]));
      const bool too_deep = depth >= kMaxViewDepth;
      if (!too_deep) body = without_heads(std::move(body), depth + 1);
      // Defined after the body's own tables: defining may move the other definitions.
      Definition& definition = define(tokens[i].text);
      definition.may_name_itself = true;
      if (too_deep) definition.expansion = kOverCap;
      definition.tokens.insert(definition.tokens.end(), body.begin(), body.end());
      // The body expands where the table is used, not where it is written.
      i = past[at] - 1;
    }
    return kept;
  }

  // What one token adds: nothing unless it names a definition.
  std::uint64_t reference(const Token& token, const std::string* own_name, std::size_t depth) {
    if (token.kind == Kind::punctuation) return 0;
    const auto found = index_.find(token.text);
    if (found == index_.end()) return 0;
    if (own_name != nullptr && token.text == *own_name && definitions_[found->second].may_name_itself) return 1;
    return 1 + expansion(found->first, found->second, depth + 1);
  }

  std::uint64_t expansion(const std::string& name, std::size_t index, std::size_t depth) {
    if (definitions_[index].expansion.has_value()) return *definitions_[index].expansion;
    if (depth > kMaxViewDepth) return kOverCap;
    // A definition met again while it is counted refers to itself.
    definitions_[index].expansion = kOverCap;
    std::uint64_t total = 0;
    const auto& tokens = definitions_[index].tokens;
    for (std::size_t i = 0; i < tokens.size() && total <= kMaxViewReferences; ++i) {
      total += reference(tokens[i], &name, depth);
    }
    definitions_[index].expansion = std::min(total, kOverCap);
    return *definitions_[index].expansion;
  }

  std::vector<Definition> definitions_;
  std::unordered_map<std::string, std::size_t> index_;
  std::vector<Token> statement_;
};

}  // namespace

std::uint64_t view_references(std::string_view sql, const std::vector<ViewText>& views) {
  Counter counter(views, sql);
  return counter.count();
}

}  // namespace corvane_zozi_lib::user_data::formats::sqlite
