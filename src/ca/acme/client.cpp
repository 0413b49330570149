/*
 * Obtains, resumes, downloads and revokes certificates through an ACME authority. Request runs
 * authorize, which places an order and answers its HTTP-01 challenges through the challenge file,
 * then finalize, which sends the CSR, polls the order and hands the certificate URL to store.
 * Resume enters that path at the point the kept order has reached. Signed requests go through
 * signedRaw or postAsGetBytes to post, which signs with jws and sends with exchange. Status and
 * Download use just the files that store wrote, while Request, Resume and Revoke hold one mutex
 * from start to end.
 */
#include "src/ca/acme/client.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/url/parse.hpp>
#include <filesystem>

#include "src/base/files.h"
#include "src/base/ids.h"
#include "src/base/strings.h"
#include "src/ca/acme/challenge.h"

namespace tarnwick::ca::acme {
namespace {

// Cap on any answer read from the authority (directory, JSON answers, the chain).
constexpr size_t kMaxAnswerBytes = 1u << 20;
// Cap on the part of an error answer that goes into a message.
constexpr size_t kMaxErrorText = 8192;
// The account key file is small; anything bigger is not a key.
constexpr size_t kMaxKeyFileBytes = 64u << 10;
constexpr size_t kMaxOrderFileBytes = 64u << 10;

bool is2xx(int status) { return status >= 200 && status < 300; }

// Accepts exactly 24 lowercase hex digits, so a slash, a dot or an uppercase letter is refused.
// load depends on this before it opens a file named after the id.
bool validOrderID(const std::string& id) {
  if (id.size() != 24) return false;
  for (char c : id)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// Writes a new file so that it appears whole or not at all and never replaces one that another
// process created meanwhile: an exclusive temporary file in the same directory, mode 0600, written,
// flushed, then linked to `path` (which fails when `path` exists) and unlinked.
// Returns false in `created` when `path` already existed.
base::Status createExclusive(const std::string& path, std::string_view data, bool& created) {
  created = false;
  // The random part keeps the temporaries of two processes apart, and O_EXCL makes open fail
  // rather than reuse a file of that name.
  std::string tmp = path + "." + base::RandomHex(8) + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return base::PathError("open", tmp, errno);
  // Takes the error number as an argument, so it is read before close and unlink can change errno.
  // It closes the descriptor, so it must not be used after the close below.
  auto fail = [&](std::string_view op, int e) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return base::PathError(op, tmp, e);
  };
  // The umask can take bits away from the mode given to open; this sets exactly 0600.
  if (::fchmod(fd, 0600) != 0) return fail("chmod", errno);
  size_t off = 0;
  // write may accept only part of the data; off then advances by that part and the loop sends the
  // rest. An interrupted call that wrote nothing is repeated.
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("write", errno);
    }
    off += static_cast<size_t>(n);
  }
  // The data must be on disk before the link gives it its final name, or a crash could leave that
  // name on an incomplete key.
  if (base::FileSyscallsInUse().fsync(fd) != 0) return fail("sync", errno);
  if (::close(fd) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return base::PathError("close", tmp, e);
  }
  int rc = base::FileSyscallsInUse().link(tmp.c_str(), path.c_str());
  // Saved at once, because the unlink that follows may change errno.
  int e = errno;
  ::unlink(tmp.c_str());
  if (rc != 0) {
    // Losing the race is no error: created stays false, and accountKey then reads the file that
    // won.
    if (e == EEXIST) return {};
    return base::PathError("link", path, e);
  }
  created = true;
  auto dir = std::filesystem::path(path).parent_path();
  // The key itself is flushed and in place; the next call finds it and uses it all the same.
  base::Discard(
      base::SyncDir(dir.empty() ? "." : dir.string()),
      "the key itself is flushed and in place; the next call finds it and uses it all the same");
  return {};
}

// Whether a request failed for want of an answer (a time-out, a refused or broken connection)
// rather than by the authority's refusal or the caller's end.
bool Unanswered(const base::Context& ctx, const base::Error& e) {
  // The end of the caller's context can surface as the same kinds of error, so it is ruled out
  // first. Otherwise a caller's stop would be taken for a lost answer.
  return !ctx.done() && (e.is(base::ErrorKind::kTimeout) || e.is(base::ErrorKind::kUnavailable));
}

