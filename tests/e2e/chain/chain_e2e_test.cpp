// The deployment chain with the real server binary. A staff member adds a Linux target (the
// account the bootstrap commands prepare, reached through Debian's OpenSSH server on loopback),
// a certificate that names it, and asks for its renewal; the server's control loop has Pebble
// issue it over ACME with the HTTP-01 answer from its own challenge route, deploys it with the
// built-in Linux playbook through Ansible, nginx reloads, and the runner's live check connects
// to port 443 of the certificate's name and sees the new certificate served. A revocation asked
// for while a renewal deploys is refused until its job has ended, and then revokes at Pebble the
// certificate that the job left on disk. Two records of the site's name each keep and revoke
// their own certificate, and after a deployment that nginx's configuration test rolled back, a
// revocation revokes the certificate that the target still serves as well as the undeployed one,
// as Pebble's own status of each shows. With the same site on a second host (127.0.0.2), each
// record's live check dials its own target. A deployment plugin asked for on a target of
// another application than "custom" is refused. A job runs until its deployment and live check
// have ended.
//
// Everything runs in a private root with a network namespace of its own, so nginx can listen on
// 127.0.0.1:443 as the live check expects, and the site's name resolves there through /etc/hosts.
#include "tests/e2e/chain/chain_fixture.h"

