// user_data::formats::sqlite: the query connection's own versions of the
// built-in functions whose single call can spin for seconds inside one
// virtual-machine step, where neither the progress guard nor an interrupt
// is looked at. Each checks the work its arguments ask for, refuses what
// passes its bound at once, and hands everything else to the built-in
// function of a private in-memory connection under the same length limit,
// so the results are the built-in ones.
//
//   printf, format    a %c precision above the length limit (SQLite repeats
//                     the character once per unit, past the limit)
//   trim, ltrim, rtrim  characters of the set times bytes of the text above
//                     kCallWorkLimit (SQLite tries every character of the set
//                     at every position)
//   like, glob        bytes of the pattern times bytes of the text above
//                     kCallWorkLimit (a wildcard retries the rest of the
//                     pattern, a character class scans its whole set, at
//                     every position); the pattern length itself keeps
//                     SQLite's own limit
#pragma once

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;
struct sqlite3_context;
struct sqlite3_value;

namespace corvane_zozi_lib::user_data::formats::sqlite {

// Comparisons one trim, LIKE or GLOB call may ask for: about a 64 KiB text
// against a 256-character set or pattern (tens of milliseconds).
inline constexpr std::int64_t kCallWorkLimit = std::int64_t{1} << 24;

class GuardedFunctions {
 public:
  explicit GuardedFunctions(int length_limit) : length_limit_(length_limit) {}
  ~GuardedFunctions();
  GuardedFunctions(const GuardedFunctions&) = delete;
  GuardedFunctions& operator=(const GuardedFunctions&) = delete;

  // Registers the functions on `db`, which must close before this object goes.
  bool install(sqlite3* db);

 private:
  enum class Builtin { printf, trim, ltrim, rtrim, like, glob };
  struct Binding {
    GuardedFunctions* owner;
    Builtin builtin;
  };

  static void call(sqlite3_context* context, int argc, sqlite3_value** argv);
  bool precisions_fit(const unsigned char* format, int argc, sqlite3_value** argv) const;
  void run_builtin(sqlite3_context* context, Builtin builtin, int argc, sqlite3_value** argv);
  sqlite3_stmt* prepared(Builtin builtin, int argc);

  const int length_limit_;
  sqlite3* helper_ = nullptr;
  std::vector<std::unique_ptr<Binding>> bindings_;
  // The helper's "SELECT name(?1, …, ?argc)", prepared once per function and count.
  std::vector<std::pair<std::pair<Builtin, int>, sqlite3_stmt*>> statements_;
};

}  // namespace corvane_zozi_lib::user_data::formats::sqlite
