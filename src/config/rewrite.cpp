#include "src/config/rewrite.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <boost/json/basic_parser_impl.hpp>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>
#include <vector>

#include "src/base/files.h"
#include "src/base/json.h"

namespace tarnwick::config {

namespace {

constexpr unsigned kMaxDepth = 64;

// Collects the source text of every number that Boost.JSON reads as a double (fractions,
// exponents, integers beyond 64 bits).
class NumberTexts {
 public:
  static constexpr std::size_t max_object_size = std::size_t(-1);
  static constexpr std::size_t max_array_size = std::size_t(-1);
  static constexpr std::size_t max_key_size = std::size_t(-1);
  static constexpr std::size_t max_string_size = std::size_t(-1);

  std::unordered_map<uint64_t, std::string> texts;

  bool on_document_begin(boost::system::error_code&) { return true; }
  bool on_document_end(boost::system::error_code&) { return true; }
  bool on_object_begin(boost::system::error_code&) { return true; }
  bool on_object_end(std::size_t, boost::system::error_code&) { return true; }
  bool on_array_begin(boost::system::error_code&) { return true; }
  bool on_array_end(std::size_t, boost::system::error_code&) { return true; }
  bool on_key_part(boost::json::string_view, std::size_t, boost::system::error_code&) {
    return true;
  }
  bool on_key(boost::json::string_view, std::size_t, boost::system::error_code&) { return true; }
  bool on_string_part(boost::json::string_view, std::size_t, boost::system::error_code&) {
    return true;
  }
  bool on_string(boost::json::string_view, std::size_t, boost::system::error_code&) { return true; }
  bool on_number_part(boost::json::string_view s, boost::system::error_code&) {
    part_.append(s.data(), s.size());
    return true;
  }
  bool on_int64(int64_t, boost::json::string_view, boost::system::error_code&) {
    part_.clear();
    return true;
  }
  bool on_uint64(uint64_t, boost::json::string_view, boost::system::error_code&) {
    part_.clear();
    return true;
  }
  bool on_double(double d, boost::json::string_view s, boost::system::error_code&) {
    part_.append(s.data(), s.size());
    texts.emplace(std::bit_cast<uint64_t>(d), std::move(part_));
    part_.clear();
    return true;
  }
  bool on_bool(bool, boost::system::error_code&) { return true; }
  bool on_null(boost::system::error_code&) { return true; }
  bool on_comment_part(boost::json::string_view, boost::system::error_code&) { return true; }
  bool on_comment(boost::json::string_view, boost::system::error_code&) { return true; }

