/*
 * Exercises the artifact store against real directories under a temporary base, with certificates
 * signed by a test authority, and checks the resulting files, modes and error texts. A test
 * typically makes a CSR from the fixture's RSA key, has the shared authority sign it, passes the
 * chain to one of the store's two write methods and then reads the directory back. Refusals are
 * tested by what stays on disk as much as by their message. The later tests pass a record owner
 * and carry it from one write to the next, since the kept copy of a deployed certificate and the
 * pending order depend on what earlier calls left behind.
 */
#include "src/artifacts/store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>

#include "src/base/files.h"
#include "src/keymaterial/pem.h"
#include "tests/support/traced_files.h"
#include "tests/testca/testca.h"

namespace tarnwick::artifacts {
namespace {
namespace fs = std::filesystem;

// The mask drops the file type bits and keeps the permission, setuid, setgid and sticky bits, so a
// result compares directly with 0700 or 0644. When stat fails the test is marked failed and the
// zeroed struct gives 0.
mode_t ModeOf(const std::string& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// An unreadable file yields a marker that equals no PEM text, so a comparison fails with a
// readable message instead of dereferencing a failed result.
std::string Slurp(const std::string& p) {
  auto r = base::ReadFile(p);
  return r ? *r : std::string("<missing>");
}

// Every entry below `dir`, recursively, as relative paths.
std::set<std::string> Tree(const fs::path& dir) {
  // Directories count as entries too, so a stray empty directory shows up in a comparison. The set
  // makes the result independent of the order in which the file system lists names. The iterator
  // throws when `dir` does not exist.
  std::set<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    out.insert(fs::relative(e.path(), dir).string());
  }
  return out;
}

// Fixture that gives each test its own base directory, store and 2048-bit RSA key, while one
// authority serves the whole suite. The root itself is not created here, so a test's first write
// has to make it, unless the test does so first.
class StoreTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ca_ = testca::TestCA::Create(); }
  void SetUp() override {
    // mkdtemp writes the chosen suffix over the X characters, so the template has to be a writable
    // array and not a pointer to a literal.
    char tmpl[] = "/tmp/tw-artifacts-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    base_ = tmpl;
    // The root sits one level below the temporary directory, so a listing of `base_` also reveals
    // anything written beside the root.
    root_ = base_ + "/root";
    store_.Root = root_ + "/";  // a trailing slash must not double the separators
    key_ = testca::NewRSAKey(2048);
    key_pem_ = testca::PrivateKeyPEM(key_.get());
  }
  void TearDown() override { fs::remove_all(base_); }

  // The request is signed with `key_`, so a leaf issued for it belongs to `key_pem_`. Without
  // `names` the common name becomes the single requested name; passing names lets a test ask for
  // ones that do not cover `cn`.
  std::string CSR(const std::string& cn, std::vector<std::string> names = {}) {
    if (names.empty()) names = {cn};
    return testca::MakeCSR(key_.get(), cn, names);
  }
  // A value-returning function cannot use the ASSERT macros, so a signing failure is recorded with
  // EXPECT and an empty string goes back, which the store then gets as its certificate text.
  std::string Sign(const std::string& csr, testca::LeafOptions o = {}) {
    auto r = ca_->SignCSR(csr, o);
    EXPECT_TRUE(r.ok());
    return r ? *r : std::string();
  }
  // Searching backwards from position 0 can match only at the start of the name, which makes this
  // a prefix test. It walks `base_` and not just the root, so a temporary file placed outside the
  // root is caught as well.
  void ExpectNoTemporaries() {
    for (const auto& e : Tree(base_)) {
      EXPECT_EQ(fs::path(e).filename().string().rfind(kTempPrefix, 0), std::string::npos) << e;
    }
  }

  static std::shared_ptr<testca::TestCA> ca_;
  std::string base_, root_;
  Store store_;
  keymaterial::PKeyPtr key_;
  std::string key_pem_;
};
// A static data member that is not inline needs this one definition outside the class.
// SetUpTestSuite fills it before the first test runs.
std::shared_ptr<testca::TestCA> StoreTest::ca_;

TEST_F(StoreTest, RelativeRootFailsBeforeAnythingIsParsed) {
  for (std::string root : {"", "relative/dir", "./x"}) {
    // The other arguments are junk on purpose: if the PEM were parsed before the root was checked,
    // the error would be about the certificate or key. Both write methods must give the same root
    // error.
    Store s{root};
    auto r = s.Write("a.example.com", "junk", "junk", "junk");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), "artifact root must be absolute");
    auto c = s.WriteCertificateForCSR("a.example.com", "junk", "junk");
    ASSERT_FALSE(c.ok());
    EXPECT_EQ(c.error().text(), "artifact root must be absolute");
  }
}

