/*
 * Turns a connector's call description into one HTTP request, and the answer into a body, an error
 * or a probe outcome. Exchange quotes the start of a refused answer through ErrorBodyText, while
 * Probe judges by the status code alone. Since neither follows redirects, a 3xx is an error in
 * Exchange but "reachable" in Probe. The URL checks share ParsesAsURL, and PEMFromZip works on an
 * archive already in memory. Nothing is kept between calls.
 */
#include "src/ca/rest/rest.h"
#include "src/base/encoding.h"

#include <archive.h>
#include <archive_entry.h>
#include <fmt/format.h>

#include <boost/url/parse.hpp>
#include <chrono>

#include "src/base/strings.h"

namespace tarnwick::ca::rest {

std::shared_ptr<base::HttpClient> DefaultClient() {
  return std::make_shared<base::HttpClient>(std::chrono::milliseconds(30'000));
}

std::string ErrorBodyText(std::string_view body) {
  if (body.size() > kErrorBodyLimit) {
    // Cut before a character that straddles the limit, so no half UTF-8 sequence is left.
    auto continuation = [&](std::size_t i) {
      return (static_cast<unsigned char>(body[i]) & 0xC0) == 0x80;
    };
    std::size_t cut = kErrorBodyLimit;
    // Steps back at most three bytes, enough to find the lead byte of a four-byte character. If a
    // three-byte character starts at 8191, byte 8192 is a continuation, so `k` moves to 8191 and
    // the cut falls before the character.
    std::size_t k = cut;
    while (k > kErrorBodyLimit - 3 && continuation(k)) --k;
    // Four continuation bytes in a row are not valid UTF-8; the cut then stays at the limit.
    if (!continuation(k)) cut = k;
    body = body.substr(0, cut);
  }
  return std::string(base::TrimSpace(body));
}

namespace {

bool ParsesAsURL(std::string_view url) {
  // Templates carry "{id}" placeholders, which are fine in a configured URL but are not URL
  // characters; check the text with the braces percent-encoded.
  std::string text = ReplaceAll(ReplaceAll(url, "{", "%7B"), "}", "%7D");
  // parse_uri demands a scheme, so a relative reference fails here.
  return boost::urls::parse_uri(text).has_value();
}

}  // namespace

bool IsHTTPSURL(std::string_view url) {
  if (!ParsesAsURL(url)) return false;
  // The text has parsed with a scheme in front, so the first colon is the one that ends it.
  auto colon = url.find(':');
  return colon != std::string_view::npos && base::EqualFold(url.substr(0, colon), "https");
}

std::string TrimTrailingSlashes(std::string_view base) {
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  return std::string(base);
}

std::string ReplaceAll(std::string_view s, std::string_view from, std::string_view to) {
  // An empty `from` would match at `pos` without moving it, and the loop would never end.
  if (from.empty()) return std::string(s);
  std::string out;
  out.reserve(s.size());
  std::size_t pos = 0;
  while (true) {
    auto hit = s.find(from, pos);
    if (hit == std::string_view::npos) break;
    out.append(s.substr(pos, hit - pos));
    out.append(to);
    // Goes on behind the match in the source, so inserted text is not searched again and `to` may
    // contain `from`.
    pos = hit + from.size();
  }
  out.append(s.substr(pos));
  return out;
}

base::Result<std::string> Exchange(const base::Context& ctx, const base::HttpClient& http,
                                   const Call& call) {
  base::HttpRequest req;
  req.method = call.method;
  req.url = call.url;
  req.headers = call.headers;
  if (call.body) {
    req.headers.Set("Content-Type", call.content_type);
    req.body = *call.body;
  }
  req.max_body_bytes = call.body_limit;
  req.truncate_body = true;
  req.follow_redirects = false;
  TW_TRY(auto resp, http.Do(ctx, req));
  if (resp.status < 200 || resp.status > 299) {
    return base::Error(
        fmt::format("{} returned HTTP {}: {}", call.label, resp.status, ErrorBodyText(resp.body)));
  }
  return std::move(resp.body);
}

ProbeOutcome Probe(const base::Context& ctx, const base::HttpClient& http, const ProbeSpec& spec) {
  ProbeOutcome out;
  if (!ParsesAsURL(spec.url)) {
    out.result.status = kProbeFailed;
    out.error = base::Error("parse " + base::GoQuote(spec.url) + ": invalid URL",
                            base::ErrorKind::kInvalid);
    return out;
  }
  base::HttpRequest req;
  req.method = "GET";
  req.url = spec.url;
  req.headers = spec.headers;
  // The body is not looked at; read as little of it as the client allows.
  req.max_body_bytes = 64 << 10;
  req.truncate_body = true;
  req.follow_redirects = false;
  auto resp = http.Do(ctx, req);
  if (!resp) {
    out.result.status = kProbeFailed;
    out.result.message = spec.unreachable;
    out.error = std::move(resp).error();
    return out;
  }
  int code = resp->status;
  // With an empty `healthy`, a 200 falls through to the last branch and gives "reachable" without
  // an error. A 500 ends there too: the authority did answer.
  if (code >= 200 && code <= 299 && !spec.healthy.empty()) {
    out.result = {kProbeHealthy, spec.healthy, kCredentialValid, std::nullopt};
  } else if (code == 401 || code == 403) {
    out.result = {kProbeFailed, spec.rejected, kCredentialRejected, std::nullopt};
    out.error = base::Error(fmt::format("{} returned HTTP {}", spec.rejected_label, code));
  } else {
    // Calling an empty std::function throws, so a spec without `other` gets an empty message.
    out.result = {kProbeReachable, spec.other ? spec.other(code) : std::string(),
                  spec.other_credential, std::nullopt};
  }
  return out;
}

namespace {

struct ArchiveCloser {
  void operator()(struct archive* a) const { archive_read_free(a); }
};

std::string ArchiveError(struct archive* a, std::string_view fallback) {
  // libarchive may have no text to give, and what it gives belongs to the reader; it is copied
  // here, before the reader is freed.
  const char* s = archive_error_string(a);
  return std::string("zip: ") + (s && *s ? s : std::string(fallback));
}

}  // namespace

base::Result<std::string> PEMFromZip(std::string_view archive,
                                     const std::function<bool(std::string_view name)>& want,
                                     bool* not_an_archive, std::size_t total_limit) {
  if (not_an_archive) *not_an_archive = false;
  std::unique_ptr<struct archive, ArchiveCloser> a(archive_read_new());
  if (!a) return base::Error("zip: cannot allocate a reader");
  archive_read_support_format_zip(a.get());
  if (archive_read_open_memory(a.get(), archive.data(), archive.size()) != ARCHIVE_OK) {
    if (not_an_archive) *not_an_archive = true;
    return base::Error(ArchiveError(a.get(), "not a valid zip file"), base::ErrorKind::kInvalid);
  }
  std::string out;
  std::size_t total = 0;
  bool first = true;
  std::string buf(64 << 10, '\0');
  while (true) {
    struct archive_entry* entry = nullptr;
    int r = archive_read_next_header(a.get(), &entry);
    if (r == ARCHIVE_EOF) break;
    // libarchive's codes fall as severity rises, so an entry with a mere warning is still read.
    if (r < ARCHIVE_WARN) {
      // A failure before the first entry means the bytes are no ZIP archive at all.
      if (first && not_an_archive) *not_an_archive = true;
      return base::Error(ArchiveError(a.get(), "not a valid zip file"),
                         first ? base::ErrorKind::kInvalid : base::ErrorKind::kIO);
    }
    first = false;
    // This form can be null when the name does not convert to the current locale, hence the UTF-8
    // attempt; with neither, `want` sees an empty name.
    const char* name = archive_entry_pathname(entry);
    if (!name) name = archive_entry_pathname_utf8(entry);
    std::string_view entry_name = name ? name : "";
    // The next header call skips unread data, so entries passed over here do not count towards the
    // total.
    if (want && !want(entry_name)) continue;
    std::string content;
    while (content.size() < kZipEntryLimit) {
      // The last read shrinks to the space left, so `content` never grows past the entry limit.
      std::size_t room = std::min(buf.size(), kZipEntryLimit - content.size());
      la_ssize_t n = archive_read_data(a.get(), buf.data(), room);
      if (n < 0)
        return base::Error(ArchiveError(a.get(), "cannot read entry"), base::ErrorKind::kIO);
      if (n == 0) break;
      // Counted before the certificate check, so entries without one use up the total as well. By
      // default four entries of 4 MiB reach exactly 16 MiB and pass; one more byte fails.
      total += static_cast<std::size_t>(n);
      if (total > total_limit) {
        return base::Error(fmt::format("zip: archive content exceeds {} bytes", total_limit),
                           base::ErrorKind::kInvalid);
      }
      content.append(buf.data(), static_cast<std::size_t>(n));
    }
    if (content.find("BEGIN CERTIFICATE") == std::string::npos) continue;
    out += content;
    // Keeps the END line of one entry apart from the BEGIN line of the next. `out` cannot be empty
    // here, as the content just added held the marker.
    if (out.back() != '\n') out += '\n';
  }
  return out;
}


std::string Base64Encode(std::string_view bytes) {
  return base::Base64Encode(bytes);
}

base::Result<std::string> Base64Decode(std::string_view text) {
  return base::Base64Decode(text, base::Base64Form::kStd, true);
}

}  // namespace tarnwick::ca::rest
