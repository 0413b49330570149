#include "src/base/httpclient.h"

#include "src/base/http_status.h"

#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <mutex>
#include <stop_token>

#include "src/base/strings.h"

namespace tarnwick::base {

// Shared, read-only state of a client: its settings and the extra trusted certificates, parsed
// once when the client is made.
struct HttpClient::Impl {
  HttpClientOptions options;
  std::string no_proxy;
  // The trusted roots, loaded once and shared by every connection (parsing the system bundle per
  // connection would cost more than the handshake itself).
  std::shared_ptr<X509_STORE> store;
};

namespace {

using SteadyClock = std::chrono::steady_clock;

constexpr std::size_t kMaxHeaderBytes = 1 << 20;

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool IsTokenChar(unsigned char c) {
  if (c >= 'a' && c <= 'z') return true;
  if (c >= 'A' && c <= 'Z') return true;
  if (c >= '0' && c <= '9') return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool IsToken(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return IsTokenChar(c); });
}

bool ValidHeaderValue(std::string_view v) {
  return std::none_of(v.begin(), v.end(),
                      [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
}

// Go's url.Error operation: "Get", "Post", "Delete"...
std::string Op(std::string_view method) {
  if (method.empty()) return "Get";
  std::string op(1, method[0]);
  op += ToLower(method.substr(1));
  return op;
}

// The URL as error texts show it: a password in the user part is replaced by "xxxxx".
std::string Redacted(std::string_view url) {
  auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return std::string(url);
  auto auth_begin = scheme_end + 3;
  auto auth_end = url.find_first_of("/?#", auth_begin);
  if (auth_end == std::string_view::npos) auth_end = url.size();
  auto at = url.substr(auth_begin, auth_end - auth_begin).rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  auto userinfo = url.substr(auth_begin, at);
  auto colon = userinfo.find(':');
  if (colon == std::string_view::npos) return std::string(url);
  std::string out(url.substr(0, auth_begin + colon + 1));
  out += "xxxxx";
  out += url.substr(auth_begin + at);
  return out;
}

Error UrlError(const HttpRequest& req, std::string cause, ErrorKind kind) {
  return wrap(Op(req.method) + " " + GoQuote(Redacted(req.url)), Error(std::move(cause), kind));
}

std::string_view StandardReason(int code) { return http::StatusText(code); }

// Per-transfer state seen by the libcurl callbacks.
struct Transfer {
  HttpResponse response;
  std::size_t body_cap = 0;
  bool truncate = false;
  bool body_overflow = false;
  std::size_t header_bytes = 0;
  bool header_overflow = false;
  std::vector<HttpHeader> fields;
};

std::size_t OnBody(char* data, std::size_t size, std::size_t n, void* userp) {
  auto* t = static_cast<Transfer*>(userp);
  std::size_t len = size * n;
  std::string& body = t->response.body;
  if (len > t->body_cap - body.size()) {
    body.append(data, t->body_cap - body.size());
    t->body_overflow = true;
    return 0;  // stops the transfer
  }
  body.append(data, len);
  return len;
}

std::size_t OnHeader(char* data, std::size_t size, std::size_t n, void* userp) {
  auto* t = static_cast<Transfer*>(userp);
  std::size_t len = size * n;
  t->header_bytes += len;
  if (t->header_bytes > kMaxHeaderBytes) {
    t->header_overflow = true;
    return 0;
  }
  std::string_view line(data, len);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.empty()) return len;
  std::vector<HttpHeader>& fields = t->fields;
  if (line.starts_with("HTTP/")) {
    // A new status line: an interim (1xx) or redirect answer's fields are not this answer's.
    fields.clear();
    t->response.reason.clear();
    auto sp1 = line.find(' ');
    if (sp1 != std::string_view::npos) {
      auto sp2 = line.find(' ', sp1 + 1);
      if (sp2 != std::string_view::npos)
        t->response.reason = std::string(TrimSpace(line.substr(sp2 + 1)));
    }
    return len;
  }
  if (line.front() == ' ' || line.front() == '\t') {
    // An obsolete folded continuation line belongs to the field before it.
    if (!fields.empty()) {
      fields.back().value += ' ';
      fields.back().value += TrimSpace(line);
    }
    return len;
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos || colon == 0) return len;  // not a field; ignored
  fields.push_back({std::string(TrimSpace(line.substr(0, colon))),
                    std::string(TrimSpace(line.substr(colon + 1)))});
  return len;
}

// Hands the client's trust store to the connection.
CURLcode OnSslContext(CURL*, void* ssl_ctx, void* userp) {
  auto* impl = static_cast<const HttpClient::Impl*>(userp);
  SSL_CTX_set1_cert_store(static_cast<SSL_CTX*>(ssl_ctx), impl->store.get());
  return CURLE_OK;
}

// Builds the trust store: the system bundle (or the given replacement) and directory, then the
// extra file's certificates.
X509_STORE* BuildStore(const std::string& system_file, const std::string& extra_file) {
  X509_STORE* store = X509_STORE_new();
  if (!store) return nullptr;
  if (!system_file.empty()) {
    X509_STORE_load_file(store, system_file.c_str());
  } else {
    // libcurl's built-in defaults are the system's trust bundle and directory.
    std::string file = "/etc/ssl/certs/ca-certificates.crt", dir;
    if (CURL* e = curl_easy_init()) {
      char* v = nullptr;
      if (curl_easy_getinfo(e, CURLINFO_CAINFO, &v) == CURLE_OK && v) file = v;
      v = nullptr;
      if (curl_easy_getinfo(e, CURLINFO_CAPATH, &v) == CURLE_OK && v) dir = v;
      curl_easy_cleanup(e);
    }
    X509_STORE_load_file(store, file.c_str());
    if (!dir.empty()) X509_STORE_load_path(store, dir.c_str());
  }
  if (!extra_file.empty()) {
    if (BIO* bio = BIO_new_file(extra_file.c_str(), "r")) {
      while (X509* c = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
        X509_STORE_add_cert(store, c);  // a certificate already present is harmless
        X509_free(c);
      }
      BIO_free(bio);
    }
  }
  ERR_clear_error();
  return store;
}

// A file's name with its identity and version, so that a rewritten file is read afresh.
std::string FileKey(const std::string& path) {
  if (path.empty()) return {};
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return path;
  return path + "\n" + std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino) + ":" +
         std::to_string(st.st_size) + ":" + std::to_string(st.st_mtim.tv_sec) + "." +
         std::to_string(st.st_mtim.tv_nsec);
}

// Clients with the same trust files share one store, built when the first of them is made.
std::shared_ptr<X509_STORE> SharedStore(const std::string& system_file,
                                        const std::string& extra_file) {
  static std::mutex mu;
  static std::map<std::pair<std::string, std::string>, std::shared_ptr<X509_STORE>> stores;
  std::lock_guard lock(mu);
  auto& slot = stores[{FileKey(system_file), FileKey(extra_file)}];
  if (!slot) {
    if (X509_STORE* s = BuildStore(system_file, extra_file))
      slot = std::shared_ptr<X509_STORE>(s, X509_STORE_free);
  }
  return slot;
}

struct EasyDeleter {
  void operator()(CURL* e) const { curl_easy_cleanup(e); }
};
struct MultiDeleter {
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

struct WakeMulti {
  CURLM* multi;
  void operator()() const { curl_multi_wakeup(multi); }
};

Status CheckRequest(const HttpRequest& req) {
  if (!IsToken(req.method))
    return UrlError(req, "invalid method " + GoQuote(req.method), ErrorKind::kInvalid);
  for (unsigned char c : req.url)
    if (c <= 0x20 || c == 0x7f)
      return UrlError(req, "invalid control character or space in URL", ErrorKind::kInvalid);
  auto scheme_end = req.url.find("://");
  std::string scheme =
      scheme_end == std::string::npos ? "" : ToLower(req.url.substr(0, scheme_end));
  if (scheme != "http" && scheme != "https") {
    return UrlError(req, "unsupported protocol scheme " + GoQuote(scheme), ErrorKind::kInvalid);
  }
  if (scheme_end + 3 >= req.url.size() ||
      req.url.find_first_of("/?#", scheme_end + 3) == scheme_end + 3)
    return UrlError(req, "no Host in request URL", ErrorKind::kInvalid);
  for (const auto& h : req.headers.items()) {
    if (!IsToken(h.name))
      return UrlError(req, "invalid header field name " + GoQuote(h.name), ErrorKind::kInvalid);
    if (!ValidHeaderValue(h.value))
      return UrlError(req, "invalid header field value for " + GoQuote(h.name),
                      ErrorKind::kInvalid);
  }
  return Ok();
}

}  // namespace

void HttpHeaders::Add(std::string name, std::string value) {
  items_.push_back({std::move(name), std::move(value)});
}

void HttpHeaders::Set(std::string name, std::string value) {
  Remove(name);
  Add(std::move(name), std::move(value));
}

void HttpHeaders::Remove(std::string_view name) {
  std::erase_if(items_, [&](const HttpHeader& h) { return EqualFold(h.name, name); });
}

std::string HttpHeaders::Get(std::string_view name) const {
  for (const auto& h : items_)
    if (EqualFold(h.name, name)) return h.value;
  return {};
}

std::vector<std::string> HttpHeaders::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& h : items_)
    if (EqualFold(h.name, name)) out.push_back(h.value);
  return out;
}

