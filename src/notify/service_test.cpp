#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>

#include "src/base/encoding.h"
#include "src/base/files.h"
#include "src/base/strings.h"
#include "src/notify/notify.h"
#include "tests/support/testsupport.h"

namespace tarnwick::notify {
namespace {

struct Mail {
  std::vector<std::string> to;
  std::string subject, body;
};

// A transport that records what it is asked to send and can be told to fail.
class Recorder : public Sender, public RecipientSender {
 public:
  base::Status Send(const std::string& subject, const std::string& body) const override {
    return record({"<configured>"}, subject, body);
  }
  base::Status SendTo(const std::vector<std::string>& to, const std::string& subject,
                      const std::string& body) const override {
    return record(to, subject, body);
  }
  std::vector<Mail> mails() const {
    std::lock_guard l(mu);
    return sent;
  }
  mutable std::atomic<bool> fail{false};

 private:
  base::Status record(const std::vector<std::string>& to, const std::string& subject,
                      const std::string& body) const {
    // A little time inside the send, so concurrent callers overlap.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (fail) return base::Error("421 service not available");
    std::lock_guard l(mu);
    sent.push_back({to, subject, body});
    return {};
  }
  mutable std::mutex mu;
  mutable std::vector<Mail> sent;
};

// A transport that can only mail the configured recipients.
class SendOnly : public Sender {
 public:
  base::Status Send(const std::string&, const std::string&) const override { return {}; }
};

Config smtpConfig() {
  Config c;
  c.Enabled = true;
  c.Provider = "custom_smtp";
  c.Host = "mail.example.org";
  c.Port = 587;
  c.Security = "starttls";
  c.From = "tarnwick@example.org";
  c.Recipients = {"ops@example.org"};
  return c;
}

TEST(Validate, SettingsTable) {
  struct Case {
    const char* name;
    std::function<void(Config&)> change;
    const char* error;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {"smtp ok", [](Config&) {}, ""},
      {"no recipients", [](Config& c) { c.Recipients.clear(); },
       "at least one notification recipient is required"},
      {"display name", [](Config& c) { c.Recipients = {"Ops <ops@example.org>"}; },
       "invalid notification recipient \"Ops <ops@example.org>\""},
      {"recipient quoted untrimmed", [](Config& c) { c.Recipients = {" not an address\n"}; },
       "invalid notification recipient \" not an address\\n\""},
      {"recipient with blanks", [](Config& c) { c.Recipients = {"  ops@example.org  "}; }, ""},
      {"no host", [](Config& c) { c.Host = "  "; }, "SMTP host is required"},
      {"port 0", [](Config& c) { c.Port = 0; }, "SMTP port is invalid"},
      {"port 65536", [](Config& c) { c.Port = 65536; }, "SMTP port is invalid"},
      {"port 1", [](Config& c) { c.Port = 1; }, ""},
      {"port 65535", [](Config& c) { c.Port = 65535; }, ""},
      {"security in capitals", [](Config& c) { c.Security = "STARTTLS"; },
       "SMTP security must be starttls, tls or none"},
      {"security tls", [](Config& c) { c.Security = "tls"; }, ""},
      {"security none", [](Config& c) { c.Security = "none"; }, ""},
      {"bad from", [](Config& c) { c.From = "Tarnwick <t@example.org>"; },
       "SMTP from address is invalid"},
      {"empty provider is smtp", [](Config& c) { c.Provider = ""; }, ""},
      {"legacy gmail is smtp", [](Config& c) { c.Provider = "gmail_legacy"; }, ""},
      {"unknown provider", [](Config& c) { c.Provider = "sendgrid"; },
       "unsupported notification provider"},
      {"graph in capitals with blanks",
       [](Config& c) {
         c.Provider = "  MICROSOFT365 ";
         c.MicrosoftTenantID = "t";
         c.MicrosoftClientID = "id";
         c.MicrosoftClientSecret = "s";
         c.MicrosoftSender = "mail@example.org";
       },
       ""},
      {"graph without secret",
       [](Config& c) {
         c.Provider = "microsoft";
         c.MicrosoftTenantID = "t";
         c.MicrosoftClientID = "id";
         c.MicrosoftSender = "mail@example.org";
       },
       "Microsoft tenant, client ID and client secret are required"},
      {"graph bad sender",
       [](Config& c) {
         c.Provider = "microsoft365";
         c.MicrosoftTenantID = "t";
         c.MicrosoftClientID = "id";
         c.MicrosoftClientSecret = "s";
         c.MicrosoftSender = "mailbox";
       },
       "Microsoft sender address is invalid"},
      {"gmail without key",
       [](Config& c) {
         c.Provider = "google_workspace";
         c.GoogleServiceAccountEmail = "sa@project.iam.gserviceaccount.com";
         c.GoogleSender = "mail@example.org";
       },
       "Google service account credentials are required"},
      {"gmail bad sender",
       [](Config& c) {
         c.Provider = "google";
         c.GoogleServiceAccountEmail = "sa@project.iam.gserviceaccount.com";
         c.GooglePrivateKey = "-----BEGIN PRIVATE KEY-----";
         c.GoogleSender = "<mail@example.org>";
       },
       "Google sender address is invalid"},
  };
  for (const auto& tc : cases) {
    Config c = smtpConfig();
    tc.change(c);
    auto st = Validate(c);
    if (std::string(tc.error).empty()) {
      EXPECT_TRUE(st) << tc.name << ": " << st.error().text();
    } else {
      ASSERT_FALSE(st) << tc.name;
      EXPECT_EQ(st.error().text(), tc.error) << tc.name;
    }
  }
}

TEST(Provider, TableAfterTrimAndLowerCase) {
  EXPECT_EQ(providerName(""), Transport::kSMTP);
  EXPECT_EQ(providerName(" SMTP "), Transport::kSMTP);
  EXPECT_EQ(providerName("microsoft_legacy"), Transport::kSMTP);
  EXPECT_EQ(providerName("Google_Workspace"), Transport::kGmail);
  EXPECT_EQ(providerName("google"), Transport::kGmail);
  EXPECT_EQ(providerName(" Microsoft365 "), Transport::kGraph);
  EXPECT_EQ(providerName("microsoft"), Transport::kGraph);
  EXPECT_EQ(providerName("ses"), Transport::kUnsupported);
}

// The start-up reads the secret of the transport the provider selects, for every spelling that
// selects it; choosing by the exact text left "microsoft" and " Microsoft365 " without their
// secret, and the server refused to start.
TEST(SettingsFromConfig, ReadsTheSecretOfTheNormalisedProvider) {
  testing::TempDir dir;
  const std::string secret = dir.Write("client-secret", "s3cret\n", 0600);
  const std::string key = dir.Write("key.pem", "-----BEGIN PRIVATE KEY-----\nx\n", 0600);
  const std::string password = dir.Write("smtp-password", "pw\n", 0600);
  for (const char* provider : {"microsoft365", " Microsoft365 ", "microsoft", "MICROSOFT"}) {
    config::Notifications n;
    n.enabled = true;
    n.provider = provider;
    n.recipients = {"ops@example.org"};
    n.microsoft = {"tenant", "client", secret, "mail@example.org"};
    auto c = SettingsFromConfig(n);
    ASSERT_TRUE(c) << provider << ": " << c.error().text();
    EXPECT_EQ(c->MicrosoftClientSecret, "s3cret") << provider;
    EXPECT_TRUE(New(dir / "ledger.json", *c)) << provider;
  }
  for (const char* provider : {"google_workspace", "Google"}) {
    config::Notifications n;
    n.provider = provider;
    n.google = {"sa@example.org", key, "mail@example.org"};
    auto c = SettingsFromConfig(n);
    ASSERT_TRUE(c) << provider;
    EXPECT_EQ(c->GooglePrivateKey, "-----BEGIN PRIVATE KEY-----\nx") << provider;
  }
  // SMTP reads its password only with a user name; the fallback recipients come from smtp.
  config::Notifications n;
  n.smtp.password_file = dir / "missing";
  n.smtp.recipients = {"fallback@example.org"};
  auto c = SettingsFromConfig(n);
  ASSERT_TRUE(c) << c.error().text();
  EXPECT_EQ(c->Provider, "custom_smtp");
  EXPECT_EQ(c->Password, "");
  EXPECT_EQ(c->Recipients, std::vector<std::string>{"fallback@example.org"});
  n.smtp.username = "user";
  EXPECT_FALSE(SettingsFromConfig(n));
  n.smtp.password_file = password;
  c = SettingsFromConfig(n);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->Password, "pw");
}

TEST(New, DisabledAndPathRules) {
  testing::TempDir dir;
  Config off = smtpConfig();
  off.Enabled = false;
  off.Recipients.clear();  // no further checks when disabled
  auto none = New("relative", off);
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, nullptr);
  for (const char* path : {"relative/ledger.json", "", "   "}) {
    auto r = New(path, smtpConfig());
    ASSERT_FALSE(r) << path;
    EXPECT_EQ(r.error().text(), "notification state path must be absolute");
  }
  // A ledger path that cannot be read (a directory) fails; a missing one is an empty ledger.
  EXPECT_FALSE(New(dir.path(), smtpConfig()));
  auto fresh = New(dir / "none/ledger.json", smtpConfig());
  ASSERT_TRUE(fresh);
  EXPECT_TRUE((*fresh)->Sent().empty());
}

