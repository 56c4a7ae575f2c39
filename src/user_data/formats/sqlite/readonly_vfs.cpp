#include "user_data/formats/sqlite/readonly_vfs.h"

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <mutex>
#include <new>
#include <unordered_map>

#include "json/reader.h"
#include "platform/random.h"

namespace corvane_zozi_lib::user_data::formats::sqlite {

namespace {

constexpr char kReadonlyDenied[] = "data_sqlite_readonly";
constexpr char kTemporaryName[] = "temporary-files-denied";

// Name → the run's reader. A weak entry whose reader is gone counts as absent.
struct Registry {
  std::mutex lock;
  std::unordered_map<std::string, std::weak_ptr<BudgetedReader>> entries;
};

Registry& registry() {
  static Registry instance;
  return instance;
}

std::shared_ptr<BudgetedReader> lookup(std::string_view name) {
  auto& table = registry();
  std::lock_guard lock(table.lock);
  auto found = table.entries.find(std::string(name));
  return found == table.entries.end() ? nullptr : found->second.lock();
}

struct LastErrorSlot {
  std::mutex lock;
  std::optional<VfsLastError> error;
};

LastErrorSlot& last_error_slot() {
  static LastErrorSlot instance;
  return instance;
}

int fail(int code, std::string message) {
  auto& slot = last_error_slot();
  std::lock_guard lock(slot.lock);
  slot.error = VfsLastError{code, std::move(message)};
  return code;
}

bool valid_utf8(const char* name) { return json::is_valid_utf8(std::string_view(name)); }

// The file object SQLite allocates with the VFS's file object size; its
// SQLite header comes first.
struct ReadonlyVfsFile {
  sqlite3_file base;
  std::shared_ptr<BudgetedReader> reader;
  int lock_level = SQLITE_LOCK_NONE;
  bool powersafe_overwrite = true;
  bool persist_wal = false;
  int chunk_size = 0;
  int last_error = SQLITE_OK;
};

ReadonlyVfsFile& file_of(sqlite3_file* file) { return *reinterpret_cast<ReadonlyVfsFile*>(file); }

int file_fail(sqlite3_file* file, int code, std::string message) {
  file_of(file).last_error = code;
  return fail(code, std::move(message));
}

int x_close(sqlite3_file* file) {
  file_of(file).~ReadonlyVfsFile();
  return SQLITE_OK;
}

int x_read(sqlite3_file* file, void* buffer, int amount, sqlite3_int64 offset) {
  auto& self = file_of(file);
  auto* bytes = static_cast<std::uint8_t*>(buffer);
  const auto total = static_cast<std::size_t>(std::max(amount, 0));
  std::size_t filled = 0;
  while (filled < total) {
    if (offset < 0) return file_fail(file, SQLITE_IOERR_READ, "data_read_failed");
    auto got = budgeted_read(*self.reader, static_cast<std::uint64_t>(offset) + filled,
                             std::span(bytes + filled, total - filled));
    if (!got) return file_fail(file, SQLITE_IOERR_READ, got.error());
    if (got.value() == 0) {
      std::memset(bytes + filled, 0, total - filled);
      return file_fail(file, SQLITE_IOERR_SHORT_READ, "short read");
    }
    filled += got.value();
  }
  return SQLITE_OK;
}

int x_write(sqlite3_file* file, const void*, int, sqlite3_int64) {
  return file_fail(file, SQLITE_IOERR_WRITE, kReadonlyDenied);
}
int x_truncate(sqlite3_file* file, sqlite3_int64) { return file_fail(file, SQLITE_IOERR_TRUNCATE, kReadonlyDenied); }
int x_sync(sqlite3_file* file, int) { return file_fail(file, SQLITE_IOERR_FSYNC, kReadonlyDenied); }

int x_file_size(sqlite3_file* file, sqlite3_int64* size) {
  auto& self = file_of(file);
  if (auto live = self.reader->check_liveness(); !live) return file_fail(file, SQLITE_IOERR_FSTAT, live.error());
  *size = static_cast<sqlite3_int64>(self.reader->length());
  return SQLITE_OK;
}

int change_lock(sqlite3_file* file, int level, int failure) {
  auto& self = file_of(file);
  if (level == SQLITE_LOCK_NONE || level == SQLITE_LOCK_SHARED) {
    if (auto live = self.reader->check_liveness(); !live) return file_fail(file, failure, live.error());
    self.lock_level = level;
    return SQLITE_OK;
  }
  if (level == SQLITE_LOCK_RESERVED || level == SQLITE_LOCK_PENDING || level == SQLITE_LOCK_EXCLUSIVE) {
    return file_fail(file, failure, kReadonlyDenied);
  }
  return file_fail(file, failure, "invalid lock level");
}

int x_lock(sqlite3_file* file, int level) { return change_lock(file, level, SQLITE_IOERR_LOCK); }
int x_unlock(sqlite3_file* file, int level) { return change_lock(file, level, SQLITE_IOERR_UNLOCK); }

int x_check_reserved_lock(sqlite3_file*, int* reserved) {
  *reserved = 0;
  return SQLITE_OK;
}

char* sqlite_copy(const char* text) { return sqlite3_mprintf("%s", text); }

int x_file_control(sqlite3_file* file, int op, void* arg) {
  auto& self = file_of(file);
  switch (op) {
    case SQLITE_FCNTL_LOCKSTATE:
      *static_cast<int*>(arg) = self.lock_level;
      return SQLITE_OK;
    case SQLITE_FCNTL_LAST_ERRNO:
      *static_cast<int*>(arg) = self.last_error;
      return SQLITE_OK;
    case SQLITE_FCNTL_SIZE_HINT: {
      auto* hint = static_cast<sqlite3_int64*>(arg);
      if (hint == nullptr || *hint < 0) return file_fail(file, SQLITE_NOTFOUND, "expect size hint arg");
      if (auto live = self.reader->check_liveness(); !live) return file_fail(file, SQLITE_ERROR, live.error());
      if (static_cast<std::uint64_t>(*hint) < self.reader->length()) return SQLITE_OK;
      return file_fail(file, SQLITE_IOERR_TRUNCATE, kReadonlyDenied);
    }
    case SQLITE_FCNTL_CHUNK_SIZE: {
      auto* size = static_cast<int*>(arg);
      if (size == nullptr || *size < 0) return file_fail(file, SQLITE_NOTFOUND, "expect chunk_size arg");
      self.chunk_size = *size;
      return SQLITE_OK;
    }
    case SQLITE_FCNTL_PERSIST_WAL:
    case SQLITE_FCNTL_POWERSAFE_OVERWRITE: {
      bool& flag = op == SQLITE_FCNTL_PERSIST_WAL ? self.persist_wal : self.powersafe_overwrite;
      auto* value = static_cast<int*>(arg);
      if (*value < 0) {
        *value = flag ? 1 : 0;
      } else {
        flag = *value == 1;
      }
      return SQLITE_OK;
    }
    case SQLITE_FCNTL_VFSNAME:
      *static_cast<char**>(arg) = sqlite_copy(kReadonlyVfsName);
      return SQLITE_OK;
    case SQLITE_FCNTL_TEMPFILENAME:
      *static_cast<char**>(arg) = sqlite_copy(kTemporaryName);
      return SQLITE_OK;
    case SQLITE_FCNTL_HAS_MOVED:
      *static_cast<int*>(arg) = 0;
      return SQLITE_OK;
    case SQLITE_FCNTL_TRACE:
    case SQLITE_FCNTL_SYNC:
    case SQLITE_FCNTL_COMMIT_PHASETWO:
    case SQLITE_FCNTL_CKPT_DONE:
    case SQLITE_FCNTL_CKPT_START:
      return SQLITE_OK;
    default:
      return SQLITE_NOTFOUND;
  }
}

int x_sector_size(sqlite3_file*) { return 1024; }

int x_device_characteristics(sqlite3_file* file) {
  return file_of(file).powersafe_overwrite ? SQLITE_IOCAP_POWERSAFE_OVERWRITE : 0;
}

int x_shm_map(sqlite3_file*, int, int, int, void volatile** region) {
  *region = nullptr;
  return SQLITE_IOERR_SHMLOCK;
}
int x_shm_lock(sqlite3_file* file, int, int, int) {
  return file_fail(file, SQLITE_IOERR_SHMLOCK, "trying to lock wal index, which isn't created yet");
}
void x_shm_barrier(sqlite3_file*) {}
int x_shm_unmap(sqlite3_file*, int) { return SQLITE_OK; }

const sqlite3_io_methods kFileMethods = {
    2,
    x_close,
    x_read,
    x_write,
    x_truncate,
    x_sync,
    x_file_size,
    x_lock,
    x_unlock,
    x_check_reserved_lock,
    x_file_control,
    x_sector_size,
    x_device_characteristics,
    x_shm_map,
    x_shm_lock,
    x_shm_barrier,
    x_shm_unmap,
    nullptr,
    nullptr,
};

enum class Access { none, create_new, create, write, read };

Access access_of(int flags) {
  if ((flags & SQLITE_OPEN_CREATE) && (flags & SQLITE_OPEN_EXCLUSIVE)) return Access::create_new;
  if (flags & SQLITE_OPEN_CREATE) return Access::create;
  if (flags & SQLITE_OPEN_READWRITE) return Access::write;
  if (flags & SQLITE_OPEN_READONLY) return Access::read;
  return Access::none;
}

int kind_of(int flags) {
  for (int kind : {SQLITE_OPEN_MAIN_DB, SQLITE_OPEN_MAIN_JOURNAL, SQLITE_OPEN_TEMP_DB, SQLITE_OPEN_TEMP_JOURNAL,
                   SQLITE_OPEN_TRANSIENT_DB, SQLITE_OPEN_SUBJOURNAL, SQLITE_OPEN_SUPER_JOURNAL, SQLITE_OPEN_WAL}) {
    if (flags & kind) return kind;
  }
  return 0;
}

// Outcome of one open attempt under the program's rule.
struct Attempt {
  std::shared_ptr<BudgetedReader> reader;  // set on success
  bool denial = false;                     // else a plain failure when no reader
  std::string message;
};

Attempt attempt_open(std::string_view name, int kind, Access access) {
  if (kind != SQLITE_OPEN_MAIN_DB || access != Access::read) return {nullptr, true, kReadonlyDenied};
  auto reader = lookup(name);
  if (!reader) return {nullptr, true, kReadonlyDenied};
  if (auto live = reader->check_liveness(); !live) return {nullptr, false, live.error()};
  return {std::move(reader), false, {}};
}

int x_open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* file, int flags, int* out_flags) {
  if (file != nullptr) file->pMethods = nullptr;
  if (name != nullptr && !valid_utf8(name)) {
    return fail(SQLITE_CANTOPEN, std::string("open failed: database must be valid utf8 (received: ") + name + ")");
  }
  const int kind = kind_of(flags);
  Access access = access_of(flags);
  if (kind == 0 || access == Access::none) return fail(SQLITE_CANTOPEN, "invalid open flags");
  if (name == nullptr && !(flags & SQLITE_OPEN_DELETEONCLOSE)) {
    return fail(SQLITE_CANTOPEN, "delete on close expected for temporary database");
  }
  if (file == nullptr) return fail(SQLITE_CANTOPEN, "invalid file pointer");
  const bool powersafe =
      (flags & SQLITE_OPEN_URI) && name != nullptr ? sqlite3_uri_boolean(name, "psow", 1) != 0 : true;
  const std::string_view used_name = name != nullptr ? std::string_view(name) : std::string_view(kTemporaryName);

  int used_flags = flags;
  Attempt attempt = attempt_open(used_name, kind, access);
  if (!attempt.reader) {
    const bool creating = access == Access::create || access == Access::create_new;
    if (attempt.denial && creating &&
        (kind == SQLITE_OPEN_MAIN_JOURNAL || kind == SQLITE_OPEN_SUPER_JOURNAL || kind == SQLITE_OPEN_WAL) &&
        !lookup(used_name)) {
      return fail(SQLITE_READONLY_DIRECTORY, attempt.message);
    }
    if (attempt.denial && access != Access::read) {
      Attempt retry = attempt_open(used_name, kind, Access::read);
      if (retry.reader) {
        attempt = std::move(retry);
        used_flags =
            (flags & ~(SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_EXCLUSIVE)) | SQLITE_OPEN_READONLY;
      }
    } else if (!attempt.denial && access == Access::read) {
      return fail(SQLITE_IOERR, attempt.message);
    }
    if (!attempt.reader) return fail(SQLITE_CANTOPEN, attempt.message);
  }
  auto* self = new (file) ReadonlyVfsFile{};
  self->reader = std::move(attempt.reader);
  self->powersafe_overwrite = powersafe;
  self->base.pMethods = &kFileMethods;
  if (out_flags != nullptr) *out_flags = used_flags;
  return SQLITE_OK;
}

int x_delete(sqlite3_vfs*, const char* name, int) {
  if (!valid_utf8(name)) {
    return fail(SQLITE_ERROR, std::string("delete failed: database must be valid utf8 (received: ") + name + ")");
  }
  return fail(SQLITE_IOERR_DELETE, kReadonlyDenied);
}

int x_access(sqlite3_vfs*, const char* name, int flags, int* result) {
  *result = 0;
  if (flags != SQLITE_ACCESS_EXISTS && flags != SQLITE_ACCESS_READ && flags != SQLITE_ACCESS_READWRITE) {
    return fail(SQLITE_IOERR_ACCESS, "invalid access flags");
  }
  if (!valid_utf8(name) || flags == SQLITE_ACCESS_READWRITE) return SQLITE_OK;
  *result = lookup(name) ? 1 : 0;
  return SQLITE_OK;
}

int x_full_pathname(sqlite3_vfs*, const char* name, int out_size, char* out) {
  if (!valid_utf8(name)) {
    return fail(SQLITE_ERROR,
                std::string("full_pathname failed: database must be valid utf8 (received: ") + name + ")");
  }
  const std::size_t needed = std::strlen(name) + 1;
  if (out_size < 0 || needed > static_cast<std::size_t>(out_size) || needed > kReadonlyVfsMaxPathname) {
    return fail(SQLITE_CANTOPEN, "full pathname is too long");
  }
  std::memcpy(out, name, needed);
  return SQLITE_OK;
}

void* x_dl_open(sqlite3_vfs*, const char*) { return nullptr; }
void x_dl_error(sqlite3_vfs*, int size, char* out) {
  if (size <= 0) return;
  sqlite3_snprintf(size, out, "%s", "Loadable extensions are not supported");
}
void (*x_dl_sym(sqlite3_vfs*, void*, const char*))(void) { return nullptr; }
void x_dl_close(sqlite3_vfs*, void*) {}

int x_randomness(sqlite3_vfs*, int size, char* out) {
  int done = 0;
  while (done < size) {
    const int piece = std::min(size - done, 256);
    auto bytes = std::span(reinterpret_cast<std::uint8_t*>(out + done), static_cast<std::size_t>(piece));
    if (!platform::fill_random(bytes)) std::fill(bytes.begin(), bytes.end(), std::uint8_t{0});
    done += piece;
  }
  return std::max(size, 0);
}

int x_sleep(sqlite3_vfs*, int) { return 0; }

int x_current_time_int64(sqlite3_vfs*, sqlite3_int64* now) {
  const auto unix_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  *now = static_cast<sqlite3_int64>(unix_ms) + 210866760000000LL;
  return SQLITE_OK;
}

int x_current_time(sqlite3_vfs* vfs, double* now) {
  sqlite3_int64 ms = 0;
  x_current_time_int64(vfs, &ms);
  *now = static_cast<double>(ms) / 86400000.0;
  return SQLITE_OK;
}

int x_get_last_error(sqlite3_vfs*, int size, char* out) {
  auto error = last_vfs_error();
  if (!error) return 0;
  if (size < 0 || error->message.size() + 1 > static_cast<std::size_t>(size) ||
      error->message.find('\0') != std::string::npos) {
    return 1;
  }
  std::memcpy(out, error->message.c_str(), error->message.size() + 1);
  return error->code;
}

sqlite3_vfs g_vfs = {
    2,
    static_cast<int>(sizeof(ReadonlyVfsFile)),
    kReadonlyVfsMaxPathname,
    nullptr,
    kReadonlyVfsName,
    nullptr,
    x_open,
    x_delete,
    x_access,
    x_full_pathname,
    x_dl_open,
    x_dl_error,
    x_dl_sym,
    x_dl_close,
    x_randomness,
    x_sleep,
    x_current_time,
    x_get_last_error,
    x_current_time_int64,
    nullptr,
    nullptr,
    nullptr,
};

bool g_registered = false;

}  // namespace

bool ensure_readonly_vfs() {
  static std::once_flag once;
  std::call_once(once, [] { g_registered = sqlite3_vfs_register(&g_vfs, 0) == SQLITE_OK; });
  return g_registered;
}

sqlite3_vfs* readonly_vfs() { return ensure_readonly_vfs() ? &g_vfs : nullptr; }

VfsFileRegistration::VfsFileRegistration(std::string name, const std::shared_ptr<BudgetedReader>& reader)
    : name_(std::move(name)) {
  auto& table = registry();
  std::lock_guard lock(table.lock);
  table.entries[name_] = reader;
}

VfsFileRegistration::~VfsFileRegistration() {
  auto& table = registry();
  std::lock_guard lock(table.lock);
  table.entries.erase(name_);
}

std::optional<VfsLastError> last_vfs_error() {
  auto& slot = last_error_slot();
  std::lock_guard lock(slot.lock);
  return slot.error;
}

}  // namespace corvane_zozi_lib::user_data::formats::sqlite
