/*
 * Encodes bytes to base64 and back by way of a 24-bit group: three bytes are packed into an
 * integer and cut into four sextets, or the reverse. The form picks the last two characters of the
 * alphabet and whether "=" fills a short final group. Decoding reports the position of the byte at
 * which it gave up.
 */
#include "src/base/encoding.h"

#include <cstdint>

namespace tarnwick::base {

namespace {

constexpr char kStdAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kURLAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

bool urlForm(Base64Form f) { return f == Base64Form::kURL || f == Base64Form::kRawURL; }
bool padded(Base64Form f) { return f == Base64Form::kStd || f == Base64Form::kURL; }

// Gives the 6-bit value of a character, or -1 when it is not in the chosen alphabet; "+" and "/"
// are thus refused in the URL forms, "-" and "_" in the others.
int sextet(char c, bool url) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == (url ? '-' : '+')) return 62;
  if (c == (url ? '_' : '/')) return 63;
  return -1;
}

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

Error illegal(size_t at) {
  return Invalid("illegal base64 data at input byte " + std::to_string(at));
}

}  // namespace

std::string Base64Encode(std::string_view bytes, Base64Form form) {
  const char* alphabet = urlForm(form) ? kURLAlphabet : kStdAlphabet;
  std::string out;
  // Rounds up to whole groups: 4 bytes give (4 + 2) / 3 * 4 = 8 characters. For the unpadded forms
  // this is an upper bound.
  out.reserve((bytes.size() + 2) / 3 * 4);
  // Goes through unsigned char so that a byte of 0x80 or more is not sign-extended over its
  // neighbours in the group.
  auto b = [&](size_t k) { return static_cast<uint32_t>(static_cast<unsigned char>(bytes[k])); };
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    uint32_t v = (b(i) << 16) | (b(i + 1) << 8) | b(i + 2);
    out.push_back(alphabet[(v >> 18) & 63]);
    out.push_back(alphabet[(v >> 12) & 63]);
    out.push_back(alphabet[(v >> 6) & 63]);
    out.push_back(alphabet[v & 63]);
  }
  const size_t left = bytes.size() - i;
  // One byte fills two sextets, the second ending in four zero bits: 0x01 becomes "AQ".
  if (left == 1) {
    uint32_t v = b(i) << 16;
    out.push_back(alphabet[(v >> 18) & 63]);
    out.push_back(alphabet[(v >> 12) & 63]);
    if (padded(form)) out += "==";
  } else if (left == 2) {
    uint32_t v = (b(i) << 16) | (b(i + 1) << 8);
    out.push_back(alphabet[(v >> 18) & 63]);
    out.push_back(alphabet[(v >> 12) & 63]);
    out.push_back(alphabet[(v >> 6) & 63]);
    if (padded(form)) out.push_back('=');
  }
  return out;
}

Result<std::string> Base64Decode(std::string_view text, Base64Form form, bool skip_space) {
  const bool url = urlForm(form);
  const bool pad = padded(form);
  std::string out;
  out.reserve(text.size() / 4 * 3);
  uint32_t acc = 0;
  int have = 0;     // sextets in the current quantum
  int padding = 0;  // "=" seen at the end
  size_t last = 0;  // position of the last sextet or "="
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (skip_space && isSpace(c)) continue;
    if (c == '=') {
      // Padding may only complete a group that has two or three sextets, and only up to four
      // characters, so a third "=" after "QQ" is refused.
      if (!pad || have < 2 || have + padding >= 4) return illegal(i);
      ++padding;
      last = i;
      continue;
    }
    if (padding) return illegal(i);  // data after padding
    const int v = sextet(c, url);
    if (v < 0) return illegal(i);
    acc = (acc << 6) | static_cast<uint32_t>(v);
    last = i;
    if (++have == 4) {
      out.push_back(static_cast<char>((acc >> 16) & 0xff));
      out.push_back(static_cast<char>((acc >> 8) & 0xff));
      out.push_back(static_cast<char>(acc & 0xff));
      acc = 0;
      have = 0;
    }
  }
  if (have == 0) return out;
  // A lone sextet carries six bits, too few for a byte.
  if (have == 1) return illegal(last);
  // Missing padding is reported one past the last byte of the text.
  if (pad && have + padding != 4) return illegal(text.size());
  // Two sextets hold 12 bits, the upper eight being the byte: "QQ" gives 1040, and 1040 >> 4 is
  // 65, "A". Three hold 18 bits, hence the shifts by 10 and 2 below.
  if (have == 2) {
    out.push_back(static_cast<char>((acc >> 4) & 0xff));
  } else {  // 3
    out.push_back(static_cast<char>((acc >> 10) & 0xff));
    out.push_back(static_cast<char>((acc >> 2) & 0xff));
  }
  return out;
}

}  // namespace tarnwick::base
