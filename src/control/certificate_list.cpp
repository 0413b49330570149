#include "src/control/certificate_list.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <exception>
#include <iterator>
#include <map>
#include <optional>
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
namespace json = base::json;

// From this many rows to make, or certificates to gather the facets of, a list shares the work
// among several threads; below it, starting them costs more than they save.
constexpr size_t kManyRows = 1024;
constexpr size_t kMostThreads = 8;

// The members of a certificate, in the order the record writes them.
constexpr auto kMembers = json_members(static_cast<const model::Certificate*>(nullptr));
constexpr size_t kMemberCount = std::tuple_size_v<decltype(kMembers)>;
static_assert(std::get<kMemberCount - 1>(kMembers).ptr == &model::Certificate::policy_compliance,
              "the verdicts end the record");
static_assert(!(std::get<0>(kMembers).flags & json::kOmitEmpty),
              "the first member is always written, so the verdicts always follow a member");

// Each member's key as the writer writes it before the value: quoted, then ":".
const std::array<std::string, kMemberCount>& KeyTexts() {
  static const auto texts = [] {
    std::array<std::string, kMemberCount> out;
    size_t i = 0;
    std::apply(
        [&](const auto&... m) { ((json::AppendQuoted(out[i], m.key), out[i++] += ':'), ...); },
        kMembers);
    return out;
  }();
  return texts;
}

// Whether the writer writes a byte of a string other than as itself: quotes, backslashes,
// control characters, the HTML characters, and every byte of a multi-byte sequence (which the
// writer checks, and may escape or replace).
constexpr auto kEscaped = [] {
  std::array<bool, 256> t{};
  for (int c = 0; c < 256; ++c)
    t[c] = c < 0x20 || c >= 0x80 || c == '"' || c == '\\' || c == '<' || c == '>' || c == '&';
  return t;
}();

// A string as the writer writes it: most are plain ASCII and go out as they are, quoted; any
// other goes through the writer's own quoting.
void AppendString(std::string& out, std::string_view s) {
  for (unsigned char c : s)
    if (kEscaped[c]) return json::AppendQuoted(out, s);
  const size_t at = out.size();
  out.resize(at + s.size() + 2);
  char* p = out.data() + at;
  *p++ = '"';
  std::memcpy(p, s.data(), s.size());
  p[s.size()] = '"';
}

// A member's value as the writer writes it, straight into `out`: the types that certificates
// hold are written here without the writer's bookkeeping, any other through the writer itself.
void AppendValue(std::string& out, const std::string& s) { AppendString(out, s); }
void AppendValue(std::string& out, bool b) { out += b ? "true" : "false"; }
void AppendValue(std::string& out, int64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}
void AppendValue(std::string& out, const std::vector<std::string>& v) {
  out += '[';
  for (size_t i = 0; i < v.size(); ++i) {
    if (i) out += ',';
    AppendString(out, v[i]);
  }
  out += ']';
}
void AppendValue(std::string& out, const std::map<std::string, std::string>& m) {
  out += '{';
  bool first = true;
  for (const auto& [k, v] : m) {
    if (!first) out += ',';
    first = false;
    AppendString(out, k);
    out += ':';
    AppendString(out, v);
  }
  out += '}';
}
// RFC 3339 in UTC, the fraction's trailing zeros dropped, quoted: Time::RFC3339's text without
// its formatting and allocation, for the four-digit years it writes that way.
void AppendValue(std::string& out, const base::Time& t) {
  const base::Time::Civil c = t.UTC();
  if (c.year < 0 || c.year > 9999) return json::AppendQuoted(out, t.RFC3339());
  char buf[40];
  char* p = buf;
  auto two = [&](int v) {
    *p++ = char('0' + v / 10);
    *p++ = char('0' + v % 10);
  };
  *p++ = '"';
  two(c.year / 100);
  two(c.year % 100);
  *p++ = '-';
  two(int(c.month));
  *p++ = '-';
  two(int(c.day));
  *p++ = 'T';
  two(c.hour);
  *p++ = ':';
  two(c.minute);
  *p++ = ':';
  two(c.second);
  if (c.nsec != 0) {
    char frac[9];
    int32_t n = c.nsec;
    for (int i = 8; i >= 0; --i, n /= 10) frac[i] = char('0' + n % 10);
    size_t len = 9;
    while (frac[len - 1] == '0') --len;
    *p++ = '.';
    std::memcpy(p, frac, len);
    p += len;
  }
  *p++ = 'Z';
  *p++ = '"';
  out.append(buf, p);
}
template <class T>
void AppendValue(std::string& out, const T& v) {
  json::Writer w(out);
  json::Codec<T>::Write(w, v);
}