TEST_F(StoreTest, WriteStoresTheThreeFilesWithTheirModes) {
  std::string csr = CSR("a.example.com");
  std::string chain = Sign(csr);
  auto r = store_.Write("a.example.com", chain, key_pem_, csr);
  ASSERT_TRUE(r.ok()) << r.error().text();
  std::string dir = root_ + "/a.example.com";
  EXPECT_EQ(r->CertificatePath, dir + "/certificate.pem");
  EXPECT_EQ(r->PrivateKeyPath, dir + "/private-key.pem");
  EXPECT_EQ(r->CSRPath, dir + "/request.csr");
  EXPECT_EQ(r->Leaf.DNSNames, (std::vector<std::string>{"a.example.com"}));
  EXPECT_EQ(Slurp(r->CertificatePath), chain);
  EXPECT_EQ(Slurp(r->PrivateKeyPath), key_pem_);
  EXPECT_EQ(Slurp(r->CSRPath), csr);
  // Neither the root nor the name's directory existed before the call, so both modes are those the
  // store chose when creating them.
  EXPECT_EQ(ModeOf(root_), 0700u);
  EXPECT_EQ(ModeOf(dir), 0700u);
  EXPECT_EQ(ModeOf(r->CertificatePath), 0644u);
  EXPECT_EQ(ModeOf(r->PrivateKeyPath), 0600u);
  EXPECT_EQ(ModeOf(r->CSRPath), 0644u);
  EXPECT_EQ(Tree(dir),
            (std::set<std::string>{"certificate.pem", "private-key.pem", "request.csr"}));
  ExpectNoTemporaries();
}

// Every file of an issuance reaches the disk before any of them is renamed into place, and the
// directory is flushed after the last rename: a power cut leaves the files whole, and the names
// the store reported survive it.
TEST_F(StoreTest, EveryFileIsFlushedBeforeTheRenamesAndTheDirectoryAfterThem) {
  std::string csr = CSR("a.example.com");
  std::string chain = Sign(csr);
  std::vector<std::string> calls;
  // The result is declared outside the traced block so that it outlives the tracer, and it starts
  // as an error so that it cannot pass for a stored certificate before the call assigns it.
  base::Result<Written> r = base::Error("not written");
  {
    // The tracer lives only for the one write, and its calls are copied out before it is
    // destroyed, so the signing above and the checks below do not appear in the list.
    tarnwick::testing::TracedFileCalls traced;
    r = store_.Write("a.example.com", chain, key_pem_, csr);
    calls = traced.Calls();
  }
  ASSERT_TRUE(r.ok()) << r.error().text();
  const std::string dir = root_ + "/a.example.com";
  // Seven calls are three file syncs (0 to 2), three renames (3 to 5) and one directory sync (6).
  // An exact count also rules out a further traced call slipped in between.
  ASSERT_EQ(calls.size(), 7u) << ::testing::PrintToString(calls);
  std::vector<std::string> temporaries;
  for (size_t i = 0; i < 3; ++i) {
    ASSERT_TRUE(calls[i].starts_with("sync " + dir + "/" + kTempPrefix)) << calls[i];
    // Dropping the five characters of "sync " leaves the temporary file's path, which the rename
    // loop needs as its source.
    temporaries.push_back(calls[i].substr(5));
  }
  std::set<std::string> placed;
  for (size_t i = 3; i < 6; ++i) {
    // Rename i must take the file flushed at i - 3, so call 3 moves the file of call 0. What
    // follows the prefix is the destination; destinations are gathered in a set, so which of the
    // three files goes first is left open.
    const std::string from = "rename " + temporaries[i - 3] + " ";
    ASSERT_TRUE(calls[i].starts_with(from)) << calls[i];
    placed.insert(calls[i].substr(from.size()));
  }
  EXPECT_EQ(placed, (std::set<std::string>{r->CertificatePath, r->PrivateKeyPath, r->CSRPath}));
  // The renames change directory entries, so only a directory sync made after the last of them
  // covers all three new names.
  EXPECT_EQ(calls[6], "sync " + dir);
}

TEST_F(StoreTest, ExistingDirectoryKeepsItsMode) {
  // The directory is made beforehand with a mode other than the store's 0700. The write must leave
  // the 0750 alone, so the mode is applied on creation only.
  fs::create_directories(root_ + "/a.example.com");
  ::chmod((root_ + "/a.example.com").c_str(), 0750);
  std::string csr = CSR("a.example.com");
  ASSERT_TRUE(store_.Write("a.example.com", Sign(csr), key_pem_, csr).ok());
  EXPECT_EQ(ModeOf(root_ + "/a.example.com"), 0750u);
}

