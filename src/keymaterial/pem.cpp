/*
 * Reads and writes PEM text. FindBegin locates a BEGIN marker at the start of a line, TryBlock
 * decodes the block there or rejects it whole, and DecodeFirstPEM alternates the two until a block
 * succeeds or its tries run out. DecodeAllPEM repeats that on the text left after each block.
 * Parsing works on views into the caller's text, so that text must outlive the call and any `rest`
 * it hands back.
 */
#include "src/keymaterial/pem.h"
#include "src/base/encoding.h"

#include <cstdint>

namespace tarnwick::keymaterial {
namespace {

constexpr std::string_view kBegin = "-----BEGIN ";
constexpr std::string_view kEnd = "-----END ";
constexpr std::string_view kDashes = "-----";
constexpr int kMaxMalformed = 16;

// Dropping '\r' here is what lets text with CRLF line ends parse like text with plain newlines.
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
    // A marker in the middle of a line, as in "x-----BEGIN A-----", does not count; the search
    // goes on one character later.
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
  // For "-----BEGIN CERTIFICATE-----" the line left after the marker is "CERTIFICATE-----"; it
  // must end in five dashes, and cutting them off gives the type.
  std::string_view type_line = GetLine(text.substr(pos + kBegin.size()), &rest);
  if (type_line.size() < kDashes.size() ||
      type_line.substr(type_line.size() - kDashes.size()) != kDashes) {
    return std::nullopt;
  }
  PEMBlock block;
  block.Type = std::string(type_line.substr(0, type_line.size() - kDashes.size()));

  // Optional "Key: value" header lines, then an optional blank line.
  std::string_view body = rest;
  // Base64 has no colon, so the first line without one ends the headers. A repeated key keeps its
  // last value, and text that runs out before such a line is no block.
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
  // GetLine has already consumed the newline before the body, so an END line that follows
  // directly, as in an empty block, has no "\n" to search for and needs its own test.
  if (body.substr(0, end_marker.size()) == end_marker) {
    end_pos = 0;
  } else {
    size_t p = body.find("\n" + end_marker);
    if (p == std::string_view::npos) return std::nullopt;
    end_pos = p + 1;
  }
  std::string_view trailer_rest;
  std::string_view trailer = GetLine(body.substr(end_pos + end_marker.size()), &trailer_rest);
  // Blanks may follow the END line's dashes, but other text on that line rejects the block.
  if (!Trim(trailer).empty()) return std::nullopt;

  auto decoded = Base64Decode(body.substr(0, end_pos));
  if (!decoded) return std::nullopt;
  // GetLine leaves a null view when the END line has no newline, which means the block reaches the
  // end of the text; otherwise the pointer difference gives the offset.
  block.Bytes = std::move(*decoded);
  *after = trailer_rest.data() == nullptr ? text.size()
                                          : static_cast<size_t>(trailer_rest.data() - text.data());
  return block;
}

}  // namespace

std::optional<std::string> Base64Decode(std::string_view text) {
  // TryBlock passes the body with its line breaks still in it, so whitespace has to be accepted
  // here.
  auto out = base::Base64Decode(text, base::Base64Form::kStd, true);
  if (!out) return std::nullopt;
  return std::move(*out);
}

std::string Base64Encode(std::string_view bytes) {
  return base::Base64Encode(bytes);
}

std::optional<PEMBlock> DecodeFirstPEM(std::string_view text, std::string_view* rest) {
  size_t from = 0;
  // Each failed try may scan the rest of the text for an END line, so the number of tries is
  // capped at 16 to keep the cost linear in the text.
  for (int malformed = 0; malformed < kMaxMalformed; ++malformed) {
    size_t pos = FindBegin(text, from);
    if (pos == std::string_view::npos) break;
    size_t after = 0;
    if (auto block = TryBlock(text, pos, &after)) {
      if (rest) *rest = text.substr(after);
      return block;
    }
    // The search resumes just behind the failed marker, not behind its block, so a good block that
    // starts inside a broken one is still found.
    from = pos + kBegin.size();
  }
  if (rest) *rest = {};
  return std::nullopt;
}

std::vector<PEMBlock> DecodeAllPEM(std::string_view text, size_t max_blocks) {
  std::vector<PEMBlock> out;
  // The count of malformed blocks starts afresh with each call, so the limit applies between two
  // good blocks, not to the whole text.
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
  // The markers and their newlines take 32 characters besides the two types, and a last short line
  // adds one more newline; 40 covers both, so the string does not grow while it is built.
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
