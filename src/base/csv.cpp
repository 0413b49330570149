/*
 * Turns text cells into CSV records appended to a string of the caller's. Each cell gets its
 * formula guard first, and the need for quotes is then judged on the guarded text.
 */
#include "src/base/csv.h"

#include <cstdint>

#include "src/base/strings.h"

namespace tarnwick::base {
namespace {

// Whether the first character of `s` is white space in Unicode's sense (the test spreadsheets and
// CSV readers apply before trimming a field).
bool BeginsWithSpace(std::string_view s) {
  if (s.empty()) return false;
  unsigned char c = static_cast<unsigned char>(s[0]);
  if (c == ' ' || (c >= '\t' && c <= '\r')) return true;
  size_t n = UTF8SequenceLength(s, 0);
  if (n < 2) return false;
  // Keeps the payload bits of the lead byte. For C2 A0, n is 2 and the mask 0x1F, which leaves 2;
  // the loop then makes (2 << 6) | 0x20 = 0xA0, the no-break space.
  uint32_t cp = c & (0xFF >> (n + 1));
  for (size_t i = 1; i < n; ++i) cp = (cp << 6) | (static_cast<unsigned char>(s[i]) & 0x3F);
  return cp == 0x85 || cp == 0xA0 || cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) ||
         cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F || cp == 0x3000;
}

bool BeginsFormula(std::string_view s) {
  if (s.empty()) return false;
  switch (s[0]) {
    case '=':
    case '+':
    case '-':
    case '@':
    case '\t':
    case '\r':
      return true;
    default:
      return false;
  }
}

}  // namespace

std::string CSVField(std::string_view cell) {
  std::string text;
  if (BeginsFormula(cell)) text.push_back('\'');
  text.append(cell);
  // A guarded tab cell now begins with "'", so it no longer counts as starting with white space
  // and stays unquoted; a carriage return is searched for anywhere and still forces quotes.
  bool quote =
      text == "\\." || BeginsWithSpace(text) || text.find_first_of(",\"\r\n") != std::string::npos;
  if (!quote) return text;
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  for (char c : text) {
    if (c == '"') out.push_back('"');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

void AppendCSVRecord(std::string& out, const std::vector<std::string>& cells) {
  for (size_t i = 0; i < cells.size(); ++i) {
    if (i) out.push_back(',');
    out += CSVField(cells[i]);
  }
  out.push_back('\n');
}

}  // namespace tarnwick::base
