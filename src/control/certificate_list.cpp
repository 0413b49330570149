#include "src/control/certificate_list.h"

#include <malloc.h>

#include <algorithm>
#include <exception>
#include <map>
#include <system_error>
#include <thread>
#include <tuple>
#include <type_traits>
#include <unordered_set>

#include "src/base/json.h"
#include "src/control/policy.h"

namespace tarnwick::control {

namespace {

using ListAnswer = CertificateList::Answer;

// Below this many rows to make per thread, more threads cost more than they save.
constexpr size_t kRowsPerThread = 2048;

// Makes the list's texts of certificates, one after another, against one organisation's estate
// policies; one maker per thread. A row is "," and the record as the list shows it, written from
// the stored record itself: the connector's revocation answer and the default owner are written
// in place of the stored values. The policy verdicts come last in the record; they are encoded
// once for each distinct set of verdicts, with the record's closing brace, and rows with the
// same verdicts end with that one text. The buffers are reused between rows, so that a row
// allocates only the text it keeps.
class RowMaker {
 public:
  explicit RowMaker(const std::vector<model::EstatePolicy>& policies) : policies_(policies) {}

  void Make(const model::Certificate& stored, bool configured, CertificateList::Row& row) {
    namespace json = base::json;
    static_assert(std::get<std::tuple_size_v<decltype(json_members(
                               static_cast<const model::Certificate*>(nullptr)))> -
                           1>(json_members(static_cast<const model::Certificate*>(nullptr)))
                          .ptr == &model::Certificate::policy_compliance,
                  "the verdicts end the record");
    const Verdicts* ending = nullptr;
    scratch_.assign(1, ',');
    writer_.BeginObject();
    auto put = [&](const auto& m, const auto& value) {
      using F = std::remove_cvref_t<decltype(value)>;
      if ((m.flags & (json::kOmitEmpty | json::kNullEmpty)) && json::Codec<F>::Empty(value)) {
        if (m.flags & json::kOmitEmpty) return;
        writer_.Key(m.key);
        writer_.Null();
        return;
      }
      writer_.Key(m.key);
      json::Codec<F>::Write(writer_, value);
    };
    auto member = [&](const auto& m) {
      const auto& field = stored.*(m.ptr);
      using F = std::remove_cvref_t<decltype(field)>;
      if constexpr (std::is_same_v<F, std::string>) {
        if (m.ptr == &model::Certificate::deployment_owner && field.empty())
          return put(m, control::defaultDeploymentOwner(stored.application,
                                                        stored.deployment_plugin, stored.target));
      } else if constexpr (std::is_same_v<F, bool>) {
        if (m.ptr == &model::Certificate::revocation_supported && configured)
          return put(m, row.revocation);
      } else if constexpr (std::is_same_v<F, std::vector<model::PolicyCompliance>>) {
        if (m.ptr == &model::Certificate::policy_compliance) {
          ending = &verdicts(stored, m);
          return;
        }
      }
      put(m, field);
    };
    std::apply([&](const auto&... m) { (member(m), ...); },
               json_members(static_cast<const model::Certificate*>(nullptr)));
    writer_.EndObject();
    row.end = ending ? ending->text : nullptr;
    if (row.end) scratch_.pop_back();  // the shared text closes the record
    row.text = std::make_shared<const std::string>(scratch_);
  }

 private:
  struct Verdicts {
    // The member as the writer writes it after others (",", the key, ":", the list) and the
    // record's closing brace; none when the member is left out.
    std::shared_ptr<const std::string> text;
  };

  // The verdicts of the policies on the certificate (judged with the default owner when it has
  // none, as the list shows it), found by which policies select it and which requirements of
  // each it breaks.
  template <class M>
  const Verdicts& verdicts(const model::Certificate& c, const M& m) {
    key_.clear();
    for (const auto& p : policies_)
      key_ += control::PolicyMatches(p, c) ? char(1 + control::PolicyViolations(p, c)) : '\0';
    auto [it, fresh] = known_.try_emplace(key_);
    if (fresh) {
      const auto list = control::EvaluateEstatePolicies(policies_, c);
      if (!list.empty() || !(m.flags & base::json::kOmitEmpty)) {
        std::string text(1, ',');
        base::json::AppendQuoted(text, m.key);
        text += ':';
        base::json::EncodeTo(text, list);
        text += '}';
        it->second.text = std::make_shared<const std::string>(std::move(text));
      }
    }
    return it->second;
  }

  const std::vector<model::EstatePolicy>& policies_;
  std::string scratch_;
  base::json::Writer writer_{scratch_};  // compact; each row is one value at its top level
  std::string key_;
  std::unordered_map<std::string, Verdicts> known_;
};

// Every distinct value, in byte order, as a JSON array.
class DistinctStrings {
 public:
  void Add(std::string_view v) { seen_.insert(v); }
  void AppendTo(std::string& out) const {
    std::vector<std::string_view> all(seen_.begin(), seen_.end());
    std::sort(all.begin(), all.end());
    out += '[';
    for (size_t i = 0; i < all.size(); ++i) {
      if (i) out += ',';
      base::json::AppendQuoted(out, all[i]);
    }
    out += ']';
  }

