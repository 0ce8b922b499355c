#include "internal/service/server/cert/cert.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/resource.h>
#include <sys/stat.h>
#endif

#include <boost/json.hpp>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <set>
#include <stdexcept>

#include "internal/config/config.h"
#include "internal/service/server/cert/cache.h"
#include "internal/service/server/cert/testing/endpoint.h"
#include "internal/service/server/cert/testing/pki.h"
#include "tests/support/support.h"

namespace quillport::cert {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::Answer;
using testing::Authority;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using testing::Endpoint;
using ::testing::Eq;
using testing::FromNow;
using ::testing::HasSubstr;
using testing::KeyFormat;
using testing::KeyType;
using testing::Leaf;
using ::testing::Matcher;
using testing::Redirect;
using testing::Reply;
using testing::Stall;
using ::testing::StartsWith;

constexpr char kPath[] = "/api/local_certificate";
constexpr char kUsing[] = "Using cached TLS certificate";
constexpr char kExpiring[] = "Cached TLS certificate is expiring soon, fetching fresh one";
constexpr char kFetched[] = "Fetched fresh TLS certificate";
constexpr char kFailed[] = "Failed to fetch fresh cert: ";
constexpr char kFallingBack[] = "Falling back to cached (expiring) certificate";

const Authority& ca() {
  static const Authority authority;
  return authority;
}

// The endpoint's own identity: a loopback certificate from the test CA.
const Leaf& serverIdentity() {
  static const Leaf leaf = ca().IssueLoopback(FromNow(24h));
  return leaf;
}

std::string body(const std::string& certificate, const std::string& key) {
  boost::json::object object;
  object["domain"] = "local.example";
  object["certificate"] = certificate;
  object["private_key"] = key;
  object["expires_at"] = "2030-01-01T00:00:00Z";
  return boost::json::serialize(object);
}

// File modes are a POSIX matter: on Windows the key is kept private by its user's folder.
#ifndef _WIN32
mode_t currentUmask() {
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return mask;
}

fs::perms modeOf(const fs::path& path) { return fs::status(path).permissions() & fs::perms::mask; }
#endif

// The mode a file or folder is made with: `mode` less the umask, or exactly `mode`.
void expectMode(const fs::path& path, unsigned mode, bool less_umask) {
#ifndef _WIN32
  EXPECT_EQ(modeOf(path), fs::perms(less_umask ? mode & ~currentUmask() : mode)) << path;
#else
  (void)path, (void)mode, (void)less_umask;
#endif
}

std::set<std::string> entries(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    names.insert(entry.path().filename().string());
  }
  return names;
}

class EnsureTest : public ::testing::Test {
 protected:
  Options options() const {
    return {.service_url = endpoint_.URL(),
            .folder = folder_,
            .timeout = 5s,
            .extra_ca_pem = ca().CertPEM()};
  }

  void seedCache(const std::string& certificate, const std::string& key) {
    fs::create_directories(folder_);
    quillport::testing::WriteFile(certPath(folder_), certificate);
    quillport::testing::WriteFile(keyPath(folder_), key);
    fs::permissions(keyPath(folder_), fs::perms(0600));  // as the program writes it
  }

  std::string readCert() const { return quillport::testing::ReadFile(certPath(folder_)); }
  std::string readKey() const { return quillport::testing::ReadFile(keyPath(folder_)); }

  quillport::testing::TempDir temp_;
  fs::path folder_ = temp_.path() / "Quillport";
  Endpoint endpoint_{serverIdentity().cert_pem, serverIdentity().key_pem};
  quillport::testing::LogRecorder log_;
};

TEST_F(EnsureTest, UsesAFreshCacheWithoutARequest) {
  const Leaf cached = ca().Issue(FromNow(31 * 24h));
  seedCache(cached.cert_pem, cached.key_pem);
  const Leaf served = ca().Issue(FromNow(90 * 24h));
  endpoint_.Set(kPath, Answer(200, body(served.cert_pem, served.key_pem)));

  auto pair = Ensure(options());

  ASSERT_TRUE(pair.ok()) << pair.error().Message();
  EXPECT_EQ(pair.value().CertificatePEM, cached.cert_pem);
  EXPECT_EQ(pair.value().PrivateKeyPEM, cached.key_pem);
  EXPECT_EQ(endpoint_.Requests(), 0);
  EXPECT_THAT(log_.Messages(), ElementsAre(kUsing));
  EXPECT_EQ(readCert(), cached.cert_pem);
}

