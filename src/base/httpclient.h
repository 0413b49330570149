// The outgoing HTTP client (libcurl, OpenSSL build) used for every call to a certificate
// authority, mail API or identity provider.
//
// - One overall time-out per client (zero means none), replaceable per request; the Context's
//   deadline and stop token abort a transfer at once, in any phase (name lookup, connect, TLS,
//   waiting for the answer, reading the body).
// - TLS peers are verified against the system trust store and, in addition, against the
//   certificates in the file named by SSL_CERT_FILE (read when the client is made), which is how a
//   test trusts its own local CA.
// - Redirects are not followed: a 3xx answer is returned to the caller as it is.
// - The answer's body is capped (10 MiB by default); a longer one is the error
//   "response body too large", or is cut at the cap when the request asks for that.
// - Header names and values with CR, LF or NUL, and URLs with spaces or control bytes, are
//   refused before anything is sent.
// - Transport errors read like Go's: `Post "https://x/y": context deadline exceeded`.
//
// One client may be used from many threads at once: each request has its own curl handles.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "src/base/context.h"
#include "src/base/error.h"

namespace tarnwick::base {

struct HttpHeader {
  std::string name;
  std::string value;
};

// An ordered list of header fields with case-insensitive lookup; a name may occur many times.
class HttpHeaders {
 public:
  HttpHeaders() = default;
  HttpHeaders(std::initializer_list<HttpHeader> items) : items_(items) {}

  // Appends one field, keeping any earlier ones of the same name.
  void Add(std::string name, std::string value);
  // Replaces every field of that name with this one value.
  void Set(std::string name, std::string value);
  void Remove(std::string_view name);
  // The first value of the name, or "" when it is absent.
  std::string Get(std::string_view name) const;
  // Every value of the name, in order.
  std::vector<std::string> Values(std::string_view name) const;
  bool Has(std::string_view name) const;

  const std::vector<HttpHeader>& items() const { return items_; }
  bool empty() const { return items_.empty(); }
  std::size_t size() const { return items_.size(); }

 private:
  std::vector<HttpHeader> items_;
};

struct HttpRequest {
  std::string method = "GET";
  std::string url{};
  // Sent in this order. Content-Length, Transfer-Encoding and Connection are the client's own and
  // are ignored here. When no Content-Type is given none is sent.
  HttpHeaders headers{};
  std::string body{};
  // Replaces the client's overall time-out for this request (zero: none).
  std::optional<std::chrono::milliseconds> timeout{};
  // Replaces the client's cap on the answer's body.
  std::optional<std::size_t> max_body_bytes{};
  // Cut an overlong body at the cap (and set `body_truncated`) instead of failing.
  bool truncate_body = false;
  // Follow up to 10 redirects (http and https only); off unless a caller asks for it.
  bool follow_redirects = false;
};

struct HttpResponse {
  int status = 0;
  // The reason phrase as the server sent it (HTTP/2 has none).
  std::string reason{};
  HttpHeaders headers{};
  std::string body{};
  bool body_truncated = false;

  // "404 Not Found": the code and the reason phrase (the standard one when the server sent none).
  std::string StatusText() const;
};

struct HttpClientOptions {
  // Overall time-out of each request, from start to the last byte of the body; zero means none.
  std::chrono::milliseconds timeout{0};
  // Cap on the bytes of an answer's body.
  std::size_t max_body_bytes = 10 << 20;
  std::string user_agent = "tarnwick";
  // The trust bundle used as the system store; empty means libcurl's own (the system's).
  std::string system_ca_file{};
  // Certificates trusted in addition to the system store; absent means the file named by
  // SSL_CERT_FILE when that is set.
  std::optional<std::string> extra_ca_file{};
};

class HttpClient {
 public:
  explicit HttpClient(HttpClientOptions options = {});
  explicit HttpClient(std::chrono::milliseconds timeout);

  // Sends the request and reads the whole answer. Any answer from the server, a 4xx, 5xx or 3xx
  // included, is a success here; errors are for requests that could not be made or answers that
  // could not be read.
  Result<HttpResponse> Do(const Context& ctx, const HttpRequest& request) const;
  Result<HttpResponse> Get(const Context& ctx, std::string url, HttpHeaders headers = {}) const;
  Result<HttpResponse> Post(const Context& ctx, std::string url, std::string content_type,
                            std::string body, HttpHeaders headers = {}) const;

  std::chrono::milliseconds timeout() const;
  std::size_t max_body_bytes() const;

  struct Impl;

 private:
  std::shared_ptr<const Impl> impl_;
};

// application/x-www-form-urlencoded: "k=v&k2=v2" in the given order, each part query-escaped.
std::string FormEncode(const std::vector<std::pair<std::string, std::string>>& fields);
// Escapes text for a query component: letters, digits, "-", "_", ".", "~" stay, a space becomes
// "+", every other byte "%XX" with upper-case hex digits.
std::string QueryEscape(std::string_view s);
// Escapes text for one URL path segment: letters, digits, "-", "_", ".", "~" and "$&+:=@" stay,
// every other byte ("/" included) becomes "%XX" with upper-case hex digits.
std::string PathEscape(std::string_view s);

}  // namespace tarnwick::base
