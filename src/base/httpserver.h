// The HTTP/1.1 server of the platform layer.
//
// I/O is asynchronous (Boost.Beast's parser, one I/O loop per core, each with its own io_context
// and a share of the connections). A request whose handler answers from memory (most GETs) runs on
// the thread of its loop that read the request, and that thread writes the answer, so it costs no
// hand-off between threads. A request whose handler waits (a durable write, an outside call, key
// generation) runs on one of a few pools of threads (`ServerOptions::pools`, chosen per request by
// `ServerOptions::dispatch`), and its answer is written by its loop once the handler returns, so
// a waiting handler never holds up the other connections of its loop and reads never wait behind
// writes. A pool has a fixed number of threads and a bounded queue: a request that finds every
// thread busy waits in the queue, holding no thread and no loop, and one that finds the queue full
// is answered 503 with Retry-After at once. A handler on a loop that blocks after all (or announces
// a wait, base::WillWait) gets its loop handed to another thread, at most `max_extra_threads` of
// them for all loops together, each ending within `worker_idle_timeout` once idle. The server's
// threads therefore never exceed ThreadCeiling(), whatever the load.
//
// Per connection the server enforces the limits in `Limits`: the request headers must arrive
// within `read_header_timeout` and fit in `max_header_bytes` (larger: 431 and the connection is
// closed), the body must arrive within `read_body_timeout`, the answer must be written within
// `write_timeout` counted from its first byte (a handler itself may run for as long as it needs),
// and an idle keep-alive connection is closed after `idle_timeout`. A malformed request is
// answered 400 and the connection closed: among others a folded header line (refused, not
// unfolded), a Host that is no host and port (a port beyond 65535 included), an absolute-form
// target naming another host than Host, Content-Length values that do not all say the length in
// the same words, and a chunked body whose lines do not end in CRLF. A Transfer-Encoding other
// than "chunked" alone is answered 501 and the connection closed.
//
// The body is read before the handler runs, without holding a thread, at most
// `ServerOptions::max_body_bytes`; Request::ReadBody then applies the endpoint's own limit. A body
// that is too large, or that does not arrive in time, is reported by ReadBody and the connection
// is closed after the answer; a chunked body that does not parse is answered 400 and the
// connection closed. Large bodies are read a few at a time, each once its endpoint has admitted
// it (`ServerOptions::admit_body`).
//
// Answers always carry Content-Length (except 1xx, 204 and 304, which have no body), a Date, and a
// Content-Type of "text/plain; charset=utf-8" when the handler set none and wrote a body. HEAD
// answers carry the headers and the length of the GET answer without its body.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "src/base/context.h"
#include "src/base/error.h"
#include "src/base/time.h"

namespace tarnwick::base::http {

using namespace std::chrono_literals;

// Header fields in order of arrival or insertion; names compare case-insensitively and a name may
// occur several times (Set-Cookie, X-Forwarded-For).
class Headers {
 public:
  using Field = std::pair<std::string, std::string>;

  void Add(std::string name, std::string value);
  // Replaces every field of this name by one field.
  void Set(std::string name, std::string value);
  void Del(std::string_view name);
  bool Has(std::string_view name) const;
  // The first value of the name, or nothing.
  std::optional<std::string_view> Get(std::string_view name) const;
  // Every value of the name, in order.
  std::vector<std::string_view> Values(std::string_view name) const;

  const std::vector<Field>& fields() const { return fields_; }
  size_t size() const { return fields_.size(); }
  bool empty() const { return fields_.empty(); }
  void clear() { fields_.clear(); }
  auto begin() const { return fields_.begin(); }
  auto end() const { return fields_.end(); }

 private:
  std::vector<Field> fields_;
};

// ASCII case-insensitive equality, as header names and methods need it.
bool EqualFold(std::string_view a, std::string_view b);

// Percent-decoding of one path segment ("%2F" becomes "/", "+" stays "+"); an invalid escape is
// an error.
Result<std::string> PathUnescape(std::string_view s);
// Percent-decoding of a query component: also "+" becomes a space.
Result<std::string> QueryUnescape(std::string_view s);
// Parses a raw query string into decoded name/value pairs in order. Pairs with an invalid escape
// or a ";" are skipped, as browsers' forms never produce them.
std::vector<std::pair<std::string, std::string>> ParseQuery(std::string_view raw);

// The text of the HTTP-date form used by Date and Expires: "Mon, 02 Jan 2006 15:04:05 GMT".
std::string HTTPDate(Time t);

namespace detail {
class BodySource;
}

// One request as the handler sees it. A handler owns it for the length of its call.
class Request {
 public:
  // A request built in-process (tests, internal calls): `body` is what ReadBody returns.
  Request(std::string method, std::string target, Headers headers = {}, std::string body = {});