// The "type" of a problem document, or "" when the body is none.
std::string problemType(std::string_view body) {
  struct problem {
    std::string type;
  };
  // An error body may be HTML, or cut at the size cap. It then does not parse and counts as having
  // no type, so post treats it as a plain refusal.
  auto parsed = base::json::Parse(body);
  if (!parsed || !parsed->is_object()) return {};
  const auto* t = parsed->get_object().if_contains("type");
  if (!t || !t->is_string()) return {};
  return std::string(t->get_string());
}

}  // namespace

// http_ is initialised from cfg_, not from the moved-from parameter. Members are initialised in
// the order of their declaration, so cfg_ must stay declared before http_ in the class.
Client::Client(Config cfg, Texts texts, bool external_account_binding)
    : cfg_(std::move(cfg)),
      http_(cfg_.HTTPClient),
      texts_(std::move(texts)),
      eab_(external_account_binding) {
  // The challenge file is this connector's to write from now on.
  if (!cfg_.ChallengeFile.empty()) removeStaleChallengeWrite(cfg_.ChallengeFile);
}

// Three separate atomic loads without the mutex, so this does not wait for a running issuance. The
// values need not belong to one instant.
Counters Client::counters() const {
  Counters c;
  c.exchanges = exchanges_.load();
  c.bad_nonce_retries = bad_nonce_retries_.load();
  c.poll_wait = std::chrono::nanoseconds(poll_wait_ns_.load());
  return c;
}

base::Result<std::shared_ptr<Client>> New(Config cfg) {
  if (cfg.DirectoryURL.empty()) return base::Error("ACME directory URL is required");
  if (base::TrimSpace(cfg.Name).empty()) cfg.Name = "acme";
  if (base::TrimSpace(cfg.DisplayName).empty()) cfg.DisplayName = "ACME";
  auto u = boost::urls::parse_uri(cfg.DirectoryURL);
  if (!u || !base::EqualFold(u->scheme(), "https"))
    return base::Error("ACME directory URL must use HTTPS");
  if (base::TrimSpace(cfg.Email).empty()) return base::Error("ACME account email is required");
  if (cfg.AccountKeyFile.empty() || cfg.StateDir.empty() || cfg.ChallengeFile.empty())
    return base::Error("ACME account key, state directory and challenge file are required");
  if (!cfg.HTTPClient) cfg.HTTPClient = std::make_shared<base::HttpClient>(kDefaultHTTPTimeout);
  return std::make_shared<Client>(std::move(cfg), Texts{}, true);
}

// A null http is allowed: the other overload then creates a client with the default time-out.
base::Result<std::shared_ptr<Client>> New(Config cfg, std::shared_ptr<base::HttpClient> http) {
  cfg.HTTPClient = std::move(http);
  return New(std::move(cfg));
}

// ---- transport ------------------------------------------------------------------------------

base::Result<base::HttpResponse> Client::exchange(const base::Context& ctx, base::HttpRequest req) {
  // Requests to the authority all pass through here. Redirects are not followed because a signed
  // request names its own URL in the protected header, and would not match at another address.
  req.follow_redirects = false;
  req.max_body_bytes = kMaxAnswerBytes;
  req.truncate_body = true;  // an error answer's text is cut, a 2xx one refused below
  // Counted before sending, so requests that fail or get no answer are included.
  exchanges_.fetch_add(1);
  TW_TRY(auto resp, http_->Do(ctx, req));
  if (is2xx(resp.status) && resp.body_truncated)
    return base::Error("ACME server answer is larger than " + std::to_string(kMaxAnswerBytes) +
                       " bytes");
  return resp;
}

// Builds "<http_status> <code>: <body>", with the body cut to 8192 bytes and then trimmed. resume
// recognises a 404 or 403 by the start of this text, so a change of the format must be made there
// too.
base::Error Client::httpError(const base::HttpResponse& resp) const {
  std::string_view body(resp.body);
  if (body.size() > kMaxErrorText) body = body.substr(0, kMaxErrorText);
  return base::Error(texts_.http_status + " " + std::to_string(resp.status) + ": " +
                     std::string(base::TrimSpace(body)));
}

