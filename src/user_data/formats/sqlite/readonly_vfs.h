// user_data::formats::sqlite: the read-only SQLite file system
// "corvane-selected-readonly-v1". It opens no paths: it serves only the main
// database files of running queries, each registered under a per-run random
// name, and every byte it hands to SQLite comes through that run's
// BudgetedReader (budget, liveness, unchanged-file check). Writes, truncation,
// sync, delete, temporary files, locks above SHARED, memory mapping and shared
// memory are refused.
//
// Thread-safe: several connections on different threads may use it at once;
// the name registry and the last-error slot each have one lock held only for
// a lookup or an update, never across a read.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "user_data/formats/budgeted_reader.h"

struct sqlite3_vfs;

namespace corvane_zozi_lib::user_data::formats::sqlite {

inline constexpr char kReadonlyVfsName[] = "corvane-selected-readonly-v1";
inline constexpr int kReadonlyVfsMaxPathname = 512;

// Registers the file system with SQLite (never as the default) once per
// process; later calls return the kept outcome.
bool ensure_readonly_vfs();

// The registered VFS record, or nullptr before a successful registration
// (for tests that drive the callbacks directly).
sqlite3_vfs* readonly_vfs();

// A per-run name entry: holds a weak reference to the run's reader and
// removes the name when destroyed (after the run closed its connection).
class VfsFileRegistration {
 public:
  VfsFileRegistration(std::string name, const std::shared_ptr<BudgetedReader>& reader);
  ~VfsFileRegistration();
  VfsFileRegistration(const VfsFileRegistration&) = delete;
  VfsFileRegistration& operator=(const VfsFileRegistration&) = delete;

  const std::string& name() const { return name_; }

 private:
  std::string name_;
};

// The VFS's last error (code and message of the latest failing callback).
struct VfsLastError {
  int code = 0;
  std::string message;
};
std::optional<VfsLastError> last_vfs_error();

}  // namespace corvane_zozi_lib::user_data::formats::sqlite
