/*
 * Keeps deployment plugins on disk, each as a directory of playbooks with a plugin.json manifest
 * and its secret values under a separate root, and can list, install and test-run them. An install
 * validates the input, syntax-checks the new playbooks in a staging directory, snapshots the
 * earlier version, moves the files in, updates the secrets and writes the manifest last. Listing
 * and testing both start from that manifest, so a directory without a readable one does not count
 * as a plugin. Plugin state is read from disk on each call, and temporary files are tied to values
 * that remove them on every return.
 */
#include "src/deployment/plugin_store.h"

#include <dirent.h>
#include <fmt/format.h>
#include <re2/re2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <optional>

#include "src/ansible/runner.h"
#include "src/ansible/yaml.h"
#include "src/artifacts/store.h"
#include "src/base/files.h"
#include "src/base/strings.h"
#include "src/deployment/ansible.h"

namespace tarnwick::deployment {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;

constexpr size_t kPlaybookMin = 20;
// In bytes, as is the minimum. It also serves as the read limit for manifests and secret files.
constexpr size_t kPlaybookMax = 1048576;
constexpr size_t kTestTail = 8192;
// Applies to each playbook separately, so an install with all four may spend up to 480 seconds on
// checks.
constexpr std::chrono::seconds kSyntaxCheckDeadline{120};
// Label for error messages, then file name. InstallPlugin walks this table and its own array of
// optional inputs with one index, so both must keep the order test, verify, rollback.
constexpr const char* kOptionalPlaybooks[][2] = {
    {"test", "test.yaml"}, {"verify", "verify.yaml"}, {"rollback", "rollback.yaml"}};

// Allows 2 to 63 characters. The name becomes a directory name, and the pattern leaves no room for
// a slash or a dot, so it stays one path element and cannot look like the hidden staging
// directories.
const RE2& NamePattern() {
  static const RE2 re("^[a-z][a-z0-9-]{1,62}$");
  return re;
}
// Three numeric parts with an optional suffix: 1.2.3 and 1.2.3-rc.1 match, 1.2 and v1.2.3 do not.
const RE2& VersionPattern() {
  static const RE2 re("^[0-9]+\\.[0-9]+\\.[0-9]+(?:[-+][0-9A-Za-z.-]+)?$");
  return re;
}
// A secret name is used both as a file name (NAME.secret) and as a key in the plugin_secrets
// variable, hence letters, digits and underscores only, at most 64 of them. Case is kept.
const RE2& SecretNamePattern() {
  static const RE2 re("^[A-Za-z][A-Za-z0-9_]{0,63}$");
  return re;
}

std::string Trim(std::string_view s) { return std::string(base::TrimSpace(s)); }

base::Unexpected<PluginError> Fail(std::string code, std::string message) {
  return base::Unexpected(PluginError{std::move(code), std::move(message)});
}

// The variables of a plugin test run.
json::object TestVariables(json::object secrets, const std::string& target) {
  // The syntax check and the real test run both build their variables here, so a test playbook is
  // checked with the same variable names it later runs with.
  return json::object{
      {"plugin_secrets", std::move(secrets)}, {"tarnwick_test_mode", true}, {"target", target}};
}

// "deployment playbook is required" / "playbook content is invalid", or nothing.
std::optional<std::string> validatePlaybook(std::string_view text, bool required) {
  std::string_view t = base::TrimSpace(text);
  if (t.empty()) {
    if (required) return "deployment playbook is required";
    return std::nullopt;
  }
  // The limits apply to the trimmed text: 19 bytes between blank lines fail, 20 pass. Blank text
  // never gets here, so an optional playbook may be left empty but not filled with a few stray
  // characters.
  if (t.size() < kPlaybookMin || t.size() > kPlaybookMax ||
      t.find('\0') != std::string_view::npos) {
    return "playbook content is invalid";
  }
  return std::nullopt;
}

// The declared secret names of a decoded manifest: each element of an array printed as text,
// trimmed, blank ones dropped.
std::vector<std::string> pluginStringSliceSetting(const json::object& manifest) {
  // A missing secret_names, or one that is not an array, counts as no secrets.
  std::vector<std::string> out;
  const auto* v = manifest.if_contains("secret_names");
  if (!v || !v->is_array()) return out;
  for (const auto& e : v->get_array()) {
    // Strings are read directly because serializing them would keep the JSON quotes. Another
    // element such as 7 becomes the text "7".
    std::string t = e.is_string() ? Trim(e.get_string()) : Trim(json::serialize(e));
    if (!t.empty()) out.push_back(std::move(t));
  }
  return out;
}

// A missing file, broken JSON and JSON that is not an object all give the same empty result.
// ListPlugins then leaves the directory out, and InstallPlugin takes it that there is no earlier
// version to keep.
std::optional<json::object> ReadManifestObject(const std::string& path) {
  auto text = base::ReadFile(path, kPlaybookMax);
  if (!text) return std::nullopt;
  auto v = base::json::Parse(*text);
  if (!v || !v->is_object()) return std::nullopt;
  return v->get_object();
}

// Copies the earlier version's files into versions/VERSION-STAMP of the plugin directory.
base::Status copyPluginSnapshot(const std::string& dir, const json::object& earlier,
                                base::Time now) {
  std::string version;
  if (const auto* v = earlier.if_contains("version"); v && !v->is_null()) {
    version = v->is_string() ? Trim(v->get_string()) : Trim(json::serialize(*v));
  }
  if (version.empty()) version = "unversioned";
  // The version is the earlier manifest's own text: it must stay one path element.
  std::replace(version.begin(), version.end(), '/', '_');
  if (version == "." || version == "..") version = "unversioned";
  auto c = now.UTC();
  // Version 1.0.0 replaced on 2 January 2026 at 03:04:05 UTC goes to
  // versions/1.0.0-20260102T030405Z.
  std::string snap = fmt::format("{}/versions/{}-{:04}{:02}{:02}T{:02}{:02}{:02}Z", dir, version,
                                 c.year, c.month, c.day, c.hour, c.minute, c.second);
  TW_CHECK(base::MakeDirs(snap, 0700));
  for (const char* f :
       {"plugin.json", "deploy.yaml", "test.yaml", "verify.yaml", "rollback.yaml"}) {
    std::string from = dir + "/" + f;
    // The optional playbooks may be absent. A file that exists but cannot be read or copied ends
    // the snapshot with an error, and the install stops before any live playbook is replaced.
    if (!base::FileExists(from)) continue;
    TW_TRY(std::string data, base::ReadFile(from, kPlaybookMax + 4096));
    TW_CHECK(base::WriteFileInPlace(snap + "/" + f, data, 0600));
  }
  return {};
}

// A directory removed with everything in it when the value goes away.
struct StagingDir {
  // Empty means nothing to remove, so owners set it after the file or directory has been created.
  // remove_all deletes a single file as well, which lets the same type clean up variable files and
  // inventories.
  std::string path;
  ~StagingDir() {
    if (path.empty()) return;
    std::error_code ec;
    // The error_code form does not throw on a file system error; an exception leaving a destructor
    // would end the program.
    fs::remove_all(path, ec);
  }
};

}  // namespace