  const std::string& method() const { return method_; }
  // The request target as sent ("/api/x?a=1").
  const std::string& target() const { return target_; }
  // The path of the target, raw (not percent-decoded), without the query.
  std::string_view path() const { return path_; }
  // The query string after "?", raw; empty when there is none.
  std::string_view raw_query() const { return raw_query_; }
  // 10 for HTTP/1.0, 11 for HTTP/1.1.
  int version() const { return version_; }

  // Decoded query parameters: the first value of a name, every value, or all pairs in order.
  std::optional<std::string> Query(std::string_view name) const;
  std::vector<std::string> QueryValues(std::string_view name) const;
  const std::vector<std::pair<std::string, std::string>>& QueryParams() const;

  const Headers& headers() const { return headers_; }
  std::optional<std::string_view> Header(std::string_view name) const { return headers_.Get(name); }
  std::vector<std::string_view> HeaderValues(std::string_view name) const {
    return headers_.Values(name);
  }
  // The Host header, or empty.
  std::string_view host() const { return headers_.Get("Host").value_or(std::string_view()); }
  // The value of the first cookie of this name across all Cookie headers (surrounding double
  // quotes removed); malformed cookie pairs are ignored.
  std::optional<std::string> Cookie(std::string_view name) const;

  // The peer of the connection: IP text ("127.0.0.1", "::1"; IPv4-mapped IPv6 shown as IPv4),
  // its port, and both as "ip:port" ("[::1]:5000" for IPv6).
  const std::string& remote_ip() const { return remote_ip_; }
  uint16_t remote_port() const { return remote_port_; }
  std::string remote_addr() const;
  void SetRemote(std::string ip, uint16_t port) {
    remote_ip_ = std::move(ip);
    remote_port_ = port;
  }

  // The request's context: its stop is requested when the client closes the connection while the
  // handler runs, and when the server shuts down. Handlers hand it (or a context derived from it
  // with a deadline) to every outgoing call, so that work for a client that has gone stops.
  // A request built in-process has a context that never stops unless one is set.
  const Context& context() const { return context_; }
  void SetContext(Context c) { context_ = std::move(c); }

  // Values of the router's "{name}" segments, percent-decoded; empty when absent.
  std::string_view PathValue(std::string_view name) const;
  void SetPathValue(std::string name, std::string value);

  // The whole body, at most `limit` bytes. A larger body gives an error for which
  // IsBodyTooLarge holds (the handler answers it, e.g. 413) and the connection is closed after
  // the answer. A body that did not arrive in time gives a kTimeout error. The body has been read
  // before the handler runs, so this never waits; calling it again returns the same body.
  Result<std::string> ReadBody(size_t limit);

 private:
  friend class detail::BodySource;
  void ParseTarget();

  std::string method_;
  std::string target_;
  std::string path_;
  std::string raw_query_;
  int version_ = 11;
  Headers headers_;
  std::string remote_ip_;
  uint16_t remote_port_ = 0;
  std::vector<std::pair<std::string, std::string>> path_values_;
  Context context_;
  mutable std::optional<std::vector<std::pair<std::string, std::string>>> query_;
  std::optional<std::string> local_body_;
  detail::BodySource* source_ = nullptr;
};

// The error text of a body over its limit.
inline constexpr std::string_view kBodyTooLarge = "http: request body too large";
bool IsBodyTooLarge(const Error& e);

// A Set-Cookie value. An empty `same_site` sends no SameSite attribute; otherwise "Strict",
// "Lax" or "None". `max_age` set sends Max-Age (a value <= 0 sends "Max-Age=0", which deletes).
struct Cookie {
  std::string name;
  std::string value;
  std::string path;
  std::string domain;
  std::optional<int64_t> max_age;
  std::optional<Time> expires;
  bool secure = false;
  bool http_only = false;
  std::string same_site;
};
// The Set-Cookie header value; empty when the name is not a valid token. Bytes that a cookie
// value may not hold are dropped; a value with a space or comma is sent in double quotes.
std::string FormatSetCookie(const Cookie& c);

// The answer a handler fills in; the server writes it when the handler returns.
class Response {
 public:
  int status = 200;
  Headers headers;
  std::string body;

