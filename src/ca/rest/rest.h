// Pieces shared by the REST connectors (DigiCert, GoDaddy, The SSL Store, generic REST): the JSON
// exchange, the reachability probe, the HTTPS check of configured URLs, certificate gathering
// from ZIP archives, and standard base64.
//
// None of these follows a redirect: a 3xx answer is an answer like any other, so credentials
// carried in custom headers never travel to a host the operator did not configure.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "src/base/context.h"
#include "src/base/error.h"
#include "src/base/httpclient.h"
#include "src/ca/provider.h"

namespace tarnwick::ca::rest {

// Answer bodies are read up to this many bytes unless a connector says otherwise; a longer body
// is cut there.
inline constexpr std::size_t kBodyLimit = 10 << 20;
// An error text quotes at most this many bytes of the authority's answer body, so that a huge
// error page never ends up in job records, the certificate record, the health file or mails.
inline constexpr std::size_t kErrorBodyLimit = 8192;
// One ZIP entry is read up to this many bytes (the rest is ignored) ...
inline constexpr std::size_t kZipEntryLimit = 4 << 20;
// ... and all entries together up to this many; more is an error (a ZIP bomb must not make us
// inflate gigabytes).
inline constexpr std::size_t kZipTotalLimit = 16 << 20;

// The HTTP client a connector uses when none is handed in: 30 seconds overall.
std::shared_ptr<base::HttpClient> DefaultClient();

// The first kErrorBodyLimit bytes of an answer body (never splitting a UTF-8 sequence), trimmed
// of white space.
std::string ErrorBodyText(std::string_view body);

// Whether `url` parses as a URL whose scheme is https (compared without regard to case). "{id}"
// placeholders of URL templates are accepted.
bool IsHTTPSURL(std::string_view url);

// `base` with every trailing "/" removed.
std::string TrimTrailingSlashes(std::string_view base);

// Replaces every occurrence of `from` in `s` by `to`.
std::string ReplaceAll(std::string_view s, std::string_view from, std::string_view to);

// One JSON exchange of a connector.
struct Call {
  std::string method = "GET";
  std::string url;
  // The credential header(s) and Accept; Content-Type is added when `body` is set.
  base::HttpHeaders headers;
  // The encoded request value, when there is one.
  std::optional<std::string> body;
  std::string content_type = "application/json";
  // The answer body is read up to this many bytes; a longer one is cut there.
  std::size_t body_limit = kBodyLimit;
  // Names the authority in "<label> returned HTTP %d: %s".
  std::string label;
};

// Sends the exchange and returns the body of a 2xx answer. Transport failures come back as the
// HTTP client reports them; any other status fails with "<label> returned HTTP %d: %s" and the
// start of the body (ErrorBodyText).
base::Result<std::string> Exchange(const base::Context& ctx, const base::HttpClient& http,
                                   const Call& call);

// Parameters of a reachability probe: one GET whose body is not looked at, mapped to a
// ProbeResult.
struct ProbeSpec {
  std::string url;
  base::HttpHeaders headers;
  // Message for "no answer".
  std::string unreachable;
  // Message for 2xx; empty means a 2xx answer is treated like any other status.
  std::string healthy;
  // Message and error label for 401 and 403: the error reads "<rejected_label> returned HTTP %d".
  std::string rejected;
  std::string rejected_label;
  // Message for every other status, given the code, and its credential status.
  std::function<std::string(int)> other;
  std::string other_credential = kCredentialUnknown;
};

ProbeOutcome Probe(const base::Context& ctx, const base::HttpClient& http, const ProbeSpec& spec);

// Gathers the certificates of a ZIP archive: every entry that `want` accepts (all when it is
// empty), in archive order, is read up to kZipEntryLimit bytes; an entry whose content holds
// "BEGIN CERTIFICATE" is appended, followed by "\n" unless it ends with one. An archive that
// cannot be opened (then `*not_an_archive` is set), an entry that cannot be read and more than
// `total_limit` bytes of content are errors. The result may be empty.
base::Result<std::string> PEMFromZip(std::string_view archive,
                                     const std::function<bool(std::string_view name)>& want = {},
                                     bool* not_an_archive = nullptr,
                                     std::size_t total_limit = kZipTotalLimit);

// Standard base64 with padding.
std::string Base64Encode(std::string_view bytes);
// Standard base64 with padding; line breaks are ignored. The error reads like Go's:
// "illegal base64 data at input byte N".
base::Result<std::string> Base64Decode(std::string_view text);

}  // namespace tarnwick::ca::rest
