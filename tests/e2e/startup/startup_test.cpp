// The real server binary: configuration failures end it with one log line and status 1; a good
// configuration brings up the listener with the health and version answers.
#include <gtest/gtest.h>

#include <regex>

#include "src/identity/store.h"
#include "src/repository/jsonfile/repository.h"
#include "tests/support/server_fixture.h"

namespace tarnwick::testing {
namespace {

// Checks the answers byte for byte, trailing newline included, so a change of JSON spacing or
// member order fails here. The version is a literal too and has to change together with the one
// the server reports.
TEST(Startup, ServesHealthAndVersion) {
  ServerFixture f;
  ASSERT_TRUE(f.Start()) << f.child()->Output();
  auto h = Fetch(f.port(), "GET", "/healthz");
  EXPECT_EQ(h.status, 200);
  EXPECT_EQ(h.body, "{\"status\":\"ok\"}\n");
  EXPECT_EQ(h.header("content-type"), "application/json");
  auto v = Fetch(f.port(), "GET", "/api/version");
  EXPECT_EQ(v.body, "{\"version\":\"1.11.5-checkpoint31\"}\n");
  // HEAD must give the same status as the GET above, but with nothing after the headers.
  auto head = Fetch(f.port(), "HEAD", "/healthz");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
  EXPECT_EQ(Fetch(f.port(), "GET", "/nowhere").body, "404 page not found\n");
  std::string out = f.child()->Output();
  // The port differs per fixture, so the pattern is built at run time. The search isn't anchored,
  // so other log lines may stand before or after this one.
  EXPECT_TRUE(std::regex_search(
      out, std::regex("\\d{4}/\\d{2}/\\d{2} \\d{2}:\\d{2}:\\d{2} vendor API listening on 127\\.0\\.0\\.1:" +
                      std::to_string(f.port()))))
      << out;
}

// A bad expiry is no fatal error: Start must succeed even with a token set beside it, and only the
// log tells that the value was dropped.
TEST(Startup, InvalidBootstrapExpiryIsLoggedAndIgnored) {
  ServerFixture f({}, {{"TARNWICK_BOOTSTRAP_EXPIRES", "tomorrow"}, {"TARNWICK_BOOTSTRAP_TOKEN", "t"}});
  ASSERT_TRUE(f.Start()) << f.child()->Output();
  EXPECT_NE(f.child()->Output().find(
                "ignoring invalid TARNWICK_BOOTSTRAP_EXPIRES: parsing time \"tomorrow\""),
            std::string::npos)
      << f.child()->Output();
}

// Each row adds one fault to the fixture's configuration and names the message it must end with.
// In the two duplicate rows both entries are filled in alike, so the repeated name is what gets
// reported. In the last row the path between "stat " and the colon is empty, because the digicert
// object gives only a product_id.
TEST(Startup, ConfigurationFailuresAreFatal) {
  struct Case {
    boost::json::object extra;
    std::string want;
  } cases[] = {
      {{{"control_state_path", ""}}, "incomplete configuration"},
      {{{"unknown_key", 1}}, "json: unknown field \"unknown_key\""},
      {{{"sectigo", boost::json::object{{"api_base", "https://x"}}}},
       "Sectigo adapter is only partially configured"},
      {{{"acme_providers",
         boost::json::array{
             boost::json::object{{"name", "dup"}, {"directory_url", "https://127.0.0.1:1/dir"},
                                 {"email", "a@example.com"},
                                 {"account_key_file", "/var/lib/tarnwick/k.pem"},
                                 {"state_dir", "/var/lib/tarnwick/acme"},
                                 {"challenge_file", "/var/lib/tarnwick/c.json"}},
             boost::json::object{{"name", "dup"}, {"directory_url", "https://127.0.0.1:1/dir"},
                                 {"email", "a@example.com"},
                                 {"account_key_file", "/var/lib/tarnwick/k.pem"},
                                 {"state_dir", "/var/lib/tarnwick/acme"},
                                 {"challenge_file", "/var/lib/tarnwick/c.json"}}}}},
       "duplicate CA provider \"dup\""},
      {{{"generic_providers",
         boost::json::array{
             boost::json::object{{"name", "g"}, {"request_url", "https://127.0.0.1:1/r"},
                                 {"status_url", "https://127.0.0.1:1/s/{id}"},
                                 {"download_url", "https://127.0.0.1:1/d/{id}"},
                                 {"request_id_field", "id"}, {"status_field", "status"}},
             boost::json::object{{"name", "g"}, {"request_url", "https://127.0.0.1:1/r"},
                                 {"status_url", "https://127.0.0.1:1/s/{id}"},
                                 {"download_url", "https://127.0.0.1:1/d/{id}"},
                                 {"request_id_field", "id"}, {"status_field", "status"}}}}},
       "duplicate CA provider \"g\""},
      {{{"digicert", boost::json::object{{"product_id", "ssl_plus"}}}},
       "stat : no such file or directory"},
  };
  // A fresh fixture per row keeps one failed start from touching the next, and EXPECT instead of
  // ASSERT lets the remaining rows run after a mismatch.
  for (const auto& c : cases) {
    ServerFixture f(c.extra);
    EXPECT_FALSE(f.Start());
    EXPECT_EQ(f.child()->Wait(std::chrono::seconds(10)), 1);
    // Read only after Wait has returned the exit status, so the output is that of a finished
    // process.
    std::string out = f.child()->Output();
    // The message has to fill the line from the timestamp to the newline, so extra words around it
    // fail. The inner replace puts a backslash before each regex special character, "." becoming
    // "\.", which keeps any wanted text literal.
    EXPECT_TRUE(std::regex_search(out, std::regex("^\\d{4}/\\d{2}/\\d{2} \\d{2}:\\d{2}:\\d{2} " +
                                                  std::regex_replace(c.want, std::regex(R"([.*+?^${}()|\[\]\\])"), R"(\$&)") +
                                                  "\n$")))
        << out;
  }
}

// The first server stays up until the test ends, so its port is still taken while the second one
// tries to listen there.
TEST(Startup, ListenerInUseIsFatal) {
  ServerFixture a;
  ASSERT_TRUE(a.Start());
  ServerFixture b({{"vendor_portal", boost::json::object{{"listen", "127.0.0.1:" + std::to_string(a.port())}}}});
  EXPECT_FALSE(b.Start());
  EXPECT_EQ(b.child()->Wait(std::chrono::seconds(10)), 1);
  // The first letter is left out so that both "Already" and "already" match.
  EXPECT_NE(b.child()->Output().find("lready in use"), std::string::npos)
      << b.child()->Output();
}

}  // namespace
}  // namespace tarnwick::testing

