/*
 * Runs the SMTP server script as a child process and reads back what it recorded. The constructor
 * writes the key and certificates into a temporary directory, hands the script a port for each
 * listener and waits for a ready file, whose presence decides ok(). After that the tests learn
 * what arrived through events.jsonl in the same directory: Mails() and Logins() read it anew on
 * every call, and Clear() empties it.
 */
#include "tests/e2e/notify/local_smtpd.h"

#include <fstream>
#include <sstream>
#include <thread>

#include "src/base/encoding.h"
#include "src/base/files.h"
#include "src/base/json.h"
#include "tests/testca/testca.h"

#ifndef TARNWICK_SOURCE_DIR
#error "TARNWICK_SOURCE_DIR must name the source tree"
#endif

namespace tarnwick::testing {

LocalSMTPD::LocalSMTPD(std::vector<std::string> listeners) {
  auto ca = testca::TestCA::Create("Tarnwick Mail Test CA");
  auto key = testca::NewECKey();
  const std::string chain = ca->Issue(key.get(), "localhost", {"localhost"});
  const std::string cert = dir_.Write("server.pem", chain);
  const std::string key_file = dir_.Write("server.key", testca::PrivateKeyPEM(key.get()));
  ca_file_ = dir_.Write("ca.pem", ca->RootPEM());

  // Debian's python, which carries python3-aiosmtpd, whatever python3 comes first on PATH.
  std::vector<std::string> argv = {"/usr/bin/python3",
                                   std::string(TARNWICK_SOURCE_DIR) + "/tests/e2e/notify/smtpd.py",
                                   "--dir",
                                   dir_.path(),
                                   "--cert",
                                   cert,
                                   "--key",
                                   key_file};
  for (const auto& l : listeners) {
    ports_[l] = FreePort();
    // The script is told name=port, for example plain=40123, and port() later answers from the
    // same map entry.
    argv.push_back(l + "=" + std::to_string(ports_[l]));
  }
  child_ = std::make_unique<Child>(argv);
  const std::string ready = dir_ / "ready";
  // At most 1500 waits of 20 ms, about 30 seconds. A child that has exited ends the wait early,
  // since it can no longer write the file.
  for (int i = 0; i < 1500 && !base::FileExists(ready); ++i) {
    if (!child_->Running()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Looked up again because the file may have appeared during the last sleep or just before the
  // child was found stopped.
  ok_ = base::FileExists(ready);
  if (!ok_) failure_ = "aiosmtpd did not start: " + child_->Output();
}

// Members are destroyed in reverse order of declaration, so child_ goes before dir_, the directory
// the server works in.
LocalSMTPD::~LocalSMTPD() = default;

namespace {

// A line that does not parse or is not an object is skipped, and a file that cannot be opened
// gives an empty list, the same as no events.
std::vector<boost::json::object> events(const std::string& path) {
  std::vector<boost::json::object> out;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    auto v = base::json::Parse(line);
    if (v && v->is_object()) out.push_back(v->get_object());
  }
  return out;
}

std::string text(const boost::json::object& o, const char* key) {
  const auto* v = o.if_contains(key);
  return v && v->is_string() ? std::string(v->get_string()) : std::string();
}

std::vector<std::string> texts(const boost::json::object& o, const char* key) {
  std::vector<std::string> out;
  if (const auto* v = o.if_contains(key); v && v->is_array())
    for (const auto& e : v->get_array())
      if (e.is_string()) out.emplace_back(e.get_string());
  return out;
}

}  // namespace

std::vector<ReceivedMail> LocalSMTPD::Mails() const {
  std::vector<ReceivedMail> out;
  for (const auto& e : events(dir_ / "events.jsonl")) {
    if (text(e, "event") != "mail") continue;
    ReceivedMail m;
    m.listener = text(e, "listener");
    m.mail_from = text(e, "mail_from");
    m.mail_options = texts(e, "mail_options");
    m.rcpt_tos = texts(e, "rcpt_tos");
    // Data that does not decode still counts as a mail, and the marker shows up in the test's
    // comparison.
    m.data = base::Base64Decode(text(e, "data_b64")).value_or(std::string("<undecodable>"));
    out.push_back(std::move(m));
  }
  return out;
}

std::vector<std::string> LocalSMTPD::Logins(const std::string& listener) const {
  std::vector<std::string> out;
  for (const auto& e : events(dir_ / "events.jsonl"))
    if (text(e, "event") == "auth" && text(e, "listener") == listener)
      out.push_back(text(e, "login"));
  return out;
}

void LocalSMTPD::Clear() const {
  base::Discard(base::WriteFileInPlace(dir_ / "events.jsonl", "", 0600),
                "a log that was not emptied shows as extra events in the test that reads it");
}

}  // namespace tarnwick::testing
