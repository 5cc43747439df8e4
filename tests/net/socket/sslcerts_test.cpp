// Certificate objects: reading and writing PEM, their fields and
// extensions, the host-name match, and the list found by digest.
#include "net/socket/sslcerts.h"

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <stdexcept>
#include <string>

#include "tests/peers/sslfixture.h"

using namespace yux::net;
using yux::test::TestPki;

namespace {

#define REQUIRE_PKI()             \
  YUX_REQUIRE_PROGRAM("openssl"); \
  ASSERT_TRUE(TestPki::Get().Ok()) << TestPki::Get().Error()

// Reads "name" (key first, then certificate, as one PEM text) into cert.
void Load(TX509Base& cert, const std::string& name, bool withKey) {
  const TestPki& pki = TestPki::Get();
  std::string pem = (withKey ? yux::test::ReadFile(pki.Key(name)) : std::string()) +
                    yux::test::ReadFile(pki.Cert(name));
  BIO* b = BIO_new_mem_buf(pem.data(), int(pem.size()));
  struct Free {
    BIO* b;
    ~Free() { BIO_free(b); }
  } f{b};
  cert.ReadFromBio(b, withKey, "");
}

template <class F>
std::string ErrorOf(F f) {
  try {
    f();
  } catch (const EX509Exception& e) {
    return e.what();
  }
  return "";
}

TEST(SslCerts, FieldsAndExtensionsOfACertificate) {
  REQUIRE_PKI();
  TX509Base c;
  EXPECT_EQ(c.GetSerialNumber(), -1);
  EXPECT_FALSE(c.MatchesHostName("localhost"));
  Load(c, "server", true);
  ASSERT_TRUE(c.IsCertLoaded());
  ASSERT_TRUE(c.IsPKeyLoaded());
  EXPECT_GE(c.GetSerialNumber(), 0x1000);
  EXPECT_EQ(c.SubjectCommonNames(), "localhost");
  EXPECT_EQ(c.SubjectOneLine(), "/CN=localhost");
  EXPECT_EQ(c.GetSubjectAltNames(), "DNS=localhost\r\nIP Address=127.0.0.1");
  int i = c.FindExtension("subjectAltName");
  ASSERT_GE(i, 0);
  EXPECT_EQ(c.FindExtension("X509v3 Subject Alternative Name"), i);
  EXPECT_EQ(c.GetExtension(i).ShortName, "subjectAltName");
  EXPECT_EQ(c.FindExtension("nameConstraints"), -1);
  EXPECT_EQ(ErrorOf([&] { c.GetExtension(c.GetExtensionCount()); }),
            "Extension index out of bounds");
  EXPECT_EQ(ErrorOf([&] { c.GetExtension(-1); }), "Extension index out of bounds");
  EXPECT_EQ(c.Sha1Digest().size(), 20u);
  EXPECT_EQ(c.VerifyResult, 50);
  EXPECT_EQ(c.VerifyResultText(), "application verification failure");

  // Written back with its key and readable text, it reads in again whole.
  BIO* out = BIO_new(BIO_s_mem());
  c.WriteToBio(out, true, true);
  char* p = nullptr;
  long len = BIO_get_mem_data(out, &p);
  std::string text(p, size_t(len));
  BIO_free(out);
  EXPECT_LT(text.find("Subject:"), text.find("-----BEGIN PRIVATE KEY-----"));
  EXPECT_LT(text.find("-----BEGIN PRIVATE KEY-----"), text.find("-----BEGIN CERTIFICATE-----"));
  BIO* in = BIO_new_mem_buf(text.data(), int(text.size()));
  TX509Base again;
  again.ReadFromBio(in, true, "");
  BIO_free(in);
  EXPECT_EQ(again.Sha1Digest(), c.Sha1Digest());
  EXPECT_TRUE(again.IsPKeyLoaded());
}

TEST(SslCerts, ReadAndWriteErrors) {
  REQUIRE_PKI();
  TX509Base c;
  EXPECT_EQ(ErrorOf([&] { c.ReadFromBio(nullptr, false, ""); }), "BIO not assigned");
  BIO* junk = BIO_new_mem_buf("junk", 4);
  EXPECT_EQ(ErrorOf([&] {
              c.ReadFromBio(junk, false, "");
            }).rfind("\r\nError reading certificate from BIO", 0),
            0u);
  BIO_free(junk);
  BIO* out = BIO_new(BIO_s_mem());
  EXPECT_EQ(ErrorOf([&] { c.WriteToBio(out, false, false); }), "X509 not assigned");
  Load(c, "server", false);
  EXPECT_EQ(ErrorOf([&] { c.WriteToBio(out, true, false); }), "Private key not assigned");
  EXPECT_EQ(ErrorOf([&] { c.WriteToBio(nullptr, false, false); }), "BIO not assigned");
  BIO_free(out);

  // A key of another certificate is refused, with or without the key flag.
  TX509Base other;
  Load(other, "client", true);
  const TestPki& pki = TestPki::Get();
  std::string mixed =
      yux::test::ReadFile(pki.Key("client")) + yux::test::ReadFile(pki.Cert("server"));
  BIO* b = BIO_new_mem_buf(mixed.data(), int(mixed.size()));
  TX509Base m;
  EXPECT_EQ(ErrorOf([&] {
              m.ReadFromBio(b, true, "");
            }).rfind("\r\nCertificate and private key do not match", 0),
            0u);
  BIO_free(b);
  std::string serverPem = yux::test::ReadFile(pki.Cert("server"));
  b = BIO_new_mem_buf(serverPem.data(), int(serverPem.size()));
  other.AssignX509(nullptr);
  EXPECT_EQ(ErrorOf([&] {
              other.ReadFromBio(b, false, "");
            }).rfind("\r\nCertificate and private key do not match", 0),
            0u);
  BIO_free(b);
}

// The library's host-name rules: names and addresses from the alternative
// names, one wildcard label at most, and a bare "*" matching nothing.
TEST(SslCerts, MatchesHostName) {
  REQUIRE_PKI();
  TX509Base server, star, other;
  Load(server, "server", false);
  Load(star, "star", false);
  Load(other, "otherhost", false);
  struct {
    TX509Base* cert;
    const char* host;
    bool match;
  } cases[] = {
      {&server, "localhost", true},
      {&server, "LOCALHOST", true},
      {&server, "127.0.0.1", true},
      {&server, "127.0.0.2", false},
      {&server, "localhost.evil", false},
      {&server, "", false},
      {&star, "localhost", false},
      {&star, "anything", false},
      {&star, "*", false},
      {&other, "other.example", true},
      {&other, "x.other.example", false},
  };
  for (auto k : cases) EXPECT_EQ(k.cert->MatchesHostName(k.host), k.match) << k.host;
}

TEST(SslCerts, ListFindsByDigestAndKeepsItsClass) {
  REQUIRE_PKI();
  TX509Base a, b;
  Load(a, "server", false);
  Load(b, "client", false);
  TX509List list;
  int made = 0;
  list.SetX509Class([&] {
    ++made;
    return std::make_unique<TX509Base>();
  });
  TX509Base* ea = list.Add(a.X509Handle());
  EXPECT_EQ(made, 1);
  EXPECT_EQ(list.Find(a.X509Handle()), ea);
  EXPECT_EQ(list.Find(b.X509Handle()), nullptr);
  EXPECT_EQ(list.Find(nullptr), nullptr);
  TX509Base* eb = list.Add(b.X509Handle());
  EXPECT_EQ(list.FindByDigest(b.Sha1Digest()), eb);
  EXPECT_THROW(list.SetX509Class(DefaultX509Class()), std::logic_error);
  list.Clear();
  EXPECT_EQ(list.Count(), 0);
  list.SetX509Class(DefaultX509Class());
}

}  // namespace
