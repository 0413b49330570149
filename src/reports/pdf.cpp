/*
 * Builds a report's PDF as one string and writes it to disk. Title, summary, header and rows first
 * become text lines, which are converted to single-byte text, escaped and placed in one content
 * stream. That stream is then wrapped in five numbered objects, whose byte offsets are recorded as
 * they are appended, because the cross-reference table at the end must repeat them exactly.
 */
#include "src/reports/pdf.h"

#include <fmt/format.h>

#include <cstdint>

#include "src/base/files.h"
#include "src/base/strings.h"

namespace tarnwick::reports {
namespace {

// The code points that WinAnsiEncoding places at 0x80 to 0x9F (the rest of that range is unused).
constexpr uint16_t kWinAnsiHigh[32] = {
    0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0,      0x017D, 0,      0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178};

// Printable ASCII and 0xA0 to 0xFF keep their value; other code points are looked up in the table,
// where 0 marks an unused slot. U+2014 sits at index 23 and becomes 0x97.
char WinAnsiByte(uint32_t cp) {
  if (cp >= 0x20 && cp <= 0x7E) return static_cast<char>(cp);
  if (cp >= 0xA0 && cp <= 0xFF) return static_cast<char>(cp);
  for (int i = 0; i < 32; ++i)
    if (kWinAnsiHigh[i] != 0 && kWinAnsiHigh[i] == cp) return static_cast<char>(0x80 + i);
  return '?';
}

std::string JoinRow(const std::vector<std::string>& cells) { return base::Join(cells, " | "); }

}  // namespace

std::string pdfEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '\\' || c == '(' || c == ')') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

std::string winAnsi(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    size_t n = base::UTF8SequenceLength(s, i);
    if (n == 0) {
      out.push_back('?');
      // Skips a single byte, so the loop advances and can pick up the next valid character.
      ++i;
      continue;
    }
    unsigned char c = static_cast<unsigned char>(s[i]);
    // The mask removes the length bits of the lead byte. For C3 A9, 0xC3 & 0x1F is 3, and (3 << 6)
    // | 0x29 gives 0xE9.
    uint32_t cp = n == 1 ? c : (c & (0xFF >> (n + 1)));
    for (size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    out.push_back(WinAnsiByte(cp));
    i += n;
  }
  return out;
}

std::string buildSimplePDF(std::string_view title, std::string_view summary,
                           const std::vector<std::string>& header,
                           const std::vector<std::vector<std::string>>& rows) {
  std::vector<std::string> lines;
  // The five extra lines are title, summary, blank, header and closing line.
  lines.reserve(std::min(rows.size(), kPDFRows) + 5);
  lines.emplace_back(title);
  lines.emplace_back(summary);
  lines.emplace_back();
  lines.push_back(JoinRow(header));
  for (size_t i = 0; i < rows.size() && i < kPDFRows; ++i) {
    std::string line = JoinRow(rows[i]);
    if (line.size() > kPDFRowBytes) line.resize(kPDFRowBytes);
    lines.push_back(std::move(line));
  }
  if (rows.size() > kPDFRows)
    lines.push_back(
        fmt::format("... {} more rows available in CSV export", rows.size() - kPDFRows));

  // Lines start at height 790 and step down 12, so the 65th and last possible line lies at 790 -
  // 64 * 12 = 22, still on the page.
  std::string content = "BT /F1 9 Tf 40 790 Td 12 TL ";
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i) content += "T* ";
    content += "(";
    content += pdfEscape(winAnsi(lines[i]));
    content += ") Tj ";
  }
  content += "ET";

  // Position decides the object number: index 0 is object 1. Reordering entries breaks references
  // such as "4 0 R".
  const std::string objects[5] = {
      "<< /Type /Catalog /Pages 2 0 R >>",
      "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 842] /Resources << /Font << /F1 5 0 R >> "
      ">> /Contents 4 0 R >>",
      fmt::format("<< /Length {} >>\nstream\n{}\nendstream", content.size(), content),
      // The encoding maps the text bytes to glyphs; without it a viewer falls back to the font's
      // own encoding and loses or garbles everything outside ASCII.
      "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>",
  };
  std::string out = "%PDF-1.4\n";
  size_t offsets[5];
  for (int i = 0; i < 5; ++i) {
    offsets[i] = out.size();
    out += fmt::format("{} 0 obj\n{}\nendobj\n", i + 1, objects[i]);
  }
  size_t xref = out.size();
  out += "xref\n0 6\n0000000000 65535 f \n";
  // Each entry must be exactly 20 bytes, hence the ten padded digits and the space before the
  // newline.
  for (size_t off : offsets) out += fmt::format("{:010d} 00000 n \n", off);
  out += fmt::format("trailer << /Size 6 /Root 1 0 R >>\nstartxref\n{}\n%%EOF\n", xref);
  return out;
}

base::Status writeSimplePDF(const std::string& path, std::string_view title,
                            std::string_view summary, const std::vector<std::string>& header,
                            const std::vector<std::vector<std::string>>& rows) {
  return base::WriteFileInPlace(path, buildSimplePDF(title, summary, header, rows), 0600);
}

}  // namespace tarnwick::reports
