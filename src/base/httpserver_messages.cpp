// Requests and answers as handlers see them: headers, the request's target, query, cookies and
// body, the answer's cookies, plain errors and redirects, and the text helpers they share with
// the connection code.

#include <algorithm>

#include "src/base/httpserver.h"
#include "src/base/httpserver_internal.h"
#include "src/base/strings.h"

namespace tarnwick::base::http {

namespace detail {

// Turns the raw text of HTTP messages into values that handlers can use, and their results back
// into header and body text. The helpers in detail classify bytes, decode chunked bodies as they
// arrive and format dates; header names match without regard to ASCII case. A request splits its
// target once, when built, and decodes the query on first use, keeping the result. An answer holds
// its body as one string or as borrowed pieces with an owner that keeps them alive, so code that
// replaces a body has to drop both.
bool IsTokenChar(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  // Setting bit 0x20 folds 'A' to 'Z' onto 'a' to 'z', so one range test covers both cases; '@'
  // becomes '`' and '[' becomes '{', both just outside it.
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  switch (c) {
    case '!':
    case '#':
    case '$':
    case '%':
    case '&':
    case '\'':
    case '*':
    case '+':
    case '-':
    case '.':
    case '^':
    case '_':
    case '`':
    case '|':
    case '~':
      return true;
    default:
      return false;
  }
}

// An empty string is no token, which is how FormatSetCookie comes to refuse a cookie without a
// name.
bool IsToken(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s)
    if (!IsTokenChar(c)) return false;
  return true;
}

// Gives -1 for a byte that is no hex digit, so callers must test the sign before they calculate
// with it; 'F' gives 'F' - 'A' + 10 = 15.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The result is a view into the caller's text and lives no longer than it. Line ends are not
// stripped, and text of blanks alone gives an empty view.
std::string_view TrimOWS(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The HTTP-date of a Unix second, written into `out` (29 bytes).
ChunkedDecoder::Status ChunkedDecoder::Feed(std::string_view in, size_t& used,
                                            std::string& body) {
  // The longest framing line (a size with its extensions, a trailer field), and the most bytes
  // of trailer fields: both far beyond what any client sends, and bounded.
  constexpr size_t kMaxLine = 4096;
  constexpr size_t kMaxTrailer = 16384;
  used = 0;
  // The position in the framing lives in members, so a body may be split between calls at any
  // byte. The caller goes on from in[used]; after kDone that is the first byte behind the body,
  // which may belong to the next request.
  while (used < in.size()) {
    const char c = in[used];
    switch (state_) {
      case State::kSize:
        if (c == '\r') {
          if (digits_ == 0) return Status::kMalformed;
          state_ = State::kSizeLF;
        } else if (c == '\n' || ++line_ > kMaxLine) {
          return Status::kMalformed;
        } else if (in_extension_) {
          // Extensions are skipped without being interpreted, but control bytes other than a tab
          // are still refused in them.
          if (static_cast<unsigned char>(c) < 0x20 && c != '\t') return Status::kMalformed;
        } else if (c == ';' || c == ' ' || c == '\t') {
          // White space may come between the size and an extension, nowhere else.
          if (digits_ == 0) return Status::kMalformed;
          in_extension_ = c == ';';
          after_size_ = true;
        } else {
          const int v = HexValue(c);
          // Sixteen hex digits fill the 64 bits of size_ exactly, so refusing a seventeenth keeps
          // the sum below from overflowing. Leading zeros count as digits too. For "1a", size_
          // goes from 1 to 1 * 16 + 10 = 26.
          if (v < 0 || after_size_ || ++digits_ > 16) return Status::kMalformed;
          size_ = size_ * 16 + static_cast<uint64_t>(v);
        }
        ++used;
        break;
      case State::kSizeLF:
        if (c != '\n') return Status::kMalformed;
        ++used;
        // The per-line state starts afresh for the next size line, and the trailer relies on line_
        // being 0 here. size_ needs no reset: kData counts it down to 0 before another size is
        // read.
        digits_ = 0;
        line_ = 0;
        in_extension_ = false;
        after_size_ = false;
        state_ = size_ == 0 ? State::kTrailer : State::kData;
        break;
      case State::kData: {
        // Takes what has arrived of the chunk and no more: with size_ 10 and 4 bytes at hand, n is
        // 4 and the state stays kData with 6 to go.
        const size_t n = static_cast<size_t>(std::min<uint64_t>(size_, in.size() - used));
        // Tested before the append, so the body never grows past limit_; a body of exactly limit_
        // bytes is accepted. The bytes at hand count here, not the size the chunk announces.
        if (body.size() + n > limit_) return Status::kTooLarge;
        body.append(in.substr(used, n));
        used += n;
        size_ -= n;
        if (size_ == 0) state_ = State::kDataCR;
        break;
      }
      case State::kDataCR:
        if (c != '\r') return Status::kMalformed;
        ++used;
        state_ = State::kDataLF;
        break;
      case State::kDataLF:
        if (c != '\n') return Status::kMalformed;
        ++used;
        state_ = State::kSize;
        break;
      case State::kTrailer:
        // Trailer fields are checked and dropped, not stored. trailer_bytes_ adds up over all
        // their lines, while line_ counts the current one, so that a line of length 0 can be told
        // as the end.
        if (c == '\r') {
          state_ = State::kTrailerLF;
        } else if (c == '\n' || ++trailer_bytes_ > kMaxTrailer ||
                   (static_cast<unsigned char>(c) < 0x20 && c != '\t')) {
          return Status::kMalformed;
        } else {
          ++line_;
        }
        ++used;
        break;
      case State::kTrailerLF:
        if (c != '\n') return Status::kMalformed;
        ++used;
        if (line_ == 0) return Status::kDone;  // the empty line ends the body
        line_ = 0;
        state_ = State::kTrailer;
        break;
    }
  }
  // All of the input has been consumed without reaching the end of the body; the next call needs
  // fresh bytes.
  return Status::kMore;
}

void FormatHTTPDate(int64_t unix_sec, std::string& out) {
  out = Time::FromUnix(unix_sec).DayAndTime("GMT");
}

// The Date header's value, formatted once per second per thread.
const std::string& CurrentDate() {
  // Each thread has its own copy, so no lock is needed. The returned reference stays valid for the
  // thread's life, but its text changes when a later call on that thread sees another second.
  thread_local int64_t cached_sec = -1;
  thread_local std::string cached;
  int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count();
  if (now != cached_sec) {
    FormatHTTPDate(now, cached);
    cached_sec = now;
  }
  return cached;
}

}  // namespace detail

using detail::CurrentDate;
using detail::FormatHTTPDate;
using detail::HexValue;
using detail::IsToken;
using detail::IsTokenChar;
using detail::TrimOWS;

// ---------------------------------------------------------------------------------------------
// Small text helpers.

namespace {

char LowerASCII(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

// Stops at the first bad escape with an error instead of passing it through. plus_is_space is what
// separates query text from path text, where '+' stands for itself.
Result<std::string> Unescape(std::string_view s, bool plus_is_space) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      // The length is tested first so that the two digits are not read past the end: in "%4", i +
      // 2 is 2 and the size is 2, so it is refused. The message quotes at most three bytes from
      // the '%'.
      if (i + 2 >= s.size() || HexValue(s[i + 1]) < 0 || HexValue(s[i + 2]) < 0) {
        size_t n = std::min<size_t>(3, s.size() - i);
        return Invalid("invalid URL escape \"" + std::string(s.substr(i, n)) + "\"");
      }
      out.push_back(static_cast<char>(HexValue(s[i + 1]) * 16 + HexValue(s[i + 2])));
      // Steps over the two digits; the loop itself steps over the '%'. "%2F" has become 2 * 16 +
      // 15 = 47, a '/'.
      i += 2;
    } else if (c == '+' && plus_is_space) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

bool ValidCookieValueByte(unsigned char b) {
  return b >= 0x20 && b < 0x7f && b != '"' && b != ';' && b != '\\';
}

}  // namespace

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (LowerASCII(a[i]) != LowerASCII(b[i])) return false;
  return true;
}