// The texts of the rows that one maker makes, copied one after another into blocks that grow
// as more rows come (up to a size that keeps the last block's unused part small): a row costs
// no allocation of its own, and rows made together let go of their memory together. The large
// blocks come straight from the system with their pages present at once: a list that makes
// every row fills many megabytes of new memory, and a fault per page of it would cost more than
// writing the rows.
class TextBlocks {
 public:
  TextBlocks() = default;
  TextBlocks(const TextBlocks&) = delete;
  TextBlocks& operator=(const TextBlocks&) = delete;
  ~TextBlocks() {
    for (const Block& b : blocks_) {
      if (b.mapped)
        ::munmap(b.data, b.size);
      else
        delete[] b.data;
    }
  }

  std::string_view Keep(std::string_view s) {
    if (s.size() > room_) {
      next_ = std::max(s.size(), std::min(2 * next_, kLargest));
      // Room for the block's entry first, so that a block once allocated is always held.
      if (blocks_.size() == blocks_.capacity()) blocks_.reserve(2 * blocks_.size() + 8);
      blocks_.push_back(Allocate(next_));
      at_ = blocks_.back().data;
      room_ = next_;
    }
    char* p = at_;
    std::memcpy(p, s.data(), s.size());
    at_ += s.size();
    room_ -= s.size();
    return {p, s.size()};
  }

  // Gives back the whole pages at the end of the last block that no text took: its pages were
  // made present when it was mapped. No text is kept after this.
  void Seal() {
    if (blocks_.empty() || !blocks_.back().mapped) return;
    Block& b = blocks_.back();
    const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
    const size_t used = (static_cast<size_t>(at_ - b.data) + page - 1) / page * page;
    if (used < b.size && ::munmap(b.data + used, b.size - used) == 0) b.size = used;
    room_ = 0;
  }

 private:
  struct Block {
    char* data;
    size_t size;
    bool mapped;
  };
  static constexpr size_t kLargest = size_t{1} << 20;
  static constexpr size_t kMapped = size_t{64} << 10;  // blocks from this size are mapped

  static Block Allocate(size_t n) {
    if (n >= kMapped) {
      void* p = ::mmap(nullptr, n, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
      if (p != MAP_FAILED) return {static_cast<char*>(p), n, true};
    }
    return {new char[n], n, false};  // bad_alloc, like any other allocation, when none is left
  }

  std::vector<Block> blocks_;
  char* at_ = nullptr;
  size_t room_ = 0;
  size_t next_ = 512;
};

// Makes the list's texts of certificates, one after another, against one organisation's estate
// policies; one maker per thread. A row is "," and the record as the list shows it, written
// member by member from the stored record itself, byte for byte as the JSON writer writes the
// record: the connector's revocation answer and the default owner are written in place of the
// stored values. The policy verdicts come last in the record; they are encoded once for each
// distinct set of verdicts, with the record's closing brace, and rows with the same verdicts end
// with that one text.
class RowMaker {
 public:
  explicit RowMaker(const std::vector<model::EstatePolicy>& policies)
      : policies_(policies), texts_(std::make_shared<TextBlocks>()) {}

