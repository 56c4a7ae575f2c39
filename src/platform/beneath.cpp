/*
 * Turns a path relative to an open folder into a handle or metadata, with failures returned as
 * errno codes. Lookups first go to try_openat2; when that yields no answer because the kernel
 * lacks the call, or when the caller picks the walk, walk() resolves the path component by
 * component. Opening a regular file takes two steps: an O_PATH handle is located and its type
 * checked, then the file is opened for reading and its device and inode are compared with the
 * located object. The remaining functions list a folder, read at an offset and own descriptors;
 * the one state shared between calls is the flag that remembers a missing openat2.
 */
#include "platform/beneath.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <deque>
#include <limits>
#include <memory>
#include <vector>

namespace corvane_zozi_lib::platform {
namespace {

// Takes the error number as an argument so that a caller can save errno before a cleanup call
// overwrites it.
Err<std::error_code> os_error(int e) { return make_err(std::error_code(e, std::system_category())); }
Err<std::error_code> last_error() { return os_error(errno); }

// Links expanded in one resolution before ELOOP, as the kernel counts them.
constexpr int kMaxLinkExpansions = 40;
// openat2 answers EAGAIN when a rename raced the lookup; it is retried.
constexpr int kMaxOpenat2Retries = 64;

// Goes from false to true once and is never reset. Relaxed order is enough because no other data
// depends on the flag: a thread that reads a stale false merely makes one more call that ends in
// ENOSYS.
std::atomic<bool> g_openat2_missing{false};

NodeType type_of_mode(unsigned mode) {
  if (S_ISREG(mode)) return NodeType::regular;
  if (S_ISDIR(mode)) return NodeType::directory;
  if (S_ISLNK(mode)) return NodeType::symlink;
  return NodeType::other;
}

// The empty path with AT_EMPTY_PATH makes statx describe the descriptor itself, so no name is
// looked up again and an O_PATH handle, even one on a symbolic link, works.
Result<NodeInfo, std::error_code> info_of(int fd) {
  struct statx stx {};
  if (::statx(fd, "", AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW | AT_STATX_SYNC_AS_STAT, STATX_BASIC_STATS | STATX_BTIME,
              &stx) != 0) {
    return last_error();
  }
  NodeInfo info;
  info.type = type_of_mode(stx.stx_mode);
  info.device = static_cast<std::uint64_t>(makedev(stx.stx_dev_major, stx.stx_dev_minor));
  info.inode = stx.stx_ino;
  // The kernel sets this bit only when the file system supplied a birth time; otherwise
  // birth_seconds stays empty, which keeps "unknown" apart from time 0.
  if (stx.stx_mask & STATX_BTIME) {
    info.birth_seconds = stx.stx_btime.tv_sec;
    info.birth_nanoseconds = stx.stx_btime.tv_nsec;
  }
  info.modified_seconds = stx.stx_mtime.tv_sec;
  info.modified_nanoseconds = stx.stx_mtime.tv_nsec;
  info.size = stx.stx_size;
  return info;
}

// openat2 beneath `dirfd`; nullopt when the kernel lacks the call.
std::optional<Result<Handle, std::error_code>> try_openat2(int dirfd, const std::string& path, std::uint64_t flags) {
  if (g_openat2_missing.load(std::memory_order_relaxed)) return std::nullopt;
  // The braces zero the whole struct, which matters because openat2 rejects a non-zero mode when
  // no file is being created.
  struct open_how how {};
  how.flags = flags | O_CLOEXEC;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  for (int attempt = 0;; ++attempt) {
    long fd = ::syscall(SYS_openat2, dirfd, path.c_str(), &how, sizeof how);
    if (fd >= 0) return Result<Handle, std::error_code>(Handle(static_cast<int>(fd)));
    int e = errno;
    if (e == ENOSYS) {
      g_openat2_missing.store(true, std::memory_order_relaxed);
      return std::nullopt;
    }
    // EAGAIN is retried while attempt is 0 to 63, so a 65th failure in a row is returned to the
    // caller. EINTR is repeated without a limit, though it advances the same counter.
    if ((e == EAGAIN && attempt < kMaxOpenat2Retries) || e == EINTR) continue;
    return Result<Handle, std::error_code>(os_error(e));
  }
}

// Drops empty parts and "." but keeps ".." for the walk to handle: "a//./b/" gives "a", "b". An
// empty path, "." and "/" all give an empty list.
std::deque<std::string> split_components(std::string_view path) {
  std::deque<std::string> parts;
  std::size_t start = 0;
  // The bound includes path.size() so that the last pass can take an empty tail; substr accepts a
  // start equal to the size.
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view part = path.substr(start, end - start);
    if (!part.empty() && part != ".") parts.emplace_back(part);
    start = end + 1;
  }
  return parts;
}

// The result of the component walk: the final object as an O_PATH handle,
// and where it was found (its folder and its name there; no name when the
// walk ended on a folder reached as "." or "..").
struct Walked {
  Handle node;
  Handle parent;  // O_PATH; invalid when the parent is the starting folder
  std::string name;
};

// Resolves `relative` beneath `root` one component at a time. Every
// component is opened with O_PATH|O_NOFOLLOW relative to the folder reached
// so far; a link is read and its target spliced into the remaining path
// (absolute targets refused), and ".." pops a folder of the walk, failing
// with EXDEV at the starting folder.
Result<Walked, std::error_code> walk(const Handle& root, std::string_view relative, bool follow_last) {
  std::deque<std::string> pending = split_components(relative);
  std::vector<Handle> stack;  // folders entered below root
  std::string last_name;
  int expansions = 0;
  // The folder the next name is looked up in. It is worked out anew on each call because pushes
  // and pops change the top of the stack.
  auto current = [&]() { return stack.empty() ? root.fd() : stack.back().fd(); };

  Handle node;
  bool node_is_stack_top = true;  // the walk ended on a folder of the stack (or root)
  while (!pending.empty()) {
    std::string name = std::move(pending.front());
    pending.pop_front();
    if (name == "..") {
      if (stack.empty()) return os_error(EXDEV);
      // Going up returns to the handle already held instead of asking the kernel for "..", so a
      // folder moved elsewhere during the walk cannot lead it out of root. For "a/../..", the
      // first ".." pops "a" and the second finds the stack empty and fails with EXDEV.
      stack.pop_back();
      node_is_stack_top = true;
      continue;
    }
    // O_PATH together with O_NOFOLLOW yields a handle on the link itself instead of an ELOOP
    // error, and a FIFO or device is located without being opened for input or output.
    int fd = ::openat(current(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return last_error();
    Handle opened(fd);
    auto info = info_of(opened.fd());
    if (!info) return make_err(info.error());
    const bool is_last = pending.empty();
    if (info->type == NodeType::symlink && (!is_last || follow_last)) {
      // The count covers the whole resolution, not one component, so links that point at each
      // other end here: 40 expansions pass and the 41st fails.
      if (++expansions > kMaxLinkExpansions) return os_error(ELOOP);
      std::vector<char> target(PATH_MAX + 1);
      // The empty name reads the link behind the handle just examined, so a swap of the name in
      // between has no effect.
      ssize_t n = ::readlinkat(opened.fd(), "", target.data(), target.size());
      if (n < 0) return last_error();
      // readlinkat cuts a long target without reporting it, so a completely filled buffer is
      // treated as too long.
      if (static_cast<std::size_t>(n) >= target.size()) return os_error(ENAMETOOLONG);
      std::string_view text(target.data(), static_cast<std::size_t>(n));
      if (text.empty()) return os_error(ENOENT);
      if (text.front() == '/') return os_error(EXDEV);
      auto spliced = split_components(text);
      // Pushed in reverse to keep the order: with "z" still pending, a link to "x/y" pushes "y"
      // and then "x", leaving "x", "y", "z". Moving the strings out does not change the size of
      // spliced, so the empty() test below still tells whether the target had components.
      for (auto it = spliced.rbegin(); it != spliced.rend(); ++it) pending.push_front(std::move(*it));
      if (spliced.empty()) node_is_stack_top = true;  // a link to "." names the folder it is in
      continue;
    }
    if (!is_last) {
      if (info->type != NodeType::directory) return os_error(ENOTDIR);
      stack.push_back(std::move(opened));
      node_is_stack_top = true;
      continue;
    }
    node = std::move(opened);
    last_name = std::move(name);
    node_is_stack_top = false;
  }

  Walked walked;
  if (node_is_stack_top) {
    // Opens a fresh descriptor because root belongs to the caller and cannot be moved into the
    // result.
    int fd = ::openat(current(), ".", O_PATH | O_CLOEXEC);
    if (fd < 0) return last_error();
    walked.node = Handle(fd);
    return walked;
  }
  walked.node = std::move(node);
  walked.name = std::move(last_name);
  // Moved out of the stack, which closes its remaining handles on return. With an empty stack the
  // object lies directly in root, and parent stays invalid to say so.
  if (!stack.empty()) walked.parent = std::move(stack.back());
  return walked;
}

bool same_node(const NodeInfo& a, const NodeInfo& b) { return a.device == b.device && a.inode == b.inode; }

// Checks what an opened file is: regular, and the very object that was
// resolved (when `expected` is given).
Result<Handle, std::error_code> require_regular(Handle file, const NodeInfo* expected) {
  // Asks the opened descriptor, not the path, so the answer holds for the very object the caller
  // will read. A mismatch gives EAGAIN, and no retry is made here.
  auto info = info_of(file.fd());
  if (!info) return make_err(info.error());
  if (info->type == NodeType::directory) return os_error(EISDIR);
  if (info->type != NodeType::regular) return os_error(EINVAL);
  if (expected && !same_node(*info, *expected)) return os_error(EAGAIN);
  return file;
}

// O_NONBLOCK keeps the open from waiting if a FIFO took the file's place after the type check, and
// O_NOCTTY keeps a terminal from becoming the controlling one.
constexpr int kFileFlags = O_RDONLY | O_NONBLOCK | O_NOCTTY;

Result<Handle, std::error_code> open_walk(const Handle& folder, std::string_view relative, Target target) {
  auto walked = walk(folder, relative, /*follow_last=*/true);
  if (!walked) return make_err(walked.error());
  auto info = info_of(walked->node.fd());
  if (!info) return make_err(info.error());
  if (target == Target::folder) {
    if (info->type != NodeType::directory) return os_error(ENOTDIR);
    // An O_PATH handle cannot list entries, so the folder is opened again through "." on that
    // handle, which reaches the same folder even if it has been renamed.
    int fd = ::openat(walked->node.fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return last_error();
    return Handle(fd);
  }
  if (info->type == NodeType::directory) return os_error(EISDIR);
  if (info->type != NodeType::regular) return os_error(EINVAL);
  // Re-open the name in its folder for reading, refusing a link that may
  // have replaced the file since it was resolved.
  int parent = walked->parent.valid() ? walked->parent.fd() : folder.fd();
  // The name cannot be empty here: a walk that ends without a name ends on a folder, and that has
  // already returned EISDIR.
  int fd = ::openat(parent, walked->name.c_str(), kFileFlags | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return last_error();
  return require_regular(Handle(fd), &*info);
}

}  // namespace

Handle& Handle::operator=(Handle&& other) noexcept {
  // Without this test a self-move would close the descriptor and then store its number again, to
  // be closed a second time later.
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.release();
  }
  return *this;
}

Handle::~Handle() {
  if (fd_ >= 0) ::close(fd_);
}

Result<NodeInfo, std::error_code> node_info(const Handle& handle) { return info_of(handle.fd()); }

Result<Handle, std::error_code> open_folder(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return last_error();
  return Handle(fd);
}

Result<std::filesystem::path, std::error_code> canonical_folder_path(const std::filesystem::path& path) {
  // Given a null buffer, realpath allocates the result with malloc, hence free as the deleter. It
  // fails if part of the path does not exist, but does not check that the result is a folder.
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
  if (!resolved) return last_error();
  return std::filesystem::path(resolved.get());
}

Result<Handle, std::error_code> open_beneath(const Handle& folder, std::string_view relative, Target target,
                                             Resolver resolver) {
  // The system calls take C strings, so a path with an embedded NUL would be cut there and name
  // something else.
  if (relative.find('\0') != std::string_view::npos) return os_error(EINVAL);
  if (resolver == Resolver::automatic) {
    // openat2 reports ENOENT for an empty path, whereas the walk takes it as the folder itself;
    // "." makes both agree.
    const std::string path(relative.empty() ? std::string_view(".") : relative);
    if (target == Target::folder) {
      if (auto opened = try_openat2(folder.fd(), path, O_RDONLY | O_DIRECTORY)) return std::move(*opened);
    } else if (auto located = try_openat2(folder.fd(), path, O_PATH)) {
      if (!*located) return make_err(located->error());
      auto info = info_of((*located)->fd());
      if (!info) return make_err(info.error());
      if (info->type == NodeType::directory) return os_error(EISDIR);
      if (info->type != NodeType::regular) return os_error(EINVAL);
      auto opened = try_openat2(folder.fd(), path, kFileFlags);
      if (!opened) return os_error(ENOSYS);
      if (!*opened) return make_err(opened->error());
      // The second lookup resolves the path afresh, so the located identity is passed along to
      // detect a replacement between the two.
      return require_regular(std::move(**opened), &*info);
    }
  }
  return open_walk(folder, relative, target);
}

Result<NodeInfo, std::error_code> stat_beneath_nofollow(const Handle& folder, std::string_view relative,
                                                        Resolver resolver) {
  if (relative.find('\0') != std::string_view::npos) return os_error(EINVAL);
  if (resolver == Resolver::automatic) {
    const std::string path(relative.empty() ? std::string_view(".") : relative);
    // With these flags a link in the last place is itself opened, so its own metadata is returned.
    if (auto located = try_openat2(folder.fd(), path, O_PATH | O_NOFOLLOW)) {
      if (!*located) return make_err(located->error());
      return info_of((*located)->fd());
    }
  }
  auto walked = walk(folder, relative, /*follow_last=*/false);
  if (!walked) return make_err(walked.error());
  return info_of(walked->node.fd());
}

Result<Unit, std::error_code> read_folder(const Handle& folder, const std::function<bool(const FolderEntry&)>& visit) {
  // A duplicated descriptor would share its read position with the caller's handle; opening "."
  // gives an independent one that starts at the first entry.
  int fd = ::openat(folder.fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return last_error();
  DIR* dir = ::fdopendir(fd);
  if (!dir) {
    // Saved first because close may change errno. The descriptor still belongs to this function
    // here; after a successful fdopendir, closedir closes it.
    int e = errno;
    ::close(fd);
    return os_error(e);
  }
  std::unique_ptr<DIR, decltype(&::closedir)> owned(dir, &::closedir);
  for (;;) {
    // readdir returns null both at the end and on failure, and leaves errno alone at the end, so
    // it must be cleared before each call to tell them apart.
    errno = 0;
    struct dirent* entry = ::readdir(dir);
    if (!entry) {
      if (errno != 0) return last_error();
      return Unit{};
    }
    std::string_view name(entry->d_name);
    if (name == "." || name == "..") continue;
    FolderEntry out{name, NodeType::other};
    switch (entry->d_type) {
      case DT_REG:
        out.type = NodeType::regular;
        break;
      case DT_DIR:
        out.type = NodeType::directory;
        break;
      case DT_LNK:
        out.type = NodeType::symlink;
        break;
      // Some file systems do not store the type in the entry, so it is looked up, without
      // following a link.
      case DT_UNKNOWN: {
        struct stat st {};
        if (::fstatat(::dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) return last_error();
        out.type = type_of_mode(st.st_mode);
        break;
      }
      default:
        break;
    }
    // The name in out points into the buffer of readdir, so visit must copy it to keep it after
    // returning. Stopping early counts as success.
    if (!visit(out)) return Unit{};
  }
}

Result<std::size_t, std::error_code> read_at(const Handle& file, std::uint64_t offset, std::span<std::uint8_t> out) {
  // off_t is signed, so a larger offset would turn negative in the cast below.
  if (offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) return os_error(EINVAL);
  for (;;) {
    ssize_t n = ::pread(file.fd(), out.data(), out.size(), static_cast<off_t>(offset));
    // May be fewer bytes than asked for, so a caller that needs the full span has to call again at
    // offset plus the result. An empty span also gives 0, which then does not mean the end of the
    // file.
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    return last_error();
  }
}

}  // namespace corvane_zozi_lib::platform
