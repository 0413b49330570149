// What the embedded pages must never contain. Their Content-Security-Policy allows inline script,
// so the pages themselves must keep server values out of markup: no HTML built from strings, no
// inline handlers, and nothing loaded from another origin.
#include <gtest/gtest.h>

#include <cctype>
#include <string>

#include "web/embedded.h"

namespace tarnwick::web {
namespace {

// The first attribute of a tag in `markup` whose name begins with "on", or "".
std::string inlineHandler(const std::string& markup) {
  for (size_t lt = markup.find('<'); lt != std::string::npos; lt = markup.find('<', lt + 1)) {
    if (lt + 1 >= markup.size() || !std::isalpha(static_cast<unsigned char>(markup[lt + 1])))
      continue;
    const size_t gt = markup.find('>', lt);
    const std::string tag = markup.substr(lt, gt - lt);
    for (size_t i = 1; i + 3 < tag.size(); ++i) {
      if (!std::isspace(static_cast<unsigned char>(tag[i - 1]))) continue;
      if (std::tolower(tag[i]) != 'o' || std::tolower(tag[i + 1]) != 'n') continue;
      size_t j = i + 2;
      while (j < tag.size() && std::isalpha(static_cast<unsigned char>(tag[j]))) ++j;
      if (j > i + 2 && j < tag.size() && tag[j] == '=') return tag;
    }
  }
  return "";
}

TEST(ConsolePage, BuildsNoMarkupFromTextAndLoadsNothingFromElsewhere) {
  const std::string page(kConsolePage);
  const size_t open = page.find("<script>"), close = page.find("</script>");
  ASSERT_NE(open, std::string::npos);
  ASSERT_NE(close, std::string::npos);
  const std::string script = page.substr(open, close - open);
  const std::string markup = page.substr(0, open) + page.substr(close);

  for (const char* sink : {".innerHTML", ".outerHTML", "insertAdjacentHTML", "document.write",
                           "eval(", "new Function", "setAttribute('on", "setAttribute(\"on"}) {
    EXPECT_EQ(script.find(sink), std::string::npos) << "the script uses " << sink;
  }
  EXPECT_EQ(page.find("<script "), std::string::npos) << "a script loaded from a file";
  for (const char* external : {"src=\"http", "href=\"http", "src=\"//", "href=\"//"}) {
    EXPECT_EQ(markup.find(external), std::string::npos) << "the page loads " << external;
  }
  EXPECT_EQ(inlineHandler(markup), "") << "an inline handler in the markup";
}

}  // namespace
}  // namespace tarnwick::web