#ifndef _WIN32  // a key's mode: on Windows its user's folder keeps it private
TEST_F(EnsureTest, ACachedKeyOpenToOthersIsMadePrivateBeforeItIsUsed) {
  const Leaf cached = ca().Issue(FromNow(31 * 24h));
  seedCache(cached.cert_pem, cached.key_pem);
  fs::permissions(keyPath(folder_), fs::perms(0644));

  auto pair = Ensure(options());

  ASSERT_TRUE(pair.ok()) << pair.error().Message();
  EXPECT_EQ(pair.value().PrivateKeyPEM, cached.key_pem);
  expectMode(keyPath(folder_), 0600, false);
  EXPECT_THAT(
      log_.Messages(),
      ElementsAre("Made " + keyPath(folder_).string() + " readable by its owner only", kUsing));
}
#endif

TEST_F(EnsureTest, RefreshesACacheWithUnderThirtyDaysLeft) {
  const Leaf cached = ca().Issue(FromNow(720h - 1min));
  seedCache(cached.cert_pem, cached.key_pem);
  fs::permissions(keyPath(folder_), fs::perms(0644));  // a key file left open by hand
  const Leaf served = ca().Issue(FromNow(90 * 24h));
  const std::string chain = served.cert_pem + ca().CertPEM();
  endpoint_.Set(kPath, Answer(200, body(chain, served.key_pem)));

  auto pair = Ensure(options());

  ASSERT_TRUE(pair.ok()) << pair.error().Message();
  EXPECT_EQ(pair.value().CertificatePEM, chain);
  EXPECT_EQ(pair.value().PrivateKeyPEM, served.key_pem);
  EXPECT_EQ(endpoint_.Requests(), 1);
  std::vector<std::string> expected{kExpiring, kFetched};
#ifndef _WIN32
  expected.insert(expected.begin(),
                  "Made " + keyPath(folder_).string() + " readable by its owner only");
#endif
  EXPECT_THAT(log_.Messages(), ElementsAreArray(expected));
  EXPECT_EQ(readCert(), chain);
  EXPECT_EQ(readKey(), served.key_pem);
  expectMode(keyPath(folder_), 0600, false);
  expectMode(certPath(folder_), 0644, true);
  EXPECT_EQ(entries(folder_), (std::set<std::string>{"cert.pem", "key.pem"}));
}

TEST_F(EnsureTest, FirstFetchCreatesTheFolderAndKeepsTheTextsAsSent) {
  folder_ = temp_.path() / "missing" / "Quillport";
  const Leaf served = ca().Issue(FromNow(90 * 24h), KeyType::kEC, KeyFormat::kTraditional);
  endpoint_.Set(kPath, Answer(200, body(served.cert_pem, served.key_pem)));

  auto pair = Ensure(options());

  ASSERT_TRUE(pair.ok()) << pair.error().Message();
  EXPECT_THAT(log_.Messages(), ElementsAre(kFetched));
  expectMode(folder_, 0755, true);
  expectMode(keyPath(folder_), 0600, false);
  // The cache holds the SEC 1 key as sent; the pair holds it ready for the TLS layer.
  EXPECT_EQ(readKey(), served.key_pem);
  EXPECT_EQ(readCert(), served.cert_pem);
  Error err = testing::UseInServerContext(pair.value().CertificatePEM, pair.value().PrivateKeyPEM);
  EXPECT_FALSE(err) << err.Message();
}

TEST_F(EnsureTest, ReplacesAnUnloadableCacheWithoutSayingSo) {
  const Leaf cached = ca().Issue(FromNow(90 * 24h));
  const Leaf other = ca().Issue(FromNow(90 * 24h));
  seedCache(cached.cert_pem, other.key_pem);
  const Leaf served = ca().Issue(FromNow(90 * 24h));
  endpoint_.Set(kPath, Answer(200, body(served.cert_pem, served.key_pem)));

  auto pair = Ensure(options());

  ASSERT_TRUE(pair.ok()) << pair.error().Message();
  EXPECT_EQ(pair.value().CertificatePEM, served.cert_pem);
  EXPECT_THAT(log_.Messages(), ElementsAre(kFetched));
  EXPECT_EQ(readKey(), served.key_pem);
}

