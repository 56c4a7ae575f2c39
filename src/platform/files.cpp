/*
 * Wraps POSIX file calls for creating folders, reading capped files and replacing files, with
 * failures returned as error codes. Both ways of replacing a file follow the same order: write a
 * temporary file, flush it, close it, rename it over the target, then flush the folder. Until the
 * rename succeeds, a failure removes the temporary file; a writer that dies first leaves one
 * behind. The cleanup function finds such leftovers of the streamed writer by the shared name
 * prefix, length and age.
 */
#include "platform/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace corvane_zozi_lib::platform {
namespace {

std::error_code errno_code(int e) { return std::error_code(e, std::system_category()); }

Err<std::error_code> last_error() { return make_err(errno_code(errno)); }

// Owns one descriptor and closes it on scope exit. A failed open is held as a negative value, so
// callers check get() first.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  // Closes now and reports the result (a deferred write error can show here).
  int close() {
    int rc = ::close(fd_);
    // Cleared even when close fails, so the destructor cannot close the same number again after
    // another thread has been given it.
    fd_ = -1;
    return rc;
  }

 private:
  int fd_;
};

bool is_directory(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::filesystem::path folder_of(const std::filesystem::path& target) {
  auto dir = target.parent_path();
  // A bare name such as "notes.txt" has no parent path, and its folder is the working directory.
  return dir.empty() ? std::filesystem::path(".") : dir;
}

// The kernel caps one read/write at just under 2 GiB anyway.
constexpr std::size_t kMaxChunk = std::size_t{1} << 30;

}  // namespace

Result<Unit, std::error_code> create_directories(const std::filesystem::path& dir, mode_t mode) {
  if (dir.empty()) return make_err(errno_code(ENOENT));
  std::filesystem::path prefix;
  for (const auto& part : dir) {
    prefix /= part;
    // The root needs no mkdir, and a trailing slash yields an empty last part. For "/a/b/" only
    // "/a" and "/a/b" are tried.
    if (part == prefix.root_path() || part.empty()) continue;
    const std::string p = prefix.string();
    if (::mkdir(p.c_str(), mode) == 0) continue;
    // Saved because the stat in is_directory may overwrite errno.
    const int e = errno;
    // EEXIST is the usual answer for an existing folder, but a read-only or
    // unwritable parent may answer otherwise; what counts is what is there.
    if (is_directory(p)) continue;
    return make_err(errno_code(e == EEXIST ? ENOTDIR : e));
  }
  return Unit{};
}

Result<ReadOutcome, std::error_code> read_regular_file(const std::filesystem::path& path, std::uint64_t max_bytes) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) {
    if (errno == ENOENT) return ReadOutcome{ReadStatus::not_found, {}};
    return last_error();
  }
  struct stat st;
  // Checks the opened descriptor rather than the path, so the type and size belong to the very
  // file that is read.
  if (::fstat(fd.get(), &st) != 0) return last_error();
  if (!S_ISREG(st.st_mode)) return ReadOutcome{ReadStatus::not_regular, {}};
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (size > max_bytes) return ReadOutcome{ReadStatus::too_large, {}};

  // One byte beyond the reported size, so the usual case sees end of file
  // without growing the buffer; a file that grows is still capped.
  ReadOutcome out{ReadStatus::ok, std::string(static_cast<std::size_t>(size) + 1, '\0')};
  std::string& buf = out.contents;
  std::size_t filled = 0;
  for (;;) {
    if (filled == buf.size()) {
      // A buffer already larger than the cap and full proves the file is too large. With a cap of
      // 10 and a 10-byte file the buffer has 11 bytes: a read of 10 and then 0 ends normally,
      // while an eleventh byte lands here.
      if (buf.size() > max_bytes) return ReadOutcome{ReadStatus::too_large, {}};
      // Doubles, with a floor of 4096, which helps files that report size 0 but have contents.
      // Growth stops at one byte past the cap, enough to detect an excess.
      const std::uint64_t grown = std::max<std::uint64_t>(buf.size() * 2, 4096);
      buf.resize(static_cast<std::size_t>(std::min<std::uint64_t>(grown, max_bytes + 1)));
    }
    const std::size_t room = std::min(buf.size() - filled, kMaxChunk);
    const ssize_t n = ::read(fd.get(), buf.data() + filled, room);
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_error();
    }
    if (n == 0) break;
    filled += static_cast<std::size_t>(n);
  }
  if (filled > max_bytes) return ReadOutcome{ReadStatus::too_large, {}};
  buf.resize(filled);
  return out;
}

std::string temp_file_prefix(const std::filesystem::path& target) {
  std::string prefix = ".";  // built by appends: GCC 12 warns falsely on "." + string
  prefix += target.filename().string();
  prefix += ".tmp-";
  return prefix;
}

Result<Unit, std::error_code> write_file_atomically(const std::filesystem::path& target, std::string_view contents,
                                                    mode_t mode) {
  return write_file_atomically(
      target, [contents](const ChunkSink& sink) { return sink(contents); }, mode);
}

