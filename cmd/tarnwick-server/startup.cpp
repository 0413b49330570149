#include "cmd/tarnwick-server/startup.h"

#include <fmt/format.h>
#include <pthread.h>

#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <stop_token>
#include <system_error>
#include <thread>

#include "cmd/tarnwick-server/tasks.h"
#include "src/ansible/runner.h"
#include "src/base/httpserver.h"
#include "src/base/json.h"
#include "src/base/log.h"
#include "src/base/periodic.h"
#include "src/base/process.h"
#include "src/base/strings.h"
#include "src/base/time.h"
#include "src/ca/build/providers.h"
#include "src/ca/monitor.h"
#include "src/config/paths.h"
#include "src/config/rewrite.h"
#include "src/control/engine_issuer.h"
#include "src/control/service.h"
#include "src/deployment/ansible.h"
#include "src/engine/engine.h"
#include "src/handoff/worker.h"
#include "src/httpapi/reports.h"
#include "src/httpapi/routes.h"
#include "src/httpapi/server.h"
#include "src/httpapi/vendor_admin.h"
#include "src/identity/store.h"
#include "src/notify/notify.h"
#include "src/reports/scheduler.h"
#include "src/reports/store.h"
#include "src/repository/jsonfile/repository.h"
#include "src/targets/store.h"
#include "src/verification/live.h"
#include "src/version/version.h"

namespace tarnwick::server {

namespace {
constexpr const char* kProviderHealthPath = config::paths::kProviderHealthFile;

// The notification service as the control service's notifier (its once-only send).
class ControlNotifier final : public control::Notifier {
 public:
  explicit ControlNotifier(std::shared_ptr<notify::Service> s) : s_(std::move(s)) {}
  base::Status SendOnce(const std::string& key, const std::string& subject,
                        const std::string& body) override {
    return s_->SendOnce(key, subject, body);
  }

 private:
  std::shared_ptr<notify::Service> s_;
};
// The control loop, and its stop when the process ends (SIGTERM, SIGINT, or the restart after a
// settings save). A stop first lets the pass end the job under way and reach no further one;
// when that job takes longer than kControlStopGrace it is cut off through the loop's context (one
// that had not yet asked its certificate authority, or whose connector abandoned the order before
// anything could be issued, is queued again as it was; one that had is taken up at the next
// start). Then everything the control repository holds in memory is written (the state file
// whole, with what its journal file held), so the jobs that the pass had not reached stay queued
// on disk, never started and never failed.
struct ControlLoop {
  std::shared_ptr<model::Repository> repository;
  std::stop_source drain;  // reach no further job
  std::stop_source stop;   // cut off the job under way
  std::mutex mu;
  std::condition_variable cv;
  bool in_pass = false;
  bool ended = false;
  std::once_flag stopped;
};

// How long a stop lets the job under way go on, and then how long it waits for the job to wrap
// up once cut off, before it writes anyway. A connector does not give in to the cut-off once the
// authority may be issuing (an ACME order being finalised): the wait after it leaves room for
// the order's last polls and its download on a busy host, so that the certificate is stored
// (and, if the job is still cut off after that, adopted at the next start) rather than lost.
// Both together stay within the console's wait for a restart (60 s) and the service manager's
// stop time-out (90 s).
constexpr auto kControlStopGrace = std::chrono::seconds(20);
constexpr auto kControlCutOffWait = std::chrono::seconds(25);

std::mutex control_loop_mu;
std::shared_ptr<ControlLoop> control_loop;  // set once the loop runs

void StartControlLoop(std::shared_ptr<const control::Service> service,
                      std::chrono::nanoseconds period) {
  auto loop = std::make_shared<ControlLoop>();
  loop->repository = service->Repository;
  {
    std::lock_guard lock(control_loop_mu);
    control_loop = loop;
  }
  std::thread([loop, service, period] {
    const base::Context ctx = base::Context::Background().WithStop(loop->stop.get_token());
    auto pass = [&] {
      {
        std::lock_guard lock(loop->mu);
        if (loop->drain.stop_requested()) return;
        loop->in_pass = true;
      }
      controlPass(ctx, *service, loop->drain.get_token());
      {
        std::lock_guard lock(loop->mu);
        loop->in_pass = false;
      }
      loop->cv.notify_all();
    };
    try {
      base::runPeriodic(ctx, period, false, pass);
    } catch (...) {
    }
    {
      std::lock_guard lock(loop->mu);
      loop->in_pass = false;
      loop->ended = true;
    }
    loop->cv.notify_all();
  }).detach();
}

// Once per process; nothing before the loop runs.
void StopControlLoop() {
  std::shared_ptr<ControlLoop> loop;
  {
    std::lock_guard lock(control_loop_mu);
    loop = control_loop;
  }
  if (!loop) return;
  std::call_once(loop->stopped, [&] {
    std::unique_lock lock(loop->mu);
    loop->drain.request_stop();
    if (!loop->cv.wait_for(lock, kControlStopGrace, [&] { return !loop->in_pass; })) {
      loop->stop.request_stop();
      loop->cv.wait_for(lock, kControlCutOffWait, [&] { return !loop->in_pass; });
    }
    lock.unlock();
    // Everything on disk, the journal file folded into the state file.
    base::Discard(
        loop->repository->Checkpoint(base::Context::Background()),
        "the stop goes on; a failed final write leaves the journal, which the next start replays");
  });
}

// SIGTERM (how the service manager stops the server) and SIGINT stop the control loop, then end
// the children that still run (ansible-playbook among them) and remove their files before the
// process ends, as the signal would have ended it. Must run before any other thread starts, so
// that the signals reach only the thread made here.
void StopOnSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::thread([set] {
    int sig = 0;
    while (sigwait(&set, &sig) != 0) {
    }
    StopControlLoop();
    base::Shutdown();
    std::signal(sig, SIG_DFL);
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, sig);
    pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
    std::raise(sig);
    std::_Exit(128 + sig);
  }).detach();
}