  void Make(const model::Certificate& stored, bool configured, CertificateList::Row& row) {
    const auto& keys = KeyTexts();
    const Verdicts* ending = nullptr;
    bool first = true;
    scratch_.assign(1, ',');
    auto put = [&](size_t i, const auto& m, const auto& value) {
      using F = std::remove_cvref_t<decltype(value)>;
      const bool empty =
          (m.flags & (json::kOmitEmpty | json::kNullEmpty)) && json::Codec<F>::Empty(value);
      if (empty && (m.flags & json::kOmitEmpty)) return;
      scratch_ += first ? '{' : ',';
      first = false;
      scratch_ += keys[i];
      if (empty)
        scratch_ += "null";
      else
        AppendValue(scratch_, value);
    };
    auto member = [&](size_t i, const auto& m) {
      const auto& field = stored.*(m.ptr);
      using F = std::remove_cvref_t<decltype(field)>;
      if constexpr (std::is_same_v<F, std::string>) {
        if (m.ptr == &model::Certificate::deployment_owner && field.empty())
          return put(i, m,
                     control::defaultDeploymentOwner(stored.application, stored.deployment_plugin,
                                                     stored.target));
      } else if constexpr (std::is_same_v<F, bool>) {
        if (m.ptr == &model::Certificate::revocation_supported && configured)
          return put(i, m, row.revocation);
      } else if constexpr (std::is_same_v<F, std::vector<model::PolicyCompliance>>) {
        if (m.ptr == &model::Certificate::policy_compliance) {
          ending = &verdicts(stored, m);
          return;
        }
      }
      put(i, m, field);
    };
    [&]<size_t... I>(std::index_sequence<I...>) { (member(I, std::get<I>(kMembers)), ...); }
    (std::make_index_sequence<kMemberCount>{});
    if (first) scratch_ += '{';
    if (ending && !ending->text.empty()) {
      row.end = ending->text;  // which closes the record
    } else {
      scratch_ += '}';
      row.end = {};
    }
    row.text = texts_->Keep(scratch_);
    row.keep = row.keep_end = texts_;
  }
  // `row` for a certificate whose row `kept`, made from the same record under other estate
  // policies, is judged again: only its verdicts change. What comes before them stays where it
  // is (a row without verdicts ends with the record's closing brace, which is left off when
  // verdicts follow).
  void Judge(const model::Certificate& stored, const CertificateList::Row& kept,
             CertificateList::Row& row) {
    const Verdicts& ending = verdicts(stored, std::get<kMemberCount - 1>(kMembers));
    row.keep = kept.keep;
    if (kept.end.empty() && ending.text.empty()) {
      row.text = kept.text;
      row.end = {};
      row.keep_end = nullptr;
      return;
    }
    row.text = kept.end.empty() ? kept.text.substr(0, kept.text.size() - 1) : kept.text;
    row.end = ending.text.empty() ? std::string_view("}") : ending.text;
    row.keep_end = texts_;
  }
  // After the last row: the texts' memory is as large as they are.
  void Finish() { texts_->Seal(); }

 private:
  struct Verdicts {
    // The member as the writer writes it after others (",", the key, ":", the list) and the
    // record's closing brace; empty when the member is left out.
    std::string_view text;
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
      if (!list.empty() || !(m.flags & json::kOmitEmpty)) {
        std::string text(1, ',');
        json::AppendQuoted(text, m.key);
        text += ':';
        json::EncodeTo(text, list);
        text += '}';
        it->second.text = texts_->Keep(text);
      }
    }
    return it->second;
  }

  const std::vector<model::EstatePolicy>& policies_;
  std::shared_ptr<TextBlocks> texts_;
  std::string scratch_;  // reused between rows
  std::string key_;
  std::unordered_map<std::string, Verdicts> known_;
};

// Every distinct value of a facet, gathered on one thread.
class DistinctStrings {
 public:
  void Add(std::string_view v) {
    // Neighbouring certificates mostly repeat the values just seen.
    if (any_ && v == last_) return;
    any_ = true;
    last_ = v;
    seen_.insert(v);
  }
  // In byte order.
  std::vector<std::string_view> Sorted() const {
    std::vector<std::string_view> all(seen_.begin(), seen_.end());
    std::sort(all.begin(), all.end());
    return all;
  }

 private:
  std::string_view last_;
  bool any_ = false;
  std::unordered_set<std::string_view> seen_;
};

// The facets (groups, tags, metadata keys) of a range of certificates, gathered on one thread.
struct Facets {
  DistinctStrings groups, tags, keys;
  void Add(const model::Certificate& c) {
    for (const auto& g : c.groups) groups.Add(g);
    for (const auto& t : c.tags) tags.Add(t);
    for (const auto& [k, v] : c.metadata) keys.Add(k);
  }
};

