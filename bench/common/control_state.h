// The control state file of a benchmark's estate, written directly (compact) as the starting
// point of the repository's Open: certificates, jobs, schedules and policies keyed by id, the
// event journal in order. Each part is made by a generator giving the i-th record.
#pragma once

#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "src/base/files.h"
#include "src/base/json.h"

namespace tarnwick::bench {

class ControlState {
 public:
  template <class Make>
  ControlState& Certificates(size_t n, Make make) { return Keyed(certificates_, n, make); }
  template <class Make>
  ControlState& Jobs(size_t n, Make make) { return Keyed(jobs_, n, make); }
  template <class Make>
  ControlState& Schedules(size_t n, Make make) { return Keyed(schedules_, n, make); }
  template <class Make>
  ControlState& Policies(size_t n, Make make) { return Keyed(policies_, n, make); }
  template <class Make>
  ControlState& Events(size_t n, Make make) {
    for (size_t i = 0; i < n; ++i) {
      if (i) events_ += ',';
      base::json::EncodeTo(events_, make(i));
    }
    return *this;
  }

  std::string Text() const {
    return "{\"certificates\":{" + certificates_ + "},\"jobs\":{" + jobs_ + "},\"schedules\":{" +
           schedules_ + "},\"events\":[" + events_ + "],\"policies\":{" + policies_ + "}}";
  }

  // Writes the file; a benchmark cannot go on without it, so a failure ends the program.
  void Write(const std::string& path) const {
    if (auto st = base::WriteFileInPlace(path, Text(), 0600); !st) {
      std::fprintf(stderr, "write %s: %s\n", path.c_str(), st.error().text().c_str());
      std::exit(1);
    }
  }

 private:
  template <class Make>
  ControlState& Keyed(std::string& out, size_t n, Make make) {
    for (size_t i = 0; i < n; ++i) {
      auto r = make(i);
      if (!out.empty()) out += ',';
      base::json::AppendQuoted(out, r.id);
      out += ':';
      base::json::EncodeTo(out, r);
    }
    return *this;
  }

  std::string certificates_, jobs_, schedules_, events_, policies_;
};

// The benchmark's working directory: the first argument, or a new one under /tmp named after it.
inline std::string WorkDir(int argc, char** argv, const std::string& name) {
  if (argc > 1) return argv[1];
  std::string tmpl = "/tmp/bench-" + name + "-XXXXXX";
  if (!::mkdtemp(tmpl.data())) {
    std::perror("mkdtemp");
    std::exit(1);
  }
  return tmpl;
}

}  // namespace tarnwick::bench
