#include "modules/output/linux/OutputSystemDecisions.h"

#include <X11/keysym.h>
#include <gtest/gtest.h>

namespace quorvane {
namespace {

TEST(OutputSystemDecisions, RoleReadingsGiveTheSecureFieldEvidence) {
  EXPECT_EQ(securityEvidence(RoleReading::passwordText), std::optional<bool>(true));
  EXPECT_EQ(securityEvidence(RoleReading::otherRole), std::optional<bool>(false));
  EXPECT_EQ(securityEvidence(RoleReading::terminal), std::optional<bool>(false));
  // A role that cannot be read never lets a field pass as not secure.
  EXPECT_EQ(securityEvidence(RoleReading::noRole), std::nullopt);
  EXPECT_EQ(securityEvidence(RoleReading::failed), std::nullopt);
}

TEST(OutputSystemDecisions, HeldModifiersAreTheChordKeysNotTheLocks) {
  for (unsigned long held : {XK_Shift_L, XK_Shift_R, XK_Control_L, XK_Control_R, XK_Alt_L, XK_Alt_R,
                             XK_Meta_L, XK_Super_L, XK_Super_R, XK_Hyper_L, XK_ISO_Level3_Shift}) {
    EXPECT_TRUE(isHeldModifierKeysym(held)) << held;
  }
  for (unsigned long free : {XK_Caps_Lock, XK_Num_Lock, XK_Shift_Lock, XK_v, XK_space}) {
    EXPECT_FALSE(isHeldModifierKeysym(free)) << free;
  }
}

TEST(OutputSystemDecisions, OnlyContentFormatsAreKept) {
  for (const char* meta :
       {"TARGETS", "MULTIPLE", "TIMESTAMP", "SAVE_TARGETS", "application/x-qt-image"}) {
    EXPECT_TRUE(isClipboardMetaFormat(meta)) << meta;
  }
  for (const char* content : {"text/plain", "text/html", "image/png", "UTF8_STRING",
                              "x-kde-passwordManagerHint", "targets"}) {
    EXPECT_FALSE(isClipboardMetaFormat(content)) << content;
  }
}

}  // namespace
}  // namespace quorvane
