// preflight: whether the host is ready to run the server. One row per check; exit status 1 when
// any row failed.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "cmd/tarnwick-admin/checks.h"
#include "cmd/tarnwick-admin/nginx_site.h"
#include "cmd/tarnwick-admin/tool.h"
#include "src/base/files.h"
#include "src/base/httpclient.h"
#include "src/base/json.h"
#include "src/base/strings.h"
#include "src/base/time.h"
#include "src/config/config.h"
#include "src/config/paths.h"

namespace tarnwick::admin {

namespace paths = config::paths;

// Only the exact status "FAIL" makes the report unhealthy; "WARN" rows are shown but leave the
// exit status at 0, and an empty list is healthy. The three keys are parameters because the
// callers use different spellings in their JSON, "name" in one and "Name" in the other.
int printReport(const std::vector<CheckRow>& rows, bool json, const char* name_key,
                const char* status_key, const char* detail_key) {
  bool healthy = true;
  for (const auto& r : rows)
    if (r.status == "FAIL") healthy = false;
  if (json) {
    boost::json::array checks;
    for (const auto& r : rows)
      checks.push_back(
          boost::json::object{{name_key, r.name}, {status_key, r.status}, {detail_key, r.detail}});
    printJSON(boost::json::object{{"checks", std::move(checks)}, {"healthy", healthy}});
  } else {
    std::string text;
    for (const auto& r : rows) {
      std::string name = r.name;
      // Pads to a column of 30 bytes: "nginx configuration" has 19 and gets 11 blanks. Longer
      // names are kept whole and push their row to the right.
      if (name.size() < 30) name.append(30 - name.size(), ' ');
      std::string status = r.status;
      if (status.size() < 5) status.append(5 - status.size(), ' ');
      text += name + " " + status + " " + r.detail + "\n";
    }
    out(text);
  }
  return healthy ? 0 : 1;
}

std::string localServiceURL(const std::string& path) {
  return "http://" + upstreamAddress(lenientPortalText("listen")) + path;
}

// A server on another address than the default answers there; probing 127.0.0.1:8080 would
// report a healthy server as down.
CheckRow healthRow(const std::string& name) {
  base::HttpClient client(std::chrono::seconds(3));
  base::HttpRequest req;
  req.url = localServiceURL("/healthz");
  req.follow_redirects = true;
  // The row needs the status alone, so the body is limited to 64 KiB and a longer one is to be cut
  // instead of failing the request.
  req.max_body_bytes = 1 << 16;
  req.truncate_body = true;
  auto r = client.Do(base::Context::Background(), req);
  if (!r) return {name, "FAIL", r.error().text()};
  bool ok = r->status >= 200 && r->status < 300;
  return {name, ok ? "OK" : "FAIL", r->StatusText()};
}

namespace {

// Looks the program up first so that a missing one gets a plain message instead of a process
// error. An unset PATH is searched as an empty one.
CheckRow commandRow(const std::string& program, const std::string& arg) {
  std::string name = "command " + program;
  const char* path = std::getenv("PATH");
  if (!base::LookPath(program, path ? path : "")) return {name, "FAIL", "not found in PATH"};
  auto r = run({program, arg});
  // The detail has the form "output: reason", and here there is no output to put before the colon.
  if (!r) return {name, "FAIL", ": " + r.error().text()};
  std::string output = cut(r->stdout_text, 180);
  if (!r->success()) return {name, "FAIL", output + ": " + r->ExitText()};
  return {name, "OK", output};
}

std::string octal4(mode_t m) {
  // Masking with 0777 drops the file type and special bits: a regular file's 0100644 prints as
  // "0644".
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04o", static_cast<unsigned>(m & 0777));
  return buf;
}

CheckRow fileRow(const std::string& name, const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0)
    return {name, "FAIL", base::PathError("stat", path, errno).text()};
  // Any permission bit for group or others fails the row: 0640 & 077 is 040, while 0600 and a
  // directory's 0700 give 0.
  if (st.st_mode & 077)
    return {name, "FAIL", "permissions " + octal4(st.st_mode) + " are broader than expected"};
  return {name, "OK", path};
}

// Writes a real file, which also notices a full or read-only filesystem that permission bits would
// not show. The probe is written as the user running the command, and the nanosecond time keeps
// its name apart from other files. It is unlinked on failure too, since a failed write may leave a
// partial file.
CheckRow writeRow(const std::string& dir) {
  std::string name = "write access " + dir;
  std::string probe = dir + "/.preflight-" + std::to_string(base::Time::Now().UnixNanos());
  if (auto st = base::WriteFileInPlace(probe, "ok", 0600); !st) {
    ::unlink(probe.c_str());
    return {name, "FAIL", st.error().text()};
  }
  ::unlink(probe.c_str());
  return {name, "OK", "writable"};
}

}  // namespace