// The directory is read anew on each call and not kept, so a changed endpoint is picked up by the
// next request.
base::Result<directory> Client::fetchDirectory(const base::Context& ctx) {
  base::HttpRequest req;
  req.url = cfg_.DirectoryURL;
  TW_TRY(auto resp, exchange(ctx, std::move(req)));
  if (!is2xx(resp.status)) return httpError(resp);
  return base::json::DecodeLenient<directory>(resp.body);
}

// Costs two exchanges, the directory and a HEAD on its newNonce URL. A signed request that starts
// without a nonce therefore takes three in all.
base::Result<std::string> Client::nonce(const base::Context& ctx) {
  TW_TRY(auto dir, fetchDirectory(ctx));
  base::HttpRequest req;
  req.method = "HEAD";
  req.url = dir.NewNonce;
  TW_TRY(auto resp, exchange(ctx, std::move(req)));
  std::string n = resp.headers.Get("Replay-Nonce");
  if (n.empty()) return base::Error("ACME server returned no replay nonce");
  return n;
}

base::Result<std::string> Client::jws(const base::Context& ctx, const std::string& url,
                                      const std::string& kid, const Key& key,
                                      const std::optional<std::string>& payload,
                                      std::string nonce_value) {
  // An empty nonce means that none is at hand. That is so for a first attempt, after a lost
  // answer, and when a badNonce refusal brought no replacement.
  if (nonce_value.empty()) {
    TW_TRY(nonce_value, nonce(ctx));
  }
  TW_TRY(auto prot, ProtectedHeader(key, kid, nonce_value, url));
  // No payload signs an empty string, which is ACME's POST-as-GET, a plain read. That differs from
  // the payload "{}", which tells the authority to start validating a challenge.
  return SignedBody(key, prot, payload ? *payload : std::string());
}

// Sends one signed request and repeats it in two cases: when no answer came, until unanswered_for
// has passed since the first attempt, and when the authority refused the nonce. Each round signs
// again, since a nonce serves only once. Any other status outside 2xx is returned as an error.
base::Result<Client::answer> Client::post(const base::Context& ctx, const std::string& url,
                                          const std::string& kid, const Key& key,
                                          const std::optional<std::string>& payload, bool once) {
  std::string fresh;  // the nonce of a "badNonce" refusal, used for the retry
  const auto first_sent = std::chrono::steady_clock::now();
  for (int attempt = 0;; ++attempt) {
    auto sent = [&]() -> base::Result<base::HttpResponse> {
      TW_TRY(auto body, jws(ctx, url, kid, key, payload, fresh));
      base::HttpRequest req;
      req.method = "POST";
      req.url = url;
      req.headers.Set("Content-Type", "application/jose+json");
      req.body = std::move(body);
      return exchange(ctx, std::move(req));
    }();
    if (!sent) {
      // With `once` a lost answer goes straight back to the caller, because the request may have
      // taken effect. This also covers an answer lost while fetching the nonce.
      if (once || !Unanswered(ctx, sent.error()) ||
          std::chrono::steady_clock::now() - first_sent >= tuning_.unanswered_for)
        return std::move(sent).error();
      // The authority may have used up this nonce although its answer was lost, so the next round
      // fetches a new one.
      fresh.clear();
      TW_CHECK(pause(ctx));
      continue;
    }
    base::HttpResponse& resp = *sent;
    if (is2xx(resp.status)) return answer{resp.headers.Get("Location"), std::move(resp.body)};
    // A refused nonce means the request was not carried out, so it is repeated even with `once`.
    // The refusal carries a new nonce, which saves the two exchanges for fetching one.
    if (resp.status == 400 && attempt < tuning_.bad_nonce_retries &&
        problemType(resp.body) == "urn:ietf:params:acme:error:badNonce") {
      bad_nonce_retries_.fetch_add(1);
      fresh = resp.headers.Get("Replay-Nonce");
      continue;
    }
    return httpError(resp);
  }
}

