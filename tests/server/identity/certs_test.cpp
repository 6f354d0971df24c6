/*
 * Checks how the directory keeps users' certificate records and its separate list of revoked
 * serials. Records are built by hand or from a freshly issued certificate, stored with RecordCert,
 * and read back through User(). Revocation touches two places, the holder's record and
 * revoked.jsonl, and the tests look at both, in memory and after a reopen. Time comes from the
 * fixture's clock, so ages and expiry are exact.
 */
#include "dir_fixture.hpp"
#include "pki/cert.hpp"
#include "pki/issue.hpp"

namespace kelb::server::testing {
namespace {

using CertsTest = DirTest;

// Only these four fields are set. `expires` keeps its default, and the trimming tests rely on such
// a record not counting as expired.
CertRecord record(std::string serial, cot::Time created, bool revoked = false) {
  CertRecord c;
  c.serial = std::move(serial);
  c.created = created;
  c.source = "enroll";
  c.revoked = revoked;
  return c;
}

TEST_F(CertsTest, NewCertRecordFromAnIssuedCertificate) {
  auto key = pki::GenerateRSAKey(2048);
  ASSERT_TRUE(key);
  pki::CertTemplate t;
  t.commonName = "ann";
  t.organization = "Test";
  t.days = 30;
  t.clientAuth = true;
  // The issuer certificate is empty and the certificate's own key signs it, so no separate CA is
  // needed here.
  auto cert = pki::IssueCert(t, *key, pki::Certificate(), *key);
  ASSERT_TRUE(cert) << cert.error().message();
  CertRecord r = newCertRecord(*cert, "ANDROID-1", "enroll", now());
  EXPECT_EQ(r.serial, pki::SerialHex(*cert));
  EXPECT_EQ(r.serial.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(r.hash, pki::HashHex(*cert));
  EXPECT_EQ(r.hash.size(), 64u);
  EXPECT_EQ(r.subject, cert->Subject());
  EXPECT_EQ(r.expires, cot::Time::FromSys(cert->NotAfter()));
  EXPECT_EQ(r.created, now());
  EXPECT_EQ(r.clientUid, "ANDROID-1");
  EXPECT_FALSE(r.revoked);
  // The stored DER bytes must parse back to the same certificate, so the record alone is enough to
  // recover it.
  auto back = pki::ParseCertDER(std::string(r.der.begin(), r.der.end()));
  ASSERT_TRUE(back);
  EXPECT_TRUE(*back == *cert);

  addUser("ann");
  ASSERT_TRUE(dir->RecordCert("ann", r));
  open();  // the record survives the file in full
  auto stored = dir->User("ann")->certs;
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_TRUE(json::Equal(stored[0], r));
}

TEST_F(CertsTest, RecordCertTrimsOldRevokedRecordsPastFifty) {
  EXPECT_EQ(msg(dir->RecordCert("nobody", record("01", now()))), "no such user");
  // The pair is the age of the revoked record in days and the number of records expected at the
  // end. One old record and 49 new ones make 50, which is not trimmed. The 51st sets off the
  // trimming: at 400 days the revoked record goes and 50 remain, at 300 days it is still too young
  // and all 51 stay.
  for (auto [days, kept] : {std::pair{400, 50u}, {300, 51u}}) {
    std::string name = "u" + std::to_string(days);
    addUser(name);
    ASSERT_TRUE(dir->RecordCert(name, record("old", now() - std::chrono::hours(24 * days), true)));
    for (int i = 0; i < 49; ++i) ASSERT_TRUE(dir->RecordCert(name, record("s" + std::to_string(i), now())));
    EXPECT_EQ(dir->User(name)->certs.size(), 50u);
    ASSERT_TRUE(dir->RecordCert(name, record("last", now())));
    auto certs = dir->User(name)->certs;
    EXPECT_EQ(certs.size(), kept) << days;
    EXPECT_EQ(certs.back().serial, "last");
  }
}

TEST_F(CertsTest, RecordCertDropsExpiredCertificatesPastFifty) {
  // Repeated package downloads each record one more certificate: past 50
  // records, those already expired go (revoked or not); valid ones stay.
  addUser("ann");
  // A positive `ago` puts the expiry in the past, a negative one in the future: -24 hours gives
  // now() + 24 hours. All of these were created 400 days ago, so "valid-old" shows that age alone
  // does not remove a record that is not revoked.
  auto expiring = [&](std::string serial, std::chrono::hours ago, bool revoked) {
    CertRecord c = record(std::move(serial), now() - std::chrono::hours(24 * 400), revoked);
    c.expires = now() - ago;
    return c;
  };
  ASSERT_TRUE(dir->RecordCert("ann", expiring("expired", std::chrono::hours(1), false)));
  ASSERT_TRUE(dir->RecordCert("ann", expiring("expired-revoked", std::chrono::hours(1), true)));
  ASSERT_TRUE(dir->RecordCert("ann", expiring("valid-old", -std::chrono::hours(24), false)));
  for (int i = 0; i < 47; ++i) ASSERT_TRUE(dir->RecordCert("ann", record("s" + std::to_string(i), now())));
  EXPECT_EQ(dir->User("ann")->certs.size(), 50u) << "nothing is trimmed up to 50";
  ASSERT_TRUE(dir->RecordCert("ann", record("last", now())));
  auto certs = dir->User("ann")->certs;
  // 3 + 47 + 1 = 51 records, less the two expired ones, makes 49. The trimming removes all that
  // qualify and does not stop at 50.
  ASSERT_EQ(certs.size(), 49u);
  EXPECT_EQ(certs.front().serial, "valid-old");
  EXPECT_EQ(certs.back().serial, "last");
}

TEST_F(CertsTest, RevokeCertMarksTheLastHolderAndIgnoresCase) {
  addUser("ann");
  addUser("bob");
  // Both users hold the same serial in different case. Revoking it marks just the record of bob,
  // who was added and recorded second, and notifies for him alone.
  ASSERT_TRUE(dir->RecordCert("ann", record("ABCDEF", now())));
  ASSERT_TRUE(dir->RecordCert("bob", record("abcdef", now())));
  int changes = 0;
  dir->SetOnChange([&](const std::string& u) {
    EXPECT_EQ(u, "bob");
    ++changes;
  });
  ASSERT_TRUE(dir->RevokeCert("AbCdEf"));
  EXPECT_EQ(changes, 1);
  EXPECT_FALSE(dir->User("ann")->certs[0].revoked);
  auto b = dir->User("bob")->certs[0];
  EXPECT_TRUE(b.revoked);
  EXPECT_EQ(b.revokedAt, now());
  EXPECT_TRUE(dir->IsRevoked("abcdef"));
  EXPECT_TRUE(dir->IsRevoked("ABCDEF"));
  EXPECT_FALSE(dir->IsRevoked("abcdee"));

  // Again: the revoked record gets a new time, the user's record keeps its first.
  cot::Time first = now();
  // Moving the clock makes the two revocation times differ, so it shows which of the two places
  // takes the new one.
  advance(std::chrono::hours(1));
  ASSERT_TRUE(dir->RevokeCert("abcdef"));
  EXPECT_EQ(dir->User("bob")->certs[0].revokedAt, first);
  // The directory is closed and destroyed first, so that the test opens revoked.jsonl while no
  // directory is using it.
  dir->Close();
  dir.reset();
  auto revoked = store::Collection<Revoked>::Open(folder + "/revoked.jsonl", true);
  ASSERT_TRUE(revoked);
  // The key is the serial in lower case, although the first call passed it as "AbCdEf".
  auto rec = revoked->Get("abcdef");
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->user, "bob");
  EXPECT_EQ(rec->time, now());
  (void)revoked->Close();
  open();
  EXPECT_TRUE(dir->IsRevoked("ABCDEF"));  // rebuilt from the file
}

TEST_F(CertsTest, SerialNobodyHoldsIsRevokedAllTheSame) {
  ASSERT_TRUE(dir->RevokeCert("FEED"));
  EXPECT_TRUE(dir->IsRevoked("feed"));
  dir->Close();
  dir.reset();
  auto revoked = store::Collection<Revoked>::Open(folder + "/revoked.jsonl", true);
  auto rec = revoked->Get("feed");
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->user, "");
  (void)revoked->Close();
  open();
}

TEST_F(CertsTest, RevokeAll) {
  // An unknown user is not an error here: the status is good and the count is 0.
  Counted none = dir->RevokeAll("nobody");
  EXPECT_EQ(none.count, 0);
  EXPECT_TRUE(none.status);

  addUser("ann");
  int changes = 0;
  dir->SetOnChange([&](const std::string&) { ++changes; });
  Counted empty = dir->RevokeAll("ann");
  EXPECT_EQ(empty.count, 0);
  EXPECT_EQ(changes, 1);  // the update still runs and tells

  ASSERT_TRUE(dir->RecordCert("ann", record("01", now())));
  // This record is marked revoked by hand and never went through a revocation. RevokeAll therefore
  // skips it, and IsRevoked, which goes by the list of revoked serials and not by the flag in the
  // record, does not know it.
  ASSERT_TRUE(dir->RecordCert("ann", record("02", now(), true)));
  ASSERT_TRUE(dir->RecordCert("ann", record("0A", now())));
  Counted c = dir->RevokeAll("ann");
  EXPECT_TRUE(c.status);
  EXPECT_EQ(c.count, 2);
  auto certs = dir->User("ann")->certs;
  for (const auto& cert : certs) EXPECT_TRUE(cert.revoked) << cert.serial;
  EXPECT_TRUE(dir->IsRevoked("0a"));
  EXPECT_TRUE(dir->IsRevoked("01"));
  EXPECT_FALSE(dir->IsRevoked("02"));  // already revoked before: not counted, not stored again
}

TEST_F(CertsTest, FailedRevocationIsReportedButRefusedAnyway) {
  addUser("ann");
  ASSERT_TRUE(dir->RecordCert("ann", record("c0ffee", now())));
  // Just the list of revoked serials fails to write; users.jsonl still works. The caller gets the
  // error, yet the running directory already refuses the serial and the user's record is marked.
  fs.failing = "revoked.jsonl";
  fs.on = true;
  EXPECT_FALSE(dir->RevokeCert("c0ffee"));
  fs.on = false;
  EXPECT_TRUE(dir->IsRevoked("C0FFEE"));
  EXPECT_TRUE(dir->User("ann")->certs[0].revoked);
}

}  // namespace
}  // namespace kelb::server::testing
