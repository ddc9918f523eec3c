/*
 * Checks Uuid's text forms, parsing and random generation: uuidString gives uppercase,
 * lowercaseString lowercase, and parse accepts either case but only the dashed 36-character form.
 * A default Uuid prints as all zeros.
 */
#include "platform/foundation/Uuid.h"

#include <gtest/gtest.h>

namespace platform {
namespace {

TEST(UuidTests, TextFormsAndParseRoundTrip) {
  Uuid::Bytes bytes{0xE6, 0x21, 0xE1, 0xF8, 0xC3, 0x6C, 0x49, 0x5A,
                    0x93, 0xFC, 0x0C, 0x24, 0x7A, 0x3E, 0x6E, 0x5F};
  Uuid uuid(bytes);
  EXPECT_EQ(uuid.uuidString(), "E621E1F8-C36C-495A-93FC-0C247A3E6E5F");
  EXPECT_EQ(uuid.lowercaseString(), "e621e1f8-c36c-495a-93fc-0c247a3e6e5f");
  EXPECT_EQ(Uuid::parse("E621E1F8-C36C-495A-93FC-0C247A3E6E5F"), uuid);
  EXPECT_EQ(Uuid::parse("e621e1f8-c36c-495a-93FC-0c247a3e6e5f"), uuid);
  EXPECT_EQ(Uuid().uuidString(), "00000000-0000-0000-0000-000000000000");
}

TEST(UuidTests, RandomIsVersionFourAndUnique) {
  auto a = Uuid::random();
  auto b = Uuid::random();
  EXPECT_NE(a, b);
  // The version 4 sits in the high nibble of byte 6 and the variant bits 10 in the top two bits of
  // byte 8.
  EXPECT_EQ(a.bytes()[6] >> 4, 4);
  EXPECT_EQ(a.bytes()[8] & 0xC0, 0x80);
  EXPECT_EQ(Uuid::parse(a.uuidString()), a);
}

TEST(UuidTests, ParseRejectsAnythingButTheCanonicalForm) {
  using namespace std::string_view_literals;
  // The NUL case has the right length and dash positions, so parse must check every character, not
  // just the shape; the sv literals keep the NUL, where a C string would end at it.
  for (std::string_view text : {
           ""sv,
           "E621E1F8C36C495A93FC0C247A3E6E5F"sv,        // no dashes
           "{E621E1F8-C36C-495A-93FC-0C247A3E6E5F}"sv,  // braces
           "E621E1F8-C36C-495A-93FC-0C247A3E6E5"sv,     // short
           "E621E1F8-C36C-495A-93FC-0C247A3E6E5F0"sv,   // long
           " E621E1F8-C36C-495A-93FC-0C247A3E6E5"sv,    // leading space
           "E621E1F8C-36C-495A-93FC-0C247A3E6E5F"sv,    // dash moved
           "G621E1F8-C36C-495A-93FC-0C247A3E6E5F"sv,    // not hexadecimal
           "E621E1F8-C36C-495A-93FC+0C247A3E6E5F"sv,    // wrong separator
           "E621E1F8-C36C-495A-93FC-0C247A3E6E\0F"sv,   // embedded NUL
       }) {
    EXPECT_EQ(Uuid::parse(text), std::nullopt) << text;
  }
}

}  // namespace
}  // namespace platform