// Posts, decodes the answer into target and returns the Location header, which is empty when the
// answer has none. With a null target the body is ignored; T then cannot be deduced and must be
// named, as in signedRaw<account>.
template <class T>
base::Result<std::string> Client::signedRaw(const base::Context& ctx, const std::string& url,
                                            const std::string& kid, const Key& key,
                                            const std::optional<std::string>& payload, T* target,
                                            bool once) {
  TW_TRY(auto a, post(ctx, url, kid, key, payload, once));
  if (target) TW_CHECK(DecodeAnswer(a.body, *target));
  return a.location;
}

// Returns the body undecoded, for the certificate chain, which is PEM rather than JSON.
base::Result<std::string> Client::postAsGetBytes(const base::Context& ctx, const std::string& url,
                                                 const std::string& kid, const Key& key) {
  TW_TRY(auto a, post(ctx, url, kid, key, std::nullopt));
  return std::move(a.body);
}

// ---- account ----------------------------------------------------------------------------------

base::Result<Key> Client::accountKey() {
  // Reads the account key, or creates it when the file is missing. Any other read failure is
  // returned, so an unreadable key is never replaced by a new one, which would mean a new account.
  const std::string& path = cfg_.AccountKeyFile;
  auto text = base::ReadFile(path, kMaxKeyFileBytes);
  if (!text && text.error().is(base::ErrorKind::kNotFound)) {
    auto dir = std::filesystem::path(path).parent_path();
    if (!dir.empty()) TW_CHECK(base::MakeDirs(dir.string(), 0750));
    TW_TRY(auto key, GenerateAccountKey());
    TW_TRY(auto pem, EncodeAccountKey(key));
    bool created = false;
    auto st = createExclusive(path, pem, created);
    // Wiped before the status is looked at, so the PEM text does not stay in memory when the write
    // failed either.
    OPENSSL_cleanse(pem.data(), pem.size());
    TW_CHECK(st);
    if (created) return key;
    text = base::ReadFile(path, kMaxKeyFileBytes);  // another process made it first: use theirs
  }
  if (!text) return std::move(text).error();
  auto key = ParseAccountKey(*text, texts_.invalid_key);
  // Wiped whether or not the key parsed.
  OPENSSL_cleanse(text->data(), text->size());
  return key;
}

// Posts to newAccount each time instead of keeping the account URL. For a key it already knows, an
// ACME authority answers with the existing account, so repeating this adds none. The Location it
// returns is the kid that signs the later requests.
base::Result<std::string> Client::ensureAccount(const base::Context& ctx, const Key& key,
                                                const directory& dir) {
  std::string payload = "{\"contact\":[" +
                        base::json::Quoted("mailto:" + std::string(base::TrimSpace(cfg_.Email))) +
                        "]";
  if (eab_) {
    bool kid = !base::TrimSpace(cfg_.EABKID).empty();
    bool hmac = !base::TrimSpace(cfg_.EABHMAC).empty();
    // Both values or neither: with neither the binding is left out, and with just one the
    // registration stops before anything is posted.
    if (kid || hmac) {
      if (!kid || !hmac)
        return base::Error("ACME external account binding requires both KID and HMAC key");
      TW_TRY(auto eab, ExternalAccountBinding(dir.NewAccount, cfg_.EABKID, cfg_.EABHMAC, key));
      payload += ",\"externalAccountBinding\":" + eab;
    }
  }
  payload += ",\"termsOfServiceAgreed\":true}";
  account acct;
  // The kid is empty because the account URL is not known until this answer arrives.
  auto loc = signedRaw(ctx, dir.NewAccount, "", key, payload, &acct);
  if (!loc) return base::wrap("register ACME account", std::move(loc).error());
  if (loc->empty()) return base::Error(texts_.no_account_url);
  return std::move(*loc);
}

// ---- issuance ---------------------------------------------------------------------------------

base::Status Client::pause(const base::Context& ctx) {
  // Sleeps for one poll interval and adds the time really spent to poll_wait, even when the sleep
  // was cut short.
  auto start = std::chrono::steady_clock::now();
  bool slept = ctx.SleepFor(tuning_.poll_pause);
  poll_wait_ns_.fetch_add(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start)
          .count());
  if (slept) return {};
  // The sleep ended early. The context's own error is returned if it has one; otherwise the cause
  // is the deadline, and the caller gets a time-out.
  auto err = ctx.err();
  if (!err) return err;
  return base::Error("context deadline exceeded", base::ErrorKind::kTimeout);
}

