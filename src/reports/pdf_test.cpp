/*
 * Checks the PDF writer both at byte level and through external readers. Tests write a small
 * report to a temporary file, then search its raw bytes for structure and escaping, or let
 * pdftotext, pdfinfo and qpdf interpret it. The two views complement each other: the raw bytes
 * show what was written, the tools show what a reader makes of it.
 */
#include "src/reports/pdf.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "src/base/files.h"
#include "src/base/strings.h"
#include "src/reports/reports_test_support.h"

namespace tarnwick::reports {
namespace {

using testing::RunTool;

const std::vector<std::string> kHeader = {"Certificate", "CA", "Expiry"};

// Numbers the hosts from 0, so the last row of n is host n-1 and a test can tell which rows were
// shown.
std::vector<std::vector<std::string>> Rows(size_t n) {
  std::vector<std::vector<std::string>> rows;
  for (size_t i = 0; i < n; ++i)
    rows.push_back({"host" + std::to_string(i) + ".example.com", "sectigo", "2025-04-01"});
  return rows;
}

// The lines pdftotext reads from the page, blank lines dropped.
std::vector<std::string> TextLines(const std::string& path) {
  auto r = RunTool({"pdftotext", "-layout", "-enc", "UTF-8", path, "-"});
  EXPECT_EQ(r.exit_code, 0) << r.out;
  std::vector<std::string> lines;
  for (auto& l : base::Split(r.out, "\n")) {
    std::string t(base::TrimSpace(l));
    // pdftotext ends a page with a form feed, which is not a line of the report.
    if (!t.empty() && t != "\f") lines.push_back(t);
  }
  return lines;
}

class PDFTest : public ::testing::Test {
 protected:
  // Every call overwrites the same out.pdf, so a test must finish reading one document before it
  // writes the next. The path is returned even when writing failed.
  std::string Write(std::string_view title, std::string_view summary,
                    const std::vector<std::vector<std::string>>& rows) {
    std::string path = dir / "out.pdf";
    auto st = writeSimplePDF(path, title, summary, kHeader, rows);
    EXPECT_TRUE(st) << st.error().text();
    return path;
  }
  tarnwick::testing::TempDir dir;
};

TEST_F(PDFTest, ValidOnePageAtTheFixedOffsets) {
  // No rows, a few, and one more than the 60 a page shows.
  for (size_t n : {0, 3, 61}) {
    std::string path = Write("Estate", "Estate: 3 certificate records.", Rows(n));
    auto data = base::ReadFile(path);
    ASSERT_TRUE(data);
    EXPECT_TRUE(base::HasPrefix(*data, "%PDF-1.4\n"));
    EXPECT_TRUE(base::HasSuffix(*data, "%%EOF\n"));
    // The header takes 9 bytes and object 1 takes 49, which puts object 2 at 58. The first four
    // offsets do not depend on the report's text; object 5 follows the content stream and moves
    // with it, so it is not checked.
    EXPECT_EQ(data->find("1 0 obj"), 9u);
    EXPECT_EQ(data->find("2 0 obj"), 58u);
    EXPECT_EQ(data->find("3 0 obj"), 115u);
    EXPECT_EQ(data->find("4 0 obj"), 241u);

    auto check = RunTool({"qpdf", "--check", path});
    EXPECT_EQ(check.exit_code, 0) << check.out;
    EXPECT_NE(check.out.find("No syntax or stream encoding errors"), std::string::npos)
        << check.out;
    auto info = RunTool({"pdfinfo", path});
    EXPECT_EQ(info.exit_code, 0) << info.out;
    EXPECT_NE(info.out.find("Pages:           1\n"), std::string::npos) << info.out;
    EXPECT_NE(info.out.find("Page size:       612 x 842 pts"), std::string::npos) << info.out;

    struct stat st;
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
}

TEST_F(PDFTest, LinesOfThePage) {
  auto none = TextLines(Write("Estate", "Estate: 0 certificate records.", {}));
  EXPECT_EQ(none, (std::vector<std::string>{"Estate", "Estate: 0 certificate records.",
                                            "Certificate | CA | Expiry"}));

  auto many = TextLines(Write("Estate", "Estate: 61 certificate records.", Rows(61)));
  // Title, summary and header, 60 rows and the closing line; the blank line was dropped by
  // TextLines. The last row shown, host59, is therefore at index 3 + 59 = 62.
  ASSERT_EQ(many.size(), 3u + 60u + 1u);
  EXPECT_EQ(many[3], "host0.example.com | sectigo | 2025-04-01");
  EXPECT_EQ(many[62], "host59.example.com | sectigo | 2025-04-01");
  EXPECT_EQ(many.back(), "... 1 more rows available in CSV export");
}

TEST_F(PDFTest, LongRowsCutTitleNever) {
  std::string long_title(150, 'T');
  std::vector<std::vector<std::string>> rows = {{std::string(194, 'a'), "b", "c"}};  // 200 bytes
  std::string path = Write(long_title, "summary", rows);
  auto lines = TextLines(path);
  ASSERT_EQ(lines.size(), 4u);
  // The cut at 110 bytes falls within the first cell, so neither a separator nor the other cells
  // appear.
  EXPECT_EQ(lines[3], std::string(110, 'a'));
  // The title runs past the page's edge but stands whole in the content.
  EXPECT_NE(base::ReadFile(path)->find("(" + long_title + ") Tj"), std::string::npos);
}

TEST_F(PDFTest, EscapesParenthesesAndBackslashes) {
  EXPECT_EQ(pdfEscape("a\\b(c)d"), "a\\\\b\\(c\\)d");
  // The last parenthesis has no partner; unescaped, it would end the PDF string early.
  std::string path = Write("Costs (EU) \\ Q1)", "s", {});
  auto data = base::ReadFile(path);
  ASSERT_TRUE(data);
  EXPECT_NE(data->find("(Costs \\(EU\\) \\\\ Q1\\)) Tj"), std::string::npos);
  // A reader removes the backslashes again and shows the original title.
  EXPECT_EQ(TextLines(path)[0], "Costs (EU) \\ Q1)");
  EXPECT_EQ(RunTool({"qpdf", "--check", path}).exit_code, 0);
}

// Text outside ASCII reaches the page through the font's WinAnsiEncoding; what that encoding
// lacks shows as "?", and control characters never reach the content stream.
TEST_F(PDFTest, NonASCIITextInWinAnsi) {
  struct Case {
    std::string in, shown;
  };
  // Some literals are split because a hex escape takes in every hex digit that follows: "\xAC"
  // directly before "5", or "\x9C" before "b", would read as one longer escape.
  const Case cases[] = {
      {"caf\xC3\xA9 \xE2\x80\x94 \xE2\x82\xAC"
       "5",
       "caf\xC3\xA9 \xE2\x80\x94 \xE2\x82\xAC"
       "5"},
      {"\xC3\x9C"
       "ber \xE2\x80\x9Cquoted\xE2\x80\x9D",
       "\xC3\x9C"
       "ber \xE2\x80\x9Cquoted\xE2\x80\x9D"},
      {"\xE6\x97\xA5\xE6\x9C\xAC", "??"},  // not in the encoding
      {"bad \xFF byte", "bad ? byte"},     // not UTF-8
      {"line\nbreak", "line?break"},       // control character
  };
  for (const auto& c : cases) {
    std::string path = Write("T", c.in, {});
    auto data = base::ReadFile(path);
    ASSERT_TRUE(data);
    std::string stream =
        data->substr(data->find("stream\n"), data->find("endstream") - data->find("stream\n"));
    // The search starts behind the seven bytes of "stream\n". The first newline found must be the
    // one just before "endstream", so the content itself holds none.
    EXPECT_EQ(stream.find('\n', 7), stream.size() - 1) << "line break inside the stream";
    auto lines = TextLines(path);
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[1], c.shown) << base::GoQuote(c.in);
  }
  EXPECT_NE(
      base::ReadFile(Write("T", "s", {}))->find("/BaseFont /Helvetica /Encoding /WinAnsiEncoding"),
      std::string::npos);
}

}  // namespace
}  // namespace tarnwick::reports
