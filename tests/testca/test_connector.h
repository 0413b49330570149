// A configurable in-process connector for tests and benchmarks. By default it issues at once:
// Request keeps the CSR and returns an id, Status answers "issued", Download returns a leaf
// signed by its TestCA for the request's CSR, leaf first, then the chain. Tests change its
// behaviour through Behaviour: answer "pending" (or any other status) for a while or for ever,
// end with "rejected", fail any operation with an error, or download a leaf that does not match.
// Safe for concurrent use; records every call.
#pragma once

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "src/ca/provider.h"
#include "tests/testca/testca.h"

namespace tarnwick::testca {

struct Behaviour {
  // Status answers in order, one per Status call; once used up, `final_status` every time.
  std::vector<std::string> statuses{};
  std::string final_status = ca::kStatusIssued;
  // When set, the operation fails with this message.
  std::optional<std::string> request_error{};
  std::optional<std::string> status_error{};
  std::optional<std::string> download_error{};
  std::optional<std::string> revoke_error{};
  // Download signs a different key than the CSR's (a leaf that does not match).
  bool mismatched_leaf = false;
  // Download puts the intermediate first (a chain in the wrong order).
  bool chain_first = false;
  // The leaf's DNS names instead of the CSR's.
  std::optional<std::vector<std::string>> leaf_dns_names{};
  // Download returns exactly this text instead of a signed chain.
  std::optional<std::string> download_text{};
  // What Probe answers.
  ca::ProbeOutcome probe{
      ca::ProbeResult{ca::kProbeHealthy, "Test connector is healthy", ca::kCredentialValid}};
  // Operations first fail with the context's error once it is done, like a real HTTP call.
  bool honour_context = true;
  // Each Status call takes this long to answer, unless the context ends first: then it fails
  // with the context's error, as an HTTP call that the deadline cuts off.
  std::chrono::nanoseconds status_delay{0};

  static Behaviour Pending() {
    Behaviour b;
    b.final_status = "pending";
    return b;
  }
  static Behaviour EndsWith(std::string status) {
    Behaviour b;
    b.final_status = std::move(status);
    return b;
  }
};

class TestConnector : public ca::Provider, public ca::HealthProber {
 public:
  explicit TestConnector(std::string name = "test", std::shared_ptr<TestCA> ca = nullptr,
                         Behaviour b = {});

  base::Result<std::string> Download(const base::Context& ctx,
                                     const std::string& provider_request_id) override;
  std::string Name() const override { return name_; }
  base::Result<std::string> Request(const base::Context& ctx, const ca::Request& req) override;
  base::Result<std::string> Status(const base::Context& ctx,
                                   const std::string& provider_request_id) override;
  ca::ProbeOutcome Probe(const base::Context& ctx) override;

  void SetBehaviour(Behaviour b);
  Behaviour GetBehaviour() const;
  const std::shared_ptr<TestCA>& CA() const { return ca_; }

  // What was called.
  std::vector<ca::Request> Requests() const;
  int RequestCount() const;
  int StatusCount() const;
  int DownloadCount() const;
  int ProbeCount() const;

 protected:
  mutable std::mutex mu_;
  Behaviour b_;

 private:
  std::string name_;
  std::shared_ptr<TestCA> ca_;
  std::map<std::string, std::string> csr_by_id_;
  std::vector<ca::Request> requests_;
  int next_id_ = 0;
  int status_calls_ = 0;
  int download_calls_ = 0;
  int probe_calls_ = 0;
};

// The same connector, also offering revocation.
class RevokingTestConnector : public TestConnector, public ca::Revoker {
 public:
  using TestConnector::TestConnector;
  base::Status Revoke(const base::Context& ctx, const ca::RevocationRequest& req) override;
  std::vector<ca::RevocationRequest> Revocations() const;

 private:
  std::vector<ca::RevocationRequest> revocations_;
};

// The revoking connector that can also take orders up (ca::Resumer), as the ACME connector
// does: each request hands its order ("order-<n>") to the request's KeepOrder and may then be
// cut off (as a stop or a lost answer cuts off an ACME finalisation); Resume issues the order's
// certificate for the CSR it is given, or says what became of the order.
class ResumingTestConnector : public RevokingTestConnector, public ca::Resumer {
 public:
  using RevokingTestConnector::RevokingTestConnector;
  base::Result<std::string> Request(const base::Context& ctx, const ca::Request& req) override;
  base::Result<std::string> Resume(const base::Context& ctx, const std::string& order,
                                   const ca::Request& req) override;

  // After KeepOrder, requests fail as cut off ("connection reset", kUnavailable).
  void SetCutAfterKeep(bool cut);
  // What Resume does: issue (empty), ca::NotResumable ("not resumable"), or fail with the text.
  void SetResumeOutcome(std::string outcome);

  int OrdersPlaced() const;
  std::vector<std::string> Kept() const;     // the orders handed to KeepOrder
  std::vector<std::string> Resumed() const;  // the orders Resume was asked for
  std::vector<std::string> ResumedCSRs() const;

 private:
  mutable std::mutex resume_mu_;
  bool cut_after_keep_ = false;
  std::string resume_outcome_;
  int orders_placed_ = 0;
  std::vector<std::string> kept_, resumed_, resumed_csrs_;
};

}  // namespace tarnwick::testca