Result<std::string> PathUnescape(std::string_view s) { return Unescape(s, false); }
Result<std::string> QueryUnescape(std::string_view s) { return Unescape(s, true); }

// Keeps the order and the duplicates of the parameters. "q=a%20b&q=c+d&e=&bad=%zz" gives q "a b",
// q "c d" and e with an empty value; bad is left out because its escape does not decode.
std::vector<std::pair<std::string, std::string>> ParseQuery(std::string_view raw) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!raw.empty()) {
    size_t amp = raw.find('&');
    std::string_view pair = raw.substr(0, amp);
    raw = amp == std::string_view::npos ? std::string_view() : raw.substr(amp + 1);
    // A pair holding a raw ';' is dropped whole, not split there; an escaped %3B passes, as the
    // test comes before decoding.
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    size_t eq = pair.find('=');
    // The split is at the first '=', so later ones belong to the value. Without any, the whole
    // pair is the name and the value is empty.
    std::string_view k = pair.substr(0, eq);
    std::string_view v = eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
    auto dk = QueryUnescape(k);
    auto dv = QueryUnescape(v);
    if (!dk || !dv) continue;
    out.emplace_back(std::move(*dk), std::move(*dv));
  }
  return out;
}

std::string HTTPDate(Time t) {
  std::string s;
  FormatHTTPDate(t.Unix(), s);
  return s;
}