// Asks first and pauses afterwards, so an authorization that is already valid costs no wait. A
// status that is neither valid nor listed as final, such as "pending", is polled again, up to
// max_polls times.
base::Status Client::waitAuthorization(const base::Context& ctx, const std::string& url,
                                       const std::string& kid, const Key& key) {
  for (int i = 0; i < tuning_.max_polls; ++i) {
    authorization a;
    TW_CHECK(signedRaw(ctx, url, kid, key, std::nullopt, &a));
    if (a.Status == "valid") return {};
    if (a.Status == "expired" || a.Status == "invalid" || a.Status == "revoked" ||
        a.Status == "deactivated")
      return base::Error("authorization ended with status " + a.Status);
    TW_CHECK(pause(ctx));
  }
  return base::Error("authorization timed out");
}

// Polls the order until it has a certificate URL, becomes invalid or max_polls is used up.
// finalize_again is empty unless the answer to the finalisation was lost.
base::Result<std::string> Client::waitOrder(const base::Context& ctx, const std::string& url,
                                            const std::string& kid, const Key& key,
                                            std::function<base::Result<bool>()> finalize_again) {
  for (int i = 0; i < tuning_.max_polls; ++i) {
    order o;
    TW_CHECK(signedRaw(ctx, url, kid, key, std::nullopt, &o));
    if (o.Status == "valid") {
      if (o.Certificate.empty()) return base::Error("valid ACME order has no certificate URL");
      return o.Certificate;
    }
    if (o.Status == "invalid") return base::Error("ACME order became invalid");
    if (o.Status == "ready" && finalize_again) {
      // Still waiting for its finalisation: the one whose answer was lost never arrived.
      TW_TRY(bool answered, finalize_again());
      // Once a repeat has been answered it must not be sent again. If that answer was lost as
      // well, the function stays set and the next poll decides anew.
      if (answered) finalize_again = nullptr;
    }
    TW_CHECK(pause(ctx));
  }
  return base::Error("certificate order timed out");
}

// The mutex is held through all the polling, so a second Request, Resume or Revoke on this client
// waits until the first has ended.
base::Result<std::string> Client::Request(const base::Context& ctx, const ca::Request& req) {
  std::lock_guard l(mu_);
  return issue(ctx, req);
}

base::Result<std::string> Client::issue(const base::Context& ctx, const ca::Request& req) {
  // Until the order is finalised the authority issues nothing, so a stop up to then abandons it
  // (an order never finalised simply expires) and the caller may order again. After that a stop
  // would lose a certificate that the authority may already be making.
  auto ready = authorize(ctx, req);
  // Looked at before the result: a stop yields NotOrdered whether authorize failed because of it
  // or had just succeeded.
  if (ctx.cancelled()) return ca::NotOrdered();
  if (!ready) return std::move(ready).error();
  return finalize(ctx.WithoutStop(), req, *ready, true);
}

base::Result<std::string> Client::Resume(const base::Context& ctx, const std::string& order,
                                         const ca::Request& req) {
  std::lock_guard l(mu_);
  return resume(ctx, order, req);
}