TEST(Ledger, UndecodableContentIsAnEmptyLedger) {
  testing::TempDir dir;
  for (const char* content :
       {"not json", "[]", "{\"sent\": []}", "{\"sent\": {\"k\": \"yesterday\"}}", "null",
        "{\"sent\": {\"k\": 5}}"}) {
    const std::string path = dir.Write("ledger.json", content);
    auto rec = std::make_shared<Recorder>();
    auto s = Service::WithSender(path, rec);
    ASSERT_TRUE(s) << content;
    EXPECT_TRUE((*s)->Sent().empty()) << content;
    // The next once-only send replaces the file with what was recorded since.
    ASSERT_TRUE((*s)->SendOnce("k", "s", "b"));
    EXPECT_EQ(rec->mails().size(), 1u);
    auto again = Service::WithSender(path, rec);
    ASSERT_TRUE(again);
    EXPECT_EQ((*again)->Sent().size(), 1u);
  }
}

TEST(Ledger, FileAfterTwoSendsAndOnceOnlyAcrossReopen) {
  testing::TempDir dir;
  const std::string path = dir / "state/notification-state.json";
  auto clock = std::make_shared<base::FakeClock>(base::Time::FromCivil(2026, 3, 4, 5, 6, 7, 500));
  auto rec = std::make_shared<Recorder>();
  auto s = Service::WithSender(path, rec, clock);
  ASSERT_TRUE(s);
  ASSERT_TRUE((*s)->SendOnce("  vendor:req-2:approval ", "b subject", "body"));
  clock->Advance(std::chrono::seconds(1));
  ASSERT_TRUE((*s)->SendOnce("job:job-1:failed", "a subject", "body"));
  // The same key with blanks around it is the same notification.
  ASSERT_TRUE((*s)->SendOnce("vendor:req-2:approval", "b subject", "body"));
  EXPECT_EQ(rec->mails().size(), 2u);

  auto text = base::ReadFile(path);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text,
            "{\n"
            "  \"sent\": {\n"
            "    \"job:job-1:failed\": \"2026-03-04T05:06:08.0000005Z\",\n"
            "    \"vendor:req-2:approval\": \"2026-03-04T05:06:07.0000005Z\"\n"
            "  }\n"
            "}\n");
  EXPECT_FALSE(base::FileExists(path + ".tmp"));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(base::DirName(path).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // A service opened again on the same ledger (a restart) does not send the keys again.
  auto rec2 = std::make_shared<Recorder>();
  auto reopened = Service::WithSender(path, rec2, clock);
  ASSERT_TRUE(reopened);
  ASSERT_TRUE((*reopened)->SendOnce("job:job-1:failed", "a subject", "body"));
  EXPECT_TRUE(rec2->mails().empty());
  EXPECT_EQ((*reopened)->Sent().size(), 2u);
}