namespace tarnwick::testing {
namespace {

// A job left "running" by a process that ended must not block the certificate for good: the
// start-up ends it as a retryable "interrupted" failure before the control loop runs.
TEST(Startup, InterruptedJobsAreFailedAsRetryable) {
  ServerFixture f;
  {
    // The store and the repository live only in this block, so both are closed before the server
    // opens the same files.
    auto store = identity::Store::OpenStore(f.VarLib("identity-state.json"));
    ASSERT_TRUE(store) << store.error().text();
    // Certificate, job and the later lookup all use this organisation's id, "org-1".
    ASSERT_TRUE((*store)->Update([](identity::State& s) -> base::Status {
      identity::Organisation o;
      o.id = "org-1";
      o.name = "Example";
      s.organisations.push_back(o);
      return {};
    }));
    auto repo = repository::jsonfile::Repository::Open(f.VarLib("control-state.json"));
    ASSERT_TRUE(repo) << repo.error().text();
    model::Certificate c;
    c.id = "cert-000000000000000000000001";
    c.owner_id = "org-1";
    c.common_name = "www.example.com";
    c.status = model::kCertificateActive;
    c.provider = "none";
    // Stored before the job, whose certificate_id refers to it.
    ASSERT_TRUE((*repo)->CreateCertificate(base::Context(), c));
    model::Job j;
    j.id = "job-000000000000000000000001";
    j.owner_id = "org-1";
    j.certificate_id = c.id;
    j.operation = model::kOperationRenew;
    // No process is working on this job, which is just the state a server killed in mid-job leaves
    // behind.
    j.status = model::kJobRunning;
    j.run_at = base::Time::Now();
    ASSERT_TRUE((*repo)->CreateJob(base::Context(), j));
  }
  ASSERT_TRUE(f.Start()) << f.child()->Output();
  // Stopped first, so the file is read when the server no longer writes to it.
  f.Stop();
  // Opened anew from disk: the checks see what the server stored, not what the seeding handle
  // held.
  auto repo = repository::jsonfile::Repository::Open(f.VarLib("control-state.json"));
  ASSERT_TRUE(repo);
  auto job = (*repo)->GetJob(base::Context(), "org-1", "job-000000000000000000000001");
  ASSERT_TRUE(job);
  EXPECT_EQ(job->status, "failed");
  EXPECT_EQ(job->stage, "interrupted");
  // An ASSERT, since reading retryable through an empty optional would be undefined behaviour.
  ASSERT_TRUE(job->error.has_value());
  EXPECT_TRUE(job->error->retryable);
}

}  // namespace
}  // namespace tarnwick::testing