TEST_F(StoreTest, RefusedDownloadsLeaveEarlierFilesUntouched) {
  std::string csr = CSR("a.example.com");
  std::string good = Sign(csr);
  ASSERT_TRUE(store_.Write("a.example.com", good, key_pem_, csr).ok());
  auto other_key = testca::NewRSAKey(2048);
  std::string other_csr = testca::MakeCSR(other_key.get(), "a.example.com", {"a.example.com"});

  // With the chain first, the first certificate in the download is not the leaf. The store looks
  // only at the first block, so this fails the key match just as a leaf for another key does.
  testca::LeafOptions chain_first;
  chain_first.chain_first = true;
  testca::LeafOptions wrong_name;
  // This leaf belongs to the right key but names another host, so it passes the key match and is
  // stopped by the name check alone.
  wrong_name.dns_names = std::vector<std::string>{"b.example.com"};
  struct Case {
    std::string name, cert, key, want;
  } cases[] = {
      {"chain before leaf", Sign(csr, chain_first), key_pem_,
       "issued certificate does not match generated private key"},
      {"leaf for another key", Sign(other_csr), key_pem_,
       "issued certificate does not match generated private key"},
      {"not a certificate first", csr + good, key_pem_,
       "download did not contain a PEM certificate"},
      {"no PEM at all", "{\"error\":\"x\"}", key_pem_,
       "download did not contain a PEM certificate"},
      {"key not PEM", good, "not a key", "private key is not PEM"},
      {"name not covered", Sign(csr, wrong_name), key_pem_,
       "issued certificate does not cover common name: x509: certificate is valid for "
       "b.example.com, not a.example.com"},
  };
  // The good files from the first write are compared again after each refusal, so a case that
  // replaced even one of certificate and key is reported under its own name.
  for (const auto& c : cases) {
    auto r = store_.Write("a.example.com", c.cert, c.key, csr);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().text(), c.want) << c.name;
    EXPECT_EQ(Slurp(root_ + "/a.example.com/certificate.pem"), good) << c.name;
    EXPECT_EQ(Slurp(root_ + "/a.example.com/private-key.pem"), key_pem_) << c.name;
  }
  // A key block of any type is read as PKCS#1; an EC key fails with the parser's error.
  auto ec =
      store_.Write("a.example.com", good, testca::PrivateKeyPEM(testca::NewECKey().get()), csr);
  ASSERT_FALSE(ec.ok());
  EXPECT_TRUE(ec.error().text().starts_with("x509: ")) << ec.error().text();
  ExpectNoTemporaries();
}

TEST_F(StoreTest, WildcardNamesUseTheWildcardDirectory) {
  std::string csr = CSR("*.example.com");
  auto r = store_.Write("*.example.com", Sign(csr), key_pem_, csr);
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r->CertificatePath, root_ + "/wildcard.example.com/certificate.pem");
  // Only the star is rewritten. The capital E stays, so the directory name is not folded to lower
  // case.
  EXPECT_EQ(DirectoryName("*.Example.com"), "wildcard.Example.com");

  // Only the identical wildcard entry covers a wildcard name.
  std::string plain = CSR("*.example.com", {"www.example.com"});
  auto bad = store_.Write("*.example.com", Sign(plain), key_pem_, plain);
  ASSERT_FALSE(bad.ok());
  EXPECT_TRUE(bad.error().text().starts_with("issued certificate does not cover common name: "));
}