bool HttpHeaders::Has(std::string_view name) const {
  return std::any_of(items_.begin(), items_.end(),
                     [&](const HttpHeader& h) { return EqualFold(h.name, name); });
}

std::string HttpResponse::StatusText() const {
  std::string r = reason.empty() ? std::string(StandardReason(status)) : reason;
  return r.empty() ? std::to_string(status) : std::to_string(status) + " " + r;
}

HttpClient::HttpClient(std::chrono::milliseconds timeout)
    : HttpClient(HttpClientOptions{.timeout = timeout}) {}

HttpClient::HttpClient(HttpClientOptions options) {
  GlobalInit();
  auto impl = std::make_shared<Impl>();
  std::string extra;
  if (options.extra_ca_file) {
    extra = *options.extra_ca_file;
  } else if (const char* env = std::getenv("SSL_CERT_FILE")) {
    extra = env;
  }
  impl->store = SharedStore(options.system_ca_file, extra);
  // Loopback is never sent through a proxy from the environment, whatever no_proxy says.
  impl->no_proxy = "localhost,127.0.0.0/8,::1";
  for (const char* var : {"no_proxy", "NO_PROXY"}) {
    if (const char* v = std::getenv(var); v && *v) {
      impl->no_proxy += ",";
      impl->no_proxy += v;
      break;
    }
  }
  impl->options = std::move(options);
  impl_ = std::move(impl);
}

