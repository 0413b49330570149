#include "src/repository/jsonfile/batch.h"

#include <boost/json.hpp>

#include "src/base/json.h"

namespace tarnwick::repository::jsonfile {
namespace {

namespace json = base::json;

// The record that a batch made of `base` put onto `theirs`, which another task made of `base`
// meanwhile: the members in which `mine` differs from `base` (set, changed or left out) as in
// `mine`, the others as in `theirs`. Compared and merged in their JSON form, which is the form
// the file keeps; should that ever fail, the batch's record stands.
template <class T>
T MergeRecords(const T& base, const T& mine, const T& theirs) {
  auto b = json::Parse(json::Encode(base));
  auto m = json::Parse(json::Encode(mine));
  auto t = json::Parse(json::Encode(theirs));
  if (!b || !m || !t || !b->is_object() || !m->is_object() || !t->is_object()) return mine;
  const boost::json::object& bo = b->get_object();
  const boost::json::object& mo = m->get_object();
  boost::json::object out = std::move(t->get_object());
  for (const auto& kv : mo) {
    auto was = bo.find(kv.key());
    if (was == bo.end() || was->value() != kv.value()) out[kv.key()] = kv.value();
  }
  for (const auto& kv : bo)
    if (!mo.contains(kv.key())) out.erase(kv.key());
  T merged;
  if (!json::Decode(boost::json::value(std::move(out)), merged, {.strict = false})) return mine;
  return merged;
}

}  // namespace

std::vector<Repository::BatchLog*> Repository::LayersLocked() const {
  std::vector<BatchLog*> out;
  for (auto* b = model::WriteBatch::Current(); b; b = b->outer())
    if (auto* log = dynamic_cast<BatchLog*>(b->log().get()); log && log->owner == this)
      out.push_back(log);
  return out;
}

Repository::BatchLog* Repository::OpenLogLocked() {
  auto* batch = model::WriteBatch::Current();
  if (!batch) return nullptr;
  auto& log = batch->log();
  if (!log) log = std::make_unique<BatchLog>(this);
  auto* mine = dynamic_cast<BatchLog*>(log.get());
  return mine && mine->owner == this ? mine : nullptr;
}

template <class T>
void Repository::ApplyLocked(Table<T>& t, Overlay<T>& ov, std::vector<Undo>& undo) {
  for (auto& [key, p] : ov) {
    auto now = t.find(key);
    std::optional<Entry<T>> put = std::move(p.mine);
    const bool unchanged =
        p.base ? now != t.end() && now->second.revision == p.base->revision : now == t.end();
    if (!unchanged && put && p.base) {
      if (now == t.end()) continue;  // removed by another task meanwhile: it stays removed
      put = MakeEntryLocked(key, MergeRecords(*p.base->record, *put->record, *now->second.record));
    }
    undo.push_back(PutLocked(t, key, std::move(put)));
  }
}

base::Status Repository::CommitBatch(const base::Context&, model::WriteBatch& batch) {
  std::unique_ptr<model::WriteBatch::Log> taken = std::move(batch.log());
  auto* log = dynamic_cast<BatchLog*>(taken.get());
  base::MutexLock lock(mu_);
  if (!log || log->owner != this) return group_.Flush();
  // The whole batch enters the shared state at once, as one change waiting for the disk.
  std::vector<Undo> undo;
  undo.reserve(log->certificates.size() + log->jobs.size() + log->schedules.size() +
               log->policies.size() + log->events.size());
  ApplyLocked(certificates_, log->certificates, undo);
  ApplyLocked(jobs_, log->jobs, undo);
  ApplyLocked(schedules_, log->schedules, undo);
  ApplyLocked(policies_, log->policies, undo);
  if (!log->policies.empty()) policies_revision_ = NextRevisionLocked();
  for (auto& e : log->events) undo.push_back(AppendLocked(std::move(e)));
  // One line for the whole batch: after a crash the journal file holds all of it or none.
  line_.EndTo(journal_lines_);
  return group_.Commit([undo = std::move(undo)] {
    for (auto it = undo.rbegin(); it != undo.rend(); ++it) (*it)();
  });
}

}  // namespace tarnwick::repository::jsonfile
