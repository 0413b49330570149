// A local SMTP server for the mail tests and the benchmark: Debian's aiosmtpd (smtpd.py beside
// this file) with its listeners on free loopback ports, a server certificate for "localhost"
// from a test CA made for the run, and the envelope and bytes of every message it accepted.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/testsupport.h"

namespace tarnwick::testing {

struct ReceivedMail {
  std::string listener;
  std::string mail_from;
  std::vector<std::string> mail_options;
  std::vector<std::string> rcpt_tos;
  std::string data;  // the message as the server stored it (transparency undone)
};

class LocalSMTPD {
 public:
  // The listeners: "starttls", "tls", "plain", "remote" (bound to 127.0.0.2), "ipv6" (::1),
  // "helo" (refuses EHLO), "dropquit" (drops the connection at QUIT); see smtpd.py.
  explicit LocalSMTPD(std::vector<std::string> listeners = {"starttls", "tls", "plain", "remote"});
  ~LocalSMTPD();
  bool ok() const { return ok_; }
  const std::string& failure() const { return failure_; }
  int port(const std::string& listener) const { return ports_.at(listener); }
  // The test CA's root certificate (PEM file), to be trusted through SSL_CERT_FILE.
  const std::string& ca_file() const { return ca_file_; }

  std::vector<ReceivedMail> Mails() const;
  // The logins of the AUTH attempts on one listener, in order.
  std::vector<std::string> Logins(const std::string& listener) const;
  void Clear() const;

  static constexpr const char* kUser = "user";
  static constexpr const char* kPassword = "secret-pw";

 private:
  TempDir dir_;
  std::map<std::string, int> ports_;
  std::string ca_file_;
  bool ok_ = false;
  std::string failure_;
  std::unique_ptr<Child> child_;
};

}  // namespace tarnwick::testing