TEST_F(StoreTest, NamesSharingADirectoryNeverOverwriteEachOther) {
  // "*.dup.example.com" becomes the directory "wildcard.dup.example.com", which is also the
  // literal directory of the second name used below. Both names are valid, so the collision can
  // only be noticed from what the directory already holds.
  std::string wild_csr = CSR("*.dup.example.com");
  std::string wild_cert = Sign(wild_csr);
  auto first = store_.Write("*.dup.example.com", wild_cert, key_pem_, wild_csr);
  ASSERT_TRUE(first.ok()) << first.error().text();

  auto other_key = testca::NewRSAKey(2048);
  std::string other_key_pem = testca::PrivateKeyPEM(other_key.get());
  std::string plain_csr =
      testca::MakeCSR(other_key.get(), "wildcard.dup.example.com", {"wildcard.dup.example.com"});
  std::string plain_cert = Sign(plain_csr);
  // The certificate, key and CSR agree with each other and with the name, so the sole ground for
  // refusal is that the directory holds another name's certificate.
  auto second = store_.Write("wildcard.dup.example.com", plain_cert, other_key_pem, plain_csr);
  ASSERT_FALSE(second.ok());
  EXPECT_NE(second.error().text().find("refusing to overwrite"), std::string::npos)
      << second.error().text();
  // The caller's CSR path needs the same guard, because besides replacing the certificate it would
  // remove the first name's private key.
  auto for_csr = store_.WriteCertificateForCSR("wildcard.dup.example.com", plain_cert, plain_csr);
  EXPECT_FALSE(for_csr.ok());
  EXPECT_EQ(Slurp(first->CertificatePath), wild_cert);
  EXPECT_EQ(Slurp(first->PrivateKeyPath), key_pem_);
  ExpectNoTemporaries();

  // The name that owns the directory renews into it as before.
  std::string again = Sign(wild_csr);
  auto renewed = store_.Write("*.dup.example.com", again, key_pem_, wild_csr);
  ASSERT_TRUE(renewed.ok()) << renewed.error().text();
  EXPECT_EQ(Slurp(first->CertificatePath), again);
}

TEST_F(StoreTest, WriteRemovesTemporariesLeftByACrash) {
  std::string csr = CSR("crash.example.com");
  ASSERT_TRUE(store_.Write("crash.example.com", Sign(csr), key_pem_, csr).ok());
  std::string dir = root_ + "/crash.example.com";
  // The name carries the store's temporary prefix, like a file left by a process that died before
  // its rename. The next write in the directory must remove it, while notes.txt, which lacks the
  // prefix, must survive.
  std::string stale = dir + "/" + kTempPrefix + "0123456789abcdef";
  std::string other = dir + "/notes.txt";
  ASSERT_TRUE(base::WriteFileInPlace(stale, "half a key", 0600));
  ASSERT_TRUE(base::WriteFileInPlace(other, "keep", 0600));
  ASSERT_TRUE(store_.Write("crash.example.com", Sign(csr), key_pem_, csr).ok());
  EXPECT_FALSE(base::FileExists(stale));
  EXPECT_TRUE(base::FileExists(other));
}

TEST_F(StoreTest, CertificateForACallersCSR) {
  std::string csr = CSR("v.example.com");
  std::string chain = Sign(csr);
  auto r = store_.WriteCertificateForCSR("v.example.com", chain, csr);
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r->CertificatePath, root_ + "/v.example.com/certificate.pem");
  EXPECT_TRUE(r->PrivateKeyPath.empty());
  EXPECT_TRUE(r->CSRPath.empty());
  EXPECT_EQ(Tree(root_ + "/v.example.com"), (std::set<std::string>{"certificate.pem"}));
  EXPECT_EQ(ModeOf(r->CertificatePath), 0644u);

  auto ec = testca::NewECKey();
  std::string ec_csr = testca::MakeCSR(ec.get(), "v.example.com", {"v.example.com"});
  std::string tampered = testca::FirstBlockDER(csr);
  // The signature is the last element of a CSR's DER, so the third byte from the end lies inside
  // it. Flipping one bit leaves the lengths and the request readable and breaks only the signature
  // check.
  tampered[tampered.size() - 3] ^= 1;
  auto other_key = testca::NewRSAKey(2048);
  struct Case {
    std::string name, cert, csr, want;
  } cases[] = {
      {"EC leaf for the same EC key", Sign(ec_csr), ec_csr,
       "issued certificate does not match vendor CSR"},
      {"leaf for another key", ca_->Issue(other_key.get(), "v.example.com", {"v.example.com"}), csr,
       "issued certificate does not match vendor CSR"},
      {"CSR after a certificate", chain, chain + csr, "CSR is not valid PEM"},
      {"CSR signature altered", chain, keymaterial::EncodePEM("CERTIFICATE REQUEST", tampered),
       "CSR signature is invalid"},
      {"no certificate", csr, csr, "download did not contain a PEM certificate"},
  };
  for (const auto& c : cases) {
    auto w = store_.WriteCertificateForCSR("v.example.com", c.cert, c.csr);
    ASSERT_FALSE(w.ok()) << c.name;
    EXPECT_EQ(w.error().text(), c.want) << c.name;
    EXPECT_EQ(Slurp(root_ + "/v.example.com/certificate.pem"), chain) << c.name;
  }
}

