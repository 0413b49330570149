/*
 * Sets up a throwaway directory server in a fixed order: write the configuration, load the entries
 * offline, start the daemon, wait for its port. A failed load or start leaves a reason behind
 * instead of throwing, so callers check ok() before use. The recording part writes shell wrappers
 * that log their arguments and then hand over to the real clients.
 */
#include "tests/e2e/ldap/slapd.h"

#include <filesystem>
#include <fstream>

#include "src/base/context.h"
#include "src/base/files.h"
#include "src/base/process.h"

namespace tarnwick::testing {

namespace {

using namespace std::chrono_literals;

// slapadd and slapd read this same file and so work on the same database. An anonymous search
// finds nothing, so a lookup must first bind as the service account.
std::string config(const std::string& dir) {
  return "include /etc/ldap/schema/core.schema\n"
         "include /etc/ldap/schema/cosine.schema\n"
         "include /etc/ldap/schema/inetorgperson.schema\n"
         "modulepath /usr/lib/ldap\n"
         "moduleload back_mdb\n"
         "pidfile " +
         dir +
         "/slapd.pid\n"
         "argsfile " +
         dir +
         "/slapd.args\n"
         "database mdb\n"
         "maxsize 16777216\n"
         "suffix \"" +
         Slapd::kBase +
         "\"\n"
         "rootdn \"cn=admin," +
         Slapd::kBase +
         "\"\n"
         "directory " +
         dir +
         "/db\n"
         // Passwords can only be used to bind; signed-in accounts read everything else.
         "access to attrs=userPassword by anonymous auth by * none\n"
         "access to * by users read by * none\n";
}

}  // namespace

Slapd::Slapd(const std::string& ldif) {
  // The mdb backend does not create its own directory, so it must exist before slapadd runs.
  std::filesystem::create_directories(dir_ / "db");
  std::string conf = dir_.Write("slapd.conf", config(dir_.path()));
  std::string base = std::string("dn: ") + kBase +
                     "\nobjectClass: dcObject\nobjectClass: organization\n"
                     "o: Example\ndc: example\n\n"
                     "dn: " +
                     kServiceDN +
                     "\nobjectClass: organizationalRole\nobjectClass: simpleSecurityObject\n"
                     "cn: svc\nuserPassword: " +
                     kServicePassword + "\n\n";
  std::string data = dir_.Write("data.ldif", base + ldif);

  auto ctx = base::Context::Background().WithTimeout(30s);
  auto load =
      base::RunProcess(ctx, {.argv = {"slapadd", "-f", conf, "-l", data}, .combine_output = true});
  if (!load || !load->success()) {
    failure_ =
        "slapadd: " + (load ? load->ExitText() + ": " + load->stdout_text : load.error().text());
    return;
  }
  port_ = FreePort();
  // With -d, even at level 0, slapd stays in the foreground, so child_ holds the server process
  // itself.
  child_ = std::make_unique<Child>(std::vector<std::string>{
      "slapd", "-d", "0", "-f", conf, "-h", "ldap://127.0.0.1:" + std::to_string(port_) + "/"});
  if (!WaitForPort(port_, 20s)) {
    failure_ = "slapd did not listen: " + child_->Output();
    return;
  }
  ok_ = true;
}

RecordingClients::RecordingClients() {
  bin_ = dir_ / "bin";
  log_ = dir_ / "argv.log";
  std::filesystem::create_directories(bin_);
  // exec leaves input, output and exit status to the real program. Its absolute path keeps the
  // wrapper from finding itself on PATH.
  for (const char* name : {"ldapsearch", "ldapwhoami"}) {
    dir_.Write(std::string("bin/") + name,
               std::string("#!/bin/sh\n") + "echo '== " + name + "' >> '" + log_ + "'\n" +
                   "for a in \"$@\"; do printf '%s\\n' \"$a\" >> '" + log_ + "'; done\n" +
                   "exec /usr/bin/" + name + " \"$@\"\n",
               0755);
  }
}

// Empty as long as no client has run, because the first run creates the file.
std::string RecordingClients::log() const { return base::ReadFile(log_).value_or(""); }

}  // namespace tarnwick::testing
