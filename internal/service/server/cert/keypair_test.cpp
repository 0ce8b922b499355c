#include "internal/service/server/cert/keypair.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/service/server/cert/testing/endpoint.h"
#include "internal/service/server/cert/testing/pki.h"

namespace quillport::cert {
namespace {

using namespace std::chrono_literals;
using testing::Authority;
using testing::FromNow;
using ::testing::HasSubstr;
using testing::KeyFormat;
using testing::KeyType;
using testing::Leaf;
using ::testing::StartsWith;

const Authority& ca() {
  static const Authority authority;
  return authority;
}

TEST(LoadKeyPairTest, AcceptsPKCS1PKCS8AndSEC1Keys) {
  struct Case {
    KeyType type;
    KeyFormat format;
    const char* block;
  };
  const Case cases[] = {
      {KeyType::kRSA, KeyFormat::kTraditional, "-----BEGIN RSA PRIVATE KEY-----"},
      {KeyType::kRSA, KeyFormat::kPKCS8, "-----BEGIN PRIVATE KEY-----"},
      {KeyType::kEC, KeyFormat::kTraditional, "-----BEGIN EC PRIVATE KEY-----"},
      {KeyType::kEC, KeyFormat::kPKCS8, "-----BEGIN PRIVATE KEY-----"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.block);
    const Leaf leaf = ca().Issue(FromNow(90 * 24h), c.type, c.format);
    ASSERT_THAT(leaf.key_pem, StartsWith(c.block));

    auto pair = loadKeyPair(leaf.cert_pem + ca().CertPEM(), leaf.key_pem);
    ASSERT_TRUE(pair.ok()) << pair.error().Message();
    // The chain keeps its order, leaf first; the key comes back as PKCS #8.
    EXPECT_EQ(pair.value().CertificatePEM, leaf.cert_pem + ca().CertPEM());
    EXPECT_THAT(pair.value().PrivateKeyPEM, StartsWith("-----BEGIN PRIVATE KEY-----"));
    Error err =
        testing::UseInServerContext(pair.value().CertificatePEM, pair.value().PrivateKeyPEM);
    EXPECT_FALSE(err) << err.Message();
  }
}

TEST(LoadKeyPairTest, DropsTextAroundTheBlocks) {
  const Leaf leaf = ca().Issue(FromNow(90 * 24h));
  auto pair = loadKeyPair("subject=CN = local.example\n" + leaf.cert_pem + "trailing words\n",
                          "-----BEGIN EC PARAMETERS-----\nBggqhkjOPQMBBw==\n"
                          "-----END EC PARAMETERS-----\n" +
                              leaf.key_pem);
  ASSERT_TRUE(pair.ok()) << pair.error().Message();
  EXPECT_EQ(pair.value().CertificatePEM, leaf.cert_pem);
  EXPECT_EQ(pair.value().PrivateKeyPEM, leaf.key_pem);
}

TEST(LoadKeyPairTest, RefusesWhatIsNotAPair) {
  const Leaf leaf = ca().Issue(FromNow(90 * 24h));
  const Leaf other = ca().Issue(FromNow(90 * 24h));
  const Leaf rsa = ca().Issue(FromNow(90 * 24h), KeyType::kRSA);
  const Leaf encrypted = ca().Issue(FromNow(90 * 24h), KeyType::kEC, KeyFormat::kEncryptedPKCS8);
  const std::string broken_certificate =
      "-----BEGIN CERTIFICATE-----\nAAECAwQF\n-----END CERTIFICATE-----\n";
  struct Case {
    const char* name;
    std::string certificate;
    std::string key;
    const char* error;
  };
  const Case cases[] = {
      {"another certificate's key", leaf.cert_pem, other.key_pem, "does not match"},
      {"key of another type", leaf.cert_pem, rsa.key_pem, "does not match"},
      {"chain with the leaf last", ca().CertPEM() + leaf.cert_pem, leaf.key_pem, "does not match"},
      {"no certificate", leaf.key_pem, leaf.key_pem, "no CERTIFICATE PEM data"},
      {"empty certificate", "", leaf.key_pem, "no CERTIFICATE PEM data"},
      {"certificate that does not parse", broken_certificate, leaf.key_pem, "does not parse"},
      {"bad certificate later in the chain", leaf.cert_pem + broken_certificate, leaf.key_pem,
       "certificate 2 does not parse"},
      {"no key", leaf.cert_pem, leaf.cert_pem, "no private key PEM data"},
      {"key that is not PEM", leaf.cert_pem, "not a key", "no private key PEM data"},
      {"encrypted key", leaf.cert_pem, encrypted.key_pem, "private key does not parse"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto pair = loadKeyPair(c.certificate, c.key);
    ASSERT_FALSE(pair.ok());
    EXPECT_THAT(pair.error().Message(), HasSubstr(c.error));
  }
}

TEST(CheckExpiryTest, NeedsThirtyDaysLeftOnTheLeaf) {
  const auto not_after = FromNow(60 * 24h);
  const Leaf leaf = ca().Issue(not_after);
  const KeyPair pair{leaf.cert_pem + ca().CertPEM(), leaf.key_pem};
  struct Case {
    const char* name;
    std::chrono::system_clock::duration left;
    bool passes;
  };
  const Case cases[] = {
      {"exactly 30 days", 720h, true},
      {"30 days and a second", 720h + 1s, true},
      {"a second less", 720h - 1s, false},
      {"a millisecond less", 720h - 1ms, false},
      {"expired", -1h, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(checkExpiry(pair, not_after - c.left), c.passes);
  }
}

TEST(CheckExpiryTest, FailsWithoutAParsableLeaf) {
  const Leaf leaf = ca().Issue(FromNow(10 * 24h));
  // The long-lived CA after the leaf does not count.
  EXPECT_FALSE(checkExpiry({leaf.cert_pem + ca().CertPEM(), leaf.key_pem}));
  EXPECT_FALSE(checkExpiry({}));
  EXPECT_FALSE(checkExpiry(
      {"-----BEGIN CERTIFICATE-----\nAAECAwQF\n-----END CERTIFICATE-----\n" + ca().CertPEM(), ""}));
}

}  // namespace
}  // namespace quillport::cert
