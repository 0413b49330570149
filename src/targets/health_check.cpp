// Management-channel checks: Ansible's ping module through the target's one-host inventory, the
// outcome sorted into one of four plain messages and recorded in the target's health fields.
#include <unistd.h>

#include <array>
#include <chrono>

#include "src/ansible/runner.h"
#include "src/base/strings.h"
#include "src/targets/store.h"

namespace tarnwick::targets {

std::string classifyHealthError(std::string_view output) {
  std::string text = base::ToLower(output);
  auto any = [&text](std::initializer_list<std::string_view> words) {
    for (auto w : words)
      if (text.find(w) != std::string::npos) return true;
    return false;
  };
  // The order decides when several words match. An Ansible line with both "UNREACHABLE!" and
  // "Permission denied" gives "Authentication failed", because the broad word "unreachable" is
  // tried last.
  if (any({"authentication", "permission denied", "access is denied", "401"}))
    return kAuthenticationFailed;
  if (any({"timed out", "timeout"})) return kConnectionTimedOut;
  if (any({"no route to host", "name or service not known", "could not resolve",
           "connection refused", "unreachable"}))
    return kTargetUnreachable;
  return kCheckFailed;
}

base::Result<HealthResult> Store::RecordHealth(const std::string& id, const std::string& status,
                                               const std::string& message, int64_t latency_ms,
                                               base::Time at) {
  std::lock_guard lock(mu_);
  TW_TRY(std::vector<Target> all, load());
  for (auto& t : all) {
    if (t.id != id) continue;
    HealthResult r;
    r.id = t.id;
    r.status = status;
    r.message = std::string(base::TrimSpace(message));
    r.checked_at = at;
    r.latency_ms = latency_ms;
    // Read before the next line overwrites it; this is how a caller can tell a change of state
    // from a repeat.
    r.previous_status = t.health_status;
    t.health_status = status;
    t.health_message = r.message;
    t.last_health_check = at;
    t.last_health_latency_ms = latency_ms;
    // Only one of the two times moves, so a target that now fails still shows when it last
    // succeeded. Any status other than kHealthy counts as a failure.
    if (status == kHealthy)
      t.last_health_success = at;
    else
      t.last_health_failure = at;
    TW_CHECK(save(all));
    return r;
  }
  return base::NotFound("deployment target is not registered in Tarnwick");
}

HealthCheck Store::CheckHealth(const std::string& id, std::chrono::nanoseconds timeout) {
  HealthCheck out;
  auto inventory = Inventory(id);
  if (!inventory) {
    out.status = std::move(inventory).error();
    return out;
  }
  // Removes the inventory file on every way out of this function, early returns included, because
  // the file can hold the decrypted connection password.
  struct Remove {
    std::string path;
    ~Remove() { ::unlink(path.c_str()); }
  } remove{*inventory};

  auto all = allTargets();
  if (!all) {
    out.status = std::move(all).error();
    return out;
  }
  // Points into `all`, which therefore has to stay alive and unmoved until the arguments are
  // built.
  const Target* target = nullptr;
  for (const auto& t : *all)
    if (t.id == id) target = &t;
  if (!target) {
    out.status = base::NotFound("deployment target is not registered in Tarnwick");
    return out;
  }

  ansible::AnsibleRun run;
  // The id serves as Ansible's host pattern. "-o" asks for one-line output and "-T 10" limits the
  // connection attempt to 10 seconds, which is less than the default deadline of 15, so a slow
  // connection can be reported by Ansible itself before the run is cut off.
  run.argv = {"ansible",
              "-i",
              *inventory,
              id,
              "-m",
              target->platform == "windows" ? "ansible.windows.win_ping" : "ansible.builtin.ping",
              "-o",
              "-T",
              "10"};
  run.deadline = timeout.count() > 0 ? timeout : std::chrono::nanoseconds(kDefaultCheckTimeout);
  run.env = {{"ANSIBLE_NOCOLOR", "1"}};
  if (!options_.search_path.empty()) run.env.emplace_back("PATH", options_.search_path);

  // The check runs to its own deadline, whoever asked for it and whether or not they still wait.
  auto start = std::chrono::steady_clock::now();
  auto ran = ansible::RunAnsible(base::Context::Background(), run, options_.ansible_dir);
  // Covers the whole Ansible run, start-up included, not just the network round trip; the steady
  // clock keeps it unaffected by changes to the system time.
  int64_t latency = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::steady_clock::now() - start)
                        .count();

  // Failure is the starting assumption; only a run that started, exited with 0 and stayed within
  // its deadline changes it. A run that could not start has no output, so its error text is
  // classified instead.
  std::string status = kFailed;
  std::string message;
  if (ran && ran->exit_code == 0 && !ran->timed_out) {
    status = kHealthy;
    message = kHealthyMessage;
  } else if (ran && ran->timed_out) {
    message = kConnectionTimedOut;
  } else {
    message = classifyHealthError(ran ? ran->output : ran.error().text());
  }

  // Takes the store's lock again, so no lock may be held here. If the outcome cannot be saved, the
  // caller gets that error and an empty result.
  auto recorded = RecordHealth(id, status, message, latency, base::NowFrom(options_.clock.get()));
  if (!recorded) {
    out.status = std::move(recorded).error();
    return out;
  }
  out.result = std::move(*recorded);
  // A failed check that was recorded carries both a filled result and an error, so callers test
  // the result's id, not the status, to learn whether it was recorded.
  if (status != kHealthy) out.status = base::Error(out.result.message);
  return out;
}

std::vector<HealthResult> Store::CheckAllHealthWhere(
    std::chrono::nanoseconds timeout, const std::function<bool(const Target&)>& filter) {
  std::vector<HealthResult> out;
  auto all = allTargets();
  if (!all) return out;
  // Walks a copy read before the first check, so targets added meanwhile wait for the next round.
  // An unreadable file yields an empty list.
  for (const auto& t : *all) {
    if (filter && !filter(t)) continue;
    HealthCheck c = CheckHealth(t.id, timeout);
    if (!c.result.id.empty()) out.push_back(std::move(c.result));
  }
  return out;
}

std::vector<TargetHealthResult> Store::CheckAllHealth(const base::Context& ctx,
                                                      std::chrono::nanoseconds per_check) {
  std::vector<TargetHealthResult> out;
  auto all = allTargets();
  if (!all) return out;
  for (const auto& t : *all) {
    // Looked at between targets only: CheckHealth does not receive `ctx`, so a check already
    // running finishes first.
    if (ctx.done()) break;
    HealthCheck c = CheckHealth(t.id, per_check);
    if (c.result.id.empty()) continue;
    out.push_back(TargetHealthResult{c.result.id, c.result.status, c.result.message,
                                     c.result.previous_status});
  }
  return out;
}

}  // namespace tarnwick::targets
