#include "src/base/strings.h"

#include <fmt/format.h>
#include <utf8proc.h>

#include <algorithm>
#include <utility>

namespace tarnwick::base {

namespace {

bool AsciiSpace(unsigned char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// Unicode white space as Go's unicode.IsSpace has it: the ASCII six, U+0085, U+00A0 and the
// separator categories (Zs, Zl, Zp).
bool UnicodeSpace(utf8proc_int32_t cp) {
  if (cp < 0x80) return AsciiSpace(static_cast<unsigned char>(cp));
  if (cp == 0x85 || cp == 0xA0) return true;
  switch (utf8proc_category(cp)) {
    case UTF8PROC_CATEGORY_ZS:
    case UTF8PROC_CATEGORY_ZL:
    case UTF8PROC_CATEGORY_ZP:
      return true;
    default:
      return false;
  }
}

// The code point starting at s[i] and its length, or {-1, 1} for a byte that starts no valid
// UTF-8 sequence.
std::pair<utf8proc_int32_t, size_t> DecodeAt(std::string_view s, size_t i) {
  utf8proc_int32_t cp = -1;
  auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + i),
                            static_cast<utf8proc_ssize_t>(s.size() - i), &cp);
  if (n <= 0) return {-1, 1};
  return {cp, static_cast<size_t>(n)};
}

// Start of the code point that ends at s[end-1] (at most four bytes back), or end-1.
size_t LastStart(std::string_view s, size_t end) {
  size_t i = end - 1;
  for (size_t back = 0; back < 3 && i > 0 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80;
       ++back)
    --i;
  return i;
}

}  // namespace

std::string_view TrimSpace(std::string_view s) {
  for (;;) {
    if (s.empty()) return s;
    auto c = static_cast<unsigned char>(s.front());
    if (c < 0x80) {
      if (!AsciiSpace(c)) break;
      s.remove_prefix(1);
      continue;
    }
    auto [cp, n] = DecodeAt(s, 0);
    if (cp < 0 || !UnicodeSpace(cp)) break;
    s.remove_prefix(n);
  }
  for (;;) {
    if (s.empty()) return s;
    auto c = static_cast<unsigned char>(s.back());
    if (c < 0x80) {
      if (!AsciiSpace(c)) break;
      s.remove_suffix(1);
      continue;
    }
    size_t start = LastStart(s, s.size());
    auto [cp, n] = DecodeAt(s, start);
    if (cp < 0 || start + n != s.size() || !UnicodeSpace(cp)) break;
    s.remove_suffix(n);
  }
  return s;
}

namespace {

// Each code point replaced by `map` of it, ASCII letters lower-cased directly; bytes that are
// not UTF-8 are kept as they are.
std::string MapCodePoints(std::string_view s, utf8proc_int32_t (*map)(utf8proc_int32_t)) {
  std::string o;
  o.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      o.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : static_cast<char>(c));
      ++i;
      continue;
    }
    auto [cp, n] = DecodeAt(s, i);
    if (cp < 0) {
      o.push_back(s[i]);  // not UTF-8: kept as it is
      ++i;
      continue;
    }
    utf8proc_uint8_t buf[4];
    auto len = utf8proc_encode_char(map(cp), buf);
    o.append(reinterpret_cast<const char*>(buf), static_cast<size_t>(len));
    i += n;
  }
  return o;
}

// The full case folding of one code point as utf8proc has it (at most three code points); the
// number written.
int FullFold(utf8proc_int32_t cp, utf8proc_int32_t (&out)[4]) {
  int boundclass = UTF8PROC_BOUNDCLASS_START;
  auto n = utf8proc_decompose_char(cp, out, 4, UTF8PROC_CASEFOLD, &boundclass);
  if (n < 1 || n > 4) {
    out[0] = cp;
    return 1;
  }
  return static_cast<int>(n);
}

// Simple case folding of one code point (the one-to-one foldings, statuses C and S of the Unicode
// case-folding table). utf8proc offers the full folding only: where that is one code point it is
// the simple one too; where it is longer, the simple folding is the code point's lower-case form
// when that folds to the same sequence (U+1E9E to U+00DF, U+1F88 to U+1F80), and otherwise the
// code point itself (U+0130 and U+00DF have no simple folding).
utf8proc_int32_t SimpleFold(utf8proc_int32_t cp) {
  utf8proc_int32_t full[4];
  int n = FullFold(cp, full);
  if (n == 1) return full[0];
  utf8proc_int32_t lower = utf8proc_tolower(cp);
  if (lower == cp) return cp;
  utf8proc_int32_t lower_full[4];
  int m = FullFold(lower, lower_full);
  if (m != n) return cp;
  for (int i = 0; i < n; ++i)
    if (full[i] != lower_full[i]) return cp;
  return lower;
}

}  // namespace

std::string ToLower(std::string_view s) { return MapCodePoints(s, utf8proc_tolower); }

std::string ToUpper(std::string_view s) {
  std::string o(s);
  for (char& c : o)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return o;
}

