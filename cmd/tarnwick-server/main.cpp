// tarnwick-server: builds every long-lived object once, in a fixed order, hands each to those
// that use it, starts the background tasks and serves HTTP until the process ends. Any failure
// during start-up is one log line and exit status 1.
#include <cstdlib>
#include <string>

#include "cmd/tarnwick-server/startup.h"

int main() {
  tarnwick::server::StartupEnv env;
  if (const char* v = std::getenv("TARNWICK_BOOTSTRAP_TOKEN")) env.bootstrap_token = v;
  if (const char* v = std::getenv("TARNWICK_BOOTSTRAP_EXPIRES")) env.bootstrap_expires = v;
  env.config_path = tarnwick::config::PathFromEnvironment();
  return tarnwick::server::Run(env);
}