TEST_F(EnsureTest, FollowsARedirect) {
  const Leaf served = ca().Issue(FromNow(90 * 24h));
  endpoint_.Set(kPath, Redirect(endpoint_.URL() + "/issued"));
  endpoint_.Set("/issued", Answer(200, body(served.cert_pem, served.key_pem)));

  auto pair = Ensure(options());

  ASSERT_TRUE(pair.ok()) << pair.error().Message();
  EXPECT_EQ(pair.value().CertificatePEM, served.cert_pem);
  EXPECT_EQ(endpoint_.Requests(), 2);
}

// Every refused fetch leaves an expired cache in place and falls back to it.
TEST_F(EnsureTest, FallsBackToTheExpiredCacheOnEveryRefusal) {
  EXPECT_EQ(Options{}.timeout, 15s);  // the program's bound; the stall below uses a short one

  const Leaf served = ca().Issue(FromNow(90 * 24h));
  const Leaf other = ca().Issue(FromNow(90 * 24h));
  const std::string good = body(served.cert_pem, served.key_pem);
  struct Case {
    const char* name;
    Reply reply;
    Matcher<std::string> error;
    std::function<void(Options&)> adjust = [](Options&) {};
  };
  const Case cases[] = {
      {"status 503", Answer(503, good), Eq("cert endpoint returned 503")},
      {"not JSON", Answer(200, "<html>busy</html>"), StartsWith("invalid cert response: ")},
      {"empty private_key", Answer(200, body(served.cert_pem, "")),
       Eq("cert response missing data")},
      {"no certificate member", Answer(200, R"({"domain":"local.example","private_key":"x"})"),
       Eq("cert response missing data")},
      {"another certificate's key", Answer(200, body(served.cert_pem, other.key_pem)),
       StartsWith("cert/key pair invalid: private key does not match")},
      {"stall mid-body", Stall(good), HasSubstr("timed out"),
       [](Options& o) { o.timeout = 300ms; }},
      {"endpoint not trusted", Answer(200, good), HasSubstr("certificate"),
       [](Options& o) { o.extra_ca_pem.clear(); }},
      {"unreachable endpoint", Answer(200, good), HasSubstr("Couldn't connect"),
       [](Options& o) { o.service_url = testing::UnusedURL(); }},
      {"redirect to plain HTTP", Redirect("http://127.0.0.1:1/api/local_certificate"),
       HasSubstr("Protocol \"http\" not supported")},
  };
  const Leaf cached = ca().Issue(FromNow(-24h));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    quillport::testing::TempDir temp;
    folder_ = temp.path();
    seedCache(cached.cert_pem, cached.key_pem);
    endpoint_.Set(kPath, c.reply);
    Options o = options();
    c.adjust(o);
    quillport::testing::LogRecorder log;

    auto pair = Ensure(o);

    ASSERT_TRUE(pair.ok()) << pair.error().Message();
    EXPECT_EQ(pair.value().CertificatePEM, cached.cert_pem);
    const auto messages = log.Messages();
    ASSERT_EQ(messages.size(), 3u) << ::testing::PrintToString(messages);
    EXPECT_EQ(messages[0], kExpiring);
    ASSERT_THAT(messages[1], StartsWith(kFailed));
    EXPECT_THAT(messages[1].substr(std::string_view(kFailed).size()), c.error);
    EXPECT_EQ(messages[2], kFallingBack);
    EXPECT_EQ(readCert(), cached.cert_pem);
    EXPECT_EQ(readKey(), cached.key_pem);
    EXPECT_EQ(entries(folder_), (std::set<std::string>{"cert.pem", "key.pem"}));
  }
}

TEST_F(EnsureTest, NoCacheAndNoEndpointIsAnErrorAndWritesNothing) {
  quillport::testing::ScopedEnv appdata("APPDATA", (temp_.path() / "appdata").string());

  auto pair = Ensure(testing::UnusedURL());

  ASSERT_FALSE(pair.ok());
  const auto messages = log_.Messages();
  ASSERT_EQ(messages.size(), 1u) << ::testing::PrintToString(messages);
  ASSERT_THAT(messages[0], StartsWith(kFailed));
  const std::string fetch_error = messages[0].substr(std::string_view(kFailed).size());
  EXPECT_THAT(fetch_error, HasSubstr("Couldn't connect"));
  EXPECT_EQ(pair.error().Message(), "no cert available: " + fetch_error);
  EXPECT_FALSE(fs::exists(config::Dir()));
}

