// A single sign-on provider on loopback for the tests: it answers the token and userinfo requests
// as the test sets them and records what it received.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "src/base/httpserver.h"

namespace tarnwick::identity {

// Requests are served on a separate thread, so mu guards both the answers to give and the records
// of what arrived. A new object answers a complete, successful sign-in; a test changes only the
// part it is about.
class FakeProvider {
 public:
  FakeProvider()
      : server_(
            [this](base::http::Request& req, base::http::Response& resp) { serve(req, resp); }) {
    // Port 0 lets the system choose. Listening before the thread starts means url() can give the
    // port once the constructor returns.
    EXPECT_TRUE(server_.Listen("127.0.0.1:0"));
    thread_ = std::jthread([this] {
      base::Discard(server_.Serve(),
                    "the provider is stopped by the test; its end is not under test");
    });
  }
  // Stop ends Serve, so the join in the destructor of thread_ can finish. thread_ is declared
  // after server_ and is therefore joined while the server still exists.
  ~FakeProvider() { server_.Stop(); }

  std::string url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(server_.port()) + std::string(path);
  }

  std::mutex mu;
  int token_status = 200;
  std::string token_body = R"({"access_token":"at-1","token_type":"Bearer","id_token":"x"})";
  int info_status = 200;
  std::string info_body =
      R"({"email":"Pat@Example.org","name":"Pat","email_verified":true,"amr":["pwd","otp"]})";
  std::chrono::milliseconds token_delay{0};
  std::string token_form, token_type, info_auth;

 private:
  void serve(base::http::Request& req, base::http::Response& resp) {
    std::unique_lock lock(mu);
    if (req.path() == "/token") {
      token_form = req.ReadBody(1 << 16).value_or("");
      token_type = std::string(req.Header("Content-Type").value_or(""));
      auto delay = token_delay;
      // The wait runs without the lock, so the fields stay usable while an answer is delayed.
      lock.unlock();
      std::this_thread::sleep_for(delay);
      lock.lock();
      resp.status = token_status;
      resp.SetHeader("Content-Type", "application/json");
      resp.Write(token_body);
    } else if (req.path() == "/userinfo") {
      info_auth = std::string(req.Header("Authorization").value_or(""));
      resp.status = info_status;
      resp.SetHeader("Content-Type", "application/json");
      resp.Write(info_body);
    } else {
      resp.status = 404;
    }
  }

  base::http::Server server_;
  std::jthread thread_;
};

}  // namespace tarnwick::identity
