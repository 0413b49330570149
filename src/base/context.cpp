#include "src/base/context.h"

#include <condition_variable>
#include <mutex>

namespace tarnwick::base {

namespace {
struct Forward {
  std::stop_source* to;
  void operator()() const { to->request_stop(); }
};
}  // namespace

struct Context::StopLink {
  std::stop_source source;
  std::optional<std::stop_callback<Forward>> from_parent;
  std::optional<std::stop_callback<Forward>> from_new;
  // The parent's own link, whose callbacks feed the parent's token.
  std::shared_ptr<StopLink> parent;
};

Context Context::WithStop(std::stop_token st) const {
  Context c = *this;
  if (!st.stop_possible()) return c;
  if (!stop_.stop_possible()) {
    c.stop_ = std::move(st);
    return c;
  }
  // Both can stop: a source of the child's own, requested by either of them. The callbacks run
  // at once when a token has already been requested.
  auto link = std::make_shared<StopLink>();
  link->parent = link_;
  link->from_parent.emplace(stop_, Forward{&link->source});
  link->from_new.emplace(std::move(st), Forward{&link->source});
  c.stop_ = link->source.get_token();
  c.link_ = std::move(link);
  return c;
}

bool Context::SleepFor(std::chrono::nanoseconds d) const {
  auto until = Clock::now() + std::chrono::duration_cast<Clock::duration>(d);
  bool by_deadline = deadline_ && *deadline_ < until;
  if (by_deadline) until = *deadline_;
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock l(m);
  if (stop_.stop_possible()) {
    cv.wait_until(l, stop_, until, [] { return false; });
  } else {
    cv.wait_until(l, until, [] { return false; });
  }
  return !cancelled() && !by_deadline;
}

}  // namespace tarnwick::base
