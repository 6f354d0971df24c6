#include "pki/pkcs12.hpp"

#include <gtest/gtest.h>
#include <openssl/pkcs12.h>

#include "helpers.hpp"
#include "pki/issue.hpp"

namespace kelb::pki {
namespace {

using ptest::Shell;
using ptest::Slurp;
using ptest::Spit;
using ptest::TempDir;

struct Chain {
  PrivateKey caKey, leafKey;
  Certificate ca, leaf;
};

Chain makeChain() {
  Chain c;
  c.caKey = *GenerateRSAKey(2048);
  c.ca = *IssueCert({.commonName = "p12 ca", .days = 30, .isCA = true}, c.caKey, Certificate{}, c.caKey);
  c.leafKey = *GenerateRSAKey(2048);
  c.leaf = *IssueCert({.commonName = "alice", .days = 30, .clientAuth = true}, c.leafKey, c.ca, c.caKey);
  return c;
}

// What `openssl pkcs12 -info` says of a file; 3DES needs the legacy provider in
// OpenSSL 3's tool.
std::string info(const TempDir& dir, const std::string& der, const std::string& password) {
  Spit(dir / "f.p12", der);
  return Shell("openssl pkcs12 -legacy -info -nokeys -passin pass:" + password + " -in " +
               (dir / "f.p12").string());
}

// The value of the JDK trusted-key-usage attribute of the first certificate bag.
std::string jdkTrustValue(const std::string& der, const std::string& password) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  ::PKCS12* p12 = d2i_PKCS12(nullptr, &p, static_cast<long>(der.size()));
  if (!p12) return "no pkcs12";
  std::string value = "no attribute";
  STACK_OF(PKCS7)* safes = PKCS12_unpack_authsafes(p12);
  for (int i = 0; safes && i < sk_PKCS7_num(safes); ++i) {
    PKCS7* p7 = sk_PKCS7_value(safes, i);
    if (OBJ_obj2nid(p7->type) != NID_pkcs7_encrypted) continue;
    STACK_OF(PKCS12_SAFEBAG)* bags = PKCS12_unpack_p7encdata(p7, password.c_str(), -1);
    for (int j = 0; bags && j < sk_PKCS12_SAFEBAG_num(bags); ++j) {
      const PKCS12_SAFEBAG* bag = sk_PKCS12_SAFEBAG_value(bags, j);
      const STACK_OF(X509_ATTRIBUTE)* attrs = PKCS12_SAFEBAG_get0_attrs(bag);
      for (int k = 0; k < sk_X509_ATTRIBUTE_num(attrs); ++k) {
        X509_ATTRIBUTE* a = sk_X509_ATTRIBUTE_value(attrs, k);
        char oid[80];
        OBJ_obj2txt(oid, sizeof oid, X509_ATTRIBUTE_get0_object(a), 1);
        if (std::string(oid) != "2.16.840.1.113894.746875.1.1") continue;
        ASN1_TYPE* t = X509_ATTRIBUTE_get0_type(a, 0);
        if (!t || t->type != V_ASN1_OBJECT) return "not an object identifier";
        OBJ_obj2txt(oid, sizeof oid, t->value.object, 1);
        value = oid;
      }
    }
    sk_PKCS12_SAFEBAG_pop_free(bags, PKCS12_SAFEBAG_free);
  }
  sk_PKCS7_pop_free(safes, PKCS7_free);
  PKCS12_free(p12);
  return value;
}

TEST(PKCS12, ClientFileInTheFormTAKClientsImport) {
  Chain c = makeChain();
  auto der = EncodePKCS12(c.leafKey, c.leaf, std::span<const Certificate>(&c.ca, 1), "plumfern", "alice");
  ASSERT_TRUE(der) << der.error().message();

  TempDir dir;
  std::string out = info(dir, *der, "plumfern");
  EXPECT_NE(out.find("MAC: sha1"), std::string::npos) << out;
  EXPECT_NE(out.find("PKCS7 Encrypted data: pbeWithSHA1And3-KeyTripleDES-CBC"), std::string::npos) << out;
  EXPECT_NE(out.find("Shrouded Keybag: pbeWithSHA1And3-KeyTripleDES-CBC"), std::string::npos) << out;
  EXPECT_NE(out.find("friendlyName: alice"), std::string::npos) << out;
  EXPECT_NE(out.find("friendlyName: kelb-tak-ca"), std::string::npos) << out;
  EXPECT_EQ(out.find("Mac verify error"), std::string::npos) << out;

  auto p12 = DecodePKCS12(*der, "plumfern");
  ASSERT_TRUE(p12) << p12.error().message();
  EXPECT_TRUE(p12->Key.Matches(c.leaf));
  EXPECT_TRUE(p12->Cert == c.leaf);
  ASSERT_EQ(p12->Certs.size(), 2u);
  EXPECT_TRUE(p12->Certs[0] == c.leaf);
  EXPECT_TRUE(p12->Certs[1] == c.ca);
}

TEST(PKCS12, TrustStoreCarriesTheJavaTrustAttribute) {
  Chain c = makeChain();
  auto der = EncodeTrustStore(std::span<const Certificate>(&c.ca, 1), "plumfern");
  ASSERT_TRUE(der) << der.error().message();
  TempDir dir;
  std::string out = info(dir, *der, "plumfern");
  EXPECT_NE(out.find("MAC: sha1"), std::string::npos) << out;
  EXPECT_NE(out.find("pbeWithSHA1And3-KeyTripleDES-CBC"), std::string::npos) << out;
  EXPECT_NE(out.find("friendlyName: kelb-tak-ca"), std::string::npos) << out;
  // OpenSSL 3.0's tool knows neither the JDK's attribute nor how to print its value.
  EXPECT_NE(out.find("2.16.840.1.113894.746875.1.1:"), std::string::npos) << out;
  EXPECT_EQ(jdkTrustValue(*der, "plumfern"), "2.5.29.37.0");

  auto p12 = DecodePKCS12(*der, "plumfern");
  ASSERT_TRUE(p12) << p12.error().message();
  EXPECT_FALSE(p12->Key);
  EXPECT_FALSE(p12->Cert);
  ASSERT_EQ(p12->Certs.size(), 1u);
  EXPECT_TRUE(p12->Certs[0] == c.ca);
}

TEST(PKCS12, DecodesFilesOfOtherTools) {
  Chain c = makeChain();
  TempDir dir;
  Spit(dir / "key.pem", *KeyPEM(c.leafKey));
  Spit(dir / "cert.pem", c.leaf.PEM());
  Spit(dir / "ca.pem", c.ca.PEM());
  auto d = [&](const char* n) { return (dir / n).string(); };
  // OpenSSL 3's own default form: AES-256 and a SHA-256 MAC.
  Shell("openssl pkcs12 -export -passout pass:pw -inkey " + d("key.pem") + " -in " + d("cert.pem") +
        " -certfile " + d("ca.pem") + " -out " + d("modern.p12"));
  auto p12 = DecodePKCS12(Slurp(dir / "modern.p12"), "pw");
  ASSERT_TRUE(p12) << p12.error().message();
  EXPECT_TRUE(p12->Cert == c.leaf);
  EXPECT_EQ(p12->Certs.size(), 2u);

  Shell("openssl pkcs12 -export -nomac -passout pass:pw -inkey " + d("key.pem") + " -in " + d("cert.pem") +
        " -out " + d("nomac.p12"));
  auto nomac = DecodePKCS12(Slurp(dir / "nomac.p12"), "pw");
  ASSERT_FALSE(nomac);
  EXPECT_NE(nomac.error().message().find("MAC"), std::string::npos);
}

TEST(PKCS12, Errors) {
  Chain c = makeChain();
  auto der = EncodePKCS12(c.leafKey, c.leaf, {}, "right", "alice");
  ASSERT_TRUE(der);
  auto wrong = DecodePKCS12(*der, "wrong");
  ASSERT_FALSE(wrong);
  EXPECT_NE(wrong.error().message().find("wrong password"), std::string::npos);

  for (std::string bad : {std::string(), std::string("not der at all"), der->substr(0, der->size() / 2)}) {
    auto r = DecodePKCS12(bad, "right");
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(ErrMalformedDER)) << r.error().message();
    EXPECT_EQ(r.error().message(), "pki: malformed DER");
  }
  // A changed byte inside the content fails the integrity check.
  std::string flipped = *der;
  flipped[flipped.size() / 2] ^= 0x01;
  EXPECT_FALSE(DecodePKCS12(flipped, "right"));
}

}  // namespace
}  // namespace kelb::pki
