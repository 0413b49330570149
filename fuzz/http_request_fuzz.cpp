// Any bytes read as a request head are refused with a status or give a request whose accessors
// cope with every value. An accepted head never leaves room for a second reading of its body:
// it has no Transfer-Encoding other than "chunked" alone, and never that together with a
// Content-Length. A chunked body after the head decodes the same however its bytes are split
// between reads, and never beyond its limit.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <tuple>

#include "src/base/httpserver.h"
#include "src/base/httpserver_internal.h"

namespace base = tarnwick::base;
namespace http = tarnwick::base::http;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto head = http::detail::ParseRequestHead(bytes, 16384);
  if (!head.complete) return 0;
  if (head.consumed > size) std::abort();
  if (head.status != 0) {
    if (head.status < 400 || head.status > 599 || head.request) std::abort();
    return 0;
  }
  if (!head.request) std::abort();
  http::Request& req = *head.request;
  if (req.target() != "*" && (req.path().empty() || req.path().front() != '/')) std::abort();

  auto te = req.HeaderValues("Transfer-Encoding");
  if (te.size() > 1) std::abort();
  if (te.size() == 1) {
    if (!head.chunked) std::abort();
    if (req.Header("Content-Length")) std::abort();
  }
  auto lengths = req.HeaderValues("Content-Length");
  for (auto v : lengths)
    if (v != lengths.front()) std::abort();
  if (head.content_length && head.chunked) std::abort();

  // Accessors a handler uses on whatever arrived.
  for (const auto& [k, v] : req.QueryParams())
    base::Discard(k.size() + v.size(), "each pair is only touched; only a crash matters");
  base::Discard(req.Query("q"), "any value, or none, is fine; only a crash matters");
  base::Discard(req.Cookie("tarnwick_session"),
                "any value, or none, is fine; only a crash matters");
  base::Discard(req.host(), "any value is fine; only a crash matters");
  std::string_view path = req.path();
  for (size_t start = 0; start <= path.size();) {
    size_t slash = path.find('/', start);
    std::string_view seg =
        path.substr(start, slash == std::string_view::npos ? path.npos : slash - start);
    base::Discard(http::PathUnescape(seg),
                  "a segment may be refused or read; only a crash matters");
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  base::Discard(req.ReadBody(1024), "the body may be refused or read; only a crash matters");

  if (head.chunked) {
    const std::string_view rest = bytes.substr(head.consumed);
    auto decode = [&](size_t split) {
      http::detail::ChunkedDecoder d(1024);
      std::string out;
      size_t used = 0, total = 0;
      auto st = d.Feed(rest.substr(0, split), used, out);
      total += used;
      if (st == http::detail::ChunkedDecoder::Status::kMore) {
        if (used != split) std::abort();
        st = d.Feed(rest.substr(split), used, out);
        total += used;
      }
      if (out.size() > 1024 || total > rest.size()) std::abort();
      // A refused body says only why; how much of it was taken depends on the reads.
      if (st == http::detail::ChunkedDecoder::Status::kMalformed ||
          st == http::detail::ChunkedDecoder::Status::kTooLarge) {
        out.clear();
        total = 0;
      }
      return std::make_tuple(st, out, total);
    };
    if (decode(rest.size()) != decode(rest.size() / 2)) std::abort();
  }
  return 0;
}
