// The SMTP transport against a real aiosmtpd on loopback: STARTTLS with AUTH after TLS, implicit
// TLS, a plain local server, the envelope and the exact bytes of each message, and the refusals.
#include <gtest/gtest.h>
#include <stdlib.h>

#include "src/base/strings.h"
#include "src/notify/notify.h"
#include "src/notify/transports.h"
#include "tests/e2e/notify/local_smtpd.h"

namespace tarnwick::notify {
namespace {

using testing::LocalSMTPD;
using namespace std::chrono_literals;

class SMTPTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = new LocalSMTPD({"starttls", "tls", "plain", "remote", "ipv6", "helo"});
    if (server_->ok()) ::setenv("SSL_CERT_FILE", server_->ca_file().c_str(), 1);
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
    ::unsetenv("SSL_CERT_FILE");
  }
  void SetUp() override {
    ASSERT_TRUE(server_->ok()) << server_->failure();
    server_->Clear();
  }

  Config config(const std::string& listener, const std::string& security) {
    Config c;
    c.Enabled = true;
    c.Provider = "custom_smtp";
    c.Host = "localhost";
    c.Port = server_->port(listener);
    c.Security = security;
    c.From = "tarnwick@example.org";
    c.Recipients = {"ops@example.org"};
    return c;
  }
  base::Status send(const Config& c, const std::string& subject = "Subject",
                    const std::string& body = "Body", std::chrono::milliseconds deadline = 20s) {
    auto service = New(dir_ / "ledger.json", c, Options{{}, deadline, {}});
    if (!service) return std::move(service).error();
    return (*service)->Send(subject, body);
  }

  static LocalSMTPD* server_;
  testing::TempDir dir_;
};
LocalSMTPD* SMTPTest::server_ = nullptr;

TEST_F(SMTPTest, StartTLSWithAuthDeliversTheExactMessage) {
  Config c = config("starttls", "starttls");
  c.Username = LocalSMTPD::kUser;
  c.Password = LocalSMTPD::kPassword;
  c.Recipients = {"first@example.org", "second@example.org", "third@example.org"};
  // A subject with a line break; a body with bare line feeds, dot lines and a line of one dot,
  // which would end the data early without transparency.
  const std::string body = "Certificate: www.example.org\n.hidden line\n.\n..two dots\nlast";
  ASSERT_TRUE(send(c, "Tarnwick: expiry\r\nBcc: victim@example.org", body));

  auto mails = server_->Mails();
  ASSERT_EQ(mails.size(), 1u);
  EXPECT_EQ(mails[0].listener, "starttls");
  EXPECT_EQ(mails[0].mail_from, "tarnwick@example.org");
  EXPECT_EQ(mails[0].mail_options, std::vector<std::string>{"BODY=8BITMIME"});
  EXPECT_EQ(mails[0].rcpt_tos, c.Recipients);
  EXPECT_EQ(mails[0].data,
            "From: tarnwick@example.org\r\n"
            "To: first@example.org, second@example.org, third@example.org\r\n"
            "Subject: Tarnwick: expiry  Bcc: victim@example.org\r\n"
            "MIME-Version: 1.0\r\n"
            "Content-Type: text/plain; charset=UTF-8\r\n"
            "\r\n"
            "Certificate: www.example.org\r\n.hidden line\r\n.\r\n..two dots\r\nlast\r\n");
  EXPECT_EQ(server_->Logins("starttls"), std::vector<std::string>{"user"});
}

TEST_F(SMTPTest, ImplicitTLSAndPlainLocalServer) {
  ASSERT_TRUE(send(config("tls", "tls")));
  // A local server may get the credentials without TLS; SMTPUTF8 is asked for when offered.
  Config plain = config("plain", "none");
  plain.Host = "127.0.0.1";
  plain.Username = LocalSMTPD::kUser;
  plain.Password = LocalSMTPD::kPassword;
  ASSERT_TRUE(send(plain));
  // An IPv6 address is dialled in square brackets.
  Config v6 = config("ipv6", "none");
  v6.Host = "::1";
  ASSERT_TRUE(send(v6));
  // A server that refuses EHLO is greeted with HELO, and offers no extension to ask for.
  ASSERT_TRUE(send(config("helo", "none")));

  auto mails = server_->Mails();
  ASSERT_EQ(mails.size(), 4u);
  EXPECT_EQ(mails[0].listener, "tls");
  EXPECT_EQ(mails[1].listener, "plain");
  EXPECT_EQ(mails[1].mail_options, (std::vector<std::string>{"BODY=8BITMIME", "SMTPUTF8"}));
  EXPECT_EQ(server_->Logins("plain"), std::vector<std::string>{"user"});
  EXPECT_EQ(mails[2].listener, "ipv6");
  EXPECT_EQ(mails[3].listener, "helo");
  EXPECT_TRUE(mails[3].mail_options.empty());
}

