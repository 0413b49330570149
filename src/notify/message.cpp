// The message text of the SMTP and Gmail transports: the headers (From, To, Subject, Date,
// Message-ID and the MIME headers) and the body, every line within the 998 characters that
// RFC 5322 allows, a subject outside ASCII as RFC 2047 encoded words unless the server takes
// UTF-8 headers.

#include <algorithm>
#include <string>
#include <vector>

#include "src/base/encoding.h"
#include "src/base/ids.h"
#include "src/base/strings.h"
#include "src/notify/notify.h"

namespace tarnwick::notify {

namespace {

// Header lines are folded to this length where white space allows.
constexpr size_t kFoldColumn = 78;
// Bytes of UTF-8 text in one encoded word: 52 base64 characters, so "=?UTF-8?B?" + 52 + "?="
// is 64 characters and a folded line of one word stays under kFoldColumn.
constexpr size_t kEncodedWordBytes = 39;

bool isWSP(char c) { return c == ' ' || c == '\t'; }

bool isASCII(std::string_view s) {
  for (unsigned char c : s)
    if (c >= 0x80) return false;
  return true;
}

// "name: value", folded before white space so that each line keeps to kFoldColumn where the
// words allow; unfolding (removing each CR LF) gives the line back unchanged. Each line ends in
// CR LF. A line can only run longer when one word is longer.
std::string foldedHeader(std::string_view name, std::string_view value) {
  // Pieces: the text up to the first white space (leading white space included), then runs of
  // white space each followed by the text up to the next white space. A fold goes in front of a
  // piece, so every continuation line begins with white space and holds more than white space.
  std::vector<std::string_view> pieces;
  size_t i = 0;
  while (i < value.size() && isWSP(value[i])) ++i;
  size_t start = 0;
  for (; i < value.size(); ++i) {
    if (!isWSP(value[i]) || isWSP(value[i - 1])) continue;
    size_t j = i;
    while (j < value.size() && isWSP(value[j])) ++j;
    if (j == value.size()) break;  // trailing white space stays with the last piece
    pieces.push_back(value.substr(start, i - start));
    start = i;
    i = j - 1;
  }
  pieces.push_back(value.substr(start));

  std::string out(name);
  out += ":";
  size_t line = out.size();
  bool first = true;
  for (std::string_view text : pieces) {
    if (first) {
      out += " ";
      ++line;
    } else if (line + text.size() > kFoldColumn) {
      out += "\r\n";
      line = 0;
    }
    out += text;
    line += text.size();
    first = false;
  }
  out += "\r\n";
  return out;
}

// The longest line of a header text (CR LF ends excluded).
size_t longestLine(std::string_view text) {
  size_t longest = 0;
  for (size_t start = 0; start < text.size();) {
    size_t end = text.find("\r\n", start);
    if (end == std::string_view::npos) end = text.size();
    longest = std::max(longest, end - start);
    start = end + 2;
  }
  return longest;
}

// The subject as RFC 2047 encoded words ("=?UTF-8?B?...?="), one per line, never splitting a
// character between two words.
std::string encodedSubject(std::string_view subject) {
  std::string out = "Subject:";
  if (subject.empty()) return out + " \r\n";
  bool first = true;
  while (!subject.empty()) {
    size_t n = std::max<size_t>(base::CutUTF8(subject, kEncodedWordBytes).size(), 1);
    if (!first) out += "\r\n";
    out += " =?UTF-8?B?" + base::Base64Encode(subject.substr(0, n)) + "?=";
    subject.remove_prefix(n);
    first = false;
  }
  return out + "\r\n";
}

// The body with CR LF line ends kept as they are and every line longer than kMaxBodyLine broken
// into lines of at most that many bytes, at character boundaries.
std::string boundedBody(std::string_view body) {
  std::string out;
  out.reserve(body.size() + 2);
  while (!body.empty()) {
    size_t nl = body.find('\n');
    std::string_view line = body.substr(0, nl);
    std::string_view end = nl == std::string_view::npos ? "" : "\n";
    if (!line.empty() && line.back() == '\r') {
      line.remove_suffix(1);
      end = "\r\n";
    }
    while (line.size() > kMaxBodyLine) {
      size_t n = std::max<size_t>(base::CutUTF8(line, kMaxBodyLine).size(), 1);
      out += line.substr(0, n);
      out += "\r\n";
      line.remove_prefix(n);
    }
    out += line;
    out += end;
    if (nl == std::string_view::npos) break;
    body.remove_prefix(nl + 1);
  }
  return out;
}

}  // namespace

std::string sanitizeHeader(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c == '\r' || c == '\n') c = ' ';
  return out;
}

std::string subjectHeader(std::string_view subject, bool utf8) {
  const std::string clean = sanitizeHeader(subject);
  if (utf8 || isASCII(clean)) {
    std::string folded = foldedHeader("Subject", clean);
    if (longestLine(folded) <= kMaxHeaderLine) return folded;
  }
  // Outside ASCII without SMTPUTF8, or a word too long for any line: encoded words, which can
  // be cut anywhere between characters.
  return encodedSubject(clean);
}

std::string mailDate(base::Time t) { return t.DayAndTime("+0000"); }

std::string newMessageID(std::string_view from) {
  std::string_view domain;
  if (size_t at = from.rfind('@'); at != std::string_view::npos) domain = from.substr(at + 1);
  if (domain.empty()) domain = "tarnwick.localdomain";
  return "<" + base::RandomHex(16) + "@" + std::string(domain) + ">";
}

std::string messageText(const std::string& from, const std::vector<std::string>& recipients,
                        const std::string& subject, const std::string& body,
                        const MessageHeaders& headers) {
  std::string m;
  m.reserve(body.size() + 512);
  m += "From: " + from + "\r\n";
  m += foldedHeader("To", base::Join(recipients, ", "));
  m += subjectHeader(subject, headers.utf8);
  m += "Date: " + mailDate(headers.date.IsZero() ? base::Time::Now() : headers.date) + "\r\n";
  m += "Message-ID: " + (headers.message_id.empty() ? newMessageID(from) : headers.message_id) +
       "\r\n";
  m += "MIME-Version: 1.0\r\n";
  m += "Content-Type: text/plain; charset=UTF-8\r\n";
  m += "\r\n";
  m += boundedBody(body);
  m += "\r\n";
  return m;
}

}  // namespace tarnwick::notify
