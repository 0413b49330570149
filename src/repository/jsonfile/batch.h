// The batch overlay of the control repository, private to it: while a thread has a
// model::WriteBatch open, the records it puts are kept in the batch's log, not in the shared
// state, and every read of that thread looks through its batches' logs first (innermost first),
// then at the shared state. CommitBatch (batch.cpp) puts a log into the shared state at once.
#pragma once

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "src/model/repository.h"
#include "src/repository/jsonfile/repository.h"

namespace tarnwick::repository::jsonfile {

// An open batch's records of each kind and its journal entries, in the order made.
struct Repository::BatchLog : model::WriteBatch::Log {
  explicit BatchLog(const Repository* r) : owner(r) {}
  const Repository* owner;
  Overlay<model::Certificate> certificates;
  Overlay<model::Job> jobs;
  Overlay<model::Schedule> schedules;
  Overlay<model::EstatePolicy> policies;
  std::vector<Entry<model::Event>> events;

  template <class T>
  Overlay<T>& Of() {
    if constexpr (std::is_same_v<T, model::Certificate>)
      return certificates;
    else if constexpr (std::is_same_v<T, model::Job>)
      return jobs;
    else if constexpr (std::is_same_v<T, model::Schedule>)
      return schedules;
    else
      return policies;
  }
};

template <class T>
const Repository::Entry<T>* Repository::LookLocked(const Table<T>& t, std::string_view key) const {
  if (model::WriteBatch::Current())
    for (auto* log : LayersLocked()) {
      const auto& ov = log->Of<T>();
      if (auto it = ov.find(key); it != ov.end())
        return it->second.mine ? &*it->second.mine : nullptr;
    }
  auto it = t.find(key);
  return it == t.end() ? nullptr : &it->second;
}

template <class T>
base::Result<const Repository::Entry<T>*> Repository::FindLocked(const Table<T>& t,
                                                                 std::string_view owner_id,
                                                                 std::string_view id) const {
  const Entry<T>* e = LookLocked(t, id);
  if (!e || e->record->owner_id != owner_id) return model::RecordNotFound();
  return e;
}

template <class T, class F>
void Repository::EachLocked(const Table<T>& t, F&& f) const {
  std::vector<BatchLog*> layers;
  if (model::WriteBatch::Current()) layers = LayersLocked();
  if (std::ranges::all_of(layers, [](BatchLog* l) { return l->Of<T>().empty(); })) {
    for (const auto& [k, e] : t) f(e);
    return;
  }
  // The shared records, each replaced (or removed) by the batches that have it, the innermost
  // last.
  std::map<std::string_view, const Entry<T>*> seen;
  for (const auto& [k, e] : t) seen.emplace_hint(seen.end(), k, &e);
  for (auto l = layers.rbegin(); l != layers.rend(); ++l)
    for (const auto& [k, p] : (*l)->Of<T>()) {
      if (p.mine)
        seen[k] = &*p.mine;
      else
        seen.erase(k);
    }
  for (const auto& [k, e] : seen) f(*e);
}

template <class T>
auto Repository::EachOfLocked(const Table<T>& t) const {
  return [this, &t](auto f) {
    mu_.AssertHeld();  // called at once, under the caller's lock
    EachLocked(t, f);
  };
}

template <class T>
base::Status Repository::PutRecordLocked(Table<T>& t, std::string_view key,
                                         std::type_identity_t<std::optional<Entry<T>>> entry,
                                         bool lazy) {
  if (BatchLog* log = OpenLogLocked()) {
    auto& ov = log->Of<T>();
    auto it = ov.find(key);
    if (it == ov.end()) {
      Pending<T> p;
      if (const Entry<T>* now = LookLocked(t, key)) p.base = *now;
      it = ov.emplace(std::string(key), std::move(p)).first;
    }
    it->second.mine = std::move(entry);
    return {};
  }
  auto undo = PutLocked(t, std::string(key), std::move(entry));
  return FinishLocked(std::move(undo), lazy);
}

}  // namespace tarnwick::repository::jsonfile