// ---------------------------------------------------------------------------------------------
// Headers.

void Headers::Add(std::string name, std::string value) {
  fields_.emplace_back(std::move(name), std::move(value));
}

// Replaces the first field of that name in place, so it keeps its position among the others, and
// removes any later ones. Add, by contrast, lets a name repeat, as Set-Cookie needs.
void Headers::Set(std::string name, std::string value) {
  auto it = std::find_if(fields_.begin(), fields_.end(),
                         [&](const Field& f) { return EqualFold(f.first, name); });
  if (it == fields_.end()) {
    fields_.emplace_back(std::move(name), std::move(value));
    return;
  }
  it->first = std::move(name);
  it->second = std::move(value);
  // name has been moved from by now, so the comparison uses the stored copy. That element lies
  // before the erased range and stays where it is.
  std::string_view n = it->first;
  auto first_after = it + 1;
  fields_.erase(std::remove_if(first_after, fields_.end(),
                               [&](const Field& f) { return EqualFold(f.first, n); }),
                fields_.end());
}

void Headers::Del(std::string_view name) {
  fields_.erase(std::remove_if(fields_.begin(), fields_.end(),
                               [&](const Field& f) { return EqualFold(f.first, name); }),
                fields_.end());
}

bool Headers::Has(std::string_view name) const { return Get(name).has_value(); }

// The first field of that name wins. The view points into the stored value, so it must not be used
// after that field is changed or removed.
std::optional<std::string_view> Headers::Get(std::string_view name) const {
  for (const auto& f : fields_)
    if (EqualFold(f.first, name)) return std::string_view(f.second);
  return std::nullopt;
}

std::vector<std::string_view> Headers::Values(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& f : fields_)
    if (EqualFold(f.first, name)) out.emplace_back(f.second);
  return out;
}

// ---------------------------------------------------------------------------------------------
// Request.

Request::Request(std::string method, std::string target, Headers headers, std::string body)
    : method_(std::move(method)),
      target_(std::move(target)),
      headers_(std::move(headers)),
      local_body_(std::move(body)) {
  ParseTarget();
}

void Request::ParseTarget() {
  std::string_view t = target_;
  size_t q = t.find('?');
  std::string_view before = t.substr(0, q);
  raw_query_ = q == std::string_view::npos ? std::string() : std::string(t.substr(q + 1));
  // Absolute form ("http://host/path"), which proxies send: the path starts after the authority.
  auto starts_fold = [&](std::string_view p) {
    return before.size() >= p.size() && EqualFold(before.substr(0, p.size()), p);
  };
  if (starts_fold("http://") || starts_fold("https://")) {
    std::string_view rest = before.substr(before.find("//") + 2);
    size_t slash = rest.find('/');
    path_ = slash == std::string_view::npos ? std::string("/") : std::string(rest.substr(slash));
  } else {
    path_ = std::string(before);
  }
}

std::optional<std::string> Request::Query(std::string_view name) const {
  for (const auto& [k, v] : QueryParams())
    if (k == name) return v;
  return std::nullopt;
}