// Takes up a kept order according to its status: "ready" is finalised, "processing" is waited for,
// "valid" is downloaded, and anything else is NotResumable. A stop before the finalisation gives
// NotOrdered, and other failures keep their own error.
base::Result<std::string> Client::resume(const base::Context& ctx, const std::string& url,
                                         const ca::Request& req) {
  // An order of this authority: an absolute URL of the directory's scheme.
  auto u = boost::urls::parse_uri(url);
  auto d = boost::urls::parse_uri(cfg_.DirectoryURL);
  if (url.empty() || !u || !d || !base::EqualFold(u->scheme(), d->scheme()))
    return ca::NotResumable("no ACME order URL was kept");
  // Only asking where the order stands: a stop before a finalisation is sent leaves it as it
  // is, for the next attempt to take up again.
  auto read = [&]() -> base::Result<readyOrder> {
    TW_TRY(auto dir, fetchDirectory(ctx));
    TW_TRY(auto key, accountKey());
    TW_TRY(auto kid, ensureAccount(ctx, key, dir));
    return readyOrder{std::move(key), std::move(kid), url, ""};
  }();
  if (!read) return ctx.cancelled() ? ca::NotOrdered() : std::move(read).error();
  readyOrder ord = std::move(*read);
  order o;
  auto got = signedRaw(ctx, url, ord.kid, ord.key, std::nullopt, &o);
  if (!got) {
    if (ctx.cancelled()) return ca::NotOrdered();
    // An order the authority no longer knows (or not for this account) issues nothing.
    const std::string text = got.error().text();
    // The error text starts with the status, as httpError writes it. The match works only because
    // signedRaw adds no prefix of its own, so this must come before the wrap below.
    for (const char* status : {" 404:", " 403:"})
      if (base::HasPrefix(text, texts_.http_status + status))
        return ca::NotResumable(std::move(text));
    return base::wrap("read ACME order", std::move(got).error());
  }
  ord.finalize = o.Finalize;
  if (o.Status == "ready") {
    // Last point at which a stop counts: the finalisation below runs with a context that ignores
    // it.
    if (ctx.cancelled()) return ca::NotOrdered();
    ca::Request again = req;
    again.KeepOrder = nullptr;  // kept already
    return finalize(ctx.WithoutStop(), again, ord, false);
  }
  if (o.Status == "valid" || o.Status == "processing") {
    std::string cert_url = o.Certificate;
    // "processing" has no certificate yet. A "valid" order without a URL is read again too, and
    // waitOrder reports the error if the URL is still missing.
    if (o.Status == "processing" || cert_url.empty()) {
      auto waited = waitOrder(ctx, url, ord.kid, ord.key);
      if (!waited) return ctx.cancelled() ? ca::NotOrdered() : std::move(waited).error();
      cert_url = std::move(*waited);
    }
    auto stored = store(ctx, ord, cert_url);
    // Nothing is lost by stopping during the download, since the order stays valid at the
    // authority and can be resumed.
    if (!stored && ctx.cancelled()) return ca::NotOrdered();
    return stored;
  }
  // "pending": never finalised, so nothing of it was issued; "invalid", "expired" or any other.
  return ca::NotResumable("the ACME order is " + (o.Status.empty() ? "gone" : o.Status));
}

// Places the order and proves control of each name in turn, so that the returned order can be
// finalised. Wildcards are refused before the first request, because HTTP-01 cannot validate them.
base::Result<Client::readyOrder> Client::authorize(const base::Context& ctx,
                                                   const ca::Request& req) {
  std::vector<std::string> names = uniqueNames(req.CommonName, req.SANs);
  for (const auto& n : names)
    if (base::HasPrefix(n, "*.")) return base::Error(texts_.wildcard);

  TW_TRY(auto dir, fetchDirectory(ctx));
  TW_TRY(auto key, accountKey());
  TW_TRY(auto kid, ensureAccount(ctx, key, dir));

  // For the names a.example and b.example this gives
  // {"identifiers":[{"type":"dns","value":"a.example"},{"type":"dns","value":"b.example"}]}.
  std::string payload = "{\"identifiers\":[";
  for (size_t i = 0; i < names.size(); ++i) {
    if (i) payload += ",";
    payload += "{\"type\":\"dns\",\"value\":" + base::json::Quoted(names[i]) + "}";
  }
  payload += "]}";
  order ord;
  auto order_url = signedRaw(ctx, dir.NewOrder, kid, key, payload, &ord);
  if (!order_url) return base::wrap("create ACME order", std::move(order_url).error());
  if (order_url->empty()) return base::Error(texts_.no_order_url);

  for (const auto& authz_url : ord.Authorizations) {
    authorization a;
    auto read = signedRaw(ctx, authz_url, kid, key, std::nullopt, &a);
    if (!read) return base::wrap("read ACME authorization", std::move(read).error());
    // The authority may still hold a valid authorization for this name from an earlier order; it
    // then needs no challenge.
    if (a.Status == "valid") continue;
    const challenge* http01 = nullptr;
    for (const auto& c : a.Challenges) {
      if (c.Type == "http-01") {
        http01 = &c;
        break;
      }
    }
    if (!http01 || http01->URL.empty())
      return base::Error(texts_.no_http01 + " " + a.Identifier.Value);
    TW_TRY(auto key_auth, KeyAuthorization(http01->Token, key));
    // The token must be in the file before the challenge is answered below, since the authority
    // may fetch it as soon as it gets that request.
    TW_CHECK(setChallenge(cfg_.ChallengeFile, http01->Token, key_auth));
    // The lambda gathers both steps into one status, so the early returns of TW_CHECK leave only
    // the lambda and the token is removed on failure too.
    base::Status done = [&]() -> base::Status {
      TW_CHECK(signedRaw<account>(ctx, http01->URL, kid, key, std::string("{}"), nullptr));
      return waitAuthorization(ctx, authz_url, kid, key);
    }();
    removeChallenge(cfg_.ChallengeFile, http01->Token);
    if (!done)
      return base::wrap("complete HTTP-01 challenge for " + a.Identifier.Value,
                        std::move(done).error());
  }
  return readyOrder{std::move(key), std::move(kid), std::move(*order_url), std::move(ord.Finalize)};
}