boost::json::array ListPlugins() {
  std::string root = InstalledPluginRoot();
  std::string secret_root = PluginSecretRoot();
  std::vector<std::pair<std::string, json::object>> found;
  std::error_code ec;
  fs::directory_iterator it(root, ec);
  // A plugin root that is missing or cannot be opened gives an empty list, not an error.
  if (!ec) {
    for (const auto& e : it) {
      std::string name = e.path().filename().string();
      std::error_code sec;
      // The leading dot marks the .install- staging directories, which must not show up as plugins
      // while an install is running.
      if (name.empty() || name[0] == '.' || !e.is_directory(sec)) continue;
      auto m = ReadManifestObject(root + "/" + name + "/plugin.json");
      if (!m) continue;
      // Holds an entry for each declared secret whose file exists. One that is not configured is
      // left out, not set to false. The file's content is not read, so no secret value reaches the
      // result.
      json::object configured;
      for (const auto& secret : pluginStringSliceSetting(*m)) {
        if (base::FileExists(secret_root + "/" + name + "/" + secret + ".secret"))
          configured[secret] = true;
      }
      (*m)["secret_configured"] = std::move(configured);
      // The sort key is the manifest's own name, not the directory's. A manifest without a name
      // gets an empty key and sorts first.
      std::string key;
      if (const auto* n = m->if_contains("name"))
        key = n->is_string() ? std::string(n->get_string()) : json::serialize(*n);
      found.emplace_back(std::move(key), std::move(*m));
    }
  }
  // Stable, so entries with equal names keep the order in which the directory was read.
  std::stable_sort(found.begin(), found.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  json::array plugins;
  for (auto& [k, m] : found) plugins.push_back(std::move(m));
  return plugins;
}

PluginResult<PluginInstalled> InstallPlugin(const PluginInput& in, const std::string& ansible_dir,
                                            base::Time now) {
  std::string name = base::ToLower(base::TrimSpace(in.name));
  std::string version = Trim(in.version);
  if (version.empty()) version = "1.0.0";
  std::string platform = base::ToLower(base::TrimSpace(in.platform));
  // Zero means not given and becomes 300. A negative value passes through here and fails the range
  // check below.
  int64_t timeout = in.timeout_seconds == 0 ? 300 : in.timeout_seconds;
  if (!RE2::FullMatch(name, NamePattern()) || !RE2::FullMatch(version, VersionPattern()) ||
      (platform != "linux" && platform != "windows")) {
    return Fail("plugin_invalid", "plugin name, version or platform is invalid");
  }
  if (timeout < 10 || timeout > 3600) {
    return Fail("plugin_invalid", "plugin timeout must be between 10 and 3600 seconds");
  }
  if (auto bad = validatePlaybook(in.playbook, true)) return Fail("plugin_invalid", *bad);
  // Index i here must mean the same playbook as kOptionalPlaybooks[i]; with another order, texts
  // would be stored under the wrong file names.
  const std::string* optional[] = {&in.test_playbook, &in.verify_playbook, &in.rollback_playbook};
  for (size_t i = 0; i < 3; ++i) {
    if (auto bad = validatePlaybook(*optional[i], false))
      return Fail("plugin_invalid", std::string(kOptionalPlaybooks[i][0]) + ": " + *bad);
  }
  std::vector<std::string> secret_names;
  for (const auto& raw : in.secret_names) {
    std::string n = Trim(raw);
    // Names are compared after trimming, so "token" and " token " count as duplicates and the
    // install is refused.
    if (!RE2::FullMatch(n, SecretNamePattern()) ||
        std::find(secret_names.begin(), secret_names.end(), n) != secret_names.end()) {
      return Fail("plugin_invalid", "plugin secret names must be unique alphanumeric identifiers");
    }
    secret_names.push_back(std::move(n));
  }
  // Keys must equal a declared name exactly, with no trimming. This also means each key used to
  // build a file path further down has matched the secret name pattern. It is the last input
  // check, and nothing has been written up to this point.
  for (const auto& [key, value] : in.secrets) {
    if (std::find(secret_names.begin(), secret_names.end(), key) == secret_names.end()) {
      return Fail("plugin_invalid", "secret value supplied for undeclared secret " + key);
    }
  }

  std::string root = InstalledPluginRoot();
  std::string dir = root + "/" + name;
  // On a first install the directory stays behind if a later step fails. ListPlugins passes over
  // it because it has no plugin.json.
  if (auto st = base::MakeDirs(dir, 0700); !st)
    return Fail("plugin_write_failed", st.error().text());

  // The new playbooks are written and checked in a private directory under the plugin root
  // (same file system, so each can be renamed into place); nothing live changes before all pass.
  StagingDir stage;
  {
    std::string tmpl = root + "/.install-" + name + "-XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr)
      return Fail("plugin_write_failed", base::PathError("mkdtemp", tmpl, errno).text());
    // mkdtemp has replaced the XXXXXX in tmpl with the real suffix. From here on every return
    // removes the directory and whatever is still in it.
    stage.path = tmpl;
  }
  // files and texts run in parallel: files[i] is the target name of *texts[i]. blanked collects
  // the optional playbooks this version does not have, whose old files must go.
  std::vector<std::string> files = {"deploy.yaml"};
  std::vector<const std::string*> texts = {&in.playbook};
  std::vector<std::string> blanked;
  for (size_t i = 0; i < 3; ++i) {
    if (base::TrimSpace(*optional[i]).empty()) {
      blanked.emplace_back(kOptionalPlaybooks[i][1]);
    } else {
      files.emplace_back(kOptionalPlaybooks[i][1]);
      texts.push_back(optional[i]);
    }
  }
  // Each playbook is checked with the variables it will be run with (a deployment's, or the
  // plugin test's for the test playbook), so a play whose hosts are "{{ target }}" passes.
  auto run_dir = ansible::RunDirectory(ansible_dir);
  if (!run_dir) return Fail("plugin_write_failed", run_dir.error().text());
  StagingDir deploy_vars, test_vars;
  {
    auto d = ansible::WriteRunFile(
        *run_dir, "tarnwick-syntax-vars-", ".yaml",
        ExtraVariablesText(PluginSampleVariables(name, platform, secret_names, version)));
    if (!d) return Fail("plugin_write_failed", d.error().text());
    deploy_vars.path = *d;
    json::object secrets;
    // The syntax check is given the secret names without their values, so no real secret is
    // written to disk for it.
    for (const auto& n : secret_names) secrets[n] = "";
    auto t = ansible::WriteRunFile(
        *run_dir, "tarnwick-syntax-vars-", ".yaml",
        ansible::UnsafeYAML(TestVariables(std::move(secrets), "syntax-check")));
    if (!t) return Fail("plugin_write_failed", t.error().text());
    test_vars.path = *t;
  }
  for (size_t i = 0; i < files.size(); ++i) {
    std::string path = stage.path + "/" + files[i];
    if (auto st = base::WriteFileInPlace(path, *texts[i], 0600); !st)
      return Fail("plugin_write_failed", st.error().text());
    const std::string& vars = files[i] == "test.yaml" ? test_vars.path : deploy_vars.path;
    ansible::AnsibleRun run;
    run.argv = {"ansible-playbook", "--syntax-check", path, "--extra-vars", "@" + vars};
    run.deadline = kSyntaxCheckDeadline;
    auto r = ansible::RunAnsible(base::Context::Background(), run, ansible_dir);
    if (!r) return Fail("plugin_syntax_failed", files[i] + ": " + r.error().text());
    // A timeout is tested on its own so that the message can say so. Any output produced before
    // the limit is added after a colon.
    if (r->timed_out || r->exit_code != 0) {
      std::string out = Trim(r->output);
      if (r->timed_out)
        out = "syntax check exceeded its time limit" + (out.empty() ? "" : ": " + out);
      return Fail("plugin_syntax_failed", files[i] + ": " + out);
    }
  }

  // Every playbook passed: keep a snapshot of the earlier version, then move the new files in.
  if (auto earlier = ReadManifestObject(dir + "/plugin.json")) {
    if (auto st = copyPluginSnapshot(dir, *earlier, now); !st)
      return Fail("plugin_version_failed", st.error().text());
  }
  // A rename on the same file system swaps each file in one step, so a reader sees the old text or
  // the new one and never a half-written playbook.
  for (const auto& f : files) {
    std::string from = stage.path + "/" + f, to = dir + "/" + f;
    if (::rename(from.c_str(), to.c_str()) != 0)
      return Fail("plugin_write_failed", base::PathError("rename", to, errno).text());
  }
  // Without this, a rollback.yaml from the earlier version would stay beside a version that has
  // none. The result is ignored because the file often does not exist.
  for (const auto& f : blanked) ::unlink((dir + "/" + f).c_str());

  std::string secret_dir = PluginSecretRoot() + "/" + name;
  if (auto st = base::MakeDirs(secret_dir, 0700); !st)
    return Fail("plugin_secret_failed", st.error().text());
  for (const auto& [key, value] : in.secrets) {
    // A declared secret with a blank value keeps what is already stored, so a plugin can be
    // upgraded without entering its secrets again.
    if (base::TrimSpace(value).empty()) continue;
    if (auto st = base::ReplaceFileAtomic(secret_dir + "/" + key + ".secret", value + "\n", 0600);
        !st)
      return Fail("plugin_secret_failed", st.error().text());
  }
  {
    std::error_code ec;
    // Removes stored secrets that the new version no longer declares: token.secret yields token,
    // which is looked up in secret_names. Files with another ending are left alone. If the
    // directory cannot be opened, the loop has no entries.
    for (const auto& e : fs::directory_iterator(secret_dir, ec)) {
      std::string f = e.path().filename().string();
      constexpr std::string_view kExt = ".secret";
      if (f.size() < kExt.size() || f.compare(f.size() - kExt.size(), kExt.size(), kExt) != 0)
        continue;
      std::string n = f.substr(0, f.size() - kExt.size());
      if (std::find(secret_names.begin(), secret_names.end(), n) == secret_names.end())
        ::unlink(e.path().c_str());
    }
  }

  json::object manifest{{"name", name},
                        {"platform", platform},
                        {"playbook", "deploy.yaml"},
                        {"timeout_seconds", timeout},
                        {"version", version}};
  json::array names;
  for (const auto& n : secret_names) names.emplace_back(n);
  manifest["secret_names"] = std::move(names);
  // The key is present only when the playbook was supplied. TestPlugin relies on this and answers
  // plugin_test_unavailable when it is missing.
  if (!base::TrimSpace(in.test_playbook).empty()) manifest["test_playbook"] = "test.yaml";
  if (!base::TrimSpace(in.verify_playbook).empty()) manifest["verify_playbook"] = "verify.yaml";
  if (!base::TrimSpace(in.rollback_playbook).empty())
    manifest["rollback_playbook"] = "rollback.yaml";
  std::string text = base::json::Serialize(manifest, 2, true) + "\n";
  // Written after everything else: until this succeeds, an upgraded plugin still shows its earlier
  // manifest and a new one is not listed at all.
  if (auto st = base::ReplaceFileAtomic(dir + "/plugin.json", text, 0600); !st)
    return Fail("plugin_write_failed", st.error().text());
  return PluginInstalled{name, version, platform};
}

namespace {

// The part of plugin.json that a test run needs. Missing timeout_seconds stays 0, which TestPlugin
// turns into 300 seconds.
struct TestManifest {
  std::string test_playbook;
  int64_t timeout_seconds = 0;
  std::vector<std::string> secret_names;
};
TW_JSON(TestManifest, TW_M(test_playbook), TW_M(timeout_seconds), TW_M(secret_names))

}  // namespace

// Problems found before Ansible is called come back as a PluginError. After that the result is a
// PluginTestRun, even when Ansible could not be run, so callers have to look at its outcome as
// well.
PluginResult<PluginTestRun> TestPlugin(const std::string& raw_name, const std::string& raw_target,
                                       const std::string& organisation_id, targets::Store* targets,
                                       const std::string& ansible_dir) {
  std::string name = Trim(raw_name), target = Trim(raw_target);
  // The name is trimmed but not lower-cased as it is on install, so "Nginx" is refused here
  // although it installs as nginx.
  if (!RE2::FullMatch(name, NamePattern()) || target.empty())
    return Fail("plugin_invalid", "plugin name and target are required");
  if (!targets)
    return Fail("target_inventory_unavailable", "deployment target inventory is unavailable");
  std::string dir = InstalledPluginRoot() + "/" + name;
  auto text = base::ReadFile(dir + "/plugin.json", kPlaybookMax);
  if (!text) return Fail("plugin_not_found", "plugin not found");
  auto m = base::json::DecodeLenient<TestManifest>(*text);
  if (!m || m->test_playbook.empty())
    return Fail("plugin_test_unavailable", "this plugin does not define a test playbook");
  std::string playbook = base::CleanPath(dir + "/" + m->test_playbook);
  // The path is compared after cleaning, so a manifest entry such as ../other/test.yaml ends up
  // outside dir and is refused. The slash in the prefix keeps a sibling like nginx-old from
  // passing as nginx.
  if (playbook.rfind(dir + "/", 0) != 0)
    return Fail("plugin_invalid", "test playbook escapes its plugin directory");
  // This lookup ties the target to the organisation. Inventory below receives the target alone, so
  // it must not be called before the lookup has succeeded.
  if (auto t = targets->Get(organisation_id, target); !t)
    return Fail("target_invalid", t.error().text());
  auto inventory = targets->Inventory(target);
  if (!inventory) return Fail("target_invalid", inventory.error().text());
  StagingDir cleanup_inventory;  // removes the file on every way out
  cleanup_inventory.path = *inventory;

  json::object secrets;
  std::string secret_dir = PluginSecretRoot() + "/" + name;
  for (const auto& secret : m->secret_names) {
    auto v = base::ReadFile(secret_dir + "/" + secret + ".secret", kPlaybookMax);
    // An unreadable file and a blank one are treated alike: the test stops before running with a
    // missing secret. Trimming also takes off the newline that InstallPlugin appends.
    std::string t = v ? Trim(*v) : std::string();
    if (t.empty())
      return Fail("plugin_secret_missing", "plugin secret " + secret + " is not configured");
    secrets[secret] = t;
  }
  // The variables are data to Ansible: every string tagged !unsafe, never rendered. They carry
  // the plugin's secrets, so they go into the run directory, which nothing else reads.
  auto run_dir = ansible::RunDirectory(ansible_dir);
  if (!run_dir) return Fail("plugin_test_failed", run_dir.error().text());
  auto written =
      ansible::WriteRunFile(*run_dir, "tarnwick-plugin-test-", ".yaml",
                            ansible::UnsafeYAML(TestVariables(std::move(secrets), target)));
  if (!written) return Fail("plugin_test_failed", written.error().text());
  // Set right after the file exists, so the secrets in it are removed when the function returns,
  // whatever the outcome.
  StagingDir cleanup_vars;
  cleanup_vars.path = *written;
  const std::string& vars_path = cleanup_vars.path;

  auto limit = std::chrono::seconds(m->timeout_seconds <= 0 ? 300 : m->timeout_seconds);
  ansible::AnsibleRun run;
  run.argv = {"ansible-playbook", "-i", *inventory, playbook, "--extra-vars", "@" + vars_path};
  run.deadline = limit;
  auto r = ansible::RunAnsible(base::Context::Background(), run, ansible_dir);
  if (!r) return PluginTestRun{PluginTestRun::Outcome::not_run, "", r.error().text()};
  std::string tail = ansible::OutputTail(r->output, kTestTail);
  // Checked before the exit code so that a run stopped at its limit is reported as timed out and
  // not as failed.
  if (r->timed_out) return PluginTestRun{PluginTestRun::Outcome::timed_out, tail, ""};
  if (r->exit_code != 0) {
    std::string error =
        r->exit_code < 0 ? "signal: killed" : "exit status " + std::to_string(r->exit_code);
    return PluginTestRun{PluginTestRun::Outcome::failed, tail, error};
  }
  return PluginTestRun{PluginTestRun::Outcome::passed, tail, ""};
}

}  // namespace tarnwick::deployment
