/*
 * Lays out a temporary installation on disk and runs the server on it as a child process. The
 * constructor picks the port and writes the key and the configuration; these belong to the fixture
 * and outlive the child, so a Start after a Stop finds the same port and the files as the last
 * server left them. Changes to the environment or the program count from the next Start.
 */
#include "tests/support/server_fixture.h"

#include <sys/stat.h>

#include <filesystem>

#include "src/base/ids.h"
#include "src/base/json.h"

#ifndef TARNWICK_SOURCE_DIR
#error TARNWICK_SOURCE_DIR must be defined
#endif

namespace tarnwick::testing {

ServerFixture::ServerFixture(const boost::json::object& extra,
                             std::map<std::string, std::string> env)
    : env_(std::move(env)) {
  root_ = dir_.path() + "/root";
  port_ = FreePort();
  std::filesystem::create_directories(root_ + "/etc/tarnwick/secrets/ansible");
  std::filesystem::create_directories(root_ + "/var/lib/tarnwick/artifacts");
  ::chmod((root_ + "/etc/tarnwick/secrets").c_str(), 0700);
  dir_.Write("root/etc/tarnwick/secrets/targets.key", base::RandomBytes(32), 0600);
  boost::json::object cfg{
      {"artifact_root", "/var/lib/tarnwick/artifacts"},
      {"control_state_path", "/var/lib/tarnwick/control-state.json"},
      {"vendor_portal",
       boost::json::object{{"enabled", true},
                           {"listen", "127.0.0.1:" + std::to_string(port_)},
                           {"state_path", "/var/lib/tarnwick/identity-state.json"}}},
  };
  // With {"vendor_portal": {"enabled": false}} the listen address and the state path stay; a value
  // that is not an object on both sides replaces the generated one whole.
  for (const auto& kv : extra) {
    auto it = cfg.find(kv.key());
    if (it != cfg.end() && it->value().is_object() && kv.value().is_object()) {
      for (const auto& inner : kv.value().get_object()) it->value().as_object()[inner.key()] = inner.value();
    } else {
      cfg[kv.key()] = kv.value();
    }
  }
  dir_.Write("root/etc/tarnwick/config.json", base::json::Serialize(cfg, 2), 0600);
}

void ServerFixture::UseSlowDisk(std::chrono::milliseconds flush_delay) {
  binary_ = TARNWICK_SLOW_DISK_SERVER_BIN;
  env_["TARNWICK_TEST_FLUSH_DELAY_MS"] = std::to_string(flush_delay.count());
}

bool ServerFixture::Start() {
  std::map<std::string, std::string> env = env_;
  env["TARNWICK_CONFIG"] = "/etc/tarnwick/config.json";
  // A running server must be stopped first: the new child starts before the assignment destroys
  // the old one, which would still hold the port.
  child_ = std::make_unique<Child>(
      std::vector<std::string>{std::string(TARNWICK_SOURCE_DIR) + "/scripts/private-root", root_,
                               binary_.empty() ? std::string(TARNWICK_SERVER_BIN) : binary_},
      env,
      std::filesystem::is_directory(std::string(TARNWICK_SOURCE_DIR) + "/packaging")
          ? std::string(TARNWICK_SOURCE_DIR) + "/packaging"
          : std::string(TARNWICK_SOURCE_DIR));
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(180);  // a hang, not a slow start
  while (std::chrono::steady_clock::now() < end) {
    // Asked before the port, so that a server that ends early fails the start at once.
    if (!child_->Running()) return false;
    if (WaitForPort(port_, std::chrono::milliseconds(100))) return true;
  }
  return false;
}

// The destructor of Child sends SIGKILL, so this is no orderly shutdown.
void ServerFixture::Stop() { child_.reset(); }

}  // namespace tarnwick::testing
