/*
 * Plays a certificate provider in memory, driven by a Behaviour that tests can swap between calls.
 * Request stores the CSR under a new id, Status walks through the scripted answers, and Download
 * finds the CSR again by that id and has the TestCA sign it. TestConnector counts a call before it
 * looks at the scripted errors, so failed calls show up in the counters too. The resuming variant
 * keeps its order records under a second mutex and relies on the plain Request for the id it
 * returns.
 */
#include "tests/testca/test_connector.h"

namespace tarnwick::testca {

// Without a CA handed in, the connector makes its own, so two such connectors issue from different
// roots.
TestConnector::TestConnector(std::string name, std::shared_ptr<TestCA> ca, Behaviour b)
    : b_(std::move(b)), name_(std::move(name)), ca_(ca ? std::move(ca) : TestCA::Create()) {}

void TestConnector::SetBehaviour(Behaviour b) {
  std::lock_guard l(mu_);
  b_ = std::move(b);
}

Behaviour TestConnector::GetBehaviour() const {
  std::lock_guard l(mu_);
  return b_;
}

base::Result<std::string> TestConnector::Request(const base::Context& ctx, const ca::Request& req) {
  std::lock_guard l(mu_);
  requests_.push_back(req);
  if (b_.honour_context) TW_CHECK(ctx.err());
  if (b_.request_error) return base::Error(*b_.request_error);
  // The number rises after the error checks, so failed requests use up no id: the first success of
  // a connector named "test" returns "test-order-1".
  std::string id = name_ + "-order-" + std::to_string(++next_id_);
  csr_by_id_[id] = req.CSR;
  return id;
}

base::Result<std::string> TestConnector::Status(const base::Context& ctx, const std::string& id) {
  std::chrono::nanoseconds delay;
  {
    std::lock_guard l(mu_);
    // The delay is copied out so that the sleep runs without the mutex; holding it would stall
    // other calls and the counters.
    delay = b_.status_delay;
  }
  if (delay.count() > 0) {
    ctx.SleepFor(delay);
    if (ctx.done()) {
      std::lock_guard l(mu_);
      // A call that is cut off still counts, and so uses up its place in `statuses`.
      ++status_calls_;
      return ctx.err().error();
    }
  }
  std::lock_guard l(mu_);
  // The index is the number of earlier Status calls, whatever their id or outcome. With statuses
  // {"pending", "pending"} and final_status "issued", three calls get indexes 0, 1 and 2, and the
  // third answers "issued". SetBehaviour does not start the count again.
  size_t i = static_cast<size_t>(status_calls_++);
  if (b_.honour_context) TW_CHECK(ctx.err());
  if (b_.status_error) return base::Error(*b_.status_error);
  if (!csr_by_id_.count(id)) return base::NotFound("unknown request " + id);
  return i < b_.statuses.size() ? b_.statuses[i] : b_.final_status;
}

base::Result<std::string> TestConnector::Download(const base::Context& ctx, const std::string& id) {
  std::string csr;
  Behaviour b;
  {
    std::lock_guard l(mu_);
    ++download_calls_;
    if (b_.honour_context) TW_CHECK(ctx.err());
    if (b_.download_error) return base::Error(*b_.download_error);
    // Comes before the id lookup, so the fixed text is returned even for an unknown id.
    if (b_.download_text) return *b_.download_text;
    auto it = csr_by_id_.find(id);
    if (it == csr_by_id_.end()) return base::NotFound("unknown request " + id);
    csr = it->second;
    // Copied with the CSR under one lock, so key generation and signing run outside the mutex and
    // a concurrent SetBehaviour cannot change the options halfway.
    b = b_;
  }
  LeafOptions opts;
  opts.chain_first = b.chain_first;
  opts.dns_names = b.leaf_dns_names;
  if (b.mismatched_leaf) opts.public_key = NewECKey();
  return ca_->SignCSR(csr, opts);
}

ca::ProbeOutcome TestConnector::Probe(const base::Context&) {
  std::lock_guard l(mu_);
  ++probe_calls_;
  return b_.probe;
}

std::vector<ca::Request> TestConnector::Requests() const {
  std::lock_guard l(mu_);
  return requests_;
}
int TestConnector::RequestCount() const {
  std::lock_guard l(mu_);
  return static_cast<int>(requests_.size());
}
int TestConnector::StatusCount() const {
  std::lock_guard l(mu_);
  return status_calls_;
}
int TestConnector::DownloadCount() const {
  std::lock_guard l(mu_);
  return download_calls_;
}
int TestConnector::ProbeCount() const {
  std::lock_guard l(mu_);
  return probe_calls_;
}

base::Status RevokingTestConnector::Revoke(const base::Context& ctx,
                                           const ca::RevocationRequest& req) {
  std::lock_guard l(mu_);
  revocations_.push_back(req);
  if (b_.honour_context) TW_CHECK(ctx.err());
  if (b_.revoke_error) return base::Error(*b_.revoke_error);
  return {};
}

std::vector<ca::RevocationRequest> RevokingTestConnector::Revocations() const {
  std::lock_guard l(mu_);
  return revocations_;
}

base::Result<std::string> ResumingTestConnector::Request(const base::Context& ctx,
                                                         const ca::Request& req) {
  std::string order;
  bool cut = false;
  {
    std::lock_guard l(resume_mu_);
    order = "order-" + std::to_string(++orders_placed_);
    cut = cut_after_keep_;
  }
  // resume_mu_ is free while KeepOrder runs, so the callback can use this connector's accessors
  // without a deadlock. If KeepOrder fails, the order counts as placed but is not listed as kept.
  if (req.KeepOrder) {
    TW_CHECK(req.KeepOrder(order));
    std::lock_guard l(resume_mu_);
    kept_.push_back(order);
  }
  // A cut request never reaches TestConnector::Request, so it is missing from Requests() and takes
  // no id. After one cut, "order-2" therefore goes with "test-order-1".
  if (cut) return base::Error("connection reset", base::ErrorKind::kUnavailable);
  return TestConnector::Request(ctx, req);
}

base::Result<std::string> ResumingTestConnector::Resume(const base::Context& ctx,
                                                        const std::string& order,
                                                        const ca::Request& req) {
  std::string outcome;
  {
    std::lock_guard l(resume_mu_);
    // The order and its CSR land at the same index of the two lists. The order is not compared
    // with `kept_`.
    resumed_.push_back(order);
    resumed_csrs_.push_back(req.CSR);
    outcome = resume_outcome_;
  }
  if (outcome == "not resumable") return ca::NotResumable("the order expired");
  if (!outcome.empty()) return base::Error(outcome);
  // The qualified call bypasses this class's own Request, which would place another order. The
  // scripted Behaviour still applies, so request_error can fail a resume as well.
  return TestConnector::Request(ctx, req);
}

void ResumingTestConnector::SetCutAfterKeep(bool cut) {
  std::lock_guard l(resume_mu_);
  cut_after_keep_ = cut;
}

void ResumingTestConnector::SetResumeOutcome(std::string outcome) {
  std::lock_guard l(resume_mu_);
  resume_outcome_ = std::move(outcome);
}

int ResumingTestConnector::OrdersPlaced() const {
  std::lock_guard l(resume_mu_);
  return orders_placed_;
}

std::vector<std::string> ResumingTestConnector::Kept() const {
  std::lock_guard l(resume_mu_);
  return kept_;
}

std::vector<std::string> ResumingTestConnector::Resumed() const {
  std::lock_guard l(resume_mu_);
  return resumed_;
}

std::vector<std::string> ResumingTestConnector::ResumedCSRs() const {
  std::lock_guard l(resume_mu_);
  return resumed_csrs_;
}

}  // namespace tarnwick::testca
