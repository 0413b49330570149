// The one-page PDF of a report, written by hand: five objects (catalog, pages, page, content
// stream, font), Helvetica 9 point, one text line per report line.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "src/base/error.h"

namespace tarnwick::reports {

// The rows a PDF shows; the rest are counted in a closing line.
inline constexpr size_t kPDFRows = 60;
// A row line is cut to this many bytes.
inline constexpr size_t kPDFRowBytes = 110;

// The text escaped for a PDF literal string: backslash, "(" and ")" get a backslash.
std::string pdfEscape(std::string_view text);

// UTF-8 text in the font's WinAnsiEncoding: one byte per character, "?" for every character the
// encoding lacks (control characters and invalid UTF-8 included).
std::string winAnsi(std::string_view utf8);

// The PDF file's bytes.
std::string buildSimplePDF(std::string_view title, std::string_view summary,
                           const std::vector<std::string>& header,
                           const std::vector<std::vector<std::string>>& rows);

// Writes the PDF in place with mode 0600.
base::Status writeSimplePDF(const std::string& path, std::string_view title,
                            std::string_view summary, const std::vector<std::string>& header,
                            const std::vector<std::vector<std::string>>& rows);

}  // namespace tarnwick::reports
