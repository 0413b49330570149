// The vendor endpoints served in-process over a temporary identity store and control repository:
// one organisation with a complete profile, one caller per staff role, two vendors with one
// assignment and policy each, a second organisation, a recording mail sender, and calls from any
// client address.
#pragma once

#include <mutex>

#include "src/httpapi/api_harness_test.h"
#include "src/repository/jsonfile/repository.h"
#include "tests/testca/testca.h"

namespace tarnwick::httpapi {

// Records every mail; fails every send while `fail` is set.
class RecordingSender final : public notificationSender {
 public:
  struct Mail {
    std::string key;  // empty for Send and SendTo
    std::vector<std::string> to;
    std::string subject, body;
  };
  base::Status Send(const std::string& subject, const std::string& body) override {
    return add({"", {}, subject, body});
  }
  base::Status SendOnce(const std::string& key, const std::string& subject,
                        const std::string& body) override {
    std::lock_guard l(mu);
    for (const auto& m : mails)
      if (m.key == key) return {};
    if (fail) return base::Error("smtp: connection refused");
    mails.push_back({key, {}, subject, body});
    return {};
  }
  base::Status SendTo(const std::vector<std::string>& to, const std::string& subject,
                      const std::string& body) override {
    return add({"", to, subject, body});
  }
  base::Status add(Mail m) {
    std::lock_guard l(mu);
    if (fail) return base::Error("smtp: connection refused");
    mails.push_back(std::move(m));
    return {};
  }
  std::mutex mu;
  std::vector<Mail> mails;
  bool fail = false;
};

class VendorAPITest : public testing::APIHarness {
 protected:
  void SetUp() override {
    APIHarness::SetUp();
    clock_->Set(base::Time::FromUnix(1760000000));  // 2025-10-09T08:53:20Z
    ASSERT_TRUE(srv_.Store->Update([](identity::State& s) -> base::Status {
      s.organisations[0] = {.id = "org-1",
                            .name = "Example Ltd",
                            .organisational_unit = "IT",
                            .locality = "Leeds",
                            .province = "West Yorkshire",
                            .country = "GB",
                            .master_domains = {"example.com"}};
      s.organisations[1].master_domains = {"other.test"};
      s.vendors = {{.id = "vendor-1", .name = "Acme Installers", .enabled = true},
                   {.id = "vendor-2", .name = "Beta Services", .enabled = true}};
      s.assignments = {{.id = "assignment-1",
                        .organisation_id = "org-1",
                        .vendor_id = "vendor-1",
                        .allowed_cidrs = {"127.0.0.0/8"},
                        .enabled = true},
                       {.id = "assignment-2",
                        .organisation_id = "org-1",
                        .vendor_id = "vendor-2",
                        .allowed_cidrs = {"127.0.0.0/8"},
                        .enabled = true}};
      auto policy = [](std::string id, std::string assignment) {
        return identity::Policy{.id = std::move(id),
                                .assignment_id = std::move(assignment),
                                .allowed_domains = {"example.com"},
                                .approval_mode = "automatic",
                                .allow_generated_private_key = true,
                                .provider = "test"};
      };
      s.policies = {policy("policy-1", "assignment-1"), policy("policy-2", "assignment-2")};
      return {};
    }));
    // Callers by name, beside the harness's one per role.
    Add("admin", "admin@example.com", "organisation_admin", "org-1");
    Add("op", "op@example.com", "operator", "org-1");
    Add("ro", "ro@example.com", "read_only", "org-1");
    Add("ven", "vendor@acme.test", "vendor", "org-1", "vendor-1");
    Add("ven2", "other@beta.test", "vendor", "org-1", "vendor-2");
    Add("admin2", "admin2@other.test", "organisation_admin", "org-2");
  }

  void Add(const std::string& id, const std::string& email, const std::string& role,
           const std::string& org, const std::string& vendor_id = "") {
    AddIdentity(id, role, {.organisation = org, .email = email, .vendor_id = vendor_id});
  }

  // Changes the state directly (the test's own setup).
  void Change(const std::function<void(identity::State&)>& f) {
    ASSERT_TRUE(srv_.Store->Update([&](identity::State& s) -> base::Status {
      f(s);
      return {};
    }));
  }

  // Puts the state back to `original`, then applies a table row's own change (when it has one).
  void ChangeFrom(const identity::State& original,
                  const std::function<void(identity::State&)>& change) {
    Change([&](identity::State& s) {
      s = original;
      if (change) change(s);
    });
  }

  static std::string Code(const base::http::Response& r) { return Member(r, "code"); }

  // The index of an identity in the state.
  size_t IdentityIndex(std::string_view id) {
    auto snap = srv_.Store->Snapshot();
    for (size_t i = 0; i < snap->identities.size(); ++i)
      if (snap->identities[i].id == id) return i;
    ADD_FAILURE() << "no identity " << id;
    return 0;
  }
  static std::string DecisionCode(const base::http::Response& r) {
    auto v = Body(r);
    if (!v.is_object() || !v.as_object().contains("decision")) return "<none>";
    return std::string(v.at("decision").at("code").as_string());
  }

  identity::RequestRecord Request(const std::string& id) {
    const auto snapshot = srv_.Store->Snapshot();
    for (const auto& r : snapshot->requests)
      if (r.id == id) return r;
    ADD_FAILURE() << "no request " << id;
    return {};
  }

  // A CSR for `cn` and the DNS names, signed with the suite's RSA key (or `key`).
 public:
  static std::string CSR(const std::string& cn, const std::vector<std::string>& names,
                         EVP_PKEY* key = nullptr) {
    return testca::MakeCSR(key ? key : Key(), cn, names);
  }
  static EVP_PKEY* Key() {
    static keymaterial::PKeyPtr key = testca::NewRSAKey(2048);
    return key.get();
  }
};

}  // namespace tarnwick::httpapi
