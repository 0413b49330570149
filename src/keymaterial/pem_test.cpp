/*
 * Checks the PEM reader against text from EncodePEM and against small hand-written blocks. It
 * covers the round trip, which defects reject a block, how the search recovers after one, and the
 * order and limit when several blocks are read.
 */
#include "src/keymaterial/pem.h"

#include <gtest/gtest.h>

namespace tarnwick::keymaterial {
namespace {

TEST(PEM, RoundTripsAndSkipsLeadingText) {
  std::string bytes(200, '\0');
  // 7 shares no factor with 256, so the 200 bytes all differ and include values outside ASCII; a
  // lost or swapped byte would show.
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7);
  std::string pem = EncodePEM("CERTIFICATE", bytes);
  EXPECT_TRUE(pem.starts_with("-----BEGIN CERTIFICATE-----\n"));
  auto b = DecodeFirstPEM("junk before\r\n" + pem + "more after");
  ASSERT_TRUE(b);
  EXPECT_EQ(b->Type, "CERTIFICATE");
  EXPECT_EQ(b->Bytes, bytes);
  // Every body line is 64 characters but the last.
  auto second = pem.find('\n') + 1;
  // 200 bytes become 268 base64 characters: four lines of 64 and one of 12. The line measured here
  // is the first of them.
  EXPECT_EQ(pem.find('\n', second) - second, 64u);
}

TEST(PEM, MalformedBlocksAreSkippedOrRefused) {
  std::string good = EncodePEM("B", "hello");
  // Each malformed input has a single defect, so a failure points at one rule. The last three are
  // unusual but valid: a body may be empty, the final newline may be missing, and headers may come
  // first.
  struct Case {
    std::string name, input;
    bool found;
  } cases[] = {
      {"no block", "nothing here", false},
      {"begin not at line start", "x-----BEGIN A-----\naGk=\n-----END A-----\n", false},
      {"missing end", "-----BEGIN A-----\naGk=\n", false},
      {"mismatched end", "-----BEGIN A-----\naGk=\n-----END C-----\n", false},
      {"bad base64", "-----BEGIN A-----\na$k=\n-----END A-----\n", false},
      {"bad padding", "-----BEGIN A-----\naGk\n-----END A-----\n", false},
      {"junk after end", "-----BEGIN A-----\naGk=\n-----END A----- x\n", false},
      {"empty body", "-----BEGIN A-----\n-----END A-----\n", true},
      {"no final newline", "-----BEGIN A-----\naGk=\n-----END A-----", true},
      {"headers", "-----BEGIN A-----\nProc-Type: 4,ENCRYPTED\n\naGk=\n-----END A-----\n", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DecodeFirstPEM(c.input).has_value(), c.found) << c.name;
    // A good block after a malformed one is still found.
    auto after = DecodeFirstPEM(c.input + "\n" + good);
    ASSERT_TRUE(after) << c.name;
    // For a well-formed input the first block is the input's own, so the type is compared just
    // where that block had to be skipped.
    if (!c.found) {
      EXPECT_EQ(after->Type, "B") << c.name;
    }
  }
  auto h = DecodeFirstPEM("-----BEGIN A-----\nProc-Type: 4,ENCRYPTED\n\naGk=\n-----END A-----\n");
  ASSERT_TRUE(h);
  EXPECT_EQ(h->Headers.at("Proc-Type"), "4,ENCRYPTED");
  EXPECT_EQ(h->Bytes, "hi");
}

TEST(PEM, AllBlocksInOrder) {
  // Text between blocks is passed over, and the empty body of the third makes its END line follow
  // BEGIN directly.
  std::string text = EncodePEM("A", "1") + "between\n" + EncodePEM("B", "22") + EncodePEM("C", "");
  auto blocks = DecodeAllPEM(text);
  ASSERT_EQ(blocks.size(), 3u);
  EXPECT_EQ(blocks[0].Type, "A");
  EXPECT_EQ(blocks[1].Bytes, "22");
  EXPECT_EQ(blocks[2].Type, "C");
  // The limit of two stops the reading before the third block, though it is well formed.
  EXPECT_EQ(DecodeAllPEM(text, 2).size(), 2u);
}

TEST(PEM, ManyMalformedBeginsStayCheap) {
  std::string hostile;
  // None of these has an END line, so each try scans up to 1.8 MB. The valid block at the end is
  // not reached because the 16 tries are spent on the first 16 markers; finding it would mean the
  // limit is gone.
  for (int i = 0; i < 100000; ++i) hostile += "-----BEGIN X-----\n";
  hostile += EncodePEM("A", "x");
  // Gives up after a few malformed blocks instead of scanning the text again for each.
  EXPECT_FALSE(DecodeFirstPEM(hostile).has_value());
}

}  // namespace
}  // namespace tarnwick::keymaterial
