// tarnwick-server: builds every long-lived object once, in a fixed order, hands each to those
// that use it, starts the background tasks and serves HTTP until the process ends. Any failure
// during start-up is one log line and exit status 1. It takes no arguments: its settings come
// from the configuration file and the environment.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "cmd/tarnwick-server/startup.h"

int main(int argc, char**) {
  // Refused before anything is opened: "--version" or "--help" must not start a server that
  // rewrites an installation's files.
  if (argc > 1) {
    std::fputs(
        "usage: tarnwick-server (no arguments; the configuration file is $TARNWICK_CONFIG, by "
        "default /etc/tarnwick/config.json)\n",
        stderr);
    return 2;
  }
  tarnwick::server::StartupEnv env;
  if (const char* v = std::getenv("TARNWICK_BOOTSTRAP_TOKEN")) env.bootstrap_token = v;
  if (const char* v = std::getenv("TARNWICK_BOOTSTRAP_EXPIRES")) env.bootstrap_expires = v;
  env.config_path = tarnwick::config::PathFromEnvironment();
  return tarnwick::server::Run(env);
}