bool HasPrefix(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
bool HasSuffix(std::string_view s, std::string_view p) {
  return s.size() >= p.size() && s.substr(s.size() - p.size()) == p;
}

bool EqualFold(std::string_view a, std::string_view b) {
  auto ascii = [](std::string_view s) {
    for (char c : s)
      if (static_cast<unsigned char>(c) >= 0x80) return false;
    return true;
  };
  if (ascii(a) && ascii(b)) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
      char x = a[i], y = b[i];
      if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
      if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
      if (x != y) return false;
    }
    return true;
  }
  return MapCodePoints(a, SimpleFold) == MapCodePoints(b, SimpleFold);
}

std::string FoldCase(std::string_view s) {
  if (std::all_of(s.begin(), s.end(),
                  [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    std::string out(s);
    for (char& c : out)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
  }
  return MapCodePoints(s, SimpleFold);
}

std::vector<std::string> Split(std::string_view s, std::string_view sep) {
  std::vector<std::string> out;
  if (sep.empty()) {
    for (char c : s) out.emplace_back(1, c);
    return out;
  }
  size_t start = 0;
  for (;;) {
    size_t pos = s.find(sep, start);
    if (pos == std::string_view::npos) {
      out.emplace_back(s.substr(start));
      return out;
    }
    out.emplace_back(s.substr(start, pos - start));
    start = pos + sep.size();
  }
}

std::string Join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out.append(sep);
    out.append(parts[i]);
  }
  return out;
}

size_t UTF8SequenceLength(std::string_view s, size_t i) {
  unsigned char c = s[i];
  size_t n = s.size() - i;
  auto cont = [&](size_t k) { return (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80; };
  if (c < 0x80) return 1;
  if (c >= 0xC2 && c <= 0xDF) return n >= 2 && cont(1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (n < 3 || !cont(1) || !cont(2)) return 0;
    unsigned char c1 = s[i + 1];
    if (c == 0xE0 && c1 < 0xA0) return 0;   // overlong
    if (c == 0xED && c1 >= 0xA0) return 0;  // surrogate
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (n < 4 || !cont(1) || !cont(2) || !cont(3)) return 0;
    unsigned char c1 = s[i + 1];
    if (c == 0xF0 && c1 < 0x90) return 0;
    if (c == 0xF4 && c1 >= 0x90) return 0;
    return 4;
  }
  return 0;
}

bool IsValidUTF8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    size_t n = UTF8SequenceLength(s, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string GoQuote(std::string_view s) {
  std::string out = "\"";
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = s[i];
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\a':
          out += "\\a";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\v':
          out += "\\v";
          break;
        default:
          if (c < 0x20 || c == 0x7F)
            out += fmt::format("\\x{:02x}", c);
          else
            out.push_back(static_cast<char>(c));
      }
      ++i;
      continue;
    }
    // Multi-byte: copy a valid sequence, escape an invalid byte as \xNN.
    size_t n = UTF8SequenceLength(s, i);
    if (n) {
      out.append(s.substr(i, n));
      i += n;
    } else {
      out += fmt::format("\\x{:02x}", c);
      ++i;
    }
  }
  out.push_back('"');
  return out;
}

namespace {

bool isAtext(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c >= 0x80)
    return true;
  return std::string_view("!#$%&'*+-/=?^_`{|}~").find(static_cast<char>(c)) !=
         std::string_view::npos;
}

// A dot-atom: atoms of atext joined by single dots.
bool isDotAtom(std::string_view s) {
  if (s.empty() || s.front() == '.' || s.back() == '.') return false;
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = s[i];
    if (c == '.') {
      if (s[i - 1] == '.') return false;
    } else if (!isAtext(c)) {
      return false;
    }
  }
  return IsValidUTF8(s);
}

}  // namespace

bool PlainAddress(std::string_view text) {
  size_t at = text.rfind('@');
  if (at == std::string_view::npos) return false;
  return isDotAtom(text.substr(0, at)) && isDotAtom(text.substr(at + 1));
}

std::string_view CutUTF8(std::string_view s, size_t max) {
  if (s.size() <= max) return s;
  size_t end = max;
  // Step back over continuation bytes to the start of the sequence that the cut would split.
  while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80 && max - end < 3) --end;
  if ((static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) end = max;  // not UTF-8 here anyway
  return s.substr(0, end);
}

bool HasControlCharacter(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c == 0x7F) return true;
    // C1: U+0080 to U+009F, encoded as C2 80 to C2 9F.
    if (c == 0xC2 && i + 1 < s.size()) {
      unsigned char d = static_cast<unsigned char>(s[i + 1]);
      if (d >= 0x80 && d <= 0x9F) return true;
    }
  }
  return false;
}

std::optional<std::string> StoredNameProblem(std::string_view what, std::string_view name) {
  if (HasControlCharacter(name)) return std::string(what) + " must not contain control characters";
  size_t characters = 0;
  for (size_t i = 0; i < name.size(); ++characters)
    i += std::max<size_t>(UTF8SequenceLength(name, i), 1);
  if (characters > kMaxNameCharacters)
    return std::string(what) + " must be at most " + std::to_string(kMaxNameCharacters) +
           " characters";
  return std::nullopt;
}

std::optional<std::string> ConnectorNameProblem(std::string_view what, std::string_view name) {
  if (auto problem = StoredNameProblem(what, name)) return problem;
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == ' ' || c == '.' || c == '_' || c == '-';
    if (!ok)
      return std::string(what) + R"( may hold only letters, digits, blanks, ".", "_" and "-")";
  }
  return std::nullopt;
}

}  // namespace tarnwick::base
