// Running out of descriptors: the accept loop waits and recovers by itself.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <string>

#include "internal/net/server.h"
#include "tests/support/descriptor_hoard.h"
#include "tests/support/support.h"

namespace quillport::net {
namespace {

TEST(AcceptTest, RecoversByItselfOnceDescriptorsAreFreeAgain) {
  quillport::testing::LogRecorder recorder;
  Server server(
      [](Request& r) -> boost::asio::awaitable<void> {
        co_await r.Respond(200, std::string("ok"));
      },
      [](const Error&) {});
  ASSERT_FALSE(server.Listen(0));
  server.Run();

  quillport::testing::DescriptorHoard hoard;
  hoard.Spare();  // for the client's socket: the server then has none to accept with
  const int client = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(client, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(server.Port());
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  const timeval read_timeout{10, 0};
  ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &read_timeout, sizeof read_timeout);
  const bool logged = recorder.WaitFor([&](const std::string& m) {
    return m == fmt::format("accept tcp :{}: Too many open files; retrying", server.Port());
  });
  hoard.Release();
  ASSERT_TRUE(logged);

  const std::string request = "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  ASSERT_EQ(::write(client, request.data(), request.size()), static_cast<ssize_t>(request.size()));
  std::string reply;
  char chunk[1024];
  for (ssize_t n; (n = ::read(client, chunk, sizeof chunk)) > 0;) reply.append(chunk, n);
  ::close(client);
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 200 OK\r\n")) << reply;
  const auto messages = recorder.Messages();
  EXPECT_EQ(std::count_if(messages.begin(), messages.end(),
                          [](const std::string& m) { return m.ends_with("; retrying"); }),
            1);
}

}  // namespace
}  // namespace quillport::net
