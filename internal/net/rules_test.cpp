// The pure rules of the transport: first-bytes matching, path cleaning, upgrade checks.

#include <gtest/gtest.h>

#include <boost/asio/ip/address.hpp>

#include <map>

#include "internal/net/detect.h"
#include "internal/net/path.h"
#include "internal/net/upgrade.h"

namespace quillport::net {
namespace {

// Each row gives the bytes received so far and whether the input has ended. A prefix that could
// still become a known protocol needs more bytes, but is unknown once nothing can follow: "G"
// waits, "GE" at the end does not. Method names match in upper case only, and the third byte of a
// TLS record may be 0 to 3. Rows with a zero byte need the explicit length, as a plain literal
// would stop there.
TEST(ClassifyTest, FirstBytes) {
  const struct {
    std::string bytes;
    bool eof;
    Protocol want;
  } cases[] = {
      {"", false, Protocol::kNeedMore},
      {std::string("\x16\x03\x00", 3), false, Protocol::kTLS},
      {std::string("\x16\x03\x01\x02\x00", 5), false, Protocol::kTLS},
      {std::string("\x16\x03\x03", 3), false, Protocol::kTLS},
      {std::string("\x16\x03\x04", 3), false, Protocol::kUnknown},
      {std::string("\x16\x03", 2), false, Protocol::kNeedMore},
      {std::string("\x16\x03", 2), true, Protocol::kUnknown},
      {std::string("\x16\x02", 2), false, Protocol::kUnknown},
      {"GET / HTTP/1.1\r\n", false, Protocol::kHTTP},
      {"OPTIONS * HTTP/1.1", false, Protocol::kHTTP},
      {"CONNECT", false, Protocol::kHTTP},
      {"DELETE /x", false, Protocol::kHTTP},
      {"TRACE /", false, Protocol::kHTTP},
      {"HEAD /", false, Protocol::kHTTP},
      {"PUT /", false, Protocol::kHTTP},
      {"POST /", false, Protocol::kHTTP},
      {"G", false, Protocol::kNeedMore},
      {"OPTION", false, Protocol::kNeedMore},
      {"GE", true, Protocol::kUnknown},
      {"PATCH /", false, Protocol::kUnknown},
      {"get / HTTP/1.1", false, Protocol::kUnknown},
      {"FA;", false, Protocol::kUnknown},  // a CAT command
      {"ID;", false, Protocol::kUnknown},
      {"\r\n", false, Protocol::kUnknown},
  };
  for (const auto& c : cases) {
    // PrintToString escapes the control bytes, so a failing TLS row stays readable in the output.
    EXPECT_EQ(Classify(c.bytes, c.eof), c.want) << testing::PrintToString(c.bytes) << c.eof;
  }
}

// Empty and "." segments vanish, ".." removes the segment before it and stops at the root, and a
// trailing slash survives. In "/x/./y/../z//" the "." goes, ".." cancels "y", and the doubled
// slash shrinks to one, leaving "/x/z/".
TEST(CleanPathTest, Forms) {
  const std::map<std::string, std::string> cases = {
      {"", "/"},
      {"/", "/"},
      {"/control", "/control"},
      {"/client/", "/client/"},
      {"/client/abc", "/client/abc"},
      {"//control", "/control"},
      {"/a/../control", "/control"},
      {"/./control", "/control"},
      {"/client//abc", "/client/abc"},
      {"/client/abc/", "/client/abc/"},
      {"/a/.", "/a"},
      {"/a/..", "/"},
      {"/../..", "/"},
      {"control", "/control"},
      {"/x/./y/../z//", "/x/z/"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(CleanPath(in), want) << in;
}

// Browsers read a backslash in an http URL as a slash and drop tabs and line feeds, so
// "/\t/evil.test" would be followed as "//evil.test", which names another host. A backslash
// further along the path, or one that is percent-encoded, does not change the host and is
// accepted.
TEST(CleanPathTest, OnlyPathsOnThisHostAreRedirectTargets) {
  for (const char* location : {"/", "/control", "/client/", "/a\\b", "/%5Cevil.test"}) {
    EXPECT_TRUE(IsSameHostPath(location)) << location;
  }
  for (const char* location : {"//evil.test", "/\\evil.test", "/\tevil.test", "/\t/evil.test",
                               "/\n/evil.test", "", "evil.test", "\\evil.test"}) {
    EXPECT_FALSE(IsSameHostPath(location)) << location;
  }
}

// A header value is a comma-separated list: each item is trimmed and compared whole and without
// regard to case, so "upgrades" does not count as "upgrade".
TEST(UpgradeRulesTest, Tokens) {
  EXPECT_TRUE(HasToken("Upgrade", "upgrade"));
  EXPECT_TRUE(HasToken("keep-alive, Upgrade", "upgrade"));
  EXPECT_TRUE(HasToken(" websocket ", "websocket"));
  EXPECT_FALSE(HasToken("keep-alive", "upgrade"));
  EXPECT_FALSE(HasToken("upgrades", "upgrade"));
  EXPECT_FALSE(HasToken("", "upgrade"));
}

// A key must be the base64 form of exactly 16 bytes: 22 characters and "==". Those 22 characters
// carry 132 bits for 128 bits of data, so the last four must be zero; "Q" (010000) ends properly,
// while "R" (010001) leaves a bit set. Spaces around the key are ignored.
TEST(UpgradeRulesTest, Keys) {
  EXPECT_TRUE(ValidKey("dGhlIHNhbXBsZSBub25jZQ=="));
  EXPECT_TRUE(ValidKey(" dGhlIHNhbXBsZSBub25jZQ== "));
  EXPECT_FALSE(ValidKey(""));
  EXPECT_FALSE(ValidKey("dGhlIHNhbXBsZSBub25jZQ"));    // no padding
  EXPECT_FALSE(ValidKey("dGhlIHNhbXBsZSBub25jZQ=x"));  // not padding
  EXPECT_FALSE(ValidKey("dGhlIHNhbXBsZSBub25jZR=="));  // leftover bits set
  EXPECT_FALSE(ValidKey("dGhlIHNhbXBsZSBub2!jZQ=="));  // not base64
  // This one also has 24 characters, so checking the length of the text alone would let it
  // through.
  EXPECT_FALSE(ValidKey("dGhlIHNhbXBsZSBub25jZXM="));  // 17 bytes
}

TEST(UpgradeRulesTest, Loopback) {
  using boost::asio::ip::make_address;
  for (const char* a : {"127.0.0.1", "127.0.0.2", "127.255.255.254", "::1", "::ffff:127.0.0.1",
                        "::ffff:127.1.2.3"}) {
    EXPECT_TRUE(IsLoopback(make_address(a))) << a;
  }
  for (const char* a :
       {"192.0.2.7", "10.0.0.1", "::", "0.0.0.0", "2001:db8::1", "::ffff:192.0.2.7", "128.0.0.1"}) {
    EXPECT_FALSE(IsLoopback(make_address(a))) << a;
  }
}

TEST(UpgradeRulesTest, Origins) {
  using boost::asio::ip::make_address;
  // The mapped form is what an IPv4 client looks like on a dual-stack IPv6 socket, so the rule has
  // to see through it.
  const auto local = make_address("::ffff:127.0.0.1");
  const auto remote = make_address("192.0.2.7");
  // The second field is no_origin_loopback_only, the only difference between the two rules;
  // loopback_only keeps its default, false.
  const OriginRule control{{"https://console.example"}, true};
  const OriginRule tci{{"https://console.example"}, false};

  EXPECT_TRUE(OriginAllowed(std::nullopt, local, control));
  EXPECT_FALSE(OriginAllowed(std::nullopt, remote, control));
  EXPECT_TRUE(OriginAllowed(std::nullopt, remote, tci));
  // Once an Origin header is present both rules must agree: the list alone decides, whatever the
  // peer's address. An empty Origin is a present one that is not listed, unlike nullopt, so it is
  // refused even from loopback.
  for (const OriginRule& rule : {control, tci}) {
    EXPECT_TRUE(OriginAllowed("https://console.example", remote, rule));
    EXPECT_TRUE(OriginAllowed("HTTPS://Console.Example", local, rule));
    EXPECT_FALSE(OriginAllowed("https://evil.example", local, rule));
    EXPECT_FALSE(OriginAllowed("null", local, rule));
    EXPECT_FALSE(OriginAllowed("", local, rule));
  }
}

// A request that is never sent anywhere: only its headers and peer matter.
class FakeRequest : public Request {
 public:
  FakeRequest(std::string method, std::string target, std::map<std::string, std::string> headers,
              const char* peer = "127.0.0.1")
      : method_(std::move(method)),
        target_(std::move(target)),
        headers_(std::move(headers)),
        remote_(boost::asio::ip::make_address(peer), 40000) {}
  std::string_view Method() const override { return method_; }
  std::string_view Target() const override { return target_; }
  std::optional<std::string> Header(std::string_view name) const override {
    // The lookup is exact, where Request promises to ignore case, so the header names in these
    // tests must be spelled just as the code under test asks for them.
    auto it = headers_.find(std::string(name));
    if (it == headers_.end()) return std::nullopt;
    return it->second;
  }
  const boost::asio::ip::tcp::endpoint& RemoteEndpoint() const override { return remote_; }
  boost::asio::awaitable<Error> Respond(unsigned, std::string, Headers) override {
    co_return Error{};
  }
  boost::asio::awaitable<Result<std::shared_ptr<WebSocket>>> Upgrade(
      const OriginRule&, const WebSocketLimits&) override {
    // Upgrade always fails here: the tests call CheckUpgrade directly and need no connection.
    co_return Error::New("not here");
  }
  void HandOver(boost::asio::awaitable<void>) override {}

 private:
  std::string method_, target_;
  std::map<std::string, std::string> headers_;
  boost::asio::ip::tcp::endpoint remote_;
};

TEST(RequestTest, PathAndQuery) {
  const struct {
    std::string target, path, query;
  } cases[] = {
      {"/control", "/control", ""},
      {"/client/abc?x=1&y", "/client/abc", "x=1&y"},
      {"/?", "/", ""},
      {"http://127.0.0.1:40001/control?a", "/control", "a"},
      {"http://127.0.0.1:40001", "/", ""},
      {"/a://b", "/a://b", ""},
  };
  for (const auto& c : cases) {
    FakeRequest r("GET", c.target, {});
    EXPECT_EQ(r.Path(), c.path) << c.target;
    EXPECT_EQ(r.Query(), c.query) << c.target;
  }
}

TEST(UpgradeRulesTest, CheckUpgradeOrderAndStatuses) {
  // This set passes every header check, so a row that changes one header is refused for that
  // header alone. It has no Origin, which the rule below accepts from loopback only.
  const std::map<std::string, std::string> good = {
      {"Connection", "Upgrade"},
      {"Upgrade", "websocket"},
      {"Sec-WebSocket-Version", "13"},
      {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="}};
  const OriginRule rule{{"https://console.example"}, true};
  // Returns a copy of the good headers with one replaced or added, or removed when the value is
  // nullopt.
  auto with = [&](std::string name, std::optional<std::string> value) {
    auto h = good;
    if (value) {
      h[name] = *value;
    } else {
      h.erase(name);
    }
    return h;
  };
  const struct {
    std::string method;
    std::map<std::string, std::string> headers;
    const char* peer;
    unsigned status;  // 0: accepted
  } cases[] = {
      {"GET", good, "127.0.0.1", 0},
      {"GET", good, "::1", 0},
      {"GET", with("Origin", "https://console.example"), "192.0.2.7", 0},
      {"GET", good, "192.0.2.7", 403},  // no origin from another computer
      {"GET", with("Origin", "https://evil.example"), "127.0.0.1", 403},
      {"GET", with("Connection", std::nullopt), "127.0.0.1", 400},
      {"GET", with("Connection", "keep-alive"), "127.0.0.1", 400},
      {"GET", with("Upgrade", std::nullopt), "127.0.0.1", 400},
      {"GET", with("Upgrade", "h2c"), "127.0.0.1", 400},
      {"GET", with("Sec-WebSocket-Version", "8"), "127.0.0.1", 400},
      {"GET", with("Sec-WebSocket-Version", std::nullopt), "127.0.0.1", 400},
      {"GET", with("Sec-WebSocket-Key", std::nullopt), "127.0.0.1", 400},
      {"GET", with("Sec-WebSocket-Key", "short"), "127.0.0.1", 400},
      {"POST", good, "127.0.0.1", 405},
      // The method is checked before the version and the origin.
      {"POST", with("Origin", "https://evil.example"), "127.0.0.1", 405},
  };
  for (const auto& c : cases) {
    FakeRequest r(c.method, "/control", c.headers, c.peer);
    auto refusal = CheckUpgrade(r, rule);
    // CheckUpgrade returns nothing for an accepted request, which the table writes as status 0.
    EXPECT_EQ(refusal ? refusal->status : 0, c.status) << c.method << " " << c.peer;
    if (refusal) {
      EXPECT_FALSE(refusal->reason.empty());
    }
  }

  // Loopback only: an allowed Origin is no way in from another computer.
  OriginRule local_only = rule;
  // The flag is set on a copy, so the list of origins stays the same and any change in outcome
  // comes from the address check.
  local_only.loopback_only = true;
  const auto console = with("Origin", "https://console.example");
  for (const char* peer : {"192.0.2.7", "::ffff:192.0.2.7", "2001:db8::1"}) {
    // The reason is compared too, because a refused origin also gives 403 and the status alone
    // would not show which check refused.
    auto refusal = CheckUpgrade(FakeRequest("GET", "/control", console, peer), local_only);
    ASSERT_TRUE(refusal) << peer;
    EXPECT_EQ(refusal->status, 403u) << peer;
    EXPECT_EQ(refusal->reason, "websocket: request from a non-loopback address");
  }
  // Loopback peers still pass, with a listed Origin or with none, so the flag adds a condition and
  // does not demand the header.
  for (const char* peer : {"127.0.0.1", "::1", "::ffff:127.0.0.1"}) {
    EXPECT_FALSE(CheckUpgrade(FakeRequest("GET", "/control", console, peer), local_only)) << peer;
    EXPECT_FALSE(CheckUpgrade(FakeRequest("GET", "/control", good, peer), local_only)) << peer;
  }
}

}  // namespace
}  // namespace quillport::net
