/*
 * Checks the pure decisions behind the Linux output layer, each as a table of inputs and expected
 * answers, with no desktop needed. The tables cover which accessibility role readings count as
 * evidence of a secure field, which X keysyms count as held modifiers, and which clipboard formats
 * are metadata rather than content. They also cover which paste keys a target gets from its role
 * and window class.
 */
#include "modules/output/linux/OutputSystemDecisions.h"

#include <X11/keysym.h>
#include <gtest/gtest.h>

namespace quorvane {
namespace {

TEST(OutputSystemDecisions, RoleReadingsGiveTheSecureFieldEvidence) {
  // Of the readings shown, only the password role gives evidence that the field is secure.
  EXPECT_EQ(securityEvidence(RoleReading::passwordText), std::optional<bool>(true));
  EXPECT_EQ(securityEvidence(RoleReading::otherRole), std::optional<bool>(false));
  EXPECT_EQ(securityEvidence(RoleReading::terminal), std::optional<bool>(false));
  // A role that cannot be read never lets a field pass as not secure.
  EXPECT_EQ(securityEvidence(RoleReading::noRole), std::nullopt);
  // A failed read, like a missing role, gives no evidence either way.
  EXPECT_EQ(securityEvidence(RoleReading::failed), std::nullopt);
}

TEST(OutputSystemDecisions, HeldModifiersAreTheChordKeysNotTheLocks) {
  // Left and right variants, Alt, Meta, Super, Hyper and the level-three shift all count. Any of
  // them held down would change the chord the paste sends.
  for (unsigned long held : {XK_Shift_L, XK_Shift_R, XK_Control_L, XK_Control_R, XK_Alt_L, XK_Alt_R,
                             XK_Meta_L, XK_Super_L, XK_Super_R, XK_Hyper_L, XK_ISO_Level3_Shift}) {
    EXPECT_TRUE(isHeldModifierKeysym(held)) << held;
  }
  // Lock keys latch without being held, and plain keys are not modifiers, so none of these is
  // reported as held.
  for (unsigned long free : {XK_Caps_Lock, XK_Num_Lock, XK_Shift_Lock, XK_v, XK_space}) {
    EXPECT_FALSE(isHeldModifierKeysym(free)) << free;
  }
}

TEST(OutputSystemDecisions, OnlyContentFormatsAreKept) {
  for (const char* meta :
       {"TARGETS", "MULTIPLE", "TIMESTAMP", "SAVE_TARGETS", "application/x-qt-image"}) {
    EXPECT_TRUE(isClipboardMetaFormat(meta)) << meta;
  }
  // Matching is case sensitive: lower-case "targets" is content. The KDE password hint is kept as
  // content too.
  for (const char* content : {"text/plain", "text/html", "image/png", "UTF8_STRING",
                              "x-kde-passwordManagerHint", "targets"}) {
    EXPECT_FALSE(isClipboardMetaFormat(content)) << content;
  }
}

TEST(OutputSystemDecisions, TerminalsGetThePasteKeysTheyUnderstand) {
  struct Case {
    // nullopt stands for no accessibility reading here, and an unknown window class in the next
    // field.
    std::optional<RoleReading> role;
    std::optional<std::string_view> windowClass;
    PasteKeys keys;
  };
  // A terminal role gives Control+Shift+V whatever the class. Otherwise a known class decides, in
  // any letter case, even over another role (konsole). With neither, the answer is Control+V.
  const Case cases[] = {
      {RoleReading::otherRole, "Gedit", PasteKeys::controlV},
      {std::nullopt, std::nullopt, PasteKeys::controlV},
      // A terminal on the accessibility bus, whatever its window class.
      {RoleReading::terminal, "Some-new-terminal", PasteKeys::controlShiftV},
      {RoleReading::terminal, std::nullopt, PasteKeys::controlShiftV},
      // Known window classes, without accessibility and in any letter case.
      {std::nullopt, "Lxterminal", PasteKeys::controlShiftV},
      {std::nullopt, "gnome-terminal", PasteKeys::controlShiftV},
      {RoleReading::otherRole, "konsole", PasteKeys::controlShiftV},
      // X terminals that paste the primary selection.
      {std::nullopt, "XTerm", PasteKeys::shiftInsert},
      {std::nullopt, "URxvt", PasteKeys::shiftInsert},
      {std::nullopt, "xterm", PasteKeys::shiftInsert},
  };
  for (const auto& c : cases) {
    // The class is printed on failure, because several cases share a role.
    EXPECT_EQ(pasteKeysFor(c.role, c.windowClass), c.keys)
        << (c.windowClass ? std::string(*c.windowClass) : "no class");
  }
}

}  // namespace
}  // namespace quorvane
