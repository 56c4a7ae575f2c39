// Loopback connections: their ports as both ends see them, and who owns the
// socket at the other end (socket diagnostics over netlink).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "platform/loopback.h"
#include "platform/socket_owner.h"

namespace corvane_zozi_lib::platform {
namespace {

using namespace std::chrono_literals;
using PeerOwner = LoopbackStream::PeerOwner;

std::shared_ptr<LoopbackStream> accept_one(LoopbackListener& listener) {
  for (int i = 0; i < 400; ++i) {
    auto accepted = listener.accept();
    if (accepted.status == LoopbackListener::AcceptStatus::accepted) return accepted.stream;
    std::this_thread::sleep_for(5ms);
  }
  return nullptr;
}

TEST(LoopbackOwner, BothEndsOfOwnConnectionBelongToThisUser) {
  auto listener = LoopbackListener::open();
  ASSERT_TRUE(listener.ok());
  auto client = connect_loopback((*listener)->port(), 5s);
  ASSERT_TRUE(client.ok());
  auto server = accept_one(**listener);
  ASSERT_TRUE(server);
  EXPECT_EQ((*client)->remote_port(), (*listener)->port());
  EXPECT_EQ(server->local_port(), (*listener)->port());
  EXPECT_EQ(server->remote_port(), (*client)->local_port());
  EXPECT_EQ((*client)->peer_owner(), PeerOwner::same_user);
  EXPECT_EQ((*client)->listener_owner(), PeerOwner::same_user);
  EXPECT_EQ(server->peer_owner(), PeerOwner::same_user);

  const Tcp4Endpoint loopback_server{htonl(INADDR_LOOPBACK), server->local_port()};
  const Tcp4Endpoint loopback_client{htonl(INADDR_LOOPBACK), server->remote_port()};
  auto owner = tcp4_socket_owner(loopback_client, loopback_server);
  ASSERT_TRUE(owner.ok()) << owner.error().message();
  EXPECT_EQ(*owner, ::geteuid());
  // A 4-tuple that no socket has.
  const Tcp4Endpoint nowhere{htonl(INADDR_LOOPBACK), static_cast<std::uint16_t>(server->remote_port() ^ 1)};
  auto none = tcp4_socket_owner(nowhere, loopback_server);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error(), std::errc::no_such_file_or_directory);
}

// A squatter may bind the port on every address; its listener is still found.
TEST(LoopbackOwner, FindsAListenerBoundToAnyAddressAndMissesAClosedOne) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  socklen_t length = sizeof address;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(fd, 4), 0);
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length), 0);
  auto client = connect_loopback(ntohs(address.sin_port), 5s);
  ASSERT_TRUE(client.ok());
  EXPECT_EQ((*client)->listener_owner(), PeerOwner::same_user);
  ::close(fd);  // the connection still waiting to be accepted goes with it
  EXPECT_EQ((*client)->listener_owner(), PeerOwner::other_user);
}

// A peer that reset its connection stands for nobody of this user.
TEST(LoopbackOwner, APeerThatIsGoneCountsAsAnotherUsers) {
  auto listener = LoopbackListener::open();
  ASSERT_TRUE(listener.ok());
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons((*listener)->port());
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  auto server = accept_one(**listener);
  ASSERT_TRUE(server);
  linger reset{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  ::close(fd);
  EXPECT_EQ(server->peer_owner(), PeerOwner::other_user);
}

}  // namespace
}  // namespace corvane_zozi_lib::platform