// Sends the CSR for an order whose names are proven, waits for the certificate and stores it. keep
// is false for a resumed order, whose URL the caller already has.
base::Result<std::string> Client::finalize(const base::Context& ctx, const ca::Request& req,
                                           const readyOrder& ord, bool keep) {
  const Key& key = ord.key;
  const std::string& kid = ord.kid;
  // Checked before KeepOrder and the finalisation, so an unusable request leaves no kept order
  // behind.
  auto csr = FirstPEM(req.CSR);
  if (!csr || csr->type != "CERTIFICATE REQUEST")
    return base::Error("certificate request is not a PEM CSR");
  // From the finalisation on the authority may issue: the caller keeps what it needs to take
  // the order up again should this request not reach its end.
  if (keep && req.KeepOrder) {
    // If the caller cannot keep the URL, nothing is sent, and no certificate can come into being
    // that nobody could find again.
    auto kept = req.KeepOrder(ord.url);
    if (!kept)
      return base::wrap("keep the ACME order before finalising it", std::move(kept).error());
  }
  const std::string payload = "{\"csr\":" + base::json::Quoted(Base64URL(csr->der)) + "}";
  // Sent once: a finalisation whose answer is lost may have arrived, and the order then tells.
  auto send = [&]() -> base::Result<bool> {
    order finalized;
    // The last argument is `once`. The three results are true for an answer, false for a lost one
    // and an error for a refusal, which ends the request.
    auto fin = signedRaw(ctx, ord.finalize, kid, key, payload, &finalized, true);
    if (fin) return true;
    if (Unanswered(ctx, fin.error())) return false;
    return base::wrap("finalize ACME order", std::move(fin).error());
  };
  TW_TRY(bool answered, send());
  // After a lost answer waitOrder gets `send` itself. If the order still reads "ready", the CSR
  // never arrived and is sent again; if it reads "processing" or "valid", it did arrive.
  TW_TRY(auto cert_url, waitOrder(ctx, ord.url, kid, key,
                                  answered ? std::function<base::Result<bool>()>() : send));
  return store(ctx, ord, cert_url);
}

// Downloads the chain, writes it below StateDir and returns the id under which Status and Download
// find it. The id comes from the order URL alone.
base::Result<std::string> Client::store(const base::Context& ctx, const readyOrder& ord,
                                        const std::string& cert_url) {
  auto chain = postAsGetBytes(ctx, cert_url, ord.kid, ord.key);
  if (!chain) return base::wrap(texts_.download_failed, std::move(chain).error());
  // A 2xx answer can still be something other than a chain, such as an HTML page, and must not be
  // stored as one.
  if (chain->find("BEGIN CERTIFICATE") == std::string::npos) return base::Error(texts_.no_pem);

  std::string id = idFor(ord.url);
  namespace fs = std::filesystem;
  fs::path orders = fs::path(cfg_.StateDir) / "orders";
  TW_CHECK(base::MakeDirs(orders.string(), 0750));
  std::string chain_path = (orders / (id + ".pem")).lexically_normal().string();
  // The chain goes first and the record that names it second. A failure in between leaves a chain
  // without a record, which load does not find, rather than a record pointing to a missing chain.
  TW_CHECK(base::WriteFileInPlace(chain_path, *chain, 0640));
  std::string record = base::json::Encode(storedOrder{"issued", chain_path}) + "\n";
  TW_CHECK(base::WriteFileInPlace((orders / (id + ".json")).string(), record, 0640));
  return id;
}