 private:
  std::unordered_set<std::string_view> seen_;
};

// Whether each connector that `answer` took a revocation answer from still gives the same one.
bool sameConnectors(const CertificateList::AskConnector& ask, const ListAnswer& answer) {
  for (const auto& c : answer.connectors) {
    const auto [configured, revocation] = ask(c.provider);
    if (configured != c.configured) return false;
    if (configured && revocation != c.revocation) return false;
  }
  return true;
}

}  // namespace

std::shared_ptr<const ListAnswer> CertificateList::Make(const model::CertificateView& view,
                                                        const std::string& organisation,
                                                        const AskConnector& ask) {
  static const std::vector<model::CertificateRef> kNone;
  const auto& certs = view.certificates ? *view.certificates : kNone;
  // Made from numbered records and policies, an answer can be kept and recognised again.
  const bool numbered = view.revision != 0 && view.policies_revision != 0;
  std::shared_ptr<const ListAnswer> last;
  if (numbered) {
    std::lock_guard lock(mu_);
    if (auto it = answers_.find(organisation); it != answers_.end()) last = it->second;
  }
  if (last && last->view == view.revision && last->policies == view.policies_revision &&
      sameConnectors(ask, *last))
    return last;

  auto answer = std::make_shared<ListAnswer>();
  answer->view = view.revision;
  answer->policies = view.policies_revision;
  // Each connector is asked once per list whether it can revoke.
  std::map<std::string_view, std::pair<bool, bool>> connectors;  // configured, revocation
  auto revocation = [&](const model::Certificate& c) -> std::pair<bool, bool> {
    auto [r, fresh] = connectors.try_emplace(c.provider);
    if (fresh) r->second = ask(c.provider);
    if (!r->second.first) return {c.revocation_supported, false};
    return {r->second.second, true};
  };
  std::vector<bool> configured(certs.size());
  auto& rows = answer->rows;
  rows.resize(certs.size());
  for (size_t i = 0; i < certs.size(); ++i) {
    auto [revocable, known] = revocation(*certs[i].record);
    configured[i] = known;
    rows[i] = {certs[i].revision, view.policies_revision, revocable, nullptr};
  }
  for (const auto& [provider, c] : connectors)
    answer->connectors.push_back({std::string(provider), c.first, c.second});
  // A kept text serves when it was made from the same record, policies and revocation answer.
  auto fits = [](const CertificateList::Row& kept, const CertificateList::Row& want) {
    return want.revision != 0 && want.policies != 0 && kept.revision == want.revision &&
           kept.policies == want.policies && kept.revocation == want.revocation;
  };
  // Most certificates sit where they sat in the last answer; the others are looked up by id.
  std::vector<size_t> elsewhere, missing;
  for (size_t i = 0; i < rows.size(); ++i) {
    if (last && i < last->rows.size() && fits(last->rows[i], rows[i]))
      rows[i] = last->rows[i];
    else
      elsewhere.push_back(i);
  }
  if (!elsewhere.empty()) {
    std::lock_guard lock(mu_);
    for (size_t i : elsewhere) {
      auto it = rows_.find(certs[i].record->id);
      if (it != rows_.end() && fits(it->second, rows[i]))
        rows[i] = it->second;
      else
        missing.push_back(i);
    }
  }
  // Rows are made on several threads when there are many (the first list after opening, or any
  // list after an estate-policy change, makes every row): the t-th of n threads makes every n-th
  // missing row from the t-th on, so the answer is the same whatever the split.
  auto make = [&](size_t first, size_t step) {
    RowMaker maker(view.policies);
    for (size_t k = first; k < missing.size(); k += step) {
      const size_t i = missing[k];
      maker.Make(*certs[i].record, configured[i], rows[i]);
    }
  };
  const size_t parts = std::clamp<size_t>(missing.size() / kRowsPerThread, 1,
                                          std::max(1u, std::thread::hardware_concurrency()));
  // A failure on a helper thread (out of memory) is raised here, as on this thread.
  std::vector<std::exception_ptr> failed(parts);
  {
    std::vector<std::jthread> threads;  // joined when the block ends, also by an exception
    size_t started = 1;                 // part 0 is this thread's
    for (; started < parts; ++started) {
      try {
        threads.emplace_back([&, started] {
          try {
            make(started, parts);
          } catch (...) {
            failed[started] = std::current_exception();
          }
        });
      } catch (const std::system_error&) {
        break;  // no more threads to be had: this thread makes the parts left
      }
    }
    make(0, parts);
    for (size_t t = started; t < parts; ++t) make(t, parts);
  }
  for (const auto& e : failed)
    if (e) std::rethrow_exception(e);

  DistinctStrings groups, tags, keys;
  for (const auto& ref : certs) {
    const model::Certificate& c = *ref.record;
    for (const auto& g : c.groups) groups.Add(g);
    for (const auto& t : c.tags) tags.Add(t);
    for (const auto& [k, v] : c.metadata) keys.Add(k);
  }
  std::string& tail = answer->tail;
  tail = "],\"groups\":";
  groups.AppendTo(tail);
  tail += ",\"tags\":";
  tags.AppendTo(tail);
  tail += ",\"metadata_keys\":";
  keys.AppendTo(tail);
  tail += "}\n";

  auto& pieces = answer->pieces;
  pieces.reserve(2 * rows.size() + 2);
  pieces.push_back("{\"certificates\":[");
  for (size_t i = 0; i < rows.size(); ++i) {
    pieces.push_back(std::string_view(*rows[i].text).substr(i == 0 ? 1 : 0));
    if (rows[i].end) pieces.push_back(*rows[i].end);
  }
  pieces.push_back(tail);

  if (view.policies_revision != 0) {
    std::lock_guard lock(mu_);
    for (size_t i : missing)
      if (rows[i].revision != 0) rows_[certs[i].record->id] = rows[i];
    if (numbered) answers_[organisation] = answer;
  }
  // A list that made many rows freed the buffers its threads worked in, and the rows they
  // replaced: those pages go back to the system now rather than when the server next idles.
  if (missing.size() >= kRowsPerThread) ::malloc_trim(0);
  return answer;
}

}  // namespace tarnwick::control
