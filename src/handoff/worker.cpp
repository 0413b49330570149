#include "src/handoff/worker.h"

#include <algorithm>

#include "src/base/periodic.h"

namespace tarnwick::handoff {

namespace {

// Whether the vendor of the request, and an assignment of it in the request's organisation, are
// enabled in `s`. A vendor record that is missing counts as disabled.
bool StillEnabled(const identity::State& s, const identity::RequestRecord& r) {
  bool vendor_seen = false;
  for (const auto& v : s.vendors) {
    if (v.id != r.vendor_id) continue;
    if (!v.enabled) return false;
    vendor_seen = true;
  }
  if (!vendor_seen) return false;
  return std::any_of(
      s.assignments.begin(), s.assignments.end(), [&](const identity::Assignment& a) {
        return a.vendor_id == r.vendor_id && a.organisation_id == r.organisation_id && a.enabled;
      });
}

}  // namespace

std::chrono::nanoseconds EffectiveWorkerInterval(std::chrono::nanoseconds interval) {
  if (interval < std::chrono::seconds(1)) return std::chrono::seconds(5);
  return interval;
}

void Worker::Run(const base::Context& ctx, std::chrono::nanoseconds interval) const {
  base::runPeriodic(ctx, EffectiveWorkerInterval(interval), /*pass_before_timer=*/false,
                    // A pass's failure is in the request it ran; the next pass starts afresh.
                    [&] {
                      base::Discard(
                          RunOne(ctx),
                          "a pass's failure is in the request it ran; the next pass starts afresh");
                    });
}

RunOutcome Worker::RunOne(const base::Context& ctx) const {
  auto claimed = Store->ClaimQueued(now());
  if (!claimed) return {false, std::move(claimed).error()};
  if (!claimed->has_value()) return {};
  const identity::RequestRecord& r = **claimed;

  std::optional<base::Error> issue_error;
  model::IssueResult result;
  if (!StillEnabled(*Store->Snapshot(), r)) {
    issue_error = base::Error(kVendorDisabledError, base::ErrorKind::kPermission);
  } else {
    model::IssueRequest req{.job_id = r.job_id,
                            .common_name = r.common_name,
                            .sans = r.sans,
                            .provider = r.provider,
                            .renewal_before_days = r.renewal_before_days,
                            .csr_pem = r.csr_pem};
    const std::string id = r.id;
    model::ProgressFunc progress = [this, id](model::Progress p) {
      // Progress is shown, not relied on: the issuance's end is saved by Complete.
      base::Discard(Store->UpdateProgress(id, p.stage, p.message, p.percent),
                    "progress is shown, not relied on; the issuance's end is saved by Complete");
    };
    auto issued = Issuer->IssueWithProgress(ctx, req, progress);
    if (issued) {
      result = std::move(*issued);
    } else {
      issue_error = std::move(issued).error();
    }
  }

  identity::ProviderResult provider{.ProviderRequestID = result.provider_request_id,
                                    .ExpiresAt = result.expires_at,
                                    .CertificatePath = result.certificate_path};
  if (auto st = Store->Complete(r.id, issue_error, now(), provider); !st)
    return {true, std::move(st).error()};
  return {true, std::move(issue_error)};
}

}  // namespace tarnwick::handoff
