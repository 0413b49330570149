/*
 * Covers small helpers whose edge cases matter to their callers: the four base64 forms with their
 * refusals and error positions, the directory part of a path, and the parsing and matching of mail
 * and network addresses.
 */
#include "src/base/encoding.h"

#include <gtest/gtest.h>

#include "src/base/files.h"
#include "src/base/netaddr.h"
#include "src/base/strings.h"

namespace tarnwick::base {
namespace {

TEST(Base64, FormsRoundTripAndRefuseTheOthersPadding) {
  // The length is given because the bytes include a zero. The first two sextets are 62 and 63, the
  // only values on which the two alphabets differ.
  const std::string bytes("\xfb\xff\x00\x01", 4);
  struct Row {
    Base64Form form;
    std::string text;
  };
  for (const Row& r : {Row{Base64Form::kStd, "+/8AAQ=="}, Row{Base64Form::kRawStd, "+/8AAQ"},
                       Row{Base64Form::kURL, "-_8AAQ=="}, Row{Base64Form::kRawURL, "-_8AAQ"}}) {
    EXPECT_EQ(Base64Encode(bytes, r.form), r.text);
    auto back = Base64Decode(r.text, r.form);
    ASSERT_TRUE(back) << r.text;
    EXPECT_EQ(*back, bytes);
  }
  EXPECT_FALSE(Base64Decode("+/8AAQ", Base64Form::kStd));       // padding missing
  EXPECT_FALSE(Base64Decode("+/8AAQ==", Base64Form::kRawStd));  // padding not allowed
  EXPECT_FALSE(Base64Decode("-_8AAQ==", Base64Form::kStd));     // other alphabet
  EXPECT_FALSE(Base64Decode("QQ==QQ==", Base64Form::kStd));     // data after padding
  EXPECT_FALSE(Base64Decode("Q", Base64Form::kRawStd));         // impossible length
}

TEST(Base64, SpacesOnlyWhenAskedAndErrorNamesTheByte) {
  EXPECT_EQ(*Base64Decode("aGVs\r\nbG8=", Base64Form::kStd, true), "hello");
  auto err = Base64Decode("aGVs bG8=", Base64Form::kStd);
  ASSERT_FALSE(err);
  // "aGVs" takes bytes 0 to 3, so the space is byte 4.
  EXPECT_EQ(err.error().text(), "illegal base64 data at input byte 4");
  EXPECT_EQ(*Base64Decode("", Base64Form::kStd), "");
}

TEST(Paths, DirName) {
  EXPECT_EQ(DirName("/var/lib/tarnwick/state.json"), "/var/lib/tarnwick");
  EXPECT_EQ(DirName("/state.json"), "/");
  EXPECT_EQ(DirName("state.json"), ".");
}

TEST(Addresses, PlainAddressAndNetworks) {
  EXPECT_TRUE(PlainAddress("ops@example.com"));
  EXPECT_FALSE(PlainAddress("Ops <ops@example.com>"));
  // A line break inside an address could start a further header in a mail, so it must be refused.
  EXPECT_FALSE(PlainAddress("ops@example.com\r\nBcc: x@y.z"));
  auto net = IPNetwork::Parse("10.1.0.0/16");
  ASSERT_TRUE(net);
  EXPECT_TRUE(net->Contains(*IPAddress::Parse("10.1.200.3")));
  // An IPv4 address written in its IPv6-mapped form must still match an IPv4 network.
  EXPECT_TRUE(net->Contains(*IPAddress::Parse("::ffff:10.1.0.9")));
  EXPECT_FALSE(net->Contains(*IPAddress::Parse("10.2.0.1")));
}

}  // namespace
}  // namespace tarnwick::base