TEST(SendOnce, FailureRecordsNothingAndLaterSucceeds) {
  testing::TempDir dir;
  const std::string path = dir / "ledger.json";
  auto rec = std::make_shared<Recorder>();
  auto s = *Service::WithSender(path, rec);
  auto empty = s->SendOnce("  ", "s", "b");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().text(), "notification key is required");

  rec->fail = true;
  auto failed = s->SendOnce("cert:c1:expiry:20260101:7", "s", "b");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "421 service not available");
  EXPECT_TRUE(s->Sent().empty());
  EXPECT_FALSE(base::FileExists(path));
  rec->fail = false;
  ASSERT_TRUE(s->SendOnce("cert:c1:expiry:20260101:7", "s", "b"));
  EXPECT_EQ(rec->mails().size(), 1u);
  EXPECT_EQ(s->Sent().size(), 1u);
}

TEST(SendOnce, LedgerWriteFailureKeepsTheKeyInMemory) {
  testing::TempDir dir;
  auto rec = std::make_shared<Recorder>();
  auto s = *Service::WithSender(dir / "sub/ledger.json", rec);
  dir.Write("sub", "a file where the ledger's directory should be");
  auto st = s->SendOnce("job:j:failed", "s", "b");
  ASSERT_FALSE(st);  // the mail went out, the ledger write failed
  EXPECT_EQ(rec->mails().size(), 1u);
  EXPECT_TRUE(s->SendOnce("job:j:failed", "s", "b"));
  EXPECT_EQ(rec->mails().size(), 1u);
}