  void SetHeader(std::string name, std::string value) {
    headers.Set(std::move(name), std::move(value));
  }
  void AddHeader(std::string name, std::string value) {
    headers.Add(std::move(name), std::move(value));
  }
  void SetCookie(const Cookie& c);
  void Write(std::string_view s) { body.append(s); }
  // Makes the body `pieces`, sent one after another as they stand (after `body`, which this
  // clears): a large answer made of texts kept elsewhere reaches the socket without being
  // copied into one buffer first. `keep` holds the list of pieces and what they point into,
  // unchanged, until the answer has been written or Reset.
  void SetBodyPieces(std::span<const std::string_view> pieces, std::shared_ptr<const void> keep);
  std::span<const std::string_view> body_pieces() const { return pieces_; }
  // The length of the body as sent.
  size_t BodySize() const;
  // Joins the body's pieces into `body`, for callers that read an answer in process.
  void JoinBodyPieces();
  // Holds the answer back until `pause` has passed since the handler returned; the connection
  // waits on a timer of its loop meanwhile, holding no thread. For answers that should not come
  // quickly (a failed sign-in), so that a client asking again and again gets few answers a
  // second on each connection. A response read in process only carries the value.
  void SendAfter(std::chrono::milliseconds pause) { send_after_ = pause; }
  std::chrono::milliseconds send_after() const { return send_after_; }
  // Back to the state of a fresh response.
  void Reset();