std::vector<std::string> Request::QueryValues(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : QueryParams())
    if (k == name) out.push_back(v);
  return out;
}

const std::vector<std::pair<std::string, std::string>>& Request::QueryParams() const {
  // The parsed list is kept in the request, so repeated lookups decode once and the returned
  // reference lives as long as the request keeps that list.
  if (!query_) query_ = ParseQuery(raw_query_);
  return *query_;
}

// Searches every Cookie field in order and returns the first usable value. Names are compared with
// case; a match whose value holds a forbidden byte is passed over and the search goes on.
std::optional<std::string> Request::Cookie(std::string_view name) const {
  if (name.empty()) return std::nullopt;
  for (std::string_view line : headers_.Values("Cookie")) {
    while (!line.empty()) {
      size_t semi = line.find(';');
      std::string_view part = TrimOWS(line.substr(0, semi));
      line = semi == std::string_view::npos ? std::string_view() : line.substr(semi + 1);
      size_t eq = part.find('=');
      if (eq == std::string_view::npos) continue;
      std::string_view k = part.substr(0, eq);
      std::string_view v = part.substr(eq + 1);
      if (!IsToken(k) || k != name) continue;
      // One pair of surrounding quotes is removed before the bytes are checked, since a quote
      // inside the value is refused. The size test keeps a lone '"' from counting as both ends.
      if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
      bool ok = std::all_of(v.begin(), v.end(), [](char c) {
        return ValidCookieValueByte(static_cast<unsigned char>(c)) || c == ' ' || c == ',';
      });
      if (!ok) continue;
      return std::string(v);
    }
  }
  return std::nullopt;
}

std::string Request::remote_addr() const {
  std::string port = std::to_string(remote_port_);
  // An IPv6 address has colons of its own, so brackets set it apart from the port: "[::1]:80".
  if (remote_ip_.find(':') != std::string::npos) return "[" + remote_ip_ + "]:" + port;
  return remote_ip_ + ":" + port;
}

// A missing name gives an empty view, the same as a name stored with an empty value.
std::string_view Request::PathValue(std::string_view name) const {
  for (const auto& [k, v] : path_values_)
    if (k == name) return v;
  return {};
}

void Request::SetPathValue(std::string name, std::string value) {
  for (auto& [k, v] : path_values_) {
    if (k == name) {
      v = std::move(value);
      return;
    }
  }
  path_values_.emplace_back(std::move(name), std::move(value));
}

// A request with a source_ leaves the reading and the limit to it; otherwise the body given at
// construction is used. That one is returned as a copy, so it can be read again, and a length
// equal to the limit passes.
Result<std::string> Request::ReadBody(size_t limit) {
  if (source_) return source_->ReadBody(limit);
  std::string& b = *local_body_;
  if (b.size() > limit) return Error(std::string(kBodyTooLarge), ErrorKind::kInvalid);
  return b;
}

// Recognises the error by its whole message, so a caller that adds text to it would no longer get
// a match.
bool IsBodyTooLarge(const Error& e) { return e.message() == kBodyTooLarge; }

// ---------------------------------------------------------------------------------------------
// Response.

std::string FormatSetCookie(const Cookie& c) {
  if (!IsToken(c.name)) return {};
  std::string out = c.name;
  out += '=';
  std::string value;
  // Forbidden bytes are left out instead of failing the cookie: x;"\y gives xy. Spaces and commas
  // pass this test and make the value go out in quotes.
  for (unsigned char b : c.value)
    if (ValidCookieValueByte(b)) value.push_back(static_cast<char>(b));
  if (value.find_first_of(" ,") != std::string::npos) {
    out += '"';
    out += value;
    out += '"';
  } else {
    out += value;
  }
  // A ';' in a path or domain would begin another attribute, so "/x;Secure" must not be written;
  // the attribute is then omitted and the cookie still sent.
  auto attr_ok = [](std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char ch) {
      unsigned char u = static_cast<unsigned char>(ch);
      return u >= 0x20 && u < 0x7f && ch != ';';
    });
  };
  if (!c.path.empty() && attr_ok(c.path)) out += "; Path=" + c.path;
  if (!c.domain.empty() && attr_ok(c.domain)) out += "; Domain=" + c.domain;
  if (c.expires && !c.expires->IsZero() && c.expires->UTC().year >= 1601)
    out += "; Expires=" + HTTPDate(*c.expires);
  // An unset max_age writes nothing, while zero or a negative number writes Max-Age=0, which tells
  // the browser to drop the cookie at once.
  if (c.max_age) out += "; Max-Age=" + std::to_string(*c.max_age > 0 ? *c.max_age : 0);
  if (c.http_only) out += "; HttpOnly";
  if (c.secure) out += "; Secure";
  if (EqualFold(c.same_site, "Strict"))
    out += "; SameSite=Strict";
  else if (EqualFold(c.same_site, "Lax"))
    out += "; SameSite=Lax";
  else if (EqualFold(c.same_site, "None"))
    out += "; SameSite=None";
  return out;
}