TEST_F(StoreTest, CertificateForACallersCSRRemovesAnEarlierKey) {
  // An earlier issuance with a generated key left its key here; the issuance from a CSR made
  // elsewhere must not leave that key beside the new certificate.
  std::string old_csr = CSR("k.example.com");
  ASSERT_TRUE(store_.Write("k.example.com", Sign(old_csr), key_pem_, old_csr).ok());
  auto remote = testca::NewRSAKey(2048);
  std::string csr = testca::MakeCSR(remote.get(), "k.example.com", {"k.example.com"});
  auto r = store_.WriteCertificateForCSR("k.example.com", Sign(csr), csr);
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_FALSE(fs::exists(root_ + "/k.example.com/private-key.pem"));
  ExpectNoTemporaries();
}

TEST_F(StoreTest, KeyPairCheck) {
  std::string csr = CSR("p.example.com");
  auto w = store_.Write("p.example.com", Sign(csr), key_pem_, csr);
  ASSERT_TRUE(w.ok()) << w.error().text();
  EXPECT_TRUE(CheckKeyPair(w->CertificatePath, w->PrivateKeyPath).ok());

  auto other = testca::NewRSAKey(2048);
  std::string other_key = base_ + "/other.pem";
  std::string not_a_key = base_ + "/cert-as-key.pem";
  {
    // Each unnamed stream is closed at the end of its own statement, so both files are complete
    // before CheckKeyPair reads them.
    std::ofstream(other_key) << testca::PrivateKeyPEM(other.get());
    std::ofstream(not_a_key) << Slurp(w->CertificatePath);
  }
  // The expected texts are matched as substrings. For the missing key only the file's name is
  // looked for, so the message must say which path could not be read.
  struct Case {
    std::string name, cert, key, want;
  } cases[] = {
      {"another key", w->CertificatePath, other_key, "does not match private key artifact"},
      {"certificate in place of the key", w->CertificatePath, not_a_key,
       "private key artifact is not a PEM private key"},
      {"key in place of the certificate", w->PrivateKeyPath, w->PrivateKeyPath,
       "certificate artifact is not a PEM certificate"},
      {"missing key", w->CertificatePath, base_ + "/none.pem", "none.pem"},
  };
  for (const auto& c : cases) {
    auto st = CheckKeyPair(c.cert, c.key);
    ASSERT_FALSE(st.ok()) << c.name;
    EXPECT_NE(st.error().text().find(c.want), std::string::npos)
        << c.name << ": " << st.error().text();
  }
}

TEST_F(StoreTest, FailedRenameReportsInstallAndLeavesNoTemporary) {
  std::string dir = root_ + "/a.example.com";
  // A regular file cannot be renamed over a directory, so every check passes and the failure comes
  // at the install step, when temporary files already exist. The key and CSR must then be missing
  // too, or they would lie there without their certificate.
  fs::create_directories(dir + "/certificate.pem/occupied");
  std::string csr = CSR("a.example.com");
  auto r = store_.Write("a.example.com", Sign(csr), key_pem_, csr);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().text().starts_with("install artifact: ")) << r.error().text();
  EXPECT_NE(r.error().text().find("directory"), std::string::npos) << r.error().text();
  // Nothing of the set was installed and nothing temporary remains.
  EXPECT_EQ(Tree(dir), (std::set<std::string>{"certificate.pem", "certificate.pem/occupied"}));
  ExpectNoTemporaries();
}

TEST_F(StoreTest, NoNameCanWriteOutsideTheRoot) {
  std::string csr = CSR("a.example.com");
  std::string chain = Sign(csr);
  // The root is created before the snapshot, so its own creation cannot show up as a difference
  // and the two listings must be equal.
  fs::create_directories(root_);
  auto before = Tree(base_);
  // The NUL case passes its length explicitly; without it the string would end at the NUL and
  // become the valid name "a". The chain covers none of these names, so the expected message also
  // shows that the name is checked before the certificate's coverage.
  const std::string names[] = {
      "", ".", "..", "../escape", "a/b", "/tmp/x", "a.com/../..", std::string("a\0b", 3), "x/"};
  for (const auto& name : names) {
    auto w = store_.Write(name, chain, key_pem_, csr);
    ASSERT_FALSE(w.ok()) << name;
    EXPECT_TRUE(w.error().text().starts_with("invalid common name ")) << w.error().text();
    auto c = store_.WriteCertificateForCSR(name, chain, csr);
    ASSERT_FALSE(c.ok()) << name;
    EXPECT_TRUE(c.error().text().starts_with("invalid common name ")) << c.error().text();
  }
  EXPECT_EQ(Tree(base_), before);
}

