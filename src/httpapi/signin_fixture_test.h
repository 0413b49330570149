// A server value over a temporary identity store, configuration file and secrets directory,
// served in-process, for the sign-in, setup and settings handler tests.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>

#include "src/base/files.h"
#include "src/base/json.h"
#include "src/base/strings.h"
#include "src/httpapi/password.h"
#include "src/httpapi/server.h"
#include "tests/support/testsupport.h"

namespace tarnwick::httpapi {

// Each test gets its own instance, hence its own directory, store and server. Members are
// destroyed in reverse order of declaration, so the handler goes before the server it came from,
// and the directory goes last, after the members that use files in it.
class SignInTest : public ::testing::Test {
 protected:
  static constexpr std::string_view kPassword = "a long enough password";

  void SetUp() override {
    auto store = vendor::Store::OpenStore(dir_ / "identity-state.json");
    ASSERT_TRUE(store) << store.error().text();
    srv_.Store = *store;
    srv_.Version = "1.11.5-checkpoint31";
    srv_.VendorEnabled = true;
    srv_.Now = clock_;
    srv_.ConfigPath = dir_ / "config.json";
    srv_.SecretsDir = dir_ / "secrets";
    ASSERT_TRUE(base::WriteFileInPlace(srv_.ConfigPath, R"({"artifact_root":"/a"})", 0600));
  }

  // Adds an identity with a local password (and an API key "<id>.secret-<id>").
  vendor::Identity addIdentity(std::string id, std::string email, std::string role,
                               bool with_password = true) {
    vendor::Identity who;
    who.id = id;
    who.organisation_id = "org-1";
    who.email = std::move(email);
    who.role = std::move(role);
    who.enabled = true;
    who.key_id = id;
    who.key_sha256 = vendor::HashAPIKey("secret-" + id);
    // Without a password the salt and hash keep their defaults, which gives an identity with an
    // API key only.
    if (with_password) {
      auto p = newStoredPassword(kPassword);
      who.password_salt = p.salt;
      who.password_hash = p.hash;
    }
    // EXPECT, because ASSERT can only be used in a function that returns void.
    EXPECT_TRUE(srv_.Store->Update([&](vendor::State& s) -> base::Status {
      s.identities.push_back(who);
      return {};
    }));
    return who;
  }

  base::http::Response Serve(std::string method, std::string target,
                             std::vector<std::string> header_lines = {}, std::string body = "") {
    // Built at the first request and then reused, so a test sets up the server before its first
    // Serve or Login.
    if (!handler_) handler_ = srv_.Handler();
    base::http::Headers h;
    for (const auto& line : header_lines) {
      // Only the first colon splits, so "X-A: b:c" gives the value "b:c"; each line needs a colon.
      auto colon = line.find(':');
      h.Add(line.substr(0, colon), std::string(base::TrimSpace(line.substr(colon + 1))));
    }
    base::http::Request req(std::move(method), std::move(target), std::move(h), std::move(body));
    req.SetRemote("127.0.0.1", 5000);
    base::http::Response resp;
    handler_(req, resp);
    return resp;
  }

  base::http::Response Login(const std::string& email, const std::string& password,
                             const std::string& otp = "", std::vector<std::string> extra = {}) {
    boost::json::object body{{"email", email}, {"password", password}};
    // Left out when empty, so the request has no otp member rather than a blank one.
    if (!otp.empty()) body["otp"] = otp;
    extra.push_back("Content-Type: application/json; charset=utf-8");
    return Serve("POST", "/api/session/login", extra, boost::json::serialize(body));
  }

  static std::string SetCookie(const base::http::Response& r, std::string_view name) {
    // The "=" keeps a cookie whose name merely starts with the wanted one from matching; the first
    // match wins.
    for (auto v : r.headers.Values("Set-Cookie"))
      if (base::HasPrefix(v, std::string(name) + "=")) return std::string(v);
    return "<none>";
  }
  // The value of the named cookie set by the answer.
  static std::string CookieValue(const base::http::Response& r, std::string_view name) {
    std::string c = SetCookie(r, name);
    if (c == "<none>") return c;
    // For "tarnwick_session=abc; Path=/" the 17 characters up to and including the "=" are cut
    // off, then everything from the ";", leaving "abc".
    c = c.substr(name.size() + 1);
    return c.substr(0, c.find(';'));
  }
  static boost::json::value Body(const base::http::Response& r) {
    auto v = base::json::Parse(r.body);
    EXPECT_TRUE(v) << r.body;
    return v ? *v : boost::json::value();
  }
  static std::string Member(const base::http::Response& r, std::string_view key) {
    auto v = Body(r);
    if (!v.is_object() || !v.as_object().contains(key)) return "<none>";
    const auto& m = v.as_object().at(key);
    return m.is_string() ? std::string(m.as_string()) : boost::json::serialize(m);
  }
  const vendor::Identity* Find(std::string_view id) {
    // The snapshot is kept in the fixture because the returned pointer points into it; the next
    // Find replaces it, so copy what must outlast that.
    snap_ = srv_.Store->Snapshot();
    for (const auto& who : snap_->identities)
      if (who.id == id) return &who;
    return nullptr;
  }

  testing::TempDir dir_;
  std::shared_ptr<base::FakeClock> clock_ =
      std::make_shared<base::FakeClock>(base::Time::FromUnix(1760000000));
  Server srv_;
  base::http::Handler handler_;
  std::shared_ptr<const vendor::State> snap_;
};

}  // namespace tarnwick::httpapi