void Response::SetCookie(const Cookie& c) {
  std::string v = FormatSetCookie(c);
  // Empty text means the name was no token; no header is added then, and the caller is not told.
  if (!v.empty()) headers.Add("Set-Cookie", std::move(v));
}

// pieces is a view of views: keep has to own both the array and the bytes it points to, until the
// answer has been written or the pieces are replaced.
void Response::SetBodyPieces(std::span<const std::string_view> pieces,
                             std::shared_ptr<const void> keep) {
  body.clear();
  pieces_ = pieces;
  keep_ = std::move(keep);
}

size_t Response::BodySize() const {
  size_t n = body.size();
  for (std::string_view p : pieces_) n += p.size();
  return n;
}

void Response::JoinBodyPieces() {
  if (pieces_.empty()) return;
  body.reserve(BodySize());
  for (std::string_view p : pieces_) body += p;
  // The text has been copied by now. The views are cleared before their owner is let go, so they
  // never point at freed memory.
  pieces_ = {};
  keep_.reset();
}

// Back to an answer nobody has touched, the pause before sending included.
void Response::Reset() {
  status = 200;
  headers.clear();
  body.clear();
  pieces_ = {};
  keep_.reset();
  send_after_ = {};
}

void PlainError(Response& resp, int status, std::string_view text) {
  resp.status = status;
  // A length set earlier would describe the body that is being replaced.
  resp.headers.Del("Content-Length");
  resp.headers.Set("Content-Type", "text/plain; charset=utf-8");
  resp.headers.Set("X-Content-Type-Options", "nosniff");
  resp.SetBodyPieces({}, nullptr);  // the error replaces any body, one of pieces too
  // The old body and pieces are already gone here, so text must not point into them.
  resp.body.assign(text);
  resp.body.push_back('\n');
}

void Redirect(const Request& req, Response& resp, std::string_view location, int status) {
  resp.status = status;
  resp.headers.Set("Location", std::string(location));
  resp.SetBodyPieces({}, nullptr);
  // Other methods get the Location header and an empty body. HEAD gets the same text as GET, so
  // that the length worked out from it agrees.
  if (req.method() == "GET" || req.method() == "HEAD") {
    if (!resp.headers.Has("Content-Type"))
      resp.headers.Set("Content-Type", "text/html; charset=utf-8");
    // The location goes into an HTML attribute here, so markup characters are escaped:
    // "/a?x=1&y=2" becomes "/a?x=1&amp;y=2". The Location header above carries it unescaped.
    std::string esc;
    for (char c : location) {
      switch (c) {
        case '&':
          esc += "&amp;";
          break;
        case '<':
          esc += "&lt;";
          break;
        case '>':
          esc += "&gt;";
          break;
        case '"':
          esc += "&#34;";
          break;
        case '\'':
          esc += "&#39;";
          break;
        default:
          esc.push_back(c);
      }
    }
    const char* text = status == 301   ? "Moved Permanently"
                       : status == 302 ? "Found"
                       : status == 303 ? "See Other"
                       : status == 307 ? "Temporary Redirect"
                       : status == 308 ? "Permanent Redirect"
                                       : "Redirect";
    resp.body = "<a href=\"" + esc + "\">" + text + "</a>.\n\n";
  }
}

}  // namespace tarnwick::base::http