 private:
  std::string part_;
};

void newline(std::string& out, size_t depth) {
  out.push_back('\n');
  out.append(depth * 2, ' ');
}

void encodeValue(std::string& out, const boost::json::value& v, size_t depth,
                 const std::unordered_map<uint64_t, std::string>& texts) {
  switch (v.kind()) {
    case boost::json::kind::null:
      out += "null";
      break;
    case boost::json::kind::bool_:
      out += v.get_bool() ? "true" : "false";
      break;
    case boost::json::kind::int64:
      out += std::to_string(v.get_int64());
      break;
    case boost::json::kind::uint64:
      out += std::to_string(v.get_uint64());
      break;
    case boost::json::kind::double_: {
      auto it = texts.find(std::bit_cast<uint64_t>(v.get_double()));
      if (it != texts.end())
        out += it->second;
      else
        base::json::AppendDouble(out, v.get_double());
      break;
    }
    case boost::json::kind::string:
      base::json::AppendQuoted(out, std::string_view(v.get_string().data(), v.get_string().size()));
      break;
    case boost::json::kind::array: {
      const auto& a = v.get_array();
      if (a.empty()) {
        out += "[]";
        break;
      }
      out.push_back('[');
      for (size_t i = 0; i < a.size(); ++i) {
        if (i) out.push_back(',');
        newline(out, depth + 1);
        encodeValue(out, a[i], depth + 1, texts);
      }
      newline(out, depth);
      out.push_back(']');
      break;
    }
    case boost::json::kind::object: {
      const auto& o = v.get_object();
      if (o.empty()) {
        out += "{}";
        break;
      }
      std::vector<const boost::json::key_value_pair*> kvs;
      kvs.reserve(o.size());
      for (const auto& kv : o) kvs.push_back(&kv);
      std::sort(kvs.begin(), kvs.end(), [](auto a, auto b) {
        return std::string_view(a->key().data(), a->key().size()) <
               std::string_view(b->key().data(), b->key().size());
      });
      out.push_back('{');
      for (size_t i = 0; i < kvs.size(); ++i) {
        if (i) out.push_back(',');
        newline(out, depth + 1);
        base::json::AppendQuoted(out, std::string_view(kvs[i]->key().data(), kvs[i]->key().size()));
        out += ": ";
        encodeValue(out, kvs[i]->value(), depth + 1, texts);
      }
      newline(out, depth);
      out.push_back('}');
      break;
    }
  }
}

std::mutex restart_mu;
std::function<void(int)>& restartExit() {
  static std::function<void(int)> fn = [](int status) {
    std::fflush(nullptr);
    std::_Exit(status);
  };
  return fn;
}

}  // namespace

std::mutex& configFileLock() {
  static std::mutex mu;
  return mu;
}

base::Result<ConfigDocument> ConfigDocument::Parse(std::string_view text) {
  auto parsed = base::json::Parse(text, kMaxDepth);
  if (!parsed) return std::move(parsed).error();
  if (!parsed->is_object())
    return base::Error("configuration is not a JSON object", base::ErrorKind::kInvalid);
  ConfigDocument doc;
  doc.root_ = std::move(parsed->as_object());
  boost::json::parse_options opts;
  opts.max_depth = kMaxDepth;
  boost::json::basic_parser<NumberTexts> texts(opts);
  boost::system::error_code ec;
  texts.write_some(false, text.data(), text.size(), ec);
  if (!ec) doc.number_text_ = std::move(texts.handler().texts);
  return doc;
}

std::string ConfigDocument::Encode() const {
  std::string out;
  out.reserve(4096);
  encodeValue(out, boost::json::value(root_), 0, number_text_);
  out.push_back('\n');
  return out;
}

namespace {

// What a secret file held before a save replaced it.
struct SavedSecret {
  std::string path;
  bool existed = false;
  std::string content;
  mode_t mode = 0600;
};

void restoreSecrets(const std::vector<SavedSecret>& saved) {
  for (auto it = saved.rbegin(); it != saved.rend(); ++it) {
    if (it->existed)
      (void)base::ReplaceFileAtomic(it->path, it->content, it->mode);
    else
      (void)::unlink(it->path.c_str());
  }
}

}  // namespace

std::optional<SettingsFailure> rewriteConfigFile(const std::string& path,
                                                 const ConfigChange& change,
                                                 const ConfigCheck& check) {
  std::lock_guard lock(configFileLock());
  auto text = base::ReadFile(path, kMaxConfigFileBytes);
  if (!text) return SettingsFailure{500, "configuration_unavailable", text.error().text()};
  auto doc = ConfigDocument::Parse(*text);
  if (!doc) return SettingsFailure{500, "configuration_invalid", "configuration is invalid"};
  PendingSecrets secrets;
  if (auto failure = change(doc->root(), secrets)) return failure;
  const std::string encoded = doc->Encode();
  if (check) {
    if (auto failure = check(encoded, secrets)) return failure;
  }
  std::vector<SavedSecret> saved;
  for (const auto& [secret_path, value] : secrets) {
    SavedSecret before;
    before.path = secret_path;
    struct stat st {};
    if (::stat(secret_path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      auto old = base::ReadFile(secret_path, 1u << 20);
      if (!old) {
        restoreSecrets(saved);
        return SettingsFailure{500, "secret_write_failed", old.error().text()};
      }
      before.existed = true;
      before.content = std::move(*old);
      before.mode = st.st_mode & 07777;
    }
    if (auto st2 = writeSecretFile(secret_path, value); !st2) {
      restoreSecrets(saved);
      return SettingsFailure{500, "secret_write_failed", st2.error().text()};
    }
    saved.push_back(std::move(before));
  }
  if (auto st = base::WriteFileTmpRename(path, encoded, 0600); !st) {
    restoreSecrets(saved);
    return SettingsFailure{500, "configuration_write_failed", st.error().text()};
  }
  return std::nullopt;
}

std::optional<SettingsFailure> rewriteConfigFile(
    const std::string& path,
    const std::function<std::optional<SettingsFailure>(boost::json::object&)>& change) {
  return rewriteConfigFile(
      path, [&](boost::json::object& root, PendingSecrets&) { return change(root); });
}

base::Status writeSecretFile(const std::string& path, std::string_view value) {
  std::string dir = std::filesystem::path(path).parent_path().string();
  if (!dir.empty() && !base::FileExists(dir)) TW_CHECK(base::MakeDirs(dir, 0700));
  std::string data(value);
  data.push_back('\n');
  // Through a temporary file in the same directory and a rename, so a crash leaves either the
  // old secret or the new one, never an empty or half-written file.
  return base::ReplaceFileAtomic(path, data, 0600);
}

void scheduleRestart(std::chrono::milliseconds delay) {
  std::thread([delay] {
    std::this_thread::sleep_for(delay);
    std::function<void(int)> fn;
    {
      std::lock_guard lock(restart_mu);
      fn = restartExit();
    }
    fn(1);
  }).detach();
}

void setRestartExitForTesting(std::function<void(int status)> exit_fn) {
  std::lock_guard lock(restart_mu);
  restartExit() = std::move(exit_fn);
}

}  // namespace tarnwick::config