TEST(CleanPath, JoinsWithoutDoubledSeparators) {
  // Above the root ".." has nowhere to go and is dropped, so "/../x" gives "/x". In a relative
  // path it has to stay: in "a/../../b" the first ".." cancels "a" and the second is kept, giving
  // "../b". An empty path becomes ".".
  EXPECT_EQ(CleanPath("/var//lib/tarnwick/./artifacts/"), "/var/lib/tarnwick/artifacts");
  EXPECT_EQ(CleanPath("/a/b/../c"), "/a/c");
  EXPECT_EQ(CleanPath("/../x"), "/x");
  EXPECT_EQ(CleanPath("a/../../b"), "../b");
  EXPECT_EQ(CleanPath(""), ".");
}

// Each inventory record keeps its files in a directory of its own inside the common name's, so
// two records of one name never overwrite each other; a record that held the common name's own
// files (stored before records had directories) moves into its own as well.
TEST_F(StoreTest, RecordsOfOneCommonNameWriteTheirOwnDirectories) {
  const std::string cn = "site.example.com";
  const std::string cn_dir = root_ + "/" + cn;
  model::ArtifactOwner x{.record_id = "cert-x"}, b{.record_id = "cert-b"};
  auto wx = store_.Write(cn, Sign(CSR(cn)), key_pem_, CSR(cn), &x);
  ASSERT_TRUE(wx.ok()) << wx.error().text();
  auto wb = store_.Write(cn, Sign(CSR(cn)), key_pem_, CSR(cn), &b);
  ASSERT_TRUE(wb.ok()) << wb.error().text();
  EXPECT_EQ(wx->CertificatePath, cn_dir + "/cert-x/certificate.pem");
  EXPECT_EQ(wb->CertificatePath, cn_dir + "/cert-b/certificate.pem");
  EXPECT_EQ(ReadCertificate(wx->CertificatePath)->serial, SerialHex(wx->Leaf));
  // Each signing gives a new serial even for the same name and key, which is what lets the tests
  // tell one issuance from the next.
  EXPECT_NE(SerialHex(wx->Leaf), SerialHex(wb->Leaf));
  EXPECT_EQ(ModeOf(cn_dir + "/cert-x"), 0700u);
  // Without a record (the issuance tool, the vendor worker) the common name's directory.
  auto tool = store_.Write(cn, Sign(CSR(cn)), key_pem_, CSR(cn));
  ASSERT_TRUE(tool.ok());
  EXPECT_EQ(tool->CertificatePath, cn_dir + "/certificate.pem");
  const std::string held = SerialHex(tool->Leaf);
  const base::Time expiry = tool->Leaf.NotAfter;

  struct Row {
    const char* what;
    model::ArtifactOwner owner;
    std::string want;  // directory, or empty for a refusal
  };
  // The owner's values are, in order, the record id, the path, serial and expiry of its present
  // certificate, and the serial its target serves. The four "cert-l" rows vary the path, serial
  // and expiry yet expect one directory: the common name and the id alone decide it.
  const Row rows[] = {
      {"a record that holds the common name's files, by serial",
       {"cert-l", cn_dir + "/certificate.pem", held, {}, ""},
       cn_dir + "/cert-l"},
      {"one written before serials were kept, by expiry",
       {"cert-l", cn_dir + "//certificate.pem", "", expiry, ""},
       cn_dir + "/cert-l"},
      {"a record whose file another issuance overwrote",
       {"cert-l", cn_dir + "/certificate.pem", "1234", expiry, ""},
       cn_dir + "/cert-l"},
      {"nor by expiry",
       {"cert-l", cn_dir + "/certificate.pem", "", expiry.AddDays(1), ""},
       cn_dir + "/cert-l"},
      {"a record with its own directory",
       {"cert-x", wx->CertificatePath, "", {}, ""},
       cn_dir + "/cert-x"},
      {"an id that is not one path element", {"../cert-x", "", "", {}, ""}, ""},
      {"an empty id", {"", "", "", {}, ""}, ""},
  };
  for (const auto& row : rows) {
    auto dir = store_.RecordDirectory(cn, row.owner);
    if (row.want.empty()) {
      EXPECT_FALSE(dir.ok()) << row.what;
    } else {
      ASSERT_TRUE(dir.ok()) << row.what << ": " << dir.error().text();
      EXPECT_EQ(*dir, row.want) << row.what;
    }
  }
}

