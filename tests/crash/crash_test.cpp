// Kills a writer of the configuration and the certificate cache at random moments, then
// starts as the program does, offline: every kill must leave a readable configuration, a
// matching certificate pair and, after the start, no temporary file.

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <random>
#include <string>
#include <thread>

#include "internal/base/file.h"
#include "internal/config/config.h"
#include "internal/service/server/cert/cert.h"
#include "internal/service/server/cert/testing/endpoint.h"
#include "internal/service/server/cert/testing/pki.h"
#include "tests/support/process.h"
#include "tests/support/support.h"

namespace quillport {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using cert::testing::Answer;
using cert::testing::Authority;
using cert::testing::Endpoint;
using cert::testing::FromNow;
using cert::testing::Leaf;

constexpr int kKills = 120;

std::string body(const Leaf& leaf) {
  return boost::json::serialize(
      boost::json::object{{"certificate", leaf.cert_pem}, {"private_key", leaf.key_pem}});
}

TEST(CrashTest, EveryKillLeavesAReadableConfigAndAMatchingPairAndTheStartRemovesTemps) {
  testing::TempDir temp;
  testing::ScopedEnv appdata("APPDATA", (temp.path() / "appdata").string());
  const fs::path folder = config::Dir();
  testing::LogRecorder log;  // the offline starts' lines

  const Authority ca;
  const Leaf identity = ca.IssueLoopback(FromNow(24h));
  // With ten days left every refresh fetches, so the writer rewrites the cache each time.
  const Leaf a = ca.Issue(FromNow(10 * 24h));
  const Leaf b = ca.Issue(FromNow(10 * 24h));
  Endpoint endpoint_a(identity.cert_pem, identity.key_pem);
  Endpoint endpoint_b(identity.cert_pem, identity.key_pem);
  endpoint_a.Set("/api/local_certificate", Answer(200, body(a)));
  endpoint_b.Set("/api/local_certificate", Answer(200, body(b)));
  const fs::path ca_file = temp.path() / "ca.pem";
  testing::WriteFile(ca_file, ca.CertPEM());

  fs::create_directories(folder);
  testing::WriteFile(folder / "cert.pem", a.cert_pem);
  testing::WriteFile(folder / "key.pem", a.key_pem);
  // A kill before the writer's first save must find the configuration as it was.
  testing::WriteFile(folder / "config.json", R"({"tci_server_port":40001})");
  // Names close to the temporary ones that are not this program's: they must stay.
  const std::vector<fs::path> others = {folder / ".tmp-", folder / ".tmp-12x", folder / "a.tmp-1",
                                        folder / ".TMP-1", folder / ".tmp-1.pem"};
  for (const auto& path : others) testing::WriteFile(path, "not ours");
  fs::create_directory(folder / ".tmp-7");

  std::mt19937 random(std::random_device{}());
  std::uniform_int_distribution<int> delay_us(0, 30000);
  int kills_leaving_temps = 0;
  for (int kill = 0; kill < kKills && !HasFailure(); ++kill) {
    SCOPED_TRACE(kill);
    testing::Process writer({CRASH_WRITER, endpoint_a.URL(), endpoint_b.URL(), ca_file.string()},
                            {});
    ASSERT_TRUE(writer.WaitForStderr("writing\n")) << writer.Stderr();
    // A random moment of the writer's loop is the point of the test.
    std::this_thread::sleep_for(std::chrono::microseconds(delay_us(random)));
    writer.Signal(SIGKILL);
    ASSERT_EQ(writer.Wait(), 128 + SIGKILL) << writer.Stderr();

    const std::string config_text = testing::ReadFile(folder / "config.json");
    boost::system::error_code ec;
    const boost::json::value parsed = boost::json::parse(config_text, ec);
    ASSERT_FALSE(ec) << config_text;
    EXPECT_TRUE(parsed.is_object() && parsed.as_object().contains("tci_server_port"))
        << config_text;

    bool temps_left = false;
    for (const auto& entry : fs::directory_iterator(folder)) {
      temps_left |= file::IsTempName(entry.path().filename().string());
    }
    kills_leaving_temps += temps_left;

    // The next start, with the certificate endpoint out of reach.
    file::RemoveTemps(folder);
    for (const auto& entry : fs::directory_iterator(folder)) {
      const std::string name = entry.path().filename().string();
      EXPECT_TRUE(!file::IsTempName(name) || entry.is_directory()) << name;
    }
    cert::Options offline;
    offline.service_url = cert::testing::UnusedURL();
    offline.folder = folder;
    auto pair = cert::Ensure(offline);
    ASSERT_TRUE(pair.ok()) << pair.error().Message();
    EXPECT_TRUE(pair.value().CertificatePEM == a.cert_pem ||
                pair.value().CertificatePEM == b.cert_pem);
    Error err =
        cert::testing::UseInServerContext(pair.value().CertificatePEM, pair.value().PrivateKeyPEM);
    EXPECT_FALSE(err) << err.Message();
  }
  // Kills fall mostly inside the writes, which wait for the disk.
  EXPECT_GT(kills_leaving_temps, 0);
  for (const auto& path : others) EXPECT_EQ(testing::ReadFile(path), "not ours") << path;
  EXPECT_TRUE(fs::is_directory(folder / ".tmp-7"));
}

}  // namespace
}  // namespace quillport