TEST(SendOnce, ConcurrentCallersWithOneKeySendOneMail) {
  testing::TempDir dir;
  auto rec = std::make_shared<Recorder>();
  auto s = *Service::WithSender(dir / "ledger.json", rec);
  std::vector<std::jthread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&] { EXPECT_TRUE(s->SendOnce("job:same:failed", "s", "b")); });
  threads.clear();
  EXPECT_EQ(rec->mails().size(), 1u);
  EXPECT_EQ(s->Sent().size(), 1u);
}

TEST(SendTo, RecipientRuleAndTransportSupport) {
  testing::TempDir dir;
  auto rec = std::make_shared<Recorder>();
  auto s = *Service::WithSender(dir / "ledger.json", rec);
  auto none = s->SendTo({}, "s", "b");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "at least one notification recipient is required");
  auto named = s->SendTo({"a@example.org", "Vendor <v@example.org>"}, "s", "b");
  ASSERT_FALSE(named);
  EXPECT_EQ(named.error().text(), "invalid notification recipient \"Vendor <v@example.org>\"");
  auto injected = s->SendTo({"a@example.org\r\nBcc: x@example.org"}, "s", "b");
  EXPECT_FALSE(injected);
  EXPECT_TRUE(rec->mails().empty());

  ASSERT_TRUE(s->SendTo({" v@example.org ", "w@example.org"}, "s", "b"));
  ASSERT_EQ(rec->mails().size(), 1u);
  EXPECT_EQ(rec->mails()[0].to, (std::vector<std::string>{"v@example.org", "w@example.org"}));

  auto plain = *Service::WithSender(dir / "ledger2.json", std::make_shared<SendOnly>());
  auto unsupported = plain->SendTo({"v@example.org"}, "s", "b");
  ASSERT_FALSE(unsupported);
  EXPECT_EQ(unsupported.error().text(),
            "notification transport does not support direct recipients");
  EXPECT_TRUE(plain->Send("s", "b"));
}

TEST(Messages, TextAndSubjectCleaning) {
  EXPECT_EQ(sanitizeHeader("one\r\ntwo\nthree\rfour"), "one  two three four");
  EXPECT_EQ(
      messageText("t@example.org", {"a@example.org", "b@example.org", "c@example.org"},
                  "Line\nbreak", "first\nsecond",
                  {.date = base::Time::FromUnix(1760000000), .message_id = "<id@example.org>"}),
      "From: t@example.org\r\n"
      "To: a@example.org, b@example.org, c@example.org\r\n"
      "Subject: Line break\r\n"
      "Date: Thu, 09 Oct 2025 08:53:20 +0000\r\n"
      "Message-ID: <id@example.org>\r\n"
      "MIME-Version: 1.0\r\n"
      "Content-Type: text/plain; charset=UTF-8\r\n"
      "\r\n"
      "first\nsecond\r\n");
}

// The header lines of a text (up to the empty line), CR LF removed.
std::vector<std::string> Lines(std::string_view text) {
  std::vector<std::string> out;
  for (size_t start = 0; start < text.size();) {
    size_t end = text.find("\r\n", start);
    if (end == std::string_view::npos) end = text.size();
    out.emplace_back(text.substr(start, end - start));
    start = end + 2;
  }
  return out;
}

