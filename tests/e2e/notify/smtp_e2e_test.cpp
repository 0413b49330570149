// The SMTP transport against a real aiosmtpd on loopback: STARTTLS with AUTH after TLS, implicit
// TLS, a plain local server, the envelope and the exact bytes of each message, and the refusals.
#include <gtest/gtest.h>
#include <re2/re2.h>
#include <stdlib.h>

#include <algorithm>

#include "src/base/files.h"
#include "src/base/json.h"
#include "src/base/process.h"
#include "src/base/strings.h"
#include "src/notify/notify.h"
#include "src/notify/transports.h"
#include "tests/e2e/notify/local_smtpd.h"

namespace tarnwick::notify {
namespace {

using testing::LocalSMTPD;
using namespace std::chrono_literals;

// The message as Python's email package reads it: the decoded subject, the decoded text, the
// number of defects it found and the longest line of the raw message.
boost::json::value ParseMail(const testing::TempDir& dir, const std::string& data) {
  base::ProcessOptions o;
  o.argv = {"/usr/bin/python3", "-c",
            "import email, email.policy, json, sys\n"
            "raw = open(sys.argv[1], 'rb').read()\n"
            "m = email.message_from_bytes(raw, policy=email.policy.default)\n"
            "print(json.dumps({'subject': str(m['subject']), 'text': m.get_content(),"
            " 'date': str(m['date']), 'message_id': str(m['message-id']),"
            " 'defects': len(m.defects),"
            " 'longest': max(len(l) for l in raw.split(b'\\r\\n'))}))",
            dir.Write("mail.eml", data)};
  auto r = base::RunProcess(base::Context::Background().WithTimeout(60s), o);
  EXPECT_TRUE(r && r->exit_code == 0) << (r ? r->stderr_text : r.error().text());
  auto v = r ? base::json::Parse(r->stdout_text) : base::Result<boost::json::value>(r.error());
  return v ? *v : boost::json::value();
}

std::string Text(const boost::json::value& v, const char* key) {
  const auto* m = v.is_object() ? v.get_object().if_contains(key) : nullptr;
  return m && m->is_string() ? std::string(m->get_string()) : "<none>";
}

class SMTPTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = new LocalSMTPD({"starttls", "tls", "plain", "remote", "ipv6", "helo", "dropquit"});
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
    auto service = New(dir_ / "ledger.json", c, Options{{}, deadline, clock_});
    if (!service) return std::move(service).error();
    return (*service)->Send(subject, body);
  }

