/*
 * Table-driven checks of the two static sanitizers for values read from another application. An
 * application name loses white space, control characters and bidirectional marks, collapses
 * separator runs, and is cut at 200 bytes without splitting a multi-byte letter. A bundle
 * identifier is only trimmed at its ends and is otherwise kept as it is or refused whole.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "modules/output/TextOutput.h"

using quorvane::TextOutput;

namespace {

// A value as it comes from the target application, and what is kept of it (nothing: refused).
struct Case {
  const char* name;
  std::optional<std::string> input;
  // nullopt here means the value is refused.
  std::optional<std::string> expected;
};

TEST(TextOutputSanitizingTests, ApplicationName) {
  const std::string letters200(200, 'a');
  // For example, 199 letters plus a two-byte é make 201 bytes, so é and everything after it go,
  // while 198 letters plus é make exactly 200 bytes and are kept.
  const Case cases[] = {
      {"absent", std::nullopt, std::nullopt},
      {"plain", "Text Editor", "Text Editor"},
      {"separator runs and a left-to-right mark", "  Text\u200E   Edit\n", "Text Edit"},
      {"only white space, controls and bidirectional marks", " \t\u200E\u202E\u2066\x01\r\n\u061C ",
       std::nullopt},
      {"empty", "", std::nullopt},
      {"override characters cannot reorder the name", "\u202Egnp.exe", "gnp.exe"},
      {"201 ASCII letters keep the first 200", letters200 + "b", letters200},
      {"a two-byte letter passing 200 bytes is dropped with the rest",
       std::string(199, 'a') + "\u00E9zz", std::string(199, 'a')},
      {"a four-byte letter passing 200 bytes is dropped with the rest",
       std::string(197, 'a') + "\U0001F600b", std::string(197, 'a')},
      {"a pending space that would pass 200 bytes ends the name", letters200 + " b", letters200},
      {"a multi-byte letter ending exactly at 200 bytes is kept", std::string(198, 'a') + "\u00E9",
       std::string(198, 'a') + "\u00E9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto sanitized = TextOutput::sanitizedApplicationName(c.input);
    EXPECT_EQ(sanitized, c.expected);
    // Beyond the exact match, any name that is kept must fit in 200 bytes.
    if (sanitized) {
      EXPECT_LE(sanitized->size(), 200u);
    }
  }
}

TEST(TextOutputSanitizingTests, BundleIdentifier) {
  // "com." is 4 bytes, so with 251 letters this is 255 bytes, the longest accepted.
  const std::string long255 = "com." + std::string(251, 'a');
  const Case cases[] = {
      {"absent", std::nullopt, std::nullopt},
      {"valid", "org.example.Text-Editor2", "org.example.Text-Editor2"},
      {"trimmed, otherwise unchanged", " com.example.App\n", "com.example.App"},
      {"a slash", "com.example/App", std::nullopt},
      {"a space inside", "com.example App", std::nullopt},
      {"a non-ASCII letter", "com.exämple.app", std::nullopt},
      {"an underscore", "com.example_app", std::nullopt},
      {"a bidirectional mark inside", "com.\u200Eexample", std::nullopt},
      {"empty", "", std::nullopt},
      {"all blank", " \t\r\n", std::nullopt},
      {"255 bytes", long255, long255},
      {"256 bytes", long255 + "a", std::nullopt},
      {"256 bytes before trimming, 255 after", " " + long255, long255},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(TextOutput::sanitizedBundleIdentifier(c.input), c.expected);
  }
}

}  // namespace
