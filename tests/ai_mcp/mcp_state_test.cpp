/*
 * Runs the broker's start, stop, preference and credential operations against real files in a
 * throwaway folder, and checks both the returned codes and what is left on disk. A typical test
 * plants files, builds an McpState from the fixture's environment, starts it, and compares the
 * result with the files. The state allows one live broker, so tests that start twice stop in
 * between unless the refusal or the replacement is the point. The token lives in a file, or in an
 * in-memory credential store when the environment is given one. The last test calls the file
 * helpers directly.
 */
#include "ai_mcp/mcp_state.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "ai_mcp/mcp_files.h"
#include "ai_mcp/pairing_token.h"
#include "fakes/thread_exit_probe.h"
#include "platform/credential_store.h"
#include "platform/random.h"
#include "support.h"

namespace corvane_zozi_lib::ai_mcp {
namespace {

namespace fs = std::filesystem;
using namespace ai_mcp::testing;

// Owns a fresh directory for one test and removes it with all its contents at the end.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "cz-mcp-XXXXXX").string();
    // mkdtemp overwrites the six X characters in place with a unique suffix, so it needs the
    // writable buffer of a local string.
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempDir() {
    std::error_code ignored;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Truncates an existing file in place, so its mode and owner stay. A new file gets its mode from
// the umask, which is why tests that depend on the mode set it afterwards.
void write(const fs::path& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// A file that is missing or cannot be opened reads as an empty string, so a comparison with
// non-empty text also proves that the file exists.
std::string read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Fails without filling the span, so a caller that ignored the result would be left with a token
// made of whatever the buffer held.
Result<Unit, std::error_code> broken_random(std::span<std::uint8_t>) {
  return make_err(std::make_error_code(std::errc::io_error));
}

// The folder and the event sink belong to the fixture, so they outlive the McpState that each test
// body creates, including any events delivered while that state shuts down.
class McpStateTest : public ::testing::Test {
 protected:
  // A null store selects the token file; a given store takes the token instead, and no token file
  // is written.
  McpEnvironment environment(std::shared_ptr<platform::CredentialStore> store = nullptr,
                             RandomSource random = platform::fill_random) {
    McpEnvironment env;
    // The path is captured by value. Nothing creates the folder here: a start has to do that
    // itself, or a test does it to plant files first.
    env.storage_dir = [dir = storage()]() -> Result<fs::path, Code> { return dir; };
    env.tokens = TokenStore{std::move(store), random};
    env.executable = []() -> Result<fs::path, std::error_code> { return fs::path("/opt/corvane/corvane-zozi"); };
    return env;
  }
  fs::path storage() const { return temp.path() / "store"; }
  fs::path file(std::string_view name) const { return storage() / name; }

  TempDir temp;
  RecordingSink events;
};

TEST_F(McpStateTest, StartWritesTheFilesAndStopRemovesTheRuntimeFile) {
  McpState state(environment());
  auto first = start(state, events.sink(), false);
  ASSERT_TRUE(first.ok()) << first.error();
  EXPECT_EQ(first->server_id.size(), 32u);
  EXPECT_EQ(first->executable, "/opt/corvane/corvane-zozi");
  EXPECT_EQ(first->runtime_file, file(kRuntimeFile).string());
  EXPECT_EQ(read(file(kRuntimeFile)), contracts::encode_runtime_endpoint(first->server_id, first->port));
  EXPECT_EQ(read(file(kTokenFile)), first->token);
  EXPECT_TRUE(is_pairing_token(first->token));
  struct stat st;
  ASSERT_EQ(::stat(file(kTokenFile).c_str(), &st), 0);
  // The mask drops the file type bits, leaving just the permissions to compare.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(storage().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_FALSE(fs::exists(file(kPreferencesFile)));  // remember = false

  // A second start touches nothing.
  const auto runtime_before = read(file(kRuntimeFile));
  // Passing remember = true makes the refusal observable: had the preference been written before
  // the check for a running broker, the preferences file would exist now.
  auto second = start(state, events.sink(), true);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error(), kAlreadyRunning);
  EXPECT_EQ(read(file(kRuntimeFile)), runtime_before);
  EXPECT_FALSE(fs::exists(file(kPreferencesFile)));

  // An id that does not match gives the same error as no broker at all, and the running broker is
  // left alone, as the next stop shows.
  EXPECT_EQ(stop(state, "0123", false).error(), kNotRunning);
  ASSERT_TRUE(stop(state, first->server_id, false).ok());
  EXPECT_FALSE(fs::exists(file(kRuntimeFile)));
  EXPECT_EQ(stop(state, first->server_id, false).error(), kNotRunning);

  // Start again: a new server id and port, the same token.
  auto third = start(state, events.sink(), true);
  ASSERT_TRUE(third.ok());
  EXPECT_NE(third->server_id, first->server_id);
  EXPECT_EQ(third->token, first->token);
  // The third start had remember set, so the preference now reads true; the stop with disable
  // below turns it to false.
  EXPECT_EQ(enabled(state).value(), true);
  // The old id does not stop the new broker.
  EXPECT_EQ(stop(state, first->server_id, true).error(), kNotRunning);
  EXPECT_TRUE(server_for(state, third->server_id).ok());
  ASSERT_TRUE(stop(state, third->server_id, true).ok());
  EXPECT_EQ(enabled(state).value(), false);
  EXPECT_EQ(server_for(state, third->server_id).error(), kNotRunning);
}

TEST_F(McpStateTest, TheTokenFileIsUsedAsStoredOrReplaced) {
  const std::string upper(64, 'A');
  struct Case {
    std::string name;
    std::string content;
    std::optional<std::string> used;  // none: a new token replaces it
    std::optional<Code> error;
  };
  // Without an error, an empty `used` means the stored text is no token and is replaced. The
  // lengths sit at the edges: upper.substr(1) has 64 - 1 = 63 digits, while 63 times 'a' plus 'g'
  // has the right length but one wrong digit. 8193 bytes is one over the 8192 that the atomic
  // writer accepts, and such a file fails the start instead of being replaced.
  const std::vector<Case> cases = {
      {"upper case", upper, upper, {}},
      {"line end", upper + "\r\n", upper, {}},
      {"unicode white space", "\xE3\x80\x80" + upper + "\xC2\xA0", upper, {}},
      {"63 digits", upper.substr(1), {}, {}},
      {"not hex", std::string(63, 'a') + "g", {}, {}},
      {"not utf-8", upper + "\xFF", {}, {}},
      {"8193 bytes", std::string(8193, 'a'), {}, kStorageInvalid},
  };
  for (const Case& c : cases) {
    fs::create_directories(storage());
    write(file(kTokenFile), c.content);
    // A new state for each case, so the token can come only from the file just written.
    McpState state(environment());
    auto started = start(state, events.sink(), false);
    if (c.error) {
      ASSERT_FALSE(started.ok()) << c.name;
      EXPECT_EQ(started.error(), *c.error) << c.name;
      EXPECT_FALSE(fs::exists(file(kRuntimeFile))) << c.name;
      continue;
    }
    ASSERT_TRUE(started.ok()) << c.name << ": " << started.error();
    if (c.used) {
      EXPECT_EQ(started->token, *c.used) << c.name;
      // Compared with the full content, not the trimmed token: for the line end case the file
      // still holds 66 bytes, although the token in use has 64.
      EXPECT_EQ(read(file(kTokenFile)), c.content) << c.name << ": the file is not rewritten";
    } else {
      EXPECT_TRUE(is_pairing_token(started->token)) << c.name;
      EXPECT_EQ(read(file(kTokenFile)), started->token) << c.name;
    }
    // Also removes the runtime file, so the failing case that follows does not find one left by an
    // earlier start.
    stop_server(state);
  }
}

// The token file is this user's secret: a link is never followed, a second
// name or another owner is refused (the start fails, nothing is rewritten),
// and rights wider than 0600 are narrowed while the token is kept.
TEST_F(McpStateTest, TheTokenFileIsUsedOnlyAsThisUsersPrivateFile) {
  const std::string token(64, 'b');
  const fs::path elsewhere = temp.path() / "elsewhere.txt";
  // Each function plants one kind of refused file. It runs after `elsewhere` has been written with
  // a valid token, so the content gives no reason for the refusal.
  const std::vector<std::pair<std::string, std::function<void()>>> refused = {
      {"symbolic link", [&] { fs::create_symlink(elsewhere, file(kTokenFile)); }},
      {"second name",
       [&] {
         // The copy is a regular file of this user; the hard link then raises its link count to 2,
         // which is the one thing wrong with it.
         fs::copy_file(elsewhere, file(kTokenFile));
         fs::create_hard_link(file(kTokenFile), temp.path() / "second-name.txt");
       }},
  };
  for (const auto& [name, plant] : refused) {
    // The planting calls fail if their target already exists, so both places are cleared. The
    // second name lies outside the storage folder and needs its own removal.
    fs::remove_all(storage());
    fs::remove(temp.path() / "second-name.txt");
    fs::create_directories(storage());
    write(elsewhere, token);
    // A mode wider than 0600, so that narrowing the rights through the symbolic link would show up
    // in the check of `elsewhere` below.
    fs::permissions(elsewhere, fs::perms(0644));
    plant();
    McpState state(environment());
    auto started = start(state, events.sink(), false);
    ASSERT_FALSE(started.ok()) << name;
    EXPECT_EQ(started.error(), kStorageUnavailable) << name;
    EXPECT_FALSE(fs::exists(file(kRuntimeFile))) << name;
    EXPECT_EQ(read(elsewhere), token) << name;
    EXPECT_EQ(fs::status(elsewhere).permissions(), fs::perms(0644)) << name;
  }

  for (const auto perms : {fs::perms(0644), fs::perms(0666), fs::perms(0640)}) {
    fs::remove_all(storage());
    fs::create_directories(storage());
    write(file(kTokenFile), token);
    // Set explicitly, because the mode that write leaves depends on the umask.
    fs::permissions(file(kTokenFile), perms);
    McpState state(environment());
    auto started = start(state, events.sink(), false);
    ASSERT_TRUE(started.ok()) << started.error();
    EXPECT_EQ(started->token, token);
    EXPECT_EQ(read(file(kTokenFile)), token);
    EXPECT_EQ(fs::status(file(kTokenFile)).permissions(), fs::perms(0600));
    stop_server(state);
  }
}

TEST_F(McpStateTest, ATokenFileOfAnotherUserIsRefused) {
  // Only a privileged process may give a file away with chown.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the file to another user";
  fs::create_directories(storage());
  write(file(kTokenFile), std::string(64, 'c'));
  ASSERT_EQ(::chown(file(kTokenFile).c_str(), 65534, 65534), 0);
  McpState state(environment());
  EXPECT_EQ(start(state, events.sink(), false).error(), kStorageUnavailable);
  // Root can read and write the file whatever its owner, so the refusal has to come from an
  // ownership check and not from a failed open.
  EXPECT_EQ(read(file(kTokenFile)), std::string(64, 'c'));
  struct stat st;
  ASSERT_EQ(::stat(file(kTokenFile).c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 65534u);
}

TEST_F(McpStateTest, FilesThatAreNotRegularFailWithoutBlocking) {
  fs::create_directories(storage());
  // Opening a FIFO for reading normally blocks until a writer appears, and there is none here. A
  // plain open would hang the test instead of failing it.
  ASSERT_EQ(::mkfifo(file(kTokenFile).c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo(file(kPreferencesFile).c_str(), 0600), 0);
  McpState state(environment());
  EXPECT_EQ(start(state, events.sink(), false).error(), kStorageUnavailable);
  EXPECT_EQ(enabled(state).error(), kStorageUnavailable);
  fs::remove(file(kTokenFile));
  // A directory can be opened for reading on Linux, so a successful open does not prove that the
  // path is a regular file.
  fs::create_directory(file(kTokenFile));
  EXPECT_EQ(start(state, events.sink(), false).error(), kStorageUnavailable);
}

TEST_F(McpStateTest, EnabledReadsOnlyAValidPreference) {
  McpState state(environment());
  // A missing preference means false, not an error; only a file that exists and is malformed gives
  // kStorageInvalid.
  EXPECT_EQ(enabled(state).value(), false);  // no file, no folder
  fs::create_directories(storage());
  // Member order and surrounding white space are free. Another version, an extra member, a number
  // in place of the boolean and text after the object are each refused, and 8193 spaces are over
  // the size limit.
  const std::vector<std::pair<std::string, std::optional<bool>>> cases = {
      {R"({"version":1,"enabled":true})", true},
      {R"( {"enabled":false,"version":1} )", false},
      {R"({"version":2,"enabled":true})", std::nullopt},
      {R"({"version":1,"enabled":true,"x":0})", std::nullopt},
      {R"({"version":1,"enabled":1})", std::nullopt},
      {R"({"version":1,"enabled":true}x)", std::nullopt},
      {std::string(8193, ' '), std::nullopt},
  };
  // One state serves all the cases, so each call has to read the file again rather than remember
  // an earlier answer.
  for (const auto& [text, expected] : cases) {
    write(file(kPreferencesFile), text);
    auto got = enabled(state);
    if (expected) {
      ASSERT_TRUE(got.ok()) << text;
      EXPECT_EQ(*got, *expected) << text;
    } else {
      ASSERT_FALSE(got.ok()) << text.substr(0, 60);
      EXPECT_EQ(got.error(), kStorageInvalid);
    }
  }
}

TEST_F(McpStateTest, AFailedDisableLeavesTheBrokerRunning) {
  McpState state(environment());
  auto started = start(state, events.sink(), false);
  ASSERT_TRUE(started.ok());
  fs::create_directory(file(kPreferencesFile));  // cannot be replaced by a file
  // The preference is written before the broker is stopped. In the other order a failed write
  // would leave the broker gone while the caller was told that the stop had failed.
  EXPECT_EQ(stop(state, started->server_id, true).error(), kStorageUnavailable);
  EXPECT_TRUE(server_for(state, started->server_id).ok());
  EXPECT_TRUE(fs::exists(file(kRuntimeFile)));
  // With remember, a preference that cannot be written undoes the start.
  ASSERT_TRUE(stop(state, started->server_id, false).ok());
  // The directory still blocks the preference. The start has to take back what it had already
  // done, so no runtime file may point to a broker that is not there.
  EXPECT_EQ(start(state, events.sink(), true).error(), kStorageUnavailable);
  EXPECT_FALSE(fs::exists(file(kRuntimeFile)));
}

TEST_F(McpStateTest, AStopLeavesARuntimeFileOfAnotherRunInPlace) {
  McpState state(environment());
  auto started = start(state, events.sink(), false);
  ASSERT_TRUE(started.ok());
  // A well-formed endpoint with another server id, as a different run would write it. The stop
  // must compare the content before deleting, or it would cut clients off from that other broker.
  const std::string other = contracts::encode_runtime_endpoint(std::string(32, 'f'), 4000);
  write(file(kRuntimeFile), other);
  stop_server(state);
  EXPECT_EQ(read(file(kRuntimeFile)), other);
}

// Shuts the listening socket on `port` down from outside, so that the
// broker's next accept fails for good.
bool break_listener(std::uint16_t port) {
  // Lists this process's own open descriptors, since the broker runs inside the test and does not
  // hand out its socket.
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    const int fd = std::stoi(entry.path().filename().string());
    sockaddr_in address{};
    socklen_t length = sizeof address;
    int listening = 0;
    socklen_t flag_length = sizeof listening;
    // getsockname fails for descriptors that are not sockets, and the family check makes sure that
    // sin_port is meaningful.
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0 || address.sin_family != AF_INET) {
      continue;
    }
    // Accepted connections share the listener's local port, so the port alone could pick the wrong
    // socket; SO_ACCEPTCONN is set only on the listening one.
    if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &flag_length) != 0 || !listening) continue;
    // The socket is shut down but not closed. The descriptor number stays with the broker, so its
    // own close cannot hit a descriptor opened since.
    if (ntohs(address.sin_port) == port) return ::shutdown(fd, SHUT_RDWR) == 0;
  }
  return false;
}

TEST_F(McpStateTest, ABrokerWhoseListenerFailedIsReplacedByTheNextStart) {
  McpState state(environment());
  auto first = start(state, events.sink(), false);
  ASSERT_TRUE(first.ok());
  auto running = server_for(state, first->server_id);
  ASSERT_TRUE(running.ok());
  ASSERT_TRUE(break_listener(first->port));
  // The accept fails on the broker's side in its own time, so the test waits for it to mark itself
  // stopped. A start before that could still find a running broker.
  ASSERT_TRUE(eventually([&] { return (*running)->stopped(); }));
  // No stop comes first: a broker that ended by itself does not count as running and gives no
  // kAlreadyRunning.
  auto second = start(state, events.sink(), false);
  ASSERT_TRUE(second.ok()) << second.error();
  EXPECT_NE(second->server_id, first->server_id);
  EXPECT_EQ(read(file(kRuntimeFile)), contracts::encode_runtime_endpoint(second->server_id, second->port));
}

// A stop returns at once; the broker's threads (and their OpenSSL clean-up)
// end before the state does, whether it was stopped or still running.
TEST_F(McpStateTest, ItsBrokersThreadsHaveEndedWhenTheStateIsGone) {
  for (const bool stopped_first : {true, false}) {
    RecordingSink seen;
    auto probe = std::make_shared<thread_probe::ThreadExitProbe>();
    auto state = std::make_unique<McpState>(environment());
    auto started = start(
        *state,
        [probe, record = seen.sink()](const contracts::McpConnectionEvent& event) {
          thread_probe::mark_thread(probe);
          return record(event);
        },
        false);
    ASSERT_TRUE(started.ok());
    LineClient client(started->port);
    ASSERT_EQ(client.pair(started->token), std::string(kReadyLine));
    // Waits for one event, so that at least one broker thread is marked; with none marked, the
    // final check would have nothing to prove.
    ASSERT_TRUE(seen.wait_kind("1", contracts::McpConnectionKind::opened));
    if (stopped_first) {
      ASSERT_TRUE(stop(*state, started->server_id, false).ok());
    }
    // The client is still connected here, so the shutdown has to end the threads itself and cannot
    // count on the other side leaving.
    state.reset();
    EXPECT_TRUE(probe->all_ended()) << (stopped_first ? "a stopped broker" : "a running broker");
  }
}

TEST_F(McpStateTest, ResetCredentialsIsRefusedWhileRunning) {
  McpState state(environment());
  ASSERT_TRUE(reset_credentials(state).ok());  // nothing stored yet
  auto started = start(state, events.sink(), false);
  ASSERT_TRUE(started.ok());
  EXPECT_EQ(reset_credentials(state).error(), kRunning);
  EXPECT_TRUE(fs::exists(file(kTokenFile)));
  stop_server(state);
  ASSERT_TRUE(reset_credentials(state).ok());
  EXPECT_FALSE(fs::exists(file(kTokenFile)));
  auto again = start(state, events.sink(), false);
  ASSERT_TRUE(again.ok());
  // Reset removed the stored token, so this start had to make a new one; a stop alone keeps it.
  EXPECT_NE(again->token, started->token);
}

TEST_F(McpStateTest, CredentialStoreModeKeepsTheTokenThere) {
  auto store = std::make_shared<platform::MemoryCredentialStore>();
  McpState state(environment(store));
  auto started = start(state, events.sink(), false);
  ASSERT_TRUE(started.ok()) << started.error();
  EXPECT_EQ(store->peek(pairing_token_entry()), started->token);
  EXPECT_EQ(pairing_token_entry().service, "corvane-zozi.mcp");
  EXPECT_EQ(pairing_token_entry().account, "pairing-token-v1");
  EXPECT_FALSE(fs::exists(file(kTokenFile)));
  stop_server(state);

  // A stored token in upper case is used unchanged; a malformed one replaced.
  store->put(pairing_token_entry(), std::string(64, 'B'));
  auto upper = start(state, events.sink(), false);
  ASSERT_TRUE(upper.ok());
  EXPECT_EQ(upper->token, std::string(64, 'B'));
  stop_server(state);
  // Five characters are no token, so the start replaces the entry in the store, just as it
  // replaces a malformed file.
  store->put(pairing_token_entry(), "short");
  auto replaced = start(state, events.sink(), false);
  ASSERT_TRUE(replaced.ok());
  EXPECT_TRUE(is_pairing_token(replaced->token));
  EXPECT_EQ(store->peek(pairing_token_entry()), replaced->token);
  stop_server(state);

  // A failed read is not taken for an empty store. If it were, the start would make a new token
  // and overwrite the one already paired with clients.
  store->set_failing(platform::CredentialOp::read, true);
  EXPECT_EQ(start(state, events.sink(), false).error(), kSecureStorageUnavailable);
  store->set_failing(platform::CredentialOp::read, false);
  store->set_failing(platform::CredentialOp::remove, true);
  EXPECT_EQ(reset_credentials(state).error(), kSecureStorageUnavailable);
  store->set_failing(platform::CredentialOp::remove, false);
  ASSERT_TRUE(reset_credentials(state).ok());
  EXPECT_FALSE(store->peek(pairing_token_entry()).has_value());
  ASSERT_TRUE(reset_credentials(state).ok());  // nothing stored: still fine
  // The reset above emptied the store, so this start must write a new token; with one still
  // stored, the failing write might never be reached.
  store->set_failing(platform::CredentialOp::write, true);
  EXPECT_EQ(start(state, events.sink(), false).error(), kSecureStorageUnavailable);
}

// Neither mode has a token stored, so both starts need random bytes. Both report the secure
// storage code, even where the token would go to a file.
TEST_F(McpStateTest, ABrokenRandomSourceFailsANewToken) {
  McpState file_mode(environment(nullptr, broken_random));
  EXPECT_EQ(start(file_mode, events.sink(), false).error(), kSecureStorageUnavailable);
  McpState store_mode(environment(std::make_shared<platform::MemoryCredentialStore>(), broken_random));
  EXPECT_EQ(start(store_mode, events.sink(), false).error(), kSecureStorageUnavailable);
}

TEST_F(McpStateTest, StartFailsWithoutAUsableExecutablePath) {
  McpEnvironment env = environment();
  // The byte 0xFF never occurs in valid UTF-8, so this path cannot be returned as text.
  env.executable = []() -> Result<fs::path, std::error_code> { return fs::path("/opt/\xFF/app"); };
  McpState state(std::move(env));
  EXPECT_EQ(start(state, events.sink(), false).error(), kExecutableUnavailable);
  // The path is checked before the storage folder is created, so this failure leaves nothing to
  // undo.
  EXPECT_FALSE(fs::exists(storage()));
}

TEST(McpFiles, TheAtomicWriterCapsAndReplaces) {
  TempDir temp;
  // Neither "a" nor "b" exists yet; the writer creates the missing parents.
  const fs::path target = temp.path() / "a" / "b" / "f.json";
  EXPECT_EQ(write_file_atomic(target, std::string(8193, 'x')).error(), kStorageInvalid);
  ASSERT_TRUE(write_file_atomic(target, std::string(8192, 'x')).ok());
  // Replacing 8192 bytes with 3 shows that the old content is gone whole, with no tail left
  // behind.
  ASSERT_TRUE(write_file_atomic(target, "new").ok());
  EXPECT_EQ(read(target), "new");
  EXPECT_EQ(read_small_file(target).value(), std::optional<std::string>("new"));
  // A missing file is a success without a value, which lets callers tell it from a read that
  // failed.
  EXPECT_EQ(read_small_file(temp.path() / "none").value(), std::nullopt);
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(target.parent_path())) ++entries;
  EXPECT_EQ(entries, 1u);  // no temporary file left behind
  // One character short of a 32-character id, then port 0, are each refused; 32 upper-case digits
  // with port 1, the lowest accepted, pass.
  EXPECT_EQ(write_runtime_endpoint(temp.path(), std::string(31, 'a'), 1).error(), kRuntimeInvalid);
  EXPECT_EQ(write_runtime_endpoint(temp.path(), std::string(32, 'a'), 0).error(), kRuntimeInvalid);
  EXPECT_TRUE(write_runtime_endpoint(temp.path(), std::string(32, 'A'), 1).ok());
}

}  // namespace
}  // namespace corvane_zozi_lib::ai_mcp