namespace tarnwick::deploytest {
namespace {

TEST_F(DeploymentChain, RenewalIssuesDeploysAndTheLiveCheckSeesIt) {
  const std::string starting = target_->ServedFingerprint();

  auto added = AddTarget("nginx");
  ASSERT_EQ(added.status, 200) << added.body;
  auto created = CreateCertificate({});
  ASSERT_EQ(created.status, 201) << created.body;
  const std::string cert_id = StringMember(AnswerJSON(created), "id");
  EXPECT_EQ(StringMember(AnswerJSON(created), "platform"), "linux");
  EXPECT_EQ(StringMember(AnswerJSON(created), "application"), "nginx");

  auto queued = Call("POST", "/api/admin/certificates/" + cert_id + "/renew");
  ASSERT_EQ(queued.status, 202) << queued.body;
  auto job = WaitForJob(StringMember(AnswerJSON(queued), "id"));
  ASSERT_EQ(StringMember(job, "status"), "succeeded") << boost::json::serialize(job) << "\n"
                                                      << server_->child()->Output();

  // The record names the issued file, whose certificate nginx now serves; the live check said so.
  auto cert = Certificate(cert_id);
  EXPECT_EQ(StringMember(cert, "verification_status"), "verified") << boost::json::serialize(cert);
  EXPECT_EQ(StringMember(cert, "verification_message"),
            "Live endpoint is serving the deployed certificate");
  const std::string issued = server_->root() + StringMember(cert, "certificate_path");
  const std::string fingerprint = target_->Fingerprint(issued);
  EXPECT_EQ(target_->ServedFingerprint(), fingerprint);
  EXPECT_NE(fingerprint, starting);
  // The files the playbook installed are the issued certificate and its key.
  EXPECT_EQ(target_->Fingerprint(std::string("/etc/tarnwick/certificates/") + kSiteName + ".pem"),
            fingerprint);
  // No one-host inventory with the target's credential is left in the server's directory.
  for (const auto& e : std::filesystem::directory_iterator(server_->VarLib("ansible")))
    EXPECT_EQ(e.path().filename().string().find(kTargetID), std::string::npos) << e.path();
}

// The plugin "hold": it installs the certificate as the built-in playbook does, but first
// touches `deploying` and waits for `go`, so that its job stays in its deployment until the
// test lets it go on.
std::string HoldingPlay(const std::string& deploying, const std::string& go) {
  return "- hosts: \"{{ target }}\"\n  gather_facts: false\n  become: true\n  tasks:\n"
         "    - ansible.builtin.file: {path: '" +
         deploying +
         "', state: touch}\n"
         "    - ansible.builtin.wait_for: {path: '" +
         go +
         "', timeout: 300}\n"
         "    - ansible.builtin.copy: {src: '{{ cert_src }}', dest: "
         "'/etc/tarnwick/certificates/{{ domain }}.pem', mode: '0644'}\n"
         "    - ansible.builtin.copy: {src: '{{ key_src }}', dest: "
         "'/etc/tarnwick/certificates/{{ domain }}.key', mode: '0600'}\n"
         "    - ansible.builtin.service: {name: nginx, state: reloaded}\n";
}

TEST_F(DeploymentChain, RevocationWaitsUntilTheRenewalHasEnded) {
  const std::string deploying = dir_ / "deploying", go = dir_ / "go";
  const std::string play = HoldingPlay(deploying, go);
  auto installed = Call("POST", "/api/admin/deployment-plugins",
                        boost::json::serialize(boost::json::object{
                            {"name", "hold"}, {"platform", "linux"}, {"playbook", play}}));
  ASSERT_EQ(installed.status, 201) << installed.body;
  auto added = AddTarget("custom");
  ASSERT_EQ(added.status, 200) << added.body;
  auto created = CreateCertificate({{"application", "custom"}, {"deployment_plugin", "hold"}});
  ASSERT_EQ(created.status, 201) << created.body;
  const std::string cert_id = StringMember(AnswerJSON(created), "id");

  auto queued = Call("POST", "/api/admin/certificates/" + cert_id + "/renew");
  ASSERT_EQ(queued.status, 202) << queued.body;
  const std::string job_id = StringMember(AnswerJSON(queued), "id");
  auto end = std::chrono::steady_clock::now() + 5min;
  while (!base::FileExists(deploying) && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(200ms);
  ASSERT_TRUE(base::FileExists(deploying)) << server_->child()->Output();

  // The job has its new certificate from Pebble and is deploying it: no revocation now.
  const std::string body = R"({"reason":"key_compromise","message":"leaked"})";
  auto refused = Call("POST", "/api/admin/certificates/" + cert_id + "/revoke", body);
  EXPECT_EQ(refused.status, 409) << refused.body;
  EXPECT_EQ(StringMember(AnswerJSON(refused), "code"), "certificate_busy");

  ASSERT_TRUE(base::WriteFileInPlace(go, "", 0644));
  auto job = WaitForJob(job_id);
  ASSERT_EQ(StringMember(job, "status"), "succeeded") << boost::json::serialize(job) << "\n"
                                                      << server_->child()->Output();
  auto cert = Certificate(cert_id);
  EXPECT_EQ(StringMember(cert, "status"), "active");
  auto on_disk = base::ReadFile(server_->root() + StringMember(cert, "certificate_path"));
  ASSERT_TRUE(on_disk.ok());
  auto status = pebble_->CertStatus(*on_disk);
  ASSERT_TRUE(status.ok()) << status.error().text();
  EXPECT_EQ(status->first, "Valid");

  // Once the job has ended, the revocation goes through, for the certificate on disk.
  auto revoked = Call("POST", "/api/admin/certificates/" + cert_id + "/revoke", body);
  ASSERT_EQ(revoked.status, 200) << revoked.body;
  EXPECT_EQ(StringMember(AnswerJSON(revoked), "status"), "revoked");
  status = pebble_->CertStatus(
      *base::ReadFile(server_->root() + StringMember(Certificate(cert_id), "certificate_path")));
  ASSERT_TRUE(status.ok()) << status.error().text();
  EXPECT_EQ(status->first, "Revoked");
}

// The serial that Pebble knows a served or stored certificate by, and its status there.
std::string PebbleStatus(const e2e::Pebble& pebble, const std::string& pem) {
  auto status = pebble.CertStatus(pem);
  return status ? status->first : "unknown: " + status.error().text();
}

TEST_F(DeploymentChain, RecordsOfOneNameRevokeTheirOwnCertificates) {
  ASSERT_EQ(AddTarget("nginx").status, 200);
  // X deploys the site; B is the same name again, without a target.
  auto x = CreateCertificate({});
  ASSERT_EQ(x.status, 201) << x.body;
  const std::string x_id = StringMember(AnswerJSON(x), "id");
  auto b = Call("POST", "/api/admin/certificates",
                boost::json::serialize(boost::json::object{{"common_name", kSiteName},
                                                           {"sans", boost::json::array{kSiteName}},
                                                           {"provider", "pebble"}}));
  ASSERT_EQ(b.status, 201) << b.body;
  const std::string b_id = StringMember(AnswerJSON(b), "id");
  for (const auto& id : {x_id, b_id}) {
    auto queued = Call("POST", "/api/admin/certificates/" + id + "/renew");
    ASSERT_EQ(queued.status, 202) << queued.body;
    auto job = WaitForJob(StringMember(AnswerJSON(queued), "id"));
    ASSERT_EQ(StringMember(job, "status"), "succeeded") << boost::json::serialize(job) << "\n"
                                                        << server_->child()->Output();
  }
  const auto x_cert = Certificate(x_id), b_cert = Certificate(b_id);
  ASSERT_NE(StringMember(x_cert, "certificate_path"), StringMember(b_cert, "certificate_path"));
  const std::string x_pem =
      *base::ReadFile(server_->root() + StringMember(x_cert, "certificate_path"));
  const std::string b_pem =
      *base::ReadFile(server_->root() + StringMember(b_cert, "certificate_path"));
  EXPECT_EQ(target_->ServedFingerprint(),
            target_->Fingerprint(server_->root() + StringMember(x_cert, "certificate_path")));

  auto revoked = Call("POST", "/api/admin/certificates/" + x_id + "/revoke",
                      R"({"reason":"superseded","message":"site moved"})");
  ASSERT_EQ(revoked.status, 200) << revoked.body;
  EXPECT_EQ(PebbleStatus(*pebble_, x_pem), "Revoked");  // the one the target serves
  EXPECT_EQ(PebbleStatus(*pebble_, b_pem), "Valid");
  EXPECT_EQ(StringMember(Certificate(b_id), "status"), "active");
}

TEST_F(DeploymentChain, ARevocationAfterARolledBackDeploymentRevokesTheServedCertificate) {
  ASSERT_EQ(AddTarget("nginx").status, 200);
  // A lead longer than Pebble's validity: every renewal is inside its window.
  auto created = CreateCertificate({{"renewal_before_days", 3650}});
  ASSERT_EQ(created.status, 201) << created.body;
  const std::string id = StringMember(AnswerJSON(created), "id");
  auto renew = [&] {
    auto queued = Call("POST", "/api/admin/certificates/" + id + "/renew");
    EXPECT_EQ(queued.status, 202) << queued.body;
    return WaitForJob(StringMember(AnswerJSON(queued), "id"));
  };
  auto first = renew();
  ASSERT_EQ(StringMember(first, "status"), "succeeded") << boost::json::serialize(first);
  const std::string served_path =
      server_->root() + StringMember(Certificate(id), "certificate_path");
  const std::string served_pem = *base::ReadFile(served_path);
  const std::string served = target_->Fingerprint(served_path);
  ASSERT_EQ(target_->ServedFingerprint(), served);

  // nginx's configuration test fails: the playbook puts the previous files back and fails.
  const std::string conf = "/etc/nginx/nginx.conf";
  const std::string conf_text = *base::ReadFile(conf);
  std::string broken = conf_text;
  broken.insert(broken.find("http {") + 6, "\n  no_such_directive on;");
  ASSERT_TRUE(base::WriteFileInPlace(conf, broken, 0644));
  auto second = renew();
  ASSERT_TRUE(base::WriteFileInPlace(conf, conf_text, 0644));
  ASSERT_EQ(StringMember(second, "status"), "failed") << boost::json::serialize(second);
  EXPECT_EQ(StringMember(second, "stage"), "deployment_failed");
  const auto cert = Certificate(id);
  const std::string undeployed_pem =
      *base::ReadFile(server_->root() + StringMember(cert, "certificate_path"));
  ASSERT_NE(undeployed_pem, served_pem);
  EXPECT_EQ(target_->ServedFingerprint(), served);
  EXPECT_EQ(PebbleStatus(*pebble_, served_pem), "Valid");

  auto revoked = Call("POST", "/api/admin/certificates/" + id + "/revoke",
                      R"({"reason":"key_compromise","message":"host compromised"})");
  ASSERT_EQ(revoked.status, 200) << revoked.body << "\n" << server_->child()->Output();
  EXPECT_EQ(StringMember(AnswerJSON(revoked), "status"), "revoked");
  EXPECT_EQ(PebbleStatus(*pebble_, served_pem), "Revoked");  // served by the target
  EXPECT_EQ(PebbleStatus(*pebble_, undeployed_pem), "Revoked");
}

// A job is under way until its deployment and live check have ended: while the certificate is
// being deployed the job says so, short of 100 %, and has no end time; it ends, with the time it
// ended, only after the deployment was let go on.
TEST_F(DeploymentChain, AJobRunsUntilItsDeploymentAndLiveCheckHaveEnded) {
  const std::string deploying = dir_ / "deploying", go = dir_ / "go";
  auto installed =
      Call("POST", "/api/admin/deployment-plugins",
           boost::json::serialize(boost::json::object{
               {"name", "hold"}, {"platform", "linux"}, {"playbook", HoldingPlay(deploying, go)}}));
  ASSERT_EQ(installed.status, 201) << installed.body;
  ASSERT_EQ(AddTarget("custom").status, 200);
  auto created = CreateCertificate({{"application", "custom"}, {"deployment_plugin", "hold"}});
  ASSERT_EQ(created.status, 201) << created.body;
  const std::string cert_id = StringMember(AnswerJSON(created), "id");
  auto queued = Call("POST", "/api/admin/certificates/" + cert_id + "/renew");
  ASSERT_EQ(queued.status, 202) << queued.body;
  const std::string job_id = StringMember(AnswerJSON(queued), "id");
  auto end = std::chrono::steady_clock::now() + 5min;
  while (!base::FileExists(deploying) && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(200ms);
  ASSERT_TRUE(base::FileExists(deploying)) << server_->child()->Output();

  boost::json::value during;
  const boost::json::value jobs = AnswerJSON(Call("GET", "/api/admin/jobs"));
  for (const auto& j : jobs.at("jobs").as_array())
    if (StringMember(j, "id") == job_id) during = j;
  EXPECT_EQ(StringMember(during, "status"), "running") << boost::json::serialize(during);
  EXPECT_NE(StringMember(during, "stage"), "completed") << boost::json::serialize(during);
  EXPECT_LT(during.at("progress").to_number<int64_t>(), 100) << boost::json::serialize(during);
  EXPECT_NE(StringMember(during, "status_message"), "Certificate issued successfully");
  EXPECT_FALSE(during.as_object().contains("finished_at")) << boost::json::serialize(during);

  const base::Time let_go = base::Time::Now().TruncateToSeconds();
  ASSERT_TRUE(base::WriteFileInPlace(go, "", 0644));
  auto job = WaitForJob(job_id);
  ASSERT_EQ(StringMember(job, "status"), "succeeded") << boost::json::serialize(job) << "\n"
                                                      << server_->child()->Output();
  EXPECT_EQ(job.at("progress").to_number<int64_t>(), 100);
  auto finished = base::ParseRFC3339(StringMember(job, "finished_at"));
  ASSERT_TRUE(finished.ok()) << boost::json::serialize(job);
  EXPECT_FALSE(finished->Before(let_go)) << boost::json::serialize(job);
}

// A certificate for the application "custom" with a deployment plugin, on a target whose
// application is nginx, is refused with a message that names the target's application: the
// plugin is not dropped, and nothing is stored.
TEST_F(DeploymentChain, APluginOnATargetOfAnotherApplicationIsRefused) {
  auto installed = Call("POST", "/api/admin/deployment-plugins",
                        boost::json::serialize(boost::json::object{
                            {"name", "hold"},
                            {"platform", "linux"},
                            {"playbook", HoldingPlay(dir_ / "deploying", dir_ / "go")}}));
  ASSERT_EQ(installed.status, 201) << installed.body;
  ASSERT_EQ(AddTarget("nginx").status, 200);
  auto created = CreateCertificate({{"application", "custom"}, {"deployment_plugin", "hold"}});
  ASSERT_EQ(created.status, 400) << created.body;
  EXPECT_EQ(StringMember(AnswerJSON(created), "code"), "target_invalid");
  EXPECT_EQ(StringMember(AnswerJSON(created), "message"),
            "deployment target \"web-01\" runs the application \"nginx\", not \"custom\"; the "
            "deployment plugin \"hold\" needs a target whose application is \"custom\"");
  auto list = AnswerJSON(Call("GET", "/api/admin/certificates"));
  EXPECT_TRUE(list.at("certificates").as_array().empty()) << boost::json::serialize(list);
}

// The same site on two targets, the second a host of its own on 127.0.0.2 while the site's name
// resolves to 127.0.0.1: each record's live check dials its own target's host, with the site's
// name as the TLS server name, and sees there the certificate deployed to it.
TEST_F(DeploymentChain, TheSameSiteOnTwoTargetsIsCheckedAtEachTargetsOwnHost) {
  SecondHost second(*target_, 443);
  ASSERT_TRUE(second.error.empty()) << second.error;
  ASSERT_EQ(AddTarget("nginx").status, 200);
  auto added = AddTarget("nginx", "web-02", SecondHost::kAddress, second.ssh_port);
  ASSERT_EQ(added.status, 200) << added.body;
  auto x = CreateCertificate({});
  ASSERT_EQ(x.status, 201) << x.body;
  auto y = CreateCertificate({{"target", "web-02"}});
  ASSERT_EQ(y.status, 201) << y.body;
  const std::string x_id = StringMember(AnswerJSON(x), "id"),
                    y_id = StringMember(AnswerJSON(y), "id");
  for (const auto& id : {x_id, y_id}) {
    auto queued = Call("POST", "/api/admin/certificates/" + id + "/renew");
    ASSERT_EQ(queued.status, 202) << queued.body;
    auto job = WaitForJob(StringMember(AnswerJSON(queued), "id"));
    ASSERT_EQ(StringMember(job, "status"), "succeeded") << boost::json::serialize(job) << "\n"
                                                        << server_->child()->Output();
    auto cert = Certificate(id);
    EXPECT_EQ(StringMember(cert, "verification_status"), "verified")
        << boost::json::serialize(cert);
  }
  const std::string x_served =
      target_->Fingerprint(server_->root() + StringMember(Certificate(x_id), "certificate_path"));
  const std::string y_served =
      target_->Fingerprint(server_->root() + StringMember(Certificate(y_id), "certificate_path"));
  ASSERT_NE(x_served, y_served);
  EXPECT_EQ(target_->ServedFingerprint(), x_served);
  EXPECT_EQ(second.ServedFingerprint(), y_served);
}

}  // namespace
}  // namespace tarnwick::deploytest

int main(int argc, char** argv) {
  int outer = tarnwick::deploytest::EnterPrivateRoot(argc, argv, tarnwick::deploytest::kInside,
                                                     {.private_network = true});
  if (outer >= 0) return outer;
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
