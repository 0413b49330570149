// Today's server on the state that the previous release left: a record that release issued,
// deployed and verified, stored as it stored records, before records had directories of their
// own and knew the serial of the certificate their target serves. The layout is made here from
// a record that today's server issued: its files go back to the directory of the common name,
// and the members that release did not write (the serials of the present and of the deployed
// certificate, the time of issuance, the authority's id of the deployed one) leave the record.
//
// On that state, the record's next issuance moves it into a directory of its own, so that a
// later write of the common name's directory (the issuance tool's, the vendor worker's) leaves
// every file of the record as it was. And the record's present certificate counts as the one its
// target serves: after a renewal whose deployment nginx's configuration test rolled back, a
// revocation revokes at Pebble the certificate the target still serves as well as the new one.
//
// Like the deployment chain, everything runs in a private root with a network namespace of its
// own, nginx on 127.0.0.1:443 and the site's name resolving there.
#include <csignal>
#include <filesystem>

#include "src/artifacts/store.h"
#include "tests/e2e/chain/chain_fixture.h"

namespace tarnwick::deploytest {
namespace {

namespace fs = std::filesystem;

class Upgrade : public DeploymentChain {
 protected:
  // Issues, deploys and verifies the site's record on today's server, then stops the server and
  // leaves the record as the previous release stored it. The record's id.
  std::string IssuedByThePreviousRelease() {
    auto added = AddTarget("nginx");
    EXPECT_EQ(added.status, 200) << added.body;
    if (added.status != 200) return "";
    // A lead longer than Pebble's validity: every renewal is inside its window.
    auto created = CreateCertificate({{"renewal_before_days", 3650}});
    EXPECT_EQ(created.status, 201) << created.body;
    const std::string id = StringMember(AnswerJSON(created), "id");
    auto job = Renew(id);
    EXPECT_EQ(StringMember(job, "status"), "succeeded") << boost::json::serialize(job);
    EXPECT_EQ(StringMember(Certificate(id), "verification_status"), "verified");
    // A clean stop, as an upgrade makes it: the state file then holds every change, and the
    // journal beside it, which the previous release did not keep, can go.
    server_->child()->Kill(SIGTERM);
    EXPECT_NE(server_->child()->Wait(std::chrono::seconds(60)), -1) << "still running";
    server_->Stop();
    fs::remove(server_->VarLib("control-state.json.journal"));
    MakePreviousRelease(id);
    if (HasFailure()) return "";
    EXPECT_TRUE(server_->Start()) << server_->child()->Output();
    return id;
  }

  // The record's files back in the common name's directory, and the record and its jobs
  // without what the previous release did not write.
  void MakePreviousRelease(const std::string& id) {
    const std::string state_path = server_->VarLib("control-state.json");
    auto state = base::json::Parse(*base::ReadFile(state_path));
    ASSERT_TRUE(state.ok());
    auto& cert = state->as_object()["certificates"].as_object()[id].as_object();
    const std::string own_dir = fs::path(StringMember(cert, "certificate_path")).parent_path();
    const std::string common_dir = fs::path(own_dir).parent_path();
    ASSERT_EQ(fs::path(own_dir).filename(), id);
    for (const char* file :
         {artifacts::kCertificateFile, artifacts::kPrivateKeyFile, artifacts::kCSRFile}) {
      fs::rename(server_->root() + own_dir + "/" + file, server_->root() + common_dir + "/" + file);
    }
    fs::remove_all(server_->root() + own_dir);
    auto moved = [&](boost::json::object& o, const char* member) {
      std::string path = StringMember(o, member);
      if (path.starts_with(own_dir + "/")) o[member] = common_dir + path.substr(own_dir.size());
    };
    moved(cert, "certificate_path");
    for (const char* member : {"certificate_serial", "issued_at", "deployed_certificate_serial",
                               "deployed_provider_request_id"})
      cert.erase(member);
    for (auto& kv : state->as_object()["jobs"].as_object()) {
      auto& job = kv.value().as_object();
      if (StringMember(job, "certificate_id") != id || !job.contains("result")) continue;
      auto& result = job["result"].as_object();
      for (const char* member : {"certificate_path", "private_key_path", "csr_path"})
        moved(result, member);
    }
    ASSERT_TRUE(base::WriteFileInPlace(state_path, base::json::Serialize(*state, 2), 0600));
  }

  boost::json::value Renew(const std::string& id) {
    auto queued = Call("POST", "/api/admin/certificates/" + id + "/renew");
    EXPECT_EQ(queued.status, 202) << queued.body;
    return WaitForJob(StringMember(AnswerJSON(queued), "id"));
  }

