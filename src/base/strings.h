// Small text helpers shared across the code.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick::base {

// Without the Unicode white space at both ends (the ASCII six, U+0085, U+00A0 and the separator
// categories: no-break, ideographic and other spaces, line and paragraph separators). Bytes
// that are not UTF-8 are never trimmed.
std::string_view TrimSpace(std::string_view s);
// Unicode simple lower-casing of each code point ("ÅSA" gives "åsa"); bytes that are not UTF-8
// are kept as they are. The one form used for e-mail addresses, groups, tags, secrets and
// provider names.
std::string ToLower(std::string_view s);
std::string ToUpper(std::string_view s);
bool HasPrefix(std::string_view s, std::string_view p);
bool HasSuffix(std::string_view s, std::string_view p);
// Whether both texts are equal under simple Unicode case folding: "Σοφία" matches
// "ςοφία" and "SHOP" matches "ſhop", while "straße" does not match "strasse". Bytes
// that are not UTF-8 compare as they are. The one case-insensitive comparison.
bool EqualFold(std::string_view a, std::string_view b);
// The form that EqualFold compares: EqualFold(a, b) exactly when FoldCase(a) == FoldCase(b), so
// that texts compared that way can be looked up by it.
std::string FoldCase(std::string_view s);
std::vector<std::string> Split(std::string_view s, std::string_view sep);
std::string Join(const std::vector<std::string>& parts, std::string_view sep);
// Go's %q: the text in double quotes with Go escapes (\" \\ \n \t \xNN, non-printables as \u).
std::string GoQuote(std::string_view s);
bool IsValidUTF8(std::string_view s);
// Whether `text` is exactly one bare RFC 5322 address (local-part "@" domain, both dot-atoms):
// a display name, angle brackets, comments, quoting or a domain literal would make the parsed
// address differ from the text, so they are refused.
bool PlainAddress(std::string_view text);
// At most `max` bytes of `s`, cut before a UTF-8 sequence that would not fit whole.
std::string_view CutUTF8(std::string_view s, size_t max);
// Length of the valid UTF-8 sequence starting at s[i] (1 to 4), or 0 when none starts there
// (overlong forms, surrogates and code points above U+10FFFF are not valid).
size_t UTF8SequenceLength(std::string_view s, size_t i);

// ---- stored names -------------------------------------------------------------------------

// The longest name a record stores, in characters.
inline constexpr size_t kMaxNameCharacters = 200;
// Whether `s` holds a control character: C0 (NUL, tab, CR, LF and the rest), DEL or C1.
bool HasControlCharacter(std::string_view s);
// Why `name` cannot be stored as a name, or nothing: it must hold no control character and at
// most kMaxNameCharacters characters (a byte that is no UTF-8 counts as one). `what` names the
// member in the text: "<what> must not contain control characters", "<what> must be at most
// 200 characters". Emptiness is left to the caller.
std::optional<std::string> StoredNameProblem(std::string_view what, std::string_view name);
// Why `name` cannot be stored as the name of a certificate authority connector, or nothing: a
// stored name (StoredNameProblem) of ASCII letters, digits, blanks, ".", "_" and "-" only, so
// that it never reads as a path ("<what> may hold only letters, digits, blanks, ".", "_" and
// "-"").
std::optional<std::string> ConnectorNameProblem(std::string_view what, std::string_view name);

}  // namespace tarnwick::base
