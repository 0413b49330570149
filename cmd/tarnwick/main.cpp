// tarnwick: issues one certificate through the Sectigo connector. It reads one issuance request
// as JSON on standard input, runs the issuance with an engine of its own (key and CSR
// generation, enrolment, polling, download, certificate files under the artifact root) and
// writes the outcome as one JSON line on standard output: the issuance result, or
// {"kind", "message", "status": "failed"} with exit status 1. Nothing is written to standard
// error. It shares only the configuration file and the artifact directory with the server.
#include <unistd.h>

#include <boost/json.hpp>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "src/artifacts/store.h"
#include "src/base/context.h"
#include "src/base/error.h"
#include "src/base/httpclient.h"
#include "src/base/json.h"
#include "src/base/time.h"
#include "src/ca/sectigo/client.h"
#include "src/config/config.h"
#include "src/engine/engine.h"
#include "src/model/issuance.h"

namespace tarnwick {
namespace {

// At most this much of standard input is read.
constexpr std::size_t kMaxInputBytes = 65536;

// The failure kinds: the step that failed.
constexpr const char* kKindConfiguration = "configuration";
constexpr const char* kKindProvider = "provider";
constexpr const char* kKindRequest = "request";
constexpr const char* kKindIssuance = "issuance";
constexpr const char* kKindOutput = "output";

// Writes the whole text to standard output; false when that failed.
bool writeOut(std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(STDOUT_FILENO, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// The failure line of the kind and the error; returns the exit status 1.
int fail(const char* kind, const std::string& message) {
  std::string line;
  base::json::Writer w(line);
  w.BeginObject();
  w.Key("kind");
  w.String(kind);
  w.Key("message");
  w.String(message);
  w.Key("status");
  w.String("failed");
  w.EndObject();
  line += '\n';
  writeOut(line);
  return 1;
}

// Standard input, cut at kMaxInputBytes.
base::Result<std::string> readInput() {
  std::string data;
  char buf[8192];
  while (data.size() < kMaxInputBytes) {
    std::size_t want = std::min(sizeof buf, kMaxInputBytes - data.size());
    ssize_t n = ::read(STDIN_FILENO, buf, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Error(std::string("read standard input: ") + std::strerror(errno));
    }
    if (n == 0) break;
    data.append(buf, static_cast<std::size_t>(n));
  }
  return data;
}

// Decodes exactly one IssueRequest object from the input; only white space may follow it.
base::Result<model::IssueRequest> decodeRequest(std::string_view text) {
  boost::json::parse_options opts;
  opts.max_depth = 64;
  boost::json::stream_parser p({}, opts);
  boost::system::error_code ec;
  std::size_t used = p.write_some(text.data(), text.size(), ec);
  if (!ec && !p.done()) p.finish(ec);
  if (ec) return base::Error("invalid JSON: " + ec.message(), base::ErrorKind::kInvalid);
  boost::json::value doc;
  try {
    doc = p.release();
  } catch (const std::exception& e) {
    return base::Error(std::string("invalid JSON: ") + e.what(), base::ErrorKind::kInvalid);
  }
  model::IssueRequest req;
  TW_CHECK(base::json::Decode(doc, req, base::json::DecodeOptions{true}));
  for (std::size_t i = used; i < text.size(); ++i) {
    char c = text[i];
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r')
      return base::Error("input must contain exactly one JSON object", base::ErrorKind::kInvalid);
  }
  return req;
}

int run() {
  // 1. The configuration, and with it the Sectigo client secret.
  auto loaded = config::Load(config::PathFromEnvironment());
  if (!loaded) return fail(kKindConfiguration, loaded.error().text());
  const config::Config& cfg = loaded->config;

  // 2. Poll interval and maximum wait, with their defaults.
  const auto poll = cfg.PollInterval();
  const auto max_wait = cfg.MaximumWait();

  // 3. The connector, with an HTTP client of its own timing out after two poll intervals.
  auto http = std::make_shared<base::HttpClient>(
      std::chrono::duration_cast<std::chrono::milliseconds>(2 * poll));
  auto provider =
      ca::sectigo::New(ca::sectigo::Options{cfg.sectigo.api_base, cfg.sectigo.auth_url,
                                            cfg.sectigo.client_id, loaded->sectigo_client_secret},
                       http);
  if (!provider) return fail(kKindProvider, provider.error().text());

  // 4. The engine: this connector alone, not wrapped by the health monitor.
  engine::Engine eng;
  eng.Providers = {{ca::sectigo::kProviderName, *provider}};
  eng.Artifacts = artifacts::Store{cfg.artifact_root};
  eng.ExternalRequester = cfg.external_requester;
  eng.PollInterval = poll;
  eng.MaximumWait = max_wait;
  eng.Now = base::SystemClock::Shared();

  // 5. The request.
  auto input = readInput();
  if (!input) return fail(kKindRequest, input.error().text());
  auto req = decodeRequest(*input);
  if (!req) return fail(kKindRequest, req.error().text());

  // 6. The issuance; the engine bounds it by the maximum wait.
  auto result = eng.IssueWithProgress(base::Context::Background(), *req, {});
  if (!result) return fail(kKindIssuance, result.error().text());

  // 7. The result line.
  std::string line = base::json::Encode(*result);
  line += '\n';
  if (!writeOut(line)) {
    int err = errno;
    return fail(kKindOutput, std::string("write result: ") + std::strerror(err));
  }
  return 0;
}

}  // namespace
}  // namespace tarnwick

int main(int, char**) {
  // A closed standard output must be a write error (kind "output"), not a silent death.
  std::signal(SIGPIPE, SIG_IGN);
  try {
    return tarnwick::run();
  } catch (const std::exception& e) {
    return tarnwick::fail(tarnwick::kKindIssuance, e.what());
  }
}
