/*
 * Checks the CSV writer twice: cell by cell against exact text, and as whole records that Python's
 * csv module must read back. The second test needs python3, and passes the parsed rows back as
 * JSON.
 */
#include "src/base/csv.h"

#include <gtest/gtest.h>

#include "src/base/json.h"
#include "src/base/process.h"
#include "src/base/strings.h"

namespace tarnwick::base {
namespace {

TEST(CSV, FieldsQuotedAndGuarded) {
  struct Case {
    std::string cell, want;
  };
  // The rows go in near pairs to pin the limits of a rule: "\." is quoted but "\.x" is not, and a
  // minus is guarded at the start of a cell but not at its end.
  const Case cases[] = {
      {"", ""},
      {"plain", "plain"},
      {"a,b", "\"a,b\""},
      {"say \"hi\"", "\"say \"\"hi\"\"\""},
      {"two\nlines", "\"two\nlines\""},
      {"cr\rhere", "\"cr\rhere\""},
      {" leading blank", "\" leading blank\""},
      {"\xC2\xA0no-break space", "\"\xC2\xA0no-break space\""},
      {"\\.", "\"\\.\""},
      {"\\.x", "\\.x"},
      {"\xE2\x80\x94", "\xE2\x80\x94"},  // the em dash is text, not a minus
      {"trailing-", "trailing-"},
      // Cells a spreadsheet would run as formulas start with "'".
      {"=HYPERLINK(\"http://x\")", "\"'=HYPERLINK(\"\"http://x\"\")\""},
      {"+1", "'+1"},
      {"-2+3", "'-2+3"},
      {"@SUM(A1)", "'@SUM(A1)"},
      {"\t=1", "'\t=1"},
      {"\r=1", "\"'\r=1\""},
      {"=a,b", "\"'=a,b\""},
  };
  for (const auto& c : cases) EXPECT_EQ(CSVField(c.cell), c.want) << GoQuote(c.cell);
}

TEST(CSV, RecordsReadBackByPython) {
  std::vector<std::vector<std::string>> records = {
      {"Name", "Value", "Note"},
      {"a,b", "=cmd|' /C calc'!A0", ""},
      {"quote \"q\"", "-1", "multi\nline"},
      {" x", "@x", "\xC3\xA9t\xC3\xA9"},
  };
  std::string out;
  for (const auto& r : records) AppendCSVRecord(out, r);
  // No cell above holds a carriage return, so one found here could only come from the record
  // ending.
  EXPECT_EQ(out.find('\r'), std::string::npos);
  EXPECT_EQ(out.back(), '\n');

  ProcessOptions o;
  o.argv = {"python3", "-c",
            "import csv,json,sys\n"
            "print(json.dumps(list(csv.reader(sys.stdin))))"};
  o.stdin_data = out;
  auto r = RunProcess(Context::Background().WithTimeout(std::chrono::seconds(30)), o);
  ASSERT_TRUE(r) << r.error().text();
  ASSERT_EQ(r->exit_code, 0) << r->stderr_text;
  auto parsed = json::DecodeLenient<std::vector<std::vector<std::string>>>(r->stdout_text);
  ASSERT_TRUE(parsed) << parsed.error().text();
  auto want = records;
  // Reading back undoes the quotes but not the guard, so the cells that began with "=", "-" and
  // "@" return with their leading "'".
  want[1][1] = "'=cmd|' /C calc'!A0";
  want[2][1] = "'-1";
  want[3][1] = "'@x";
  EXPECT_EQ(*parsed, want);
}

}  // namespace
}  // namespace tarnwick::base