// The distinct values that threads gathered, merged, as a JSON array in byte order.
void AppendMerged(std::string& out, const std::vector<Facets>& parts, DistinctStrings Facets::*f) {
  std::vector<std::string_view> all;
  for (const auto& p : parts) {
    auto mine = (p.*f).Sorted();
    if (all.empty()) {
      all = std::move(mine);
      continue;
    }
    std::vector<std::string_view> merged;
    merged.reserve(all.size() + mine.size());
    std::set_union(all.begin(), all.end(), mine.begin(), mine.end(), std::back_inserter(merged));
    all = std::move(merged);
  }
  out += '[';
  for (size_t i = 0; i < all.size(); ++i) {
    if (i) out += ',';
    json::AppendQuoted(out, all[i]);
  }
  out += ']';
}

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
  // Made from numbered records and policies, an answer can be kept and recognised again; made
  // under numbered policies, its rows can serve the next answer.
  const bool numbered = view.revision != 0 && view.policies_revision != 0;
  std::shared_ptr<const ListAnswer> last;
  if (view.policies_revision != 0) {
    std::lock_guard lock(mu_);
    if (auto it = answers_.find(organisation); it != answers_.end()) last = it->second;
  }
  if (numbered && last && last->view == view.revision && last->policies == view.policies_revision &&
      sameConnectors(ask, *last))
    return last;

  auto answer = std::make_shared<ListAnswer>();
  answer->view = view.revision;
  answer->policies = view.policies_revision;
  answer->from = view.certificates;
  // Each connector is asked once per list whether it can revoke.
  std::map<std::string_view, std::pair<bool, bool>> connectors;  // configured, revocation
  const std::pair<bool, bool>* asked = nullptr;  // the last certificate's connector: most repeat it
  std::string_view asked_for;
  auto revocation = [&](const model::Certificate& c) -> std::pair<bool, bool> {
    if (!asked || c.provider != asked_for) {
      auto [r, fresh] = connectors.try_emplace(c.provider);
      if (fresh) r->second = ask(c.provider);
      asked = &r->second;
      asked_for = r->first;
    }
    if (!asked->first) return {c.revocation_supported, false};
    return {asked->second, true};
  };
  std::vector<bool> configured(certs.size());
  auto& rows = answer->rows;
  rows.resize(certs.size());
  for (size_t i = 0; i < certs.size(); ++i) {
    auto [revocable, known] = revocation(*certs[i].record);
    configured[i] = known;
    rows[i] = {certs[i].revision, view.policies_revision, revocable, {}, {}, nullptr, nullptr};
  }
  for (const auto& [provider, c] : connectors)
    answer->connectors.push_back({std::string(provider), c.first, c.second});

  // A row of the last answer serves when it was made from the same record, policies and
  // revocation answer; made from the same record and revocation answer under other policies, it
  // serves once its verdicts are judged again. Certificates keep their order between lists (one
  // that changes is made again anyway): most sit where they sat in the last answer, or a few places
  // on when some came or went; a certificate not found there is looked up by id among the last
  // answer's.
  std::vector<size_t> missing;
  const std::vector<model::CertificateRef>* before = last ? last->from.get() : nullptr;
  if (!before || before->size() != last->rows.size()) before = nullptr;
  std::unordered_map<std::string_view, size_t> index;  // by id, made at the first need
  auto find = [&](size_t i, size_t hint) -> std::optional<size_t> {
    const auto& b = *before;
    const std::string& id = certs[i].record->id;
    if (hint < b.size() && (b[hint].record == certs[i].record || b[hint].record->id == id))
      return hint;
    if (index.empty()) {
      index.reserve(b.size());
      for (size_t k = 0; k < b.size(); ++k) index.emplace(b[k].record->id, k);
    }
    if (auto it = index.find(id); it != index.end()) return it->second;
    return std::nullopt;
  };
  // The text before the verdicts depends on the record and the revocation answer alone.
  auto same_record = [](const CertificateList::Row& kept, const CertificateList::Row& want) {
    return want.revision != 0 && kept.revision == want.revision &&
           kept.revocation == want.revocation;
  };
  std::vector<std::pair<size_t, size_t>> rejudge;  // row, and the last answer's row of it
  for (size_t i = 0, next = 0; i < rows.size(); ++i) {
    std::optional<size_t> k;
    if (before) k = find(i, next);
    if (k && same_record(last->rows[*k], rows[i])) {
      if (rows[i].policies != 0 && last->rows[*k].policies == rows[i].policies)
        rows[i] = last->rows[*k];
      else
        rejudge.emplace_back(i, *k);
    } else {
      missing.push_back(i);
    }
    if (k) next = *k + 1;
  }
  // Rows are made on several threads when there are many (the first list after opening makes
  // every row, any list after an estate-policy change judges every row again), and so are the
  // facets of many certificates: the t-th of n threads makes the t-th of n stretches of the
  // missing rows, judges the t-th of n stretches of the rows to judge again, and gathers the
  // facets of the t-th of n stretches of the certificates, so the answer is the same whatever the
  // split.
  const size_t parts =
      std::max(missing.size() + rejudge.size(), certs.size()) < kManyRows
          ? 1
          : std::clamp<size_t>(std::thread::hardware_concurrency(), 1, kMostThreads);
  std::vector<Facets> facets(parts);
  auto make = [&](size_t t) {
    const size_t from = missing.size() * t / parts, to = missing.size() * (t + 1) / parts;
    const size_t again = rejudge.size() * t / parts, again_to = rejudge.size() * (t + 1) / parts;
    if (from < to || again < again_to) {
      RowMaker maker(view.policies);
      for (size_t k = from; k < to; ++k) {
        const size_t i = missing[k];
        maker.Make(*certs[i].record, configured[i], rows[i]);
      }
      for (size_t k = again; k < again_to; ++k) {
        const auto [i, was] = rejudge[k];
        maker.Judge(*certs[i].record, last->rows[was], rows[i]);
      }
      maker.Finish();
    }
    const size_t begin = certs.size() * t / parts, end = certs.size() * (t + 1) / parts;
    for (size_t i = begin; i < end; ++i) facets[t].Add(*certs[i].record);
  };
  // A failure on a helper thread (out of memory) is raised here, as on this thread.
  std::vector<std::exception_ptr> failed(parts);
  {
    std::vector<std::jthread> threads;  // joined when the block ends, also by an exception
    size_t started = 1;                 // part 0 is this thread's
    for (; started < parts; ++started) {
      try {
        threads.emplace_back([&, started] {
          try {
            make(started);
          } catch (...) {
            failed[started] = std::current_exception();
          }
        });
      } catch (const std::system_error&) {
        break;  // no more threads to be had: this thread makes the parts left
      }
    }
    make(0);
    for (size_t t = started; t < parts; ++t) make(t);
  }
  for (const auto& e : failed)
    if (e) std::rethrow_exception(e);

  std::string& tail = answer->tail;
  tail = "],\"groups\":";
  AppendMerged(tail, facets, &Facets::groups);
  tail += ",\"tags\":";
  AppendMerged(tail, facets, &Facets::tags);
  tail += ",\"metadata_keys\":";
  AppendMerged(tail, facets, &Facets::keys);
  tail += "}\n";

  auto& pieces = answer->pieces;
  pieces.reserve(2 * rows.size() + 2);
  pieces.push_back("{\"certificates\":[");
  for (size_t i = 0; i < rows.size(); ++i) {
    pieces.push_back(rows[i].text.substr(i == 0 ? 1 : 0));
    if (!rows[i].end.empty()) pieces.push_back(rows[i].end);
  }
  pieces.push_back(tail);

  if (view.policies_revision != 0) {
    std::shared_ptr<const ListAnswer> replaced;
    {
      std::lock_guard lock(mu_);
      auto& kept = answers_[organisation];
      replaced = std::move(kept);
      kept = answer;
    }
    // The answer replaced (and the rows of it that no answer uses now) are let go unlocked.
    replaced.reset();
    last.reset();
  }
  // The rows' texts that this list replaced went back to the system with their blocks, when the
  // answer that held them was let go.
  return answer;
}

}  // namespace tarnwick::control