 private:
  std::span<const std::string_view> pieces_;
  std::shared_ptr<const void> keep_;
  std::chrono::milliseconds send_after_{0};
};

// A plain-text error answer: Content-Type "text/plain; charset=utf-8", nosniff, and `text`
// followed by a newline as the body.
void PlainError(Response& resp, int status, std::string_view text);
// A redirect to `location` with `status`; GET and HEAD get a short HTML body naming the target.
void Redirect(const Request& req, Response& resp, std::string_view location, int status);

// Handlers run synchronously on a thread of the server; an exception escaping one is answered
// 500.
using Handler = std::function<void(Request&, Response&)>;

// Where a request's handler runs, decided from the request (its head and body read) before the
// handler: kOnLoop, or the index of one of ServerOptions::pools.
inline constexpr int kOnLoop = -1;
using Dispatcher = std::function<int(const Request&)>;

// A pool of threads for handlers that wait.
struct Pool {
  unsigned threads = 0;  // 0: one per I/O loop
  // Requests that wait for a thread of the pool while all of them run handlers; one more is
  // answered 503 with Retry-After.
  size_t queue = 1024;
  // A 503 of this pool is held back this long (Response::SendAfter), so that a client asking
  // again at once gets few of them a second on each connection.
  std::chrono::milliseconds busy_pause{0};
};

// What the server reads of one request's body, decided from the request's head before any of
// the body is read (ServerOptions::admit_body).
struct BodyAdmission {
  // The most of the body that is read (the server's own cap applies as well). A declared length
  // over it is not read at all and a chunked body is cut off there: ReadBody reports the body
  // too large, and the connection closes after the answer.
  size_t limit = std::numeric_limits<size_t>::max();
  // Whom the body's large-body slot is counted against: the peer's address (empty: the address
  // of the connection) and, when the endpoint knows it, the caller (empty: none). Each of them
  // holds at most `large_body_slots_per_client` slots at once.
  std::string client;
  std::string caller;
};
using BodyAdmitter = std::function<BodyAdmission(const Request&)>;

struct Limits {
  std::chrono::milliseconds read_header_timeout = 10s;
  size_t max_header_bytes = 16384;
  std::chrono::milliseconds read_body_timeout = 30s;
  std::chrono::milliseconds write_timeout = 30s;
  std::chrono::milliseconds idle_timeout = 60s;
};

struct ServerOptions {
  Limits limits;
  unsigned io_threads = 0;  // I/O loops; 0: one per core
  // The pools of threads for handlers that wait; empty: one pool of the defaults of Pool.
  std::vector<Pool> pools;
  // Chooses a request's pool (or kOnLoop). Absent: GET, HEAD and OPTIONS run on the loop, every
  // other method on pool 0.
  Dispatcher dispatch;
  // The seconds a 503 of a full pool asks the client to wait (Retry-After).
  std::chrono::seconds busy_retry_after{1};
  // Threads that a loop whose handler blocks gets beside its own, for all loops together (0: as
  // many as there are loops); at the ceiling a blocking handler keeps its loop until it returns.
  unsigned max_extra_threads = 0;
  // An extra thread that a blocked handler brought to its loop ends after idling this long.
  std::chrono::milliseconds worker_idle_timeout = 1s;
  // Connections open at once; a connection over the limit is closed as soon as it is accepted.
  // The shipped service unit allows 16384 descriptors: these connections, and as many again
  // for the files, outgoing connections and child processes of the handlers, with room left.
  // Near the limit (from fifteen sixteenths of it on) each new connection closes the oldest idle
  // keep-alive connection, or when there is none the oldest connection that has sent nothing
  // yet, so that connections without work give way to clients with work.
  size_t max_connections = 4096;
  // Connections open at once from one client address (0: no cap), so that one address cannot
  // take the server; a connection over it is closed as soon as it is accepted. Addresses in
  // `uncapped_clients` (CIDR networks: the trusted proxies, whose connections carry many clients)
  // are exempt.
  size_t max_connections_per_client = 256;
  std::vector<std::string> uncapped_clients;
  // The largest body that is read; every endpoint's own limit is at most this.
  size_t max_body_bytes = 2 * 1024 * 1024;
  // Bodies up to this size are read at once; larger ones, and chunked ones, wait for one of
  // `large_body_slots`, so that the memory held by bodies in flight stays bounded. One client
  // holds at most `large_body_slots_per_client` of them at once (0: no cap), counted per address
  // and per caller (BodyAdmission), so that neither one address nor one caller from many
  // addresses can keep the large bodies of the others waiting.
  size_t small_body_bytes = 64 * 1024;
  size_t large_body_slots = 16;
  size_t large_body_slots_per_client = 4;
  // Asked, once the head of a request whose body would need a slot has arrived and before any of
  // the body is read, how much of the body to read and whom to count its slot against, so that a
  // slot goes only to a body that its endpoint takes, from a caller that the endpoint accepts.
  // It runs on the loop's thread as a handler does. A body whose admitted limit is at most
  // `small_body_bytes` is read at once, without a slot. Absent: up to `max_body_bytes`, counted
  // against the peer's address.
  BodyAdmitter admit_body;
};

namespace detail {
class ServerImpl;
}

class Server {
 public:
  explicit Server(Handler handler, ServerOptions options = {});
  ~Server();  // stops
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds "host:port" (":8080" is every address, IPv6 as "[::1]:8080", port 0 picks a free
  // one) and starts serving on the I/O threads.
  Status Listen(std::string_view address);
  // The bound port and address ("127.0.0.1:8080", "[::]:8080") after Listen.
  uint16_t port() const;
  std::string address() const;
  // Blocks until Stop; returns what ended serving (Ok after Stop).
  Status Serve();
  // Stops accepting, closes every connection, waits for running handlers, ends the threads.
  void Stop();

  // Counts of the server's own work, for tests and benchmarks: loops handed on by a handler
  // about to wait (base::WillWait), the threads started for that (the others were waiting
  // threads of the loop, handed it back), the threads waiting now to be handed a loop, the extra
  // threads of the loops now, requests run on a pool, and those answered 503 because the pool's
  // queue was full.
  struct Counters {
    uint64_t hand_offs = 0;
    uint64_t hand_off_threads = 0;
    uint64_t waiting_threads = 0;
    uint64_t extra_threads = 0;
    uint64_t pooled = 0;
    uint64_t busy = 0;
  };
  Counters counters() const;
  // The most threads the server runs at once, whatever the load: one per loop, the loops' extra
  // threads, every pool's threads, and the accepting and monitoring threads.
  size_t ThreadCeiling() const;

 private:
  std::unique_ptr<detail::ServerImpl> impl_;
};

namespace detail {
// Where a request's body comes from: the connection it arrived on.
class BodySource {
 public:
  virtual ~BodySource() = default;
  virtual Result<std::string> ReadBody(size_t limit) = 0;

 protected:
  friend struct BodySourceAccess;
  static void Attach(Request& r, BodySource* s) { r.source_ = s; }
  static void SetVersion(Request& r, int v) { r.version_ = v; }
};
struct BodySourceAccess {
  static void SetVersion(Request& r, int v) { BodySource::SetVersion(r, v); }
};

// One request head read the way the server reads it from a connection: whether the bytes hold a
// whole head, the status the server refuses it with (0 when accepted), and the request as the
// handler would see it. The server and the fuzz target of the parser share it.
struct ParsedHead {
  bool complete = true;
  size_t consumed = 0;
  int status = 0;
  std::optional<Request> request;
  bool keep_alive = false;
  bool expect_continue = false;
  bool has_body = false;
  bool chunked = false;
  std::optional<uint64_t> content_length;
};
ParsedHead ParseRequestHead(std::string_view bytes, size_t max_header_bytes);
}  // namespace detail

}  // namespace tarnwick::base::http
