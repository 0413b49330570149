/*
 * Forwards each connector operation to the wrapped provider and writes the outcome to a JSON
 * health file shared by all connectors. An operation first runs without the lock; its result then
 * goes through recordRequest, recordFailure or RecordProbe into updateEntry, which locks, loads
 * the whole map, changes one entry and writes the map back. The wrapper discards recording errors,
 * so the caller gets the connector's own result, while the free functions return theirs. The
 * helpers named Unlocked expect the caller to hold the health lock.
 */
#include "src/ca/monitor.h"

#include <filesystem>
#include <mutex>

#include "src/base/files.h"
#include "src/base/strings.h"

namespace tarnwick::ca {
namespace {

// The health lock: one for the whole process, whatever the path.
std::mutex& healthLock() {
  // A function-local static is initialised once, on first use, even when several threads arrive
  // together. The mutex is not recursive, so code that holds it must not call LoadHealth,
  // SaveHealth or RecordProbe.
  static std::mutex m;
  return m;
}

// A health file larger than this is refused instead of being read into memory.
constexpr size_t kMaxHealthFileBytes = 16u << 20;

// A missing file and a zero-length file both mean that nothing is recorded yet. Any other read or
// decoding error is returned, which makes the read-change-write callers stop before they replace a
// file they could not understand.
base::Result<HealthMap> loadHealthUnlocked(const std::string& path) {
  auto text = base::ReadFile(path, kMaxHealthFileBytes);
  if (!text) {
    if (text.error().is(base::ErrorKind::kNotFound)) return HealthMap{};
    return std::move(text).error();
  }
  if (text->empty()) return HealthMap{};
  return base::json::DecodeLenient<HealthMap>(*text);
}

base::Status writeHealthUnlocked(const std::string& path, const HealthMap& states) {
  auto dir = std::filesystem::path(path).parent_path();
  // A bare file name has no parent path, and then there is no directory to create.
  if (!dir.empty()) TW_CHECK(base::MakeDirs(dir.string(), 0750));
  std::string data = base::json::Encode(states, 2);
  data.push_back('\n');
  return base::WriteFileTmpRename(path, data, 0640);
}

// One read-change-write of a connector's entry under the health lock.
template <class Change>
base::Status updateEntry(const std::string& path, const std::string& provider, Change change) {
  // Held from the load to the write: if two connectors loaded the same map and then both wrote,
  // the later write would drop the earlier one's entry. The change callback runs under the lock
  // too, so it should only touch the entry.
  std::lock_guard l(healthLock());
  TW_TRY(auto states, loadHealthUnlocked(path));
  // Starting from the stored entry keeps the fields that the callback leaves alone, such as the
  // time of the last success when a failure is recorded.
  HealthState entry = states.count(provider) ? states[provider] : HealthState{};
  change(entry);
  states[provider] = std::move(entry);
  return writeHealthUnlocked(path, states);
}

}  // namespace

base::Result<HealthMap> LoadHealth(const std::string& path) {
  std::lock_guard l(healthLock());
  return loadHealthUnlocked(path);
}

base::Status SaveHealth(const std::string& path, const HealthState& state) {
  if (path.empty()) return {};
  std::lock_guard l(healthLock());
  TW_TRY(auto states, loadHealthUnlocked(path));
  // Replaces the entry as a whole, unlike updateEntry: fields left empty in the given state are
  // lost from the file.
  states[state.Provider] = state;
  return writeHealthUnlocked(path, states);
}

base::Status RecordProbe(const std::string& path, const std::string& provider,
                         const ProbeResult& result, const base::Status& probe_error,
                         const base::Clock* clock) {
  // Read before waiting for the lock, so the recorded time is not delayed by other writers.
  base::Time now = base::NowFrom(clock);
  return updateEntry(path, provider, [&](HealthState& e) {
    e.Provider = provider;
    e.LastTestAt = now;
    e.Status = result.status;
    e.Message = result.message;
    e.CredentialStatus = result.credential_status;
    e.CredentialExpiresAt = result.credential_expires_at;
    // A Status tests false when it holds an error. The error overrides the probe's own status, but
    // the probe's message wins if it has one: "reachable" and "fine" with an error are stored as
    // "failed" and "fine". A probe without an error leaves the earlier failure time in place.
    if (!probe_error) {
      e.Status = kProbeFailed;
      e.LastFailureAt = now;
      if (result.message.empty()) e.Message = probe_error.error().text();
    }
  });
}

std::shared_ptr<Provider> Monitor(std::shared_ptr<Provider> inner, std::string path,
                                  std::shared_ptr<const base::Clock> clock) {
  return std::make_shared<monitoredProvider>(std::move(inner), std::move(path), std::move(clock));
}

monitoredProvider::monitoredProvider(std::shared_ptr<Provider> inner, std::string path,
                                     std::shared_ptr<const base::Clock> clock)
    : inner_(std::move(inner)), path_(std::move(path)), clock_(std::move(clock)) {
  // Every write of a health file holds the health lock, so a temporary seen under it is what a
  // write cut off by a crash left.
  if (!path_.empty()) {
    std::lock_guard l(healthLock());
    base::RemoveStaleTmp(path_);
  }
}

std::string monitoredProvider::Name() const { return inner_->Name(); }

base::Result<std::string> monitoredProvider::Request(const base::Context& ctx,
                                                     const ca::Request& req) {
  auto r = inner_->Request(ctx, req);
  // A request that a stop abandoned says nothing of the authority's health.
  if (!r && IsNotOrdered(r.error())) return r;
  // A default Status means success, so recordRequest sees an error only when the request returned
  // one.
  base::Status st;
  if (!r) st = r.error();
  recordRequest(st);
  return r;
}

base::Result<std::string> monitoredProvider::Resume(const base::Context& ctx,
                                                    const std::string& order,
                                                    const ca::Request& req) {
  // The wrapper itself is a Resumer whatever it wraps, so the inner connector's ability is only
  // found out here. Without it nothing is recorded, as no authority was contacted.
  auto* resumer = AsResumer(inner_.get());
  if (!resumer) return NotResumable("the connector cannot take orders up");
  auto r = resumer->Resume(ctx, order, req);
  // As for Request: a stop says nothing of the authority's health, nor does an order that is
  // simply over.
  if (!r && (IsNotOrdered(r.error()) || IsNotResumable(r.error()))) return r;
  base::Status st;
  if (!r) st = r.error();
  recordRequest(st);
  return r;
}

base::Result<std::string> monitoredProvider::Status(const base::Context& ctx,
                                                    const std::string& id) {
  auto r = inner_->Status(ctx, id);
  if (!r) recordFailure(r.error());
  return r;
}

base::Result<std::string> monitoredProvider::Download(const base::Context& ctx,
                                                      const std::string& id) {
  auto r = inner_->Download(ctx, id);
  if (!r) recordFailure(r.error());
  return r;
}

base::Status monitoredProvider::Revoke(const base::Context& ctx, const RevocationRequest& req) {
  // As with Resume, the wrapper offers the interface even if the inner connector does not; that
  // refusal is returned without a record.
  auto* revoker = AsRevoker(inner_.get());
  if (!revoker) {
    return base::Error("CA provider " + base::GoQuote(inner_->Name()) +
                       " does not support certificate revocation");
  }
  auto st = revoker->Revoke(ctx, req);
  // Called for success too, because recordFailure ignores a Status without an error.
  recordFailure(st);
  return st;
}

ProbeOutcome monitoredProvider::Probe(const base::Context& ctx) {
  if (auto* prober = AsHealthProber(inner_.get())) {
    ProbeOutcome out = prober->Probe(ctx);
    // The health file is a record beside the connector: failing to write it fails no probe.
    base::Discard(
        RecordProbe(path_, inner_->Name(), out.result, out.error, clock_.get()),
        "the health file is a record beside the connector: failing to write it fails no probe");
    return out;
  }
  // A connector without a probe still gets an entry with a test time. The empty Status passed
  // below counts as no error, so "configured" is kept and no failure time is set.
  ProbeOutcome out;
  out.result.status = kProbeConfigured;
  out.result.message = kMessageNoProbe;
  out.result.credential_status = kCredentialUnknown;
  // As above: the record's failure is not the probe's.
  base::Discard(RecordProbe(path_, inner_->Name(), out.result, {}, clock_.get()),
                "the health record's failure is not the probe's");
  return out;
}

// Answers for the wrapped connector. A cast of the wrapper to Revoker succeeds in every case and
// would tell the caller nothing.
bool monitoredProvider::SupportsRevocation() const {
  return dynamic_cast<const Revoker*>(inner_.get()) != nullptr;
}

void monitoredProvider::recordRequest(const base::Status& err) {
  base::Time now = base::NowFrom(clock_.get());
  // Fetched before updateEntry takes the lock, so that the connector is not called while it is
  // held.
  std::string name = inner_->Name();
  // The health record of a request (here and below) never fails the request it describes.
  base::Discard(updateEntry(path_, name,
                            [&](HealthState& e) {
                              e.Provider = name;
                              // Despite its name, err is true on success. Each branch sets only
                              // its own timestamp, so the file can show the last success beside a
                              // later failure; credential fields from an earlier probe stay as
                              // well.
                              if (err) {
                                e.Status = kProbeHealthy;
                                e.Message = kMessageRequestAccepted;
                                e.LastSuccessfulRequestAt = now;
                              } else {
                                e.Status = kProbeFailed;
                                e.Message = err.error().text();
                                e.LastFailureAt = now;
                              }
                            }),
                "the health record of a request never fails the request it describes");
}

void monitoredProvider::recordFailure(const base::Status& err) {
  if (err) return;
  base::Time now = base::NowFrom(clock_.get());
  std::string name = inner_->Name();
  base::Discard(updateEntry(path_, name,
                            [&](HealthState& e) {
                              e.Provider = name;
                              e.Status = kProbeFailed;
                              e.Message = err.error().text();
                              e.LastFailureAt = now;
                            }),
                "the health record of a request never fails the request it describes");
}

}  // namespace tarnwick::ca