// The files Ansible runs of an earlier process left behind, when it ended in the middle of a
// deployment or a health check: the run directory, and the inventories that versions before it
// wrote straight into the Ansible directory.
void RemoveEarlierRunFiles() {
  ansible::ClearRunDirectory(config::paths::kAnsibleDir);
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(config::paths::kAnsibleDir, ec)) {
    std::string name = e.path().filename().string();
    std::error_code sec;
    if (name.starts_with("inventory-") && e.is_regular_file(sec))
      std::filesystem::remove(e.path(), sec);
  }
}

}  // namespace

using base::Fatal;
using base::LogLine;

int Run(const StartupEnv& env) {
  StopOnSignals();

  // 1. Configuration.
  auto loaded = config::Load(env.config_path);
  if (!loaded) Fatal(loaded.error().text());
  const config::Config& cfg = loaded->config;
  // A settings save that a crash cut off between its write and its rename left its temporary.
  config::removeStaleConfigRewrite(env.config_path);

  // No Ansible run of this process has started yet: what the run directory holds is an earlier
  // process's. It is emptied again when this process ends, by a signal or after a settings save.
  RemoveEarlierRunFiles();
  base::AtShutdown([] { ansible::ClearRunDirectory(config::paths::kAnsibleDir); });
  // The restart after a settings save ends the process through base::Shutdown alone.
  base::AtShutdown(StopControlLoop);

  // 2. Identity store.
  auto store = identity::Store::OpenStore(cfg.vendor_portal.state_path);
  if (!store) Fatal(store.error().text());
  // A stop writes what the store's background writer would have written within the second.
  base::AtShutdown([s = *store] {
    if (auto st = s->Flush(); !st.ok())
      LogLine("identity state not written at the stop: " + st.error().text());
  });

  // 3-4. Connector registry, every connector wrapped by the health monitor.
  auto built = ca::BuildProviders(*loaded);
  if (!built) Fatal(built.error().text());
  ca::ProviderMap providers;
  for (auto& [name, p] : *built) providers[name] = ca::Monitor(p, kProviderHealthPath);

  // 5-6. Issuance engine over the connectors that are not disabled.
  auto engine = std::make_shared<engine::Engine>();
  for (const auto& [name, p] : providers) {
    bool disabled = false;
    for (const auto& d : cfg.disabled_providers) disabled = disabled || d == name;
    if (!disabled) engine->Providers[name] = p;
  }
  engine->Artifacts.Root = cfg.artifact_root;
  engine->ExternalRequester = cfg.external_requester;
  engine->PollInterval = cfg.PollInterval();
  engine->MaximumWait = cfg.MaximumWait();

  // 7. Control repository.
  auto repository = repository::jsonfile::Repository::Open(cfg.control_state_path);
  if (!repository) Fatal(repository.error().text());

  // 8. Control service: the engine as its issuer, the live check with its default settings.
  auto control = std::make_shared<control::Service>();
  control->Repository = *repository;
  auto issuer = std::make_shared<control::EngineIssuer>(*engine);
  control->Issuer = issuer;
  control->Revoker = issuer;
  control->Artifacts = engine->Artifacts;
  auto live = std::make_shared<verification::Live>();
  control->Verifier = live;

  // 9. Target store at the installation's fixed paths; a missing or short key file ends the
  // start-up. The live check asks it for the host of each certificate's target.
  auto target_store = targets::Store::Open(
      config::paths::kTargetsFile, config::paths::kTargetsKeyFile, config::paths::kAnsibleDir);
  if (!target_store) Fatal(target_store.error().text());
  live->Targets = *target_store;

  // 10. With deployment on, the Ansible adapter is the control service's deployer, CSR preparer
  // and plugin check; with deployment off there is no deployer and a new certificate's plugin is
  // checked in the installed plugin root.
  control->Plugins = std::make_shared<deployment::InstalledPlugins>();
  if (cfg.deployment.enabled) {
    auto adapter = std::make_shared<deployment::Ansible>();
    adapter->Binary = cfg.deployment.ansible_binary;
    adapter->Inventory = cfg.deployment.inventory;
    adapter->PlaybookRoot = cfg.deployment.playbook_root;
    adapter->PluginRoot = cfg.deployment.plugin_root;
    adapter->PFXPasswordFile = cfg.deployment.pfx_password_file;
    adapter->Targets = deployment::StoreAccess(*target_store);
    adapter->WorkDir = config::paths::kAnsibleDir;
    control->Deployer = adapter;
    control->Preparer = adapter;
    control->Plugins = adapter;
  }

  // 11. The notification service, only when notifications are enabled. The provider is
  // normalised once, before the secret is chosen, so every spelling the service accepts reads
  // its transport's secret.
  std::shared_ptr<notify::Service> notifier;
  if (cfg.notifications.enabled) {
    auto settings = notify::SettingsFromConfig(cfg.notifications);
    if (!settings) Fatal(settings.error().text());
    auto built_notifier = notify::New(cfg.notifications.state_path, *settings);
    if (!built_notifier) Fatal(built_notifier.error().text());
    notifier = *built_notifier;
    control->Notifier = std::make_shared<ControlNotifier>(notifier);
    control->NotifyJobFailures = cfg.notifications.events.job_failures;
  }

  // 12. Vendor requests left running by the previous process.
  if (auto st = (*store)->RecoverInterrupted(base::Time::Now()); !st) Fatal(st.error().text());

  // Jobs left "running" by the previous process: queued again when they had not asked their
  // authority or had already stored their certificate, else retryable failures, so the normal
  // retry and schedule paths renew those certificates again; done before the control loop runs.
  base::Discard(control->RecoverInterruptedJobs(base::Context::Background()),
                "each job's recovery is on its own record; the rest start with the control loop");

  // 13. Background tasks, each on a thread of its own for the life of the process.
  std::vector<std::jthread> tasks;
  // The vendor request worker: one queued request per 5-second tick, through the same engine.
  tasks.push_back(base::startTask(
      [worker = handoff::Worker{.Store = *store,
                                .Issuer = std::make_shared<handoff::EngineIssuer>(*engine)}](
          const base::Context& ctx) { worker.Run(ctx, std::chrono::seconds(5)); }));
  StartControlLoop(control, cfg.SchedulerInterval());
  // The target health checks: every 300 s, the first pass at once; failed targets are mailed
  // through the notifier, if any.
  tasks.push_back(base::startTask(
      [store = *target_store, notifier,
       job_failures = cfg.notifications.events.job_failures](const base::Context& ctx) {
        runTargetHealthChecks(ctx, store, notifier, job_failures, kTargetHealthPeriod);
      }));
  if (notifier) {
    tasks.push_back(
        base::startTask([notifier, store = *store, repository = *repository,
                         expiry = cfg.notifications.events.expiry](const base::Context& ctx) {
          runNotificationChecks(ctx, notifier, store, repository, expiry, kExpiryPeriod);
        }));
  }

  // 14. First-run setup token.
  base::Time bootstrap_expires;
  if (!env.bootstrap_expires.empty()) {
    auto t = base::ParseRFC3339(env.bootstrap_expires);
    if (t)
      bootstrap_expires = *t;
    else
      LogLine(fmt::format("ignoring invalid TARNWICK_BOOTSTRAP_EXPIRES: {}", t.error().text()));
  }

  // 15. The HTTP server value.
  httpapi::Server api;
  api.Store = *store;
  api.TrustedProxyCIDRs = cfg.vendor_portal.trusted_proxy_cidrs;
  api.ArtifactRoot = cfg.artifact_root;
  api.VendorEnabled = cfg.vendor_portal.enabled;
  api.ControlRepository = *repository;
  api.BootstrapToken = env.bootstrap_token;
  api.BootstrapExpires = bootstrap_expires;
  api.BootstrapFile = config::paths::kBootstrapFile;
  api.ConfigPath = env.config_path;
  api.Version = tarnwick::kVersion;
  api.VendorACLPath = config::paths::kVendorACLFile;
  api.NotifyVendorApproval = cfg.notifications.events.vendor_approval;
  api.Providers = providers;
  api.ProviderHealthPath = kProviderHealthPath;
  api.DisabledProviders = cfg.disabled_providers;
  api.ACMEChallengeFile = cfg.letsencrypt.challenge_file.empty() ? config::paths::kChallengeFile
                                                                 : cfg.letsencrypt.challenge_file;
  api.ReportsPath = config::paths::kReportsFile;
  api.ReportOutputDir = config::paths::kReportOutputDir;
  api.Control = control;
  api.Notifier = notifier;
  api.Targets = *target_store;

  // 16. The report scheduler: its first tick comes a minute after start. Before anything can
  // run a report, the files an earlier process left without a history entry are removed.
  reports::Sources report_sources = httpapi::reportSources(api);
  reports::ReportFile(reports::reportPath(api.ReportsPath), report_sources.output_dir)
      .RemoveLeftovers();
  tasks.push_back(base::startTask(
      [report_sources, path = reports::reportPath(api.ReportsPath)](const base::Context& ctx) {
        reports::RunReportScheduler(ctx, std::chrono::seconds(60), report_sources, path);
      }));

  // 17. Approved vendor source networks. The file is rewritten only when the networks changed,
  // and a rewrite that fails (a full disk) does not stop the server, whose own source-network
  // checks read the identity state: it is logged and tried again until it lands.
  if (auto st = api.SyncVendorACL(); !st)
    LogLine(
        fmt::format("vendor source networks file not written, will retry: {}", st.error().text()));
  tasks.push_back(base::startTask([acl = api](const base::Context& ctx) {
    base::runPeriodic(ctx, httpapi::kVendorACLRetryPeriod, false,
                      // A failure stays pending for the next tick.
                      [&] {
                        base::Discard(httpapi::retryVendorACL(acl),
                                      "a failure stays pending for the next tick");
                      });
  }));

  // 18-19. Listener.
  if (auto missing = httpapi::notBuiltRoutes(); !missing.empty())
    LogLine(fmt::format("routes not built yet: {}", base::Join(missing, ", ")));
  // The trusted proxies carry many clients on their connections: no per-client cap for them.
  base::http::ServerOptions http_options;
  http_options.uncapped_clients = cfg.vendor_portal.trusted_proxy_cidrs;
  auto service = api.Serving();
  http_options.admit_body = std::move(service.admit_body);
  http_options.dispatch = std::move(service.dispatch);
  http_options.pools = std::move(service.pools);
  base::http::Server server(std::move(service.handler), http_options);
  std::string listen = cfg.VendorListen();
  if (auto st = server.Listen(listen); !st) Fatal(st.error().text());
  LogLine(fmt::format("vendor API listening on {}", listen));
  LogLine(fmt::format("http: at most {} threads serve requests, whatever the load",
                      server.ThreadCeiling()));
  auto served = server.Serve();
  Fatal(served ? "http: server closed" : served.error().text());
}

}  // namespace tarnwick::server
