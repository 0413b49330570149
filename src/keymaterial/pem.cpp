#include "src/keymaterial/pem.h"

#include <cstdint>

namespace tarnwick::keymaterial {
namespace {

constexpr std::string_view kBegin = "-----BEGIN ";
constexpr std::string_view kEnd = "-----END ";
constexpr std::string_view kDashes = "-----";
constexpr int kMaxMalformed = 16;

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int Sextet(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string_view TrimRight(std::string_view s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
    s.remove_suffix(1);
  return s;
}
std::string_view Trim(std::string_view s) {
  s = TrimRight(s);
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  return s;
}

// One line of `s` without its end of line, and the text after it.
std::string_view GetLine(std::string_view s, std::string_view* next) {
  auto nl = s.find('\n');
  if (nl == std::string_view::npos) {
    *next = {};
    return TrimRight(s);
  }
  *next = s.substr(nl + 1);
  return TrimRight(s.substr(0, nl));
}

// Position of the next BEGIN marker at the start of a line, at or after `from`.
size_t FindBegin(std::string_view text, size_t from) {
  while (from < text.size()) {
    size_t p = text.find(kBegin, from);
    if (p == std::string_view::npos) return p;
    if (p == 0 || text[p - 1] == '\n') return p;
    from = p + 1;
  }
  return std::string_view::npos;
}

// Tries to decode the block whose BEGIN marker is at `pos`.
std::optional<PEMBlock> TryBlock(std::string_view text, size_t pos, size_t* after) {
  std::string_view rest;
  std::string_view type_line = GetLine(text.substr(pos + kBegin.size()), &rest);
  if (type_line.size() < kDashes.size() ||
      type_line.substr(type_line.size() - kDashes.size()) != kDashes) {
    return std::nullopt;
  }
  PEMBlock block;
  block.Type = std::string(type_line.substr(0, type_line.size() - kDashes.size()));

  // Optional "Key: value" header lines, then an optional blank line.
  std::string_view body = rest;
  for (;;) {
    if (body.empty()) return std::nullopt;
    std::string_view next;
    std::string_view line = GetLine(body, &next);
    auto colon = line.find(':');
    if (colon == std::string_view::npos) break;
    block.Headers[std::string(Trim(line.substr(0, colon)))] =
        std::string(Trim(line.substr(colon + 1)));
    body = next;
  }
  if (!block.Headers.empty()) {
    std::string_view next;
    if (GetLine(body, &next).empty()) body = next;
  }

  // The END line with the same type, at the start of a line.
  std::string end_marker = std::string(kEnd) + block.Type + std::string(kDashes);
  size_t end_pos;
  if (body.substr(0, end_marker.size()) == end_marker) {
    end_pos = 0;
  } else {
    size_t p = body.find("\n" + end_marker);
    if (p == std::string_view::npos) return std::nullopt;
    end_pos = p + 1;
  }
  std::string_view trailer_rest;
  std::string_view trailer = GetLine(body.substr(end_pos + end_marker.size()), &trailer_rest);
  if (!Trim(trailer).empty()) return std::nullopt;

  auto decoded = Base64Decode(body.substr(0, end_pos));
  if (!decoded) return std::nullopt;
  block.Bytes = std::move(*decoded);
  *after = trailer_rest.data() == nullptr ? text.size()
                                          : static_cast<size_t>(trailer_rest.data() - text.data());
  return block;
}

}  // namespace

std::optional<std::string> Base64Decode(std::string_view text) {
  std::string out;
  out.reserve(text.size() / 4 * 3);
  uint32_t acc = 0;
  int n = 0;
  int pad = 0;
  for (char c : text) {
    if (IsSpace(c)) continue;
    if (c == '=') {
      ++pad;
      if (pad > 2) return std::nullopt;
      continue;
    }
    if (pad) return std::nullopt;  // data after padding
    int v = Sextet(c);
    if (v < 0) return std::nullopt;
    acc = (acc << 6) | static_cast<uint32_t>(v);
    if (++n == 4) {
      out.push_back(static_cast<char>((acc >> 16) & 0xff));
      out.push_back(static_cast<char>((acc >> 8) & 0xff));
      out.push_back(static_cast<char>(acc & 0xff));
      acc = 0;
      n = 0;
    }
  }
  if (n == 0 && pad == 0) return out;
  if (n == 2 && pad == 2) {
    out.push_back(static_cast<char>((acc >> 4) & 0xff));
    return out;
  }
  if (n == 3 && pad == 1) {
    out.push_back(static_cast<char>((acc >> 10) & 0xff));
    out.push_back(static_cast<char>((acc >> 2) & 0xff));
    return out;
  }
  return std::nullopt;
}

std::string Base64Encode(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  auto b = [&](size_t k) { return static_cast<uint32_t>(static_cast<unsigned char>(bytes[k])); };
  for (; i + 3 <= bytes.size(); i += 3) {
    uint32_t v = (b(i) << 16) | (b(i + 1) << 8) | b(i + 2);
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(kAlphabet[(v >> 6) & 63]);
    out.push_back(kAlphabet[v & 63]);
  }
  size_t left = bytes.size() - i;
  if (left == 1) {
    uint32_t v = b(i) << 16;
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out += "==";
  } else if (left == 2) {
    uint32_t v = (b(i) << 16) | (b(i + 1) << 8);
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(kAlphabet[(v >> 6) & 63]);
    out.push_back('=');
  }
  return out;
}

std::optional<PEMBlock> DecodeFirstPEM(std::string_view text, std::string_view* rest) {
  size_t from = 0;
  for (int malformed = 0; malformed < kMaxMalformed; ++malformed) {
    size_t pos = FindBegin(text, from);
    if (pos == std::string_view::npos) break;
    size_t after = 0;
    if (auto block = TryBlock(text, pos, &after)) {
      if (rest) *rest = text.substr(after);
      return block;
    }
    from = pos + kBegin.size();
  }
  if (rest) *rest = {};
  return std::nullopt;
}

std::vector<PEMBlock> DecodeAllPEM(std::string_view text, size_t max_blocks) {
  std::vector<PEMBlock> out;
  while (out.size() < max_blocks) {
    std::string_view rest;
    auto block = DecodeFirstPEM(text, &rest);
    if (!block) break;
    out.push_back(std::move(*block));
    text = rest;
  }
  return out;
}

std::string EncodePEM(std::string_view type, std::string_view bytes) {
  std::string b64 = Base64Encode(bytes);
  std::string out;
  out.reserve(b64.size() + b64.size() / 64 + 2 * type.size() + 40);
  out += "-----BEGIN ";
  out += type;
  out += "-----\n";
  for (size_t i = 0; i < b64.size(); i += 64) {
    out.append(b64, i, 64);
    out.push_back('\n');
  }
  out += "-----END ";
  out += type;
  out += "-----\n";
  return out;
}

}  // namespace tarnwick::keymaterial