  std::string PebbleStatus(const std::string& pem) {
    auto status = pebble_->CertStatus(pem);
    return status ? status->first : "unknown: " + status.error().text();
  }
  std::string CertificateFile(const std::string& id) {
    return server_->root() + StringMember(Certificate(id), "certificate_path");
  }
};

// The previous release's record, renewed on today's server while nginx's configuration test
// fails: the playbook puts the previous files back, so the target still serves the record's
// certificate from before the renewal. A revocation revokes that one at Pebble as well as the
// renewal's undeployed one.
TEST_F(Upgrade, AServedCertificateOfThePreviousReleaseIsRevokedAfterARolledBackRenewal) {
  const std::string id = IssuedByThePreviousRelease();
  ASSERT_FALSE(id.empty());
  const std::string served_pem = *base::ReadFile(CertificateFile(id));
  const std::string served = target_->Fingerprint(CertificateFile(id));
  ASSERT_EQ(target_->ServedFingerprint(), served);

  const std::string conf = "/etc/nginx/nginx.conf";
  const std::string conf_text = *base::ReadFile(conf);
  std::string broken = conf_text;
  broken.insert(broken.find("http {") + 6, "\n  no_such_directive on;");
  ASSERT_TRUE(base::WriteFileInPlace(conf, broken, 0644));
  auto renewal = Renew(id);
  ASSERT_TRUE(base::WriteFileInPlace(conf, conf_text, 0644));
  ASSERT_EQ(StringMember(renewal, "status"), "failed") << boost::json::serialize(renewal);
  EXPECT_EQ(StringMember(renewal, "stage"), "deployment_failed");
  const std::string undeployed_pem = *base::ReadFile(CertificateFile(id));
  ASSERT_NE(undeployed_pem, served_pem);
  EXPECT_EQ(target_->ServedFingerprint(), served);
  EXPECT_EQ(PebbleStatus(served_pem), "Valid");

  auto revoked = Call("POST", "/api/admin/certificates/" + id + "/revoke",
                      R"({"reason":"key_compromise","message":"host compromised"})");
  ASSERT_EQ(revoked.status, 200) << revoked.body << "\n" << server_->child()->Output();
  EXPECT_EQ(StringMember(AnswerJSON(revoked), "status"), "revoked");
  EXPECT_EQ(PebbleStatus(served_pem), "Revoked");  // served by the target
  EXPECT_EQ(PebbleStatus(undeployed_pem), "Revoked");
}

// The previous release's record keeps its files in the common name's directory, where the
// issuance tool and the vendor worker write. Its next issuance puts its certificate in a
// directory of its own; a write of the common name's directory after that changes none of the
// record's files, and the record's revocation revokes its own certificate.
TEST_F(Upgrade, ARecordOfThePreviousReleaseMovesIntoItsOwnDirectoryAtItsNextIssuance) {
  const std::string id = IssuedByThePreviousRelease();
  ASSERT_FALSE(id.empty());
  const std::string old_path = StringMember(Certificate(id), "certificate_path");
  const std::string common_dir = fs::path(old_path).parent_path();

  auto renewal = Renew(id);
  ASSERT_EQ(StringMember(renewal, "status"), "succeeded") << boost::json::serialize(renewal);
  const std::string path = StringMember(Certificate(id), "certificate_path");
  EXPECT_EQ(path, common_dir + "/" + id + "/" + artifacts::kCertificateFile);
  const std::string own_dir = server_->root() + fs::path(path).parent_path().string();
  std::map<std::string, std::string> files;
  for (const auto& e : fs::directory_iterator(own_dir))
    files[e.path().string()] = *base::ReadFile(e.path().string());
  ASSERT_TRUE(files.contains(own_dir + "/" + artifacts::kPrivateKeyFile));

  // The issuance tool's next certificate of the name, as it stores it.
  auto tool = target_->Issue();
  ASSERT_TRUE(tool.ok()) << tool.error().text();
  artifacts::Store common{server_->VarLib("artifacts")};
  auto written =
      common.Write(kSiteName, *base::ReadFile(tool->CertificatePath),
                   *base::ReadFile(tool->PrivateKeyPath), *base::ReadFile(tool->CSRPath));
  ASSERT_TRUE(written.ok()) << written.error().text();
  EXPECT_EQ(written->CertificatePath, server_->root() + old_path);
  for (const auto& [file, content] : files) EXPECT_EQ(*base::ReadFile(file), content) << file;

  const std::string record_pem = *base::ReadFile(server_->root() + path);
  auto revoked = Call("POST", "/api/admin/certificates/" + id + "/revoke",
                      R"({"reason":"superseded","message":"site moved"})");
  ASSERT_EQ(revoked.status, 200) << revoked.body << "\n" << server_->child()->Output();
  EXPECT_EQ(PebbleStatus(record_pem), "Revoked");
  EXPECT_EQ(*base::ReadFile(written->CertificatePath), *base::ReadFile(tool->CertificatePath));
}

}  // namespace
}  // namespace tarnwick::deploytest

int main(int argc, char** argv) {
  int outer = tarnwick::deploytest::EnterPrivateRoot(argc, argv, "TW_UPGRADE_E2E_PRIVATE_ROOT",
                                                     {.private_network = true});
  if (outer >= 0) return outer;
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