Result<Unit, std::error_code> write_file_atomically(const std::filesystem::path& target,
                                                    const std::function<bool(const ChunkSink&)>& produce, mode_t mode) {
  const std::filesystem::path dir = folder_of(target);
  // mkostemp replaces the six X characters in place, so temp then holds the real name that unlink
  // and rename use. The file shares the target's folder because rename cannot cross file systems.
  std::string temp = (dir / (temp_file_prefix(target) + "XXXXXX")).string();
  Fd fd(::mkostemp(temp.data(), O_CLOEXEC));  // created 0600
  if (fd.get() < 0) return last_error();

  // The errno argument is evaluated before unlink runs, so the original error is the one reported.
  auto fail = [&temp](int e) -> Err<std::error_code> {
    ::unlink(temp.c_str());
    return make_err(errno_code(e));
  };

  // fchmod ignores the umask, so the file gets exactly the requested mode.
  if ((mode & 07777) != 0600 && ::fchmod(fd.get(), mode) != 0) return fail(errno);
  int write_error = 0;
  const ChunkSink sink = [&fd, &write_error](std::string_view piece) {
    std::size_t done = 0;
    // A write may take only part of the piece, so the loop goes on from what was accepted. An
    // empty piece succeeds without a write.
    while (done < piece.size()) {
      const std::size_t chunk = std::min(piece.size() - done, kMaxChunk);
      const ssize_t n = ::write(fd.get(), piece.data() + done, chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        write_error = n < 0 ? errno : EIO;  // no progress: never spin
        return false;
      }
      done += static_cast<std::size_t>(n);
    }
    return true;
  };
  bool produced = false;
  // An exception from produce passes on to the caller, but only after the temporary file is
  // removed; the Fd destructor closes the descriptor.
  try {
    produced = produce(sink);
  } catch (...) {
    ::unlink(temp.c_str());
    throw;
  }
  if (!produced) return fail(write_error != 0 ? write_error : ECANCELED);
  // Must come before the rename; otherwise a crash could leave the target's name on data that
  // never reached the device.
  if (::fsync(fd.get()) != 0) return fail(errno);
  if (fd.close() != 0) return fail(errno);
  if (::rename(temp.c_str(), target.c_str()) != 0) return fail(errno);

  // The rename is durable only once the folder's entry is on the device.
  Fd dir_fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // From here on the temporary name is gone and the target already replaced, so errors return
  // without the unlink.
  if (dir_fd.get() < 0) return last_error();
  if (::fsync(dir_fd.get()) != 0) return last_error();
  return Unit{};
}

Result<Unit, std::error_code> write_file_through(const std::filesystem::path& target, const std::filesystem::path& temp,
                                                 std::string_view contents, mode_t mode) {
  // Here the umask does apply to mode, unlike in write_file_atomically. The cleanup lambda is
  // defined only after this open succeeds, so a file that already existed under the temporary name
  // is not deleted.
  Fd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
  if (fd.get() < 0) return last_error();
  auto fail = [&temp](int e) -> Err<std::error_code> {
    ::unlink(temp.c_str());
    return make_err(errno_code(e));
  };
  std::size_t done = 0;
  while (done < contents.size()) {
    const ssize_t n = ::write(fd.get(), contents.data() + done, std::min(contents.size() - done, kMaxChunk));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail(n < 0 ? errno : EIO);
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd.get()) != 0) return fail(errno);
  if (fd.close() != 0) return fail(errno);
  if (::rename(temp.c_str(), target.c_str()) != 0) return fail(errno);
  Fd dir_fd(::open(folder_of(target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir_fd.get() < 0) return last_error();
  if (::fsync(dir_fd.get()) != 0) return last_error();
  return Unit{};
}

std::size_t remove_stale_temp_files(const std::filesystem::path& target, std::chrono::seconds min_age) {
  const std::string prefix = temp_file_prefix(target);
  const std::filesystem::path dir = folder_of(target);
  DIR* listing = ::opendir(dir.c_str());
  if (listing == nullptr) return 0;
  const auto cutoff = std::chrono::system_clock::now() - min_age;
  // Belongs to the listing and is closed by closedir, so it must not be wrapped in an Fd.
  const int dir_fd = ::dirfd(listing);
  std::size_t removed = 0;
  while (const dirent* entry = ::readdir(listing)) {
    const std::string_view name(entry->d_name);
    // mkostemp fills exactly six characters after the prefix.
    if (name.size() != prefix.size() + 6 || name.substr(0, prefix.size()) != prefix) continue;
    struct stat st;
    // Looks at the entry itself, not a link's destination, so a symlink with a matching name is
    // skipped by the type check below.
    if (::fstatat(dir_fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISREG(st.st_mode)) continue;
    const auto modified =
        std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
    // With a min_age of 60 seconds, a file changed 30 seconds ago is later than the cutoff and
    // stays.
    if (modified > cutoff) continue;
    if (::unlinkat(dir_fd, entry->d_name, 0) == 0) ++removed;
  }
  ::closedir(listing);
  return removed;
}

}  // namespace corvane_zozi_lib::platform