#ifndef _WIN32  // file size limits
// A key that cannot be written after the certificate was: the old pair stays whole and is
// used, and no temporary file is left behind.
TEST_F(EnsureTest, FailedKeyWriteKeepsTheOldCache) {
  const Leaf cached = ca().Issue(FromNow(10 * 24h));
  seedCache(cached.cert_pem, cached.key_pem);
  const Leaf served = ca().Issue(FromNow(90 * 24h), KeyType::kRSA);
  ASSERT_GT(served.key_pem.size(), served.cert_pem.size());
  endpoint_.Set(kPath, Answer(200, body(served.cert_pem, served.key_pem)));

  auto* previous_handler = std::signal(SIGXFSZ, SIG_IGN);
  rlimit previous{};
  ::getrlimit(RLIMIT_FSIZE, &previous);
  rlimit small = previous;
  small.rlim_cur = served.cert_pem.size();
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  auto pair = Ensure(options());
  ::setrlimit(RLIMIT_FSIZE, &previous);
  std::signal(SIGXFSZ, previous_handler);

  ASSERT_TRUE(pair.ok()) << pair.error().Message();
  EXPECT_EQ(pair.value().CertificatePEM, cached.cert_pem);
  const auto messages = log_.Messages();
  ASSERT_EQ(messages.size(), 3u) << ::testing::PrintToString(messages);
  EXPECT_THAT(messages[1], StartsWith(kFailed));
  EXPECT_THAT(messages[1], HasSubstr("File too large"));
  EXPECT_EQ(messages[2], kFallingBack);
  EXPECT_EQ(readCert(), cached.cert_pem);
  EXPECT_EQ(readKey(), cached.key_pem);
  EXPECT_EQ(entries(folder_), (std::set<std::string>{"cert.pem", "key.pem"}));
}
#endif

// A refresh stopped between its two renames, as a kill would stop it, leaves the new
// certificate beside the old key; the next start, offline, still has a matching pair, and the
// next successful refresh leaves only the two cache files.
TEST_F(EnsureTest, ARefreshStoppedBetweenItsRenamesLeavesAMatchingPair) {
  const Leaf cached = ca().Issue(FromNow(10 * 24h));
  seedCache(cached.cert_pem, cached.key_pem);
  const Leaf served = ca().Issue(FromNow(90 * 24h));
  endpoint_.Set(kPath, Answer(200, body(served.cert_pem, served.key_pem)));
  Options stopped = options();
  stopped.between_renames = [] { throw std::runtime_error("stopped between the renames"); };
  ASSERT_FALSE(Ensure(stopped).ok());
  ASSERT_EQ(readCert(), served.cert_pem);
  ASSERT_EQ(readKey(), cached.key_pem);
  expectMode(previousKeyPath(folder_), 0600, false);

  Options offline = options();
  offline.service_url = testing::UnusedURL();
  quillport::testing::LogRecorder log;
  auto pair = Ensure(offline);

  ASSERT_TRUE(pair.ok()) << pair.error().Message();
  EXPECT_EQ(pair.value().CertificatePEM, cached.cert_pem);
  Error err = testing::UseInServerContext(pair.value().CertificatePEM, pair.value().PrivateKeyPEM);
  EXPECT_FALSE(err) << err.Message();
  const auto messages = log.Messages();
  ASSERT_EQ(messages.size(), 3u) << ::testing::PrintToString(messages);
  EXPECT_EQ(messages[0], kExpiring);
  EXPECT_EQ(messages[2], kFallingBack);

  auto refreshed = Ensure(options());
  ASSERT_TRUE(refreshed.ok()) << refreshed.error().Message();
  EXPECT_EQ(refreshed.value().CertificatePEM, served.cert_pem);
  EXPECT_EQ(readKey(), served.key_pem);
  EXPECT_FALSE(fs::exists(previousCertPath(folder_)));
  EXPECT_FALSE(fs::exists(previousKeyPath(folder_)));
}

}  // namespace
}  // namespace quillport::cert