base::Result<storedOrder> Client::load(const std::string& id) const {
  // Built before the check only for the error text, so a malformed id reads like an order that
  // does not exist. No file is opened until the id has passed.
  std::string path = (std::filesystem::path(cfg_.StateDir) / "orders" / (id + ".json")).string();
  // The id names a file: anything but our own 24 hex digits could point elsewhere.
  if (!validOrderID(id))
    return base::Error("open " + path + ": no such file or directory", base::ErrorKind::kNotFound);
  TW_TRY(auto text, base::ReadFile(path, kMaxOrderFileBytes));
  return base::json::DecodeLenient<storedOrder>(text);
}

// Answers from the stored record without asking the authority. store writes a record only after
// the chain is saved, with the status "issued".
base::Result<std::string> Client::Status(const base::Context&, const std::string& id) {
  TW_TRY(auto rec, load(id));
  return rec.Status;
}

// Needs neither the network nor the mutex. The cap equals the one on answers, so a chain that
// store accepted is not too large to read back.
base::Result<std::string> Client::Download(const base::Context&, const std::string& id) {
  TW_TRY(auto rec, load(id));
  return base::ReadFile(rec.CertificatePath, kMaxAnswerBytes);
}

// ---- revocation and probe -----------------------------------------------------------------------

base::Status Client::Revoke(const base::Context& ctx, const RevocationRequest& req) {
  // Signs with the account key, not the certificate's own key, so the authority must accept this
  // account as entitled to revoke. The certificate is checked before the first request.
  std::lock_guard l(mu_);
  auto cert = FirstPEM(req.CertificatePEM);
  if (!cert || cert->type != "CERTIFICATE") return base::Error(texts_.revoke_not_pem);
  TW_TRY(auto dir, fetchDirectory(ctx));
  // An empty URL means the authority does not offer revocation; stopping here avoids registering
  // an account for nothing.
  if (dir.RevokeCert.empty()) return base::Error("ACME directory does not expose revokeCert");
  TW_TRY(auto key, accountKey());
  TW_TRY(auto kid, ensureAccount(ctx, key, dir));
  // ACME takes the certificate as base64url of its DER bytes, not as PEM, and the reason as a
  // number.
  std::string payload = "{\"certificate\":" + base::json::Quoted(Base64URL(cert->der)) +
                        ",\"reason\":" + std::to_string(acmeRevocationReason(req.Reason)) + "}";
  // Sent once: a revocation sent again after a lost answer would be refused as already done.
  auto r = signedRaw<account>(ctx, dir.RevokeCert, kid, key, payload, nullptr, true);
  if (!r) return base::wrap(texts_.revoke_failed, std::move(r).error());
  return {};
}

// Reads the directory and nothing else: no key is created, no account registered and no nonce
// used. A failure fills both the result for display and the underlying error.
ProbeOutcome Client::Probe(const base::Context& ctx) {
  ProbeOutcome out;
  auto dir = fetchDirectory(ctx);
  if (!dir) {
    out.result = {kProbeFailed, texts_.probe_unreachable, kCredentialUnknown, std::nullopt};
    out.error = std::move(dir).error();
    return out;
  }
  // Without these three endpoints no order can be placed. revokeCert is not required here; Revoke
  // checks for it itself.
  if (dir->NewNonce.empty() || dir->NewAccount.empty() || dir->NewOrder.empty()) {
    out.result = {kProbeFailed, texts_.probe_incomplete, kCredentialUnknown, std::nullopt};
    out.error = base::Error("ACME directory is missing required endpoints");
    return out;
  }
  out.result = {kProbeReachable, texts_.probe_reachable, kCredentialLocalAccountKey, std::nullopt};
  return out;
}

}  // namespace tarnwick::ca::acme
