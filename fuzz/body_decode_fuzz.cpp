// Request bodies of any bytes, decoded the way every handler decodes them: either the record is
// filled and the answer untouched, or the answer is the 400 refusal and nothing else.
#include <boost/json.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "src/base/httpserver.h"
#include "src/base/json.h"
#include "src/httpapi/request.h"

namespace http = tarnwick::base::http;

namespace {
struct Inner {
  std::string name;
  int64_t count = 0;
  bool on = false;
};
TW_JSON(Inner, TW_M(name), TW_MO(count), TW_MO(on));
// The members mix strings, a list, a map, nested records, an unsigned number and a time, so one
// input can reach many kinds of field decoding.
struct Body {
  std::string email;
  std::string password;
  std::vector<std::string> groups;
  std::map<std::string, std::string> labels;
  std::optional<Inner> inner;
  std::vector<Inner> items;
  uint32_t days = 0;
  tarnwick::base::Time at;
};
TW_JSON(Body, TW_M(email), TW_M(password), TW_MO(groups), TW_MO(labels), TW_MO(inner), TW_MO(items),
        TW_MO(days), TW_MO(at));
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string body(reinterpret_cast<const char*>(data), size);
  for (bool strict : {true, false}) {
    // The small limit lets short inputs reach the size refusal: a 65-byte body must fail at 64 but
    // may pass at 65536.
    for (size_t limit : {size_t{64}, size_t{65536}}) {
      // Request, response and record are made afresh each round, so the checks below never see
      // what an earlier decode wrote.
      http::Request req("POST", "/api/x", {}, body);
      http::Response resp;
      Body out;
      bool ok = tarnwick::httpapi::decodeBody(req, resp, out, {.limit = limit, .strict = strict});
      if (ok) {
        if (resp.status != 200 || !resp.body.empty()) std::abort();
        // A body of exactly `limit` bytes may be accepted.
        if (size > limit) std::abort();
        continue;
      }
      // An oversized body must also give 400, not 413.
      if (resp.status != 400) std::abort();
      boost::system::error_code ec;
      auto answer = boost::json::parse(resp.body, ec);
      // The order matters: `as_object` is reached only once parsing succeeded and the value is an
      // object.
      if (ec || !answer.is_object() || !answer.as_object().contains("code")) std::abort();
    }
  }
  return 0;
}