// The subject back from a Subject header: unfolded, each encoded word decoded.
std::string Decoded(const std::string& header) {
  std::string value = header.substr(std::string("Subject: ").size());
  std::string out;
  bool encoded = value.starts_with("=?UTF-8?B?");
  if (!encoded) {
    for (size_t i = 0; i < value.size(); ++i) {
      if (value.compare(i, 2, "\r\n") == 0) {
        ++i;
        continue;
      }
      out += value[i];
    }
    return out;
  }
  for (const auto& line : Lines(value)) {
    std::string_view w = base::TrimSpace(line);
    EXPECT_TRUE(w.starts_with("=?UTF-8?B?") && w.ends_with("?=")) << line;
    EXPECT_LE(line.size() + (out.empty() ? 9 : 0), 78u) << line;
    auto bytes = base::Base64Decode(w.substr(10, w.size() - 12));
    EXPECT_TRUE(bytes) << line;
    if (!bytes) return "<undecodable>";
    EXPECT_TRUE(base::IsValidUTF8(*bytes)) << "a word splits a character: " << line;
    out += *bytes;
  }
  return out;
}

TEST(Messages, SubjectsAreFoldedOrEncodedWithinTheLineLimit) {
  const std::string accented = "Tarnwick: Zertifikat l\xc3\xa4uft ab \xe2\x80\x94 caf\xc3\xa9";
  const std::string euros = base::Join(std::vector<std::string>(400, "\xe2\x82\xac"), "");
  const std::string words = base::Join(std::vector<std::string>(300, "word"), " ");
  const std::string one_word = "Tarnwick report: " + std::string(1200, 'n');
  struct Case {
    std::string name, subject;
    bool utf8;
    std::string header;  // the exact header, when the case fixes it
    bool encoded;
  };
  const std::vector<Case> cases = {
      {"short ASCII", "Tarnwick test notification", false,
       "Subject: Tarnwick test notification\r\n", false},
      {"line break", "a\r\nBcc: x@example.org", false, "Subject: a  Bcc: x@example.org\r\n", false},
      {"non-ASCII, no SMTPUTF8", accented, false, "", true},
      {"non-ASCII with SMTPUTF8", accented, true, "Subject: " + accented + "\r\n", false},
      {"1,200 bytes of three-byte characters", euros, false, "", true},
      {"same with SMTPUTF8: one word too long for a line", euros, true, "", true},
      {"many words", words, false, "", false},
      {"one word of 1,200 characters", one_word, false, "", true},
      {"empty", "", false, "Subject: \r\n", false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    const std::string h = subjectHeader(tc.subject, tc.utf8);
    if (!tc.header.empty()) {
      EXPECT_EQ(h, tc.header);
    }
    ASSERT_TRUE(h.ends_with("\r\n"));
    EXPECT_EQ(h.starts_with("Subject: =?UTF-8?B?"), tc.encoded) << h;
    for (const auto& line : Lines(h.substr(0, h.size() - 2))) {
      EXPECT_LE(line.size(), kMaxHeaderLine);
      EXPECT_FALSE(base::TrimSpace(line).empty()) << "a line of white space only";
    }
    if (!tc.encoded && tc.subject.size() > 100) {
      for (const auto& line : Lines(h.substr(0, h.size() - 2))) EXPECT_LE(line.size(), 78u);
    }
    EXPECT_EQ(Decoded(h.substr(0, h.size() - 2)), sanitizeHeader(tc.subject));
  }
}

TEST(Messages, LongBodyLinesAreBrokenAtCharacterBoundaries) {
  const std::string ascii(2500, 'x');
  const std::string twobyte = base::Join(std::vector<std::string>(1000, "\xc3\xa9"), "");
  const std::string body = "summary\n" + ascii + "\r\n" + twobyte + "\nlast";
  const std::string m = messageText("t@example.org", {"a@example.org"}, "s", body);
  const std::string text = m.substr(m.find("\r\n\r\n") + 4);
  std::string joined;
  for (std::string_view rest = text; !rest.empty();) {
    size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    EXPECT_LE(line.size(), kMaxBodyLine);
    EXPECT_TRUE(base::IsValidUTF8(line));
    joined += line;
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  EXPECT_EQ(joined, "summary" + ascii + twobyte + "last");
}

TEST(Messages, DatesAndMessageIDs) {
  EXPECT_EQ(mailDate(base::Time::FromUnix(1760000000)), "Thu, 09 Oct 2025 08:53:20 +0000");
  EXPECT_EQ(mailDate(base::Time::FromCivil(2024, 2, 29, 23, 59, 7)),
            "Thu, 29 Feb 2024 23:59:07 +0000");
  const std::string a = newMessageID("alerts@mail.example.org");
  EXPECT_TRUE(a.starts_with("<") && a.ends_with("@mail.example.org>")) << a;
  EXPECT_NE(a, newMessageID("alerts@mail.example.org"));
}

}  // namespace
}  // namespace tarnwick::notify
