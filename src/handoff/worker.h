// The vendor request worker: the only component that issues vendor requests. On every tick it
// claims the first queued request from the identity store, hands it with the vendor's own CSR to
// the issuance engine, copies each progress report into the request and records the outcome.
// One worker runs per server process; nothing is held across the issuance, so submissions and
// staff actions go on while a certificate is being issued.
//
// Before issuing, the worker looks again at the vendor and its assignment in the organisation of
// the request: a request approved or queued while they were enabled is not issued once either has
// been disabled; it fails with a reason that says so.
#pragma once

#include <chrono>
#include <memory>
#include <optional>

#include "src/base/context.h"
#include "src/base/error.h"
#include "src/base/time.h"
#include "src/engine/engine.h"
#include "src/identity/store.h"
#include "src/model/issuance.h"

namespace tarnwick::handoff {

// The error text of a request whose vendor or assignment was disabled before it was issued.
inline constexpr const char* kVendorDisabledError =
    "vendor or its assignment is no longer enabled; the request was not issued";

// What the worker issues through; the server passes the same engine the control service uses.
class Issuer {
 public:
  virtual ~Issuer() = default;
  virtual base::Result<model::IssueResult> IssueWithProgress(
      const base::Context& ctx, const model::IssueRequest& req,
      const model::ProgressFunc& progress) const = 0;
};

// The issuance engine as an Issuer.
class EngineIssuer final : public Issuer {
 public:
  explicit EngineIssuer(engine::Engine e) : engine_(std::move(e)) {}
  base::Result<model::IssueResult> IssueWithProgress(
      const base::Context& ctx, const model::IssueRequest& req,
      const model::ProgressFunc& progress) const override {
    return engine_.IssueWithProgress(ctx, req, progress);
  }

 private:
  engine::Engine engine_;
};

// The result of one tick: whether a request was claimed, and the claim's, the issuance's or the
// completion's error.
struct RunOutcome {
  bool claimed = false;
  std::optional<base::Error> error{};
};

// The period of Run: below one second means five seconds.
std::chrono::nanoseconds EffectiveWorkerInterval(std::chrono::nanoseconds interval);

// A plain value built by the server's start-up.
struct Worker {
  std::shared_ptr<identity::Store> Store;
  std::shared_ptr<const handoff::Issuer> Issuer;
  // Source of the time handed to the store; null means the system clock.
  std::shared_ptr<const base::Clock> Now{};

  // Runs one tick at once and then one per period until `ctx` ends; outcomes are dropped (the
  // worker writes no log lines: every outcome is in the request record).
  void Run(const base::Context& ctx, std::chrono::nanoseconds interval) const;
  // Claims and issues at most one queued request.
  RunOutcome RunOne(const base::Context& ctx) const;
  // The current time in UTC.
  base::Time now() const { return base::NowFrom(Now.get()); }
};

}  // namespace tarnwick::handoff
