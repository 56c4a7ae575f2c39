/*
 * Replaces a few SQLite text functions with wrappers that estimate a call's cost from its
 * arguments and refuse an excessive one before the work starts. install registers the same
 * callback for each name, with a Binding that tells it which function it stands for. The callback
 * makes the matching test, then run_builtin steps a cached SELECT on a private in-memory
 * connection and copies the result back. That connection has no replacements of its own, so the
 * call reaches SQLite's function instead of coming back here.
 */
#include "user_data/formats/sqlite/guarded_functions.h"

#include <sqlite3.h>

#include <algorithm>
#include <string>

namespace corvane_zozi_lib::user_data::formats::sqlite {

namespace {


// Characters of a trim set as SQLite counts them: up to the first NUL, a
// lead byte and the continuation bytes after it.
std::int64_t set_characters(const unsigned char* set) {
  // The bytes 61 C3 A9 count as two characters. A byte below 0xc0 counts as one by itself, even a
  // stray continuation byte.
  std::int64_t count = 0;
  for (const unsigned char* p = set; *p != 0; ++count) {
    if (*p++ >= 0xc0) {
      while ((*p & 0xc0) == 0x80) ++p;
    }
  }
  return count;
}

}  // namespace

GuardedFunctions::~GuardedFunctions() {
  // Statements go before their connection, since sqlite3_close_v2 would otherwise put off the real
  // close. It ignores a null helper_, the case when no call came.
  for (auto& [key, statement] : statements_) sqlite3_finalize(statement);
  sqlite3_close_v2(helper_);
}

bool GuardedFunctions::install(sqlite3* db) {
  struct Registration {
    const char* name;
    Builtin builtin;
    int arguments;
  };
  // An argument count of -1 accepts any number. SQLite picks a function by name and count, so each
  // count of a built-in needs its own entry to be replaced.
  static constexpr Registration kRegistrations[] = {
      {"printf", Builtin::printf, -1}, {"format", Builtin::printf, -1}, {"trim", Builtin::trim, 1},
      {"trim", Builtin::trim, 2},      {"ltrim", Builtin::ltrim, 1},    {"ltrim", Builtin::ltrim, 2},
      {"rtrim", Builtin::rtrim, 1},    {"rtrim", Builtin::rtrim, 2},    {"like", Builtin::like, 2},
      {"like", Builtin::like, 3},      {"glob", Builtin::glob, 2},
  };
  for (const auto& registration : kRegistrations) {
    // SQLite keeps the Binding's address, so each one has its own heap block that stays put when
    // the vector grows.
    bindings_.push_back(std::make_unique<Binding>(Binding{this, registration.builtin}));
    // SQLITE_INNOCUOUS keeps the functions usable inside views when trusted_schema is off. On a
    // failure, those registered earlier stay in place.
    if (sqlite3_create_function_v2(db, registration.name, registration.arguments,
                                   SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS, bindings_.back().get(), call,
                                   nullptr, nullptr, nullptr) != SQLITE_OK) {
      return false;
    }
  }
  return true;
}

void GuardedFunctions::call(sqlite3_context* context, int argc, sqlite3_value** argv) {
  const auto& binding = *static_cast<Binding*>(sqlite3_user_data(context));
  GuardedFunctions& self = *binding.owner;
  switch (binding.builtin) {
    case Builtin::printf:
      // Returning without a result gives SQL NULL.
      if (argc < 1) return;
      if (!self.precisions_fit(sqlite3_value_text(argv[0]), argc, argv)) return sqlite3_result_error_toobig(context);
      break;
    case Builtin::trim:
    case Builtin::ltrim:
    case Builtin::rtrim:
      // The one-argument form trims spaces only, so its cost follows the text length, and a NULL
      // argument gives NULL without a scan.
      if (argc == 2 && sqlite3_value_type(argv[0]) != SQLITE_NULL && sqlite3_value_type(argv[1]) != SQLITE_NULL) {
        const std::int64_t text_bytes = sqlite3_value_bytes(argv[0]);
        const std::int64_t characters = set_characters(sqlite3_value_text(argv[1]));
        // Dividing avoids an overflowing product. With 256 characters the quotient is 65536, so a
        // text of 65537 bytes is refused.
        if (characters > 0 && text_bytes > kCallWorkLimit / characters) return sqlite3_result_error_toobig(context);
      }
      break;
    case Builtin::like:
    case Builtin::glob: {
      // like(pattern, text[, escape]), as the operators call them.
      const std::int64_t pattern_bytes = sqlite3_value_bytes(argv[0]);
      const std::int64_t text_bytes = sqlite3_value_bytes(argv[1]);
      // A pattern of 1000 bytes allows a text of 16777 bytes. The escape argument adds nothing to
      // the estimate.
      if (pattern_bytes > 0 && text_bytes > kCallWorkLimit / pattern_bytes) return sqlite3_result_error_toobig(context);
      break;
    }
  }
  self.run_builtin(context, binding.builtin, argc, argv);
}

// True when no %c conversion of `format` asks for more units than the limit.
bool GuardedFunctions::precisions_fit(const unsigned char* format, int argc, sqlite3_value** argv) const {
  if (format == nullptr) return true;
  // Starts at 1 because argv[0] is the format itself.
  int next = 1;  // the argument a '*' takes
  const auto star = [&]() -> std::int64_t {
    if (next >= argc) return 0;
    const std::int64_t value = sqlite3_value_int64(argv[next++]);
    // A negative argument counts by its magnitude; INT64_MIN has no positive counterpart and
    // becomes the maximum.
    return value < 0 ? (value == INT64_MIN ? INT64_MAX : -value) : value;
  };
  const auto number = [&](const unsigned char*& p) -> std::int64_t {
    std::int64_t value = 0;
    // The cap leaves room for the next multiplication by ten and is still far above any int limit,
    // so a long run of digits is refused rather than wrapped.
    for (; *p >= '0' && *p <= '9'; ++p) value = std::min<std::int64_t>(value * 10 + (*p - '0'), INT64_MAX / 16);
    return value;
  };
  for (const unsigned char* p = format; *p != 0; ++p) {
    if (*p != '%') continue;
    ++p;
    if (*p == 0) break;
    if (*p == '%') continue;
    while (*p == '-' || *p == '+' || *p == ' ' || *p == '#' || *p == '!' || *p == '0' || *p == ',') ++p;
    if (*p == '*') {
      // The width is not tested, but its '*' must still take an argument, or later ones would be
      // matched to the wrong conversion.
      star();
      ++p;
    } else {
      number(p);
    }
    std::int64_t precision = 0;
    if (*p == '.') {
      ++p;
      if (*p == '*') {
        // For "%.*c" with arguments 5 and 'x', this takes 5 and moves next from 1 to 2; the
        // conversion then moves it to 3.
        precision = star();
        ++p;
      } else {
        precision = number(p);
      }
    }
    while (*p == 'l') ++p;
    if (*p == 0) break;
    if (*p == 'c' && precision > length_limit_) return false;
    // Every conversion but %n (ignored in SQL) takes one argument.
    if (*p != 'n') ++next;
  }
  return true;
}

void GuardedFunctions::run_builtin(sqlite3_context* context, Builtin builtin, int argc, sqlite3_value** argv) {
  sqlite3_stmt* statement = prepared(builtin, argc);
  // Also the answer when the helper cannot be opened or the SELECT cannot be prepared.
  if (statement == nullptr) return sqlite3_result_error_nomem(context);
  for (int i = 0; i < argc; ++i) sqlite3_bind_value(statement, i + 1, argv[i]);
  const int rc = sqlite3_step(statement);
  if (rc == SQLITE_ROW) {
    // Copies the value out, which must happen before the reset below invalidates it.
    sqlite3_result_value(context, sqlite3_column_value(statement, 0));
  } else {
    sqlite3_result_error(context, sqlite3_errmsg(helper_), -1);
    // Must follow sqlite3_result_error, which sets the code to plain SQLITE_ERROR.
    sqlite3_result_error_code(context, sqlite3_extended_errcode(helper_));
  }
  sqlite3_reset(statement);
  // A reset keeps the bindings, so this releases large arguments that the cached statement would
  // hold until its next use.
  sqlite3_clear_bindings(statement);
}

sqlite3_stmt* GuardedFunctions::prepared(Builtin builtin, int argc) {
  if (helper_ == nullptr) {
    if (sqlite3_open_v2(":memory:", &helper_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_MEMORY | SQLITE_OPEN_NOMUTEX,
                        nullptr) != SQLITE_OK) {
      return nullptr;
    }
    sqlite3_limit(helper_, SQLITE_LIMIT_LENGTH, length_limit_);
  }
  const std::pair key{builtin, argc};
  // format shares the entries of printf, as both carry the same Builtin; each argument count adds
  // one.
  auto found = std::find_if(statements_.begin(), statements_.end(), [&](const auto& item) { return item.first == key; });
  if (found != statements_.end()) return found->second;
  std::string sql = "SELECT ";
  switch (builtin) {
    case Builtin::printf:
      sql += "printf(";
      break;
    case Builtin::trim:
      sql += "trim(";
      break;
    case Builtin::ltrim:
      sql += "ltrim(";
      break;
    case Builtin::rtrim:
      sql += "rtrim(";
      break;
    case Builtin::like:
      sql += "like(";
      break;
    case Builtin::glob:
      sql += "glob(";
      break;
  }
  // For three arguments this appends "?1,?2,?3".
  for (int i = 1; i <= argc; ++i) sql += (i > 1 ? ",?" : "?") + std::to_string(i);
  sql += ")";
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v2(helper_, sql.c_str(), -1, &statement, nullptr) != SQLITE_OK) return nullptr;
  statements_.emplace_back(key, statement);
  return statement;
}

}  // namespace corvane_zozi_lib::user_data::formats::sqlite
