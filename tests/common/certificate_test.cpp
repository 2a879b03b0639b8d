// SHA-256 and the certificate reading that the record of imported roots and the installer policy
// rest on: thumbprints must be the ones Windows and openssl show for the same bytes.
#include "common/certificate.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "common/sha256.h"
#include "support/signed_msi.h"
#include "support/temp_dir.h"

namespace halvorn::testing {
namespace {

TEST(Sha256, KnownAnswers) {
  const struct {
    std::string in, hex;
  } cases[] = {
      {"", "E3B0C44298FC1C149AFBF4C8996FB92427AE41E4649B934CA495991B7852B855"},
      {"abc", "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD"},
      // 56 bytes: the padding needs a second block.
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248D6A61D20638B8E5C026930C3E6039A33CE45964FF2167F6ECEDD419DB06C1"},
      {std::string(1000000, 'a'),
       "CDC76E5C9914FB9281A1C7E284D73E67F1809A48A497200E046D39CCC7112CD0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in.size());
    EXPECT_EQ(Sha256Hex(c.in), c.hex);
  }
}

// Runs a shell command over the chain's folder; the test cannot go on without it.
std::string Converted(const std::string& command) {
  TempDir dir;
  const std::string out = dir / "out";
  EXPECT_EQ(std::system((command + " > '" + out + "' 2>/dev/null").c_str()), 0) << command;
  return ReadFile(out);
}

TEST(Certificate, ReadsThumbprintNamesAndUsage) {
  const auto& chain = TestChain::Get("parse");
  const auto der = [](const std::string& pem) {
    auto certs = CertificatesInFile(ReadFile(pem));
    EXPECT_TRUE(certs.ok()) << (certs.ok() ? "" : certs.error().Text());
    return certs.ok() && certs.value().size() == 1 ? certs.value()[0] : std::string();
  };
  auto root = ParseCertificate(der(chain.root_pem));
  auto ca = ParseCertificate(der(chain.ca_pem));
  auto leaf = ParseCertificate(der(chain.leaf_pem));
  ASSERT_TRUE(root.ok() && ca.ok() && leaf.ok());
  EXPECT_EQ(root.value().thumbprint, chain.root_thumbprint);
  EXPECT_EQ(ca.value().thumbprint, chain.ca_thumbprint);
  EXPECT_EQ(leaf.value().thumbprint, chain.leaf_thumbprint);
  EXPECT_EQ(ca.value().serial, "15");  // 21, as osslsigncode prints it
  EXPECT_EQ(leaf.value().issuer, ca.value().subject);
  EXPECT_EQ(ca.value().issuer, root.value().subject);
  EXPECT_NE(root.value().subject, ca.value().subject);
  EXPECT_TRUE(leaf.value().code_signing);

  const struct {
    LeafUsage usage;
    bool code_signing;
  } usages[] = {{LeafUsage::kNone, true}, {LeafUsage::kServerAuth, false}};
  for (const auto& u : usages) {
    auto other = ParseCertificate(der(TestChain::Get("parse", u.usage).leaf_pem));
    ASSERT_TRUE(other.ok());
    EXPECT_EQ(other.value().code_signing, u.code_signing);
  }
}

// Every form Windows imports a certificate file in yields the same certificates; anything else
// is refused rather than recorded wrongly.
TEST(Certificate, FileFormsAgree) {
  const auto& chain = TestChain::Get("parse");
  const std::string root = chain.root_pem, ca = chain.ca_pem;
  const std::string both = "cat '" + root + "' '" + ca + "'";
  const struct {
    const char* what;
    std::string bytes;
    std::vector<std::string> thumbprints;  // empty: refused
  } cases[] = {
      {"PEM", ReadFile(root), {chain.root_thumbprint}},
      {"PEM with text around it",
       "Subject: x\n" + ReadFile(root) + "trailer\n",
       {chain.root_thumbprint}},
      {"two PEM blocks", Converted(both), {chain.root_thumbprint, chain.ca_thumbprint}},
      {"DER", Converted("openssl x509 -in '" + root + "' -outform DER"), {chain.root_thumbprint}},
      {"base64 DER without a header",
       Converted("openssl x509 -in '" + root + "' -outform DER | base64"),
       {chain.root_thumbprint}},
      {"PKCS #7 bundle, DER",
       Converted(both + " | openssl crl2pkcs7 -nocrl -certfile /dev/stdin -outform DER"),
       {chain.root_thumbprint, chain.ca_thumbprint}},
      {"PKCS #7 bundle, PEM",
       Converted(both + " | openssl crl2pkcs7 -nocrl -certfile /dev/stdin"),
       {chain.root_thumbprint, chain.ca_thumbprint}},
      {"empty", "", {}},
      {"text", "content", {}},
      {"a key only", "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n", {}},
      {"a cut PEM block", ReadFile(root).substr(0, 200), {}},
      {"a cut DER certificate",
       Converted("openssl x509 -in '" + root + "' -outform DER | head -c 300"),
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto certs = CertificatesInFile(c.bytes);
    if (c.thumbprints.empty()) {
      EXPECT_FALSE(certs.ok());
      continue;
    }
    ASSERT_TRUE(certs.ok()) << certs.error().Text();
    std::vector<std::string> got;
    for (const auto& der : certs.value()) got.push_back(Sha256Hex(der));
    EXPECT_EQ(got, c.thumbprints);
  }
}

}  // namespace
}  // namespace halvorn::testing