// A record stored before records had directories of their own holds the common name's files,
// where the issuance tool writes. Its next issuance goes to its own directory, with the
// certificate its target serves kept there; the tool's later issuance of the name then changes
// none of the record's files.
TEST_F(StoreTest, AnOldRecordMovesIntoItsOwnDirectoryAtItsNextIssuance) {
  const std::string cn = "site.example.com";
  const std::string cn_dir = root_ + "/" + cn;
  auto old = store_.Write(cn, Sign(CSR(cn)), key_pem_, CSR(cn));  // as the earlier release did
  ASSERT_TRUE(old.ok()) << old.error().text();
  const std::string served = SerialHex(old->Leaf);
  ASSERT_EQ(old->CertificatePath, cn_dir + "/certificate.pem");
  const model::ArtifactOwner owner{"cert-old", old->CertificatePath, "", old->Leaf.NotAfter,
                                   served};
  auto renewed = store_.Write(cn, Sign(CSR(cn)), key_pem_, CSR(cn), &owner);
  ASSERT_TRUE(renewed.ok()) << renewed.error().text();
  EXPECT_EQ(renewed->CertificatePath, cn_dir + "/cert-old/certificate.pem");
  EXPECT_EQ(renewed->PrivateKeyPath, cn_dir + "/cert-old/private-key.pem");
  // The copy's path is derived from the renewed certificate, so it must lie in the record's
  // directory, although the served certificate was in the common name's directory before.
  const std::string copy = DeployedCopyPath(renewed->CertificatePath, served);
  ASSERT_TRUE(ReadCertificate(copy).ok());
  EXPECT_EQ(ReadCertificate(copy)->serial, served);

  const std::string record_files[] = {renewed->CertificatePath, renewed->PrivateKeyPath,
                                      renewed->CSRPath, copy};
  // The contents are recorded before the tool writes into the parent directory and compared
  // afterwards, so a changed byte in any of the record's four files is noticed.
  std::map<std::string, std::string> before;
  for (const auto& f : record_files) before[f] = *base::ReadFile(f);
  auto tool = store_.Write(cn, Sign(CSR(cn)), key_pem_, CSR(cn));
  ASSERT_TRUE(tool.ok()) << tool.error().text();
  EXPECT_EQ(tool->CertificatePath, cn_dir + "/certificate.pem");
  for (const auto& f : record_files) EXPECT_EQ(*base::ReadFile(f), before[f]) << f;
  ExpectNoTemporaries();
}

// A record's pending order (the key and CSR its authority was asked to issue for, and what the
// connector needs to take the order up) is kept in the record's own directory, the key and the
// order readable by the server alone, and found whole again; a key that is not the CSR's is no
// order. It goes when the record's next certificate is stored, or when it is dropped, and never
// touches the record's present files.
TEST_F(StoreTest, APendingOrderIsKeptUntilTheRecordsCertificateIsStored) {
  const std::string cn = "site.example.com";
  const model::ArtifactOwner owner{"cert-p", "", "", {}, ""};
  const std::string dir = root_ + "/" + cn + "/cert-p";
  // The record's directory does not exist yet. The lookup reports no order instead of an error.
  EXPECT_FALSE(store_.PendingOrderOf(cn, owner).has_value());
  auto present = store_.Write(cn, Sign(CSR(cn)), key_pem_, CSR(cn), &owner);
  ASSERT_TRUE(present.ok()) << present.error().text();
  const std::string present_key = *base::ReadFile(present->PrivateKeyPath);

  // The pending key differs from the present one, so a pending order that overwrote
  // private-key.pem would show in the comparison below.
  auto other_key = testca::NewRSAKey(2048);
  const std::string pending_key = testca::PrivateKeyPEM(other_key.get());
  const std::string pending_csr = testca::MakeCSR(other_key.get(), cn, {cn, "www." + cn});
  const PendingOrder pending{
      "acme", "https://ca.example/order/7", "job-9", cn, {"www." + cn}, pending_key, pending_csr};
  ASSERT_TRUE(store_.KeepPendingOrder(cn, owner, pending));
  EXPECT_EQ(ModeOf(dir + "/" + kPendingKeyFile), 0600u);
  EXPECT_EQ(ModeOf(dir + "/" + kPendingOrderFile), 0600u);
  EXPECT_EQ(*base::ReadFile(present->PrivateKeyPath), present_key);
  auto found = store_.PendingOrderOf(cn, owner);
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->provider, "acme");
  EXPECT_EQ(found->order, "https://ca.example/order/7");
  EXPECT_EQ(found->job_id, "job-9");
  EXPECT_EQ(found->common_name, cn);
  EXPECT_EQ(found->sans, std::vector<std::string>{"www." + cn});
  EXPECT_EQ(found->private_key_pem, pending_key);
  EXPECT_EQ(found->csr_pem, pending_csr);
  // Another record of the name has none.
  EXPECT_FALSE(store_.PendingOrderOf(cn, {"cert-q", "", "", {}, ""}).has_value());

  // A key that is not the CSR's.
  ASSERT_TRUE(base::WriteFileInPlace(dir + "/" + kPendingKeyFile, key_pem_, 0600));
  EXPECT_FALSE(store_.PendingOrderOf(cn, owner).has_value());
  ASSERT_TRUE(base::WriteFileInPlace(dir + "/" + kPendingKeyFile, pending_key, 0600));
  // With the right key back the order is found again, so the refused lookup neither deleted nor
  // altered the other pending files.
  ASSERT_TRUE(store_.PendingOrderOf(cn, owner).has_value());

  // Its certificate stored: the order is done with.
  auto stored = store_.Write(cn, Sign(pending_csr), pending_key, pending_csr, &owner);
  ASSERT_TRUE(stored.ok()) << stored.error().text();
  EXPECT_FALSE(store_.PendingOrderOf(cn, owner).has_value());
  EXPECT_EQ(Tree(dir),
            (std::set<std::string>{"certificate.pem", "private-key.pem", "request.csr"}));

  ASSERT_TRUE(store_.KeepPendingOrder(cn, owner, pending));
  ASSERT_TRUE(store_.DropPendingOrder(cn, owner));
  EXPECT_FALSE(store_.PendingOrderOf(cn, owner).has_value());
  EXPECT_EQ(Tree(dir),
            (std::set<std::string>{"certificate.pem", "private-key.pem", "request.csr"}));
  ASSERT_TRUE(store_.DropPendingOrder(cn, owner));  // nothing to drop
  // This record never had a directory, so dropping must accept a missing directory as well as
  // missing files.
  ASSERT_TRUE(store_.DropPendingOrder(cn, {"cert-none", "", "", {}, ""}));
  ExpectNoTemporaries();
}