  static LocalSMTPD* server_;
  testing::TempDir dir_;
  // 2025-10-09T08:53:20Z, a Thursday.
  std::shared_ptr<base::FakeClock> clock_ =
      std::make_shared<base::FakeClock>(base::Time::FromUnix(1760000000));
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
  // A random Message-ID on the sender's domain; the rest exactly.
  std::string data = mails[0].data;
  std::string id;
  ASSERT_TRUE(RE2::PartialMatch(data, R"(\r\nMessage-ID: (<[0-9a-f]{32}@example\.org>)\r\n)", &id))
      << data;
  data.replace(data.find(id), id.size(), "<id>");
  EXPECT_EQ(data,
            "From: tarnwick@example.org\r\n"
            "To: first@example.org, second@example.org, third@example.org\r\n"
            "Subject: Tarnwick: expiry  Bcc: victim@example.org\r\n"
            "Date: Thu, 09 Oct 2025 08:53:20 +0000\r\n"
            "Message-ID: <id>\r\n"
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

// A server that took the mail (2xx after the end of the data) and then drops the connection at
// QUIT has the mail: the send succeeds and the once-only ledger records it, so it is not sent
// again at the next pass or after a restart.
TEST_F(SMTPTest, QuitDroppedAfterTheDataWasTakenCountsAsSent) {
  Config c = config("dropquit", "none");
  c.Host = "127.0.0.1";
  auto service = New(dir_ / "ledger.json", c, Options{{}, 20s, clock_});
  ASSERT_TRUE(service);
  auto st = (*service)->SendOnce("job:job-1:failed", "Tarnwick: job failed", "Job job-1 failed.");
  ASSERT_TRUE(st) << st.error().text();
  ASSERT_EQ(server_->Mails().size(), 1u);
  EXPECT_EQ(server_->Mails()[0].listener, "dropquit");
  auto ledger = base::ReadFile(dir_ / "ledger.json");
  ASSERT_TRUE(ledger);
  EXPECT_NE(ledger->find("\"job:job-1:failed\": "), std::string::npos) << *ledger;

  // The next pass, and a service built from the same ledger after a restart, send nothing.
  ASSERT_TRUE((*service)->SendOnce("job:job-1:failed", "Tarnwick: job failed", "again"));
  auto restarted = New(dir_ / "ledger.json", c, Options{{}, 20s, clock_});
  ASSERT_TRUE(restarted);
  ASSERT_TRUE((*restarted)->SendOnce("job:job-1:failed", "Tarnwick: job failed", "again"));
  EXPECT_EQ(server_->Mails().size(), 1u);
}

// Every message carries Date and Message-ID, a subject outside ASCII goes as RFC 2047 encoded
// words unless the server offers SMTPUTF8, and no line exceeds 998 characters: a subject of
// 1,200 characters and a body line of 2,000 are taken by a server that refuses longer lines.
TEST_F(SMTPTest, MessagesAreWellFormedWhateverTheSubjectAndBody) {
  const std::string accented = "Zertifikat l\xc3\xa4uft ab \xe2\x80\x94 www.example.org";
  const std::string long_name = "Tarnwick report: " + std::string(1200, 'n');
  const std::string long_words =
      "Tarnwick report: " + base::Join(std::vector<std::string>(240, "word"), " ");
  const std::string long_line(2000, 'x');
  const std::string multibyte_line = base::Join(std::vector<std::string>(700, "\xc3\xa9"), "");
  struct Case {
    std::string name, listener, security, subject, body;
    bool raw_subject;  // the Subject header holds the subject as it stands (one line)
  };
  const std::vector<Case> cases = {
      {"non-ASCII subject without SMTPUTF8", "starttls", "starttls", accented, "b", false},
      {"non-ASCII subject with SMTPUTF8", "plain", "none", accented, "b", true},
      {"a 1,200-character subject without blanks", "starttls", "starttls", long_name, "b", false},
      {"a long subject of words", "plain", "none", long_words, "b", false},
      {"long body lines", "plain", "none", "Tarnwick report: lines",
       "summary\n" + long_line + "\n" + multibyte_line + "\nlast", true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    server_->Clear();
    Config c = config(tc.listener, tc.security);
    if (tc.security == "none") c.Host = "127.0.0.1";
    auto st = send(c, tc.subject, tc.body);
    ASSERT_TRUE(st) << st.error().text();
    auto mails = server_->Mails();
    ASSERT_EQ(mails.size(), 1u);
    const boost::json::value mail = ParseMail(dir_, mails[0].data);
    EXPECT_EQ(Text(mail, "subject"), tc.subject);
    EXPECT_EQ(Text(mail, "date"), "Thu, 09 Oct 2025 08:53:20 +0000");
    EXPECT_NE(Text(mail, "message_id").find("@example.org>"), std::string::npos);
    EXPECT_EQ(mail.at("defects").as_int64(), 0) << mails[0].data;
    EXPECT_LE(mail.at("longest").as_int64(), 998);
    const std::string headers = mails[0].data.substr(0, mails[0].data.find("\r\n\r\n"));
    EXPECT_EQ(headers.find("Subject: " + tc.subject + "\r\n") != std::string::npos, tc.raw_subject)
        << headers;
    // Without SMTPUTF8 the headers are ASCII.
    if (tc.listener == "starttls") {
      EXPECT_TRUE(std::all_of(headers.begin(), headers.end(), [](char ch) {
        return static_cast<unsigned char>(ch) < 0x80;
      })) << headers;
    }
    // The body's text comes back whole once the breaks put into long lines are taken out.
    std::string text = Text(mail, "text");
    auto unbroken = [](const std::string& t) {
      std::string out;
      for (char ch : t)
        if (ch != '\n' && ch != '\r') out += ch;
      return out;
    };
    EXPECT_TRUE(unbroken(text) == unbroken(tc.body))
        << text.size() << " bytes of text for a body of " << tc.body.size();
  }
}

// Every lone CR and lone LF of a body (a label, a CA's error text, a target's health message)
// reaches the server as CR LF before the dots are doubled: a relay that ends the data at CR "."
// CR would otherwise read the rest as commands.
TEST_F(SMTPTest, LoneLineBreaksReachTheServerAsCRLF) {
  const struct {
    std::string body, data;  // data: the message text after the blank line, as received
  } rows[] = {
      {"t1\r.\rMAIL FROM:<x@evil.test>", "t1\r\n.\r\nMAIL FROM:<x@evil.test>\r\n"},
      {"a\rb\nc\r\nd", "a\r\nb\r\nc\r\nd\r\n"},
      {"a\r\r\nb\n\rc", "a\r\n\r\nb\r\n\r\nc\r\n"},
      {"end\r", "end\r\n\r\n"},
      {"\r.\r", "\r\n.\r\n\r\n"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(::testing::PrintToString(row.body));
    server_->Clear();
    Config c = config("plain", "none");
    c.Host = "127.0.0.1";
    auto st = send(c, "Subject", row.body);
    ASSERT_TRUE(st) << st.error().text();
    auto mails = server_->Mails();
    ASSERT_EQ(mails.size(), 1u);
    const std::string& data = mails[0].data;
    const size_t blank = data.find("\r\n\r\n");
    ASSERT_NE(blank, std::string::npos) << data;
    EXPECT_EQ(data.substr(blank + 4), row.data);
  }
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