std::chrono::milliseconds HttpClient::timeout() const { return impl_->options.timeout; }
std::size_t HttpClient::max_body_bytes() const { return impl_->options.max_body_bytes; }

Result<HttpResponse> HttpClient::Get(const Context& ctx, std::string url,
                                     HttpHeaders headers) const {
  HttpRequest req;
  req.url = std::move(url);
  req.headers = std::move(headers);
  return Do(ctx, req);
}

Result<HttpResponse> HttpClient::Post(const Context& ctx, std::string url, std::string content_type,
                                      std::string body, HttpHeaders headers) const {
  HttpRequest req;
  req.method = "POST";
  req.url = std::move(url);
  req.headers = std::move(headers);
  if (!content_type.empty()) req.headers.Set("Content-Type", std::move(content_type));
  req.body = std::move(body);
  return Do(ctx, req);
}

Result<HttpResponse> HttpClient::Do(const Context& ctx, const HttpRequest& req) const {
  const HttpClientOptions& opt = impl_->options;
  TW_CHECK(CheckRequest(req));
  if (auto st = ctx.err(); !st) return UrlError(req, st.error().text(), st.error().kind());

  // The transfer ends at the earlier of the context's deadline and the time-out.
  std::optional<SteadyClock::time_point> deadline = ctx.deadline();
  auto timeout = req.timeout.value_or(opt.timeout);
  if (timeout.count() > 0) {
    auto t = SteadyClock::now() + timeout;
    if (!deadline || t < *deadline) deadline = t;
  }

  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
  if (!easy || !multi) return UrlError(req, "cannot create a transfer", ErrorKind::kIO);
  CURL* e = easy.get();

  Transfer t;
  t.body_cap = req.max_body_bytes.value_or(opt.max_body_bytes);
  t.truncate = req.truncate_body;
  char errbuf[CURL_ERROR_SIZE] = {};

  curl_easy_setopt(e, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, req.follow_redirects ? 1L : 0L);
  curl_easy_setopt(e, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(e, CURLOPT_NOPROXY, impl_->no_proxy.c_str());
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  if (impl_->store) {
    // The client's own store replaces what libcurl would load per connection.
    curl_easy_setopt(e, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(e, CURLOPT_CAPATH, nullptr);
    curl_easy_setopt(e, CURLOPT_CA_CACHE_TIMEOUT, 0L);
    curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, OnSslContext);
    curl_easy_setopt(e, CURLOPT_SSL_CTX_DATA, const_cast<Impl*>(impl_.get()));
  }
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
  if (deadline) {
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(*deadline - SteadyClock::now()).count();
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<long long>(ms, 1)));
  }

  const bool has_body =
      !req.body.empty() || req.method == "POST" || req.method == "PUT" || req.method == "PATCH";
  if (req.method == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else if (has_body) {
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, req.body.data());
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
    if (req.method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  } else if (req.method != "GET") {
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }

  // The caller's fields go out in its order; libcurl's own defaults that the caller did not ask
  // for (Accept, Expect: 100-continue, a form Content-Type) are switched off.
  curl_slist* list = nullptr;
  auto append = [&list](const std::string& line) {
    if (curl_slist* n = curl_slist_append(list, line.c_str())) list = n;
  };
  for (const auto& h : req.headers.items()) {
    if (EqualFold(h.name, "Content-Length") || EqualFold(h.name, "Transfer-Encoding") ||
        EqualFold(h.name, "Connection"))
      continue;
    // "Name;" is libcurl's way of sending a field with an empty value.
    append(h.value.empty() ? h.name + ";" : h.name + ": " + h.value);
  }
  if (!req.headers.Has("Accept")) append("Accept:");
  if (!req.headers.Has("Expect")) append("Expect:");
  if (!req.headers.Has("Content-Type")) append("Content-Type:");
  if (!req.headers.Has("User-Agent") && !opt.user_agent.empty())
    append("User-Agent: " + opt.user_agent);
  std::unique_ptr<curl_slist, SlistDeleter> header_list(list);
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, list);

  if (curl_multi_add_handle(multi.get(), e) != CURLM_OK)
    return UrlError(req, "cannot start the transfer", ErrorKind::kIO);

  enum class Abort { kNone, kCancelled, kDeadline } abort = Abort::kNone;
  {
    std::optional<std::stop_callback<WakeMulti>> on_stop;
    if (ctx.stop_token().stop_possible()) on_stop.emplace(ctx.stop_token(), WakeMulti{multi.get()});
    int running = 1;
    while (true) {
      if (curl_multi_perform(multi.get(), &running) != CURLM_OK) break;
      if (!running) break;
      if (ctx.cancelled()) {
        abort = Abort::kCancelled;
        break;
      }
      int wait_ms = 1000;
      if (deadline) {
        auto left =
            std::chrono::ceil<std::chrono::milliseconds>(*deadline - SteadyClock::now()).count();
        if (left <= 0) {
          abort = Abort::kDeadline;
          break;
        }
        wait_ms = static_cast<int>(std::min<long long>(left, wait_ms));
      }
      curl_multi_poll(multi.get(), nullptr, 0, wait_ms, nullptr);
    }
  }

  CURLcode code = CURLE_OK;
  if (abort == Abort::kNone) {
    int left = 0;
    bool found = false;
    while (CURLMsg* m = curl_multi_info_read(multi.get(), &left)) {
      if (m->msg == CURLMSG_DONE && m->easy_handle == e) {
        code = m->data.result;
        found = true;
      }
    }
    if (!found) code = CURLE_FAILED_INIT;
  }
  curl_multi_remove_handle(multi.get(), e);

  if (abort == Abort::kCancelled) return UrlError(req, "context canceled", ErrorKind::kCancelled);
  if (abort == Abort::kDeadline || code == CURLE_OPERATION_TIMEDOUT)
    return UrlError(req, "context deadline exceeded", ErrorKind::kTimeout);
  if (t.header_overflow) return UrlError(req, "response headers too large", ErrorKind::kInvalid);
  if (t.body_overflow) {
    if (!t.truncate) return UrlError(req, "response body too large", ErrorKind::kInvalid);
    t.response.body_truncated = true;
    code = CURLE_OK;
  }
  if (code != CURLE_OK) {
    std::string text = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(code));
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return UrlError(req, text, ErrorKind::kUnavailable);
  }
  long status = 0;
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
  t.response.status = static_cast<int>(status);
  for (auto& f : t.fields) t.response.headers.Add(std::move(f.name), std::move(f.value));
  return std::move(t.response);
}

namespace {

bool Unreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.' || c == '~';
}

void PercentByte(std::string& out, unsigned char c) {
  static const char kHex[] = "0123456789ABCDEF";
  out += '%';
  out += kHex[c >> 4];
  out += kHex[c & 15];
}

}  // namespace

std::string QueryEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (Unreserved(c)) {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      PercentByte(out, c);
    }
  }
  return out;
}

std::string PathEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (Unreserved(c) ||
        std::string_view("$&+:=@").find(static_cast<char>(c)) != std::string_view::npos) {
      out += static_cast<char>(c);
    } else {
      PercentByte(out, c);
    }
  }
  return out;
}

std::string FormEncode(const std::vector<std::pair<std::string, std::string>>& fields) {
  std::string out;
  for (const auto& [k, v] : fields) {
    if (!out.empty()) out += '&';
    out += QueryEscape(k);
    out += '=';
    out += QueryEscape(v);
  }
  return out;
}

}  // namespace tarnwick::base