// The certificate that a record's target still serves is kept beside the record's newer one,
// until the record names another; older kept copies go.
TEST_F(StoreTest, TheDeployedCertificateIsKeptBesideTheNewOne) {
  const std::string cn = "site.example.com";
  model::ArtifactOwner o{.record_id = "cert-x"};
  auto first = store_.Write(cn, Sign(CSR(cn)), key_pem_, CSR(cn), &o);
  ASSERT_TRUE(first.ok());
  const std::string s1 = SerialHex(first->Leaf);
  // Deployed; the next issuance's deployment fails, so the target keeps serving the first.
  o = {"cert-x", first->CertificatePath, s1, first->Leaf.NotAfter, s1};
  // At this point certificate.pem is the only file holding s1, which the target still serves, so
  // replacing it without a copy would lose that certificate.
  auto second = store_.Write(cn, Sign(CSR(cn)), key_pem_, CSR(cn), &o);
  ASSERT_TRUE(second.ok());
  const std::string s2 = SerialHex(second->Leaf);
  const std::string copy1 = DeployedCopyPath(second->CertificatePath, s1);
  EXPECT_EQ(copy1, root_ + "/" + cn + "/cert-x/deployed-" + s1 + ".pem");
  ASSERT_TRUE(ReadCertificate(copy1).ok());
  EXPECT_EQ(ReadCertificate(copy1)->serial, s1);
  EXPECT_EQ(ModeOf(copy1), kCertificateMode);
  // A retry: still the first on the target; the copy stays.
  o = {"cert-x", second->CertificatePath, s2, second->Leaf.NotAfter, s1};
  // Now certificate.pem holds s2 while the target still serves s1, so s1 can no longer be taken
  // from it. The copy made by the previous write has to survive this one.
  auto third = store_.Write(cn, Sign(CSR(cn)), key_pem_, CSR(cn), &o);
  ASSERT_TRUE(third.ok());
  EXPECT_EQ(ReadCertificate(copy1)->serial, s1);
  // Deployed at last: the next issuance keeps the third, and the first's copy goes.
  const std::string s3 = SerialHex(third->Leaf);
  o = {"cert-x", third->CertificatePath, s3, third->Leaf.NotAfter, s3};
  // The last step goes through the caller's CSR path, which must handle kept copies like Write: s3
  // is now the deployed serial, so it gains a copy and the one for s1 is removed.
  auto fourth = store_.WriteCertificateForCSR(cn, Sign(CSR(cn)), CSR(cn), &o);
  ASSERT_TRUE(fourth.ok()) << fourth.error().text();
  EXPECT_FALSE(base::FileExists(copy1));
  EXPECT_EQ(ReadCertificate(DeployedCopyPath(fourth->CertificatePath, s3))->serial, s3);
  ExpectNoTemporaries();
}

}  // namespace
}  // namespace tarnwick::artifacts