int preflightCommand(const std::vector<std::string>& args) {
  OptionSet set("preflight");
  set.Bool("json", false, "print JSON");
  // A wrong option prints the usage and the checks still run.
  parseContinueOnError(set, args);

  std::vector<CheckRow> rows;
  if (auto l = config::Load(paths::kConfigFile); !l)
    rows.push_back({"configuration", "FAIL", l.error().text()});
  else
    rows.push_back({"configuration", "OK", "config.json parsed successfully"});
  rows.push_back(commandRow("ansible-playbook", "--version"));
  rows.push_back(commandRow("ssh", "-V"));
  rows.push_back(commandRow("nginx", "-v"));
  rows.push_back(commandRow("openssl", "version"));
  {
    auto r = run({"ansible-galaxy", "collection", "list", "ansible.windows"});
    // A successful exit is not enough; the listing must also name the collection. Its absence is a
    // warning because Linux targets work without it.
    if (!r || !r->success() || r->stdout_text.find("ansible.windows") == std::string::npos)
      rows.push_back({"Ansible Windows collection", "WARN",
                      "ansible.windows is not installed; Linux targets work, but Windows WinRM "
                      "deployments require this collection"});
    else
      rows.push_back({"Ansible Windows collection", "OK", cut(r->stdout_text, 220)});
  }
  {
    // The false keeps the error stream out of the captured text, so the detail is the version the
    // script prints.
    auto r = run({"python3", "-c", "import winrm; print(getattr(winrm,'__version__','installed'))"},
                 false);
    if (!r || !r->success())
      rows.push_back({"pywinrm", "WARN",
                      "Python winrm module is unavailable; Windows WinRM targets will not work"});
    else
      rows.push_back({"pywinrm", "OK", std::string(base::TrimSpace(r->stdout_text))});
  }
  rows.push_back(fileRow("target encryption key", paths::kTargetsKeyFile));
  rows.push_back(fileRow("Ansible private key", paths::kAnsibleKey));
  rows.push_back(fileRow("Ansible known_hosts", std::string(paths::kAnsibleDir) + "/known_hosts"));
  rows.push_back(fileRow("state directory", paths::kStateDir));
  {
    auto r = run({"nginx", "-t"});
    if (!r || !r->success())
      rows.push_back({"nginx configuration", "FAIL",
                      r ? std::string(base::TrimSpace(r->stdout_text)) : std::string()});
    else
      rows.push_back({"nginx configuration", "OK", "nginx -t succeeded"});
  }
  rows.push_back(writeRow(paths::kStateDir));
  rows.push_back(writeRow(paths::kEtcDir));
  {
    struct statvfs vs;
    if (::statvfs(paths::kStateDir, &vs) == 0) {
      // f_bavail counts the blocks open to unprivileged users, in units of f_frsize. 262144 blocks
      // of 4096 bytes give "1.0 GiB available"; 65536 of them are 256 MiB, below the 512 MiB
      // limit, and give a warning.
      double avail = static_cast<double>(vs.f_bavail) * static_cast<double>(vs.f_frsize);
      char buf[128];
      if (avail >= 536870912.0) {
        std::snprintf(buf, sizeof buf, "%.1f GiB available", avail / 1073741824.0);
        rows.push_back({"free disk space", "OK", buf});
      } else {
        std::snprintf(buf, sizeof buf, "only %.1f MiB available on state filesystem",
                      avail / 1048576.0);
        rows.push_back({"free disk space", "WARN", buf});
      }
    }
  }
  rows.push_back(healthRow("local service health"));
  {
    base::HttpClient client(std::chrono::seconds(3));
    base::HttpRequest req;
    req.url = localServiceURL("/api/version");
    req.follow_redirects = true;
    req.max_body_bytes = 1 << 20;
    auto r = client.Do(base::Context::Background(), req);
    if (!r) {
      rows.push_back({"running version", "FAIL", r.error().text()});
    } else {
      auto doc = base::json::ParseFirst(r->body);
      if (!doc || !doc->is_object()) {
        rows.push_back({"running version", "FAIL", "invalid version response"});
      } else {
        // A missing member shows as "<nil>", a string without its quotes and any other value as
        // its JSON text.
        const auto* v = doc->as_object().if_contains("version");
        std::string text = !v               ? "<nil>"
                           : v->is_string() ? std::string(v->as_string())
                                            : base::json::Serialize(*v);
        rows.push_back({"running version", "OK", text});
      }
    }
  }
  return printReport(rows, set.boolean("json"), "name", "status", "detail");
}

}  // namespace tarnwick::admin