TEST_F(SMTPTest, RefusalsSendNothing) {
  struct Case {
    std::string name;
    Config cfg;
    std::string error;        // the whole error text, or
    std::string prefix = "";  // its beginning when the rest is the platform's
  };
  std::vector<Case> cases;
  {
    cases.push_back({"no STARTTLS offered", config("plain", "starttls"),
                     "SMTP server does not advertise STARTTLS"});
    Config c = config("starttls", "none");
    c.Username = LocalSMTPD::kUser;
    c.Password = LocalSMTPD::kPassword;
    cases.push_back({"no AUTH before TLS", c, "SMTP server does not advertise AUTH"});
    c = config("remote", "none");
    c.Host = "127.0.0.2";
    c.Username = LocalSMTPD::kUser;
    c.Password = LocalSMTPD::kPassword;
    cases.push_back({"credentials in the clear to a remote server", c, "unencrypted connection"});
    c = config("tls", "tls");
    c.Recipients = {"ok@example.org", "refused@example.org", "later@example.org"};
    cases.push_back(
        {"refused recipient", c, "550 5.1.1 <refused@example.org>: Recipient address rejected"});
    c = config("tls", "tls");
    c.Username = LocalSMTPD::kUser;
    c.Password = "wrong";
    cases.push_back({"wrong password", c, "535 5.7.8 Authentication credentials invalid"});
    c = config("tls", "tls");
    c.Host = "127.0.0.1";  // the certificate names localhost only
    cases.push_back({"wrong host name", c, "", "tls: failed to verify certificate"});
    c = config("starttls", "starttls");
    c.Host = "127.0.0.1";
    cases.push_back({"wrong host name after STARTTLS", c, "", "tls: failed to verify certificate"});
  }
  for (const auto& tc : cases) {
    auto st = send(tc.cfg);
    ASSERT_FALSE(st) << tc.name;
    if (!tc.error.empty())
      EXPECT_EQ(st.error().text(), tc.error) << tc.name;
    else
      EXPECT_TRUE(base::HasPrefix(st.error().text(), tc.prefix))
          << tc.name << ": " << st.error().text();
  }
  EXPECT_TRUE(server_->Mails().empty());
  EXPECT_TRUE(server_->Logins("remote").empty());  // the credentials never left
  EXPECT_TRUE(server_->Logins("starttls").empty());
}

TEST_F(SMTPTest, UntrustedCertificateIsRefused) {
  ::unsetenv("SSL_CERT_FILE");
  auto st = send(config("tls", "tls"));
  ::setenv("SSL_CERT_FILE", server_->ca_file().c_str(), 1);
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::HasPrefix(st.error().text(), "tls: failed to verify certificate"))
      << st.error().text();
  EXPECT_TRUE(server_->Mails().empty());
}

// A server that holds a wrong password without answering: the exchange ends at its deadline.
TEST_F(SMTPTest, WrongPasswordHeldByTheServerEndsAtTheDeadline) {
  Config c = config("starttls", "starttls");
  c.Username = LocalSMTPD::kUser;
  c.Password = "wrong";
  auto st = send(c, "s", "b", 1500ms);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "SMTP exchange with localhost:" +
                                   std::to_string(server_->port("starttls")) + " timed out");
  EXPECT_TRUE(st.error().is(base::ErrorKind::kTimeout));
  EXPECT_TRUE(server_->Mails().empty());
}

TEST_F(SMTPTest, SendToMailsOnlyTheGivenRecipients) {
  auto service = New(dir_ / "ledger.json", config("tls", "tls"));
  ASSERT_TRUE(service);
  ASSERT_TRUE((*service)->SendTo({"vendor@example.net"}, "Reminder", "Please install."));
  auto mails = server_->Mails();
  ASSERT_EQ(mails.size(), 1u);
  EXPECT_EQ(mails[0].rcpt_tos, std::vector<std::string>{"vendor@example.net"});
  EXPECT_TRUE(
      base::HasPrefix(mails[0].data, "From: tarnwick@example.org\r\nTo: vendor@example.net\r\n"));
}

TEST_F(SMTPTest, ConnectionRefusedIsAnError) {
  Config c = config("plain", "none");
  c.Port = testing::FreePort();
  auto st = send(c);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().text().find("connection refused"), std::string::npos) << st.error().text();
}

}  // namespace
}  // namespace tarnwick::notify
