/*
 * Checks the value semantics of transcriber states and errors. Equality depends on both the case
 * and its payload, each error case has a fixed integer code, and each error renders to text as its
 * case name followed by its payload. Values are built only through the static factories and
 * compared, so no transcriber runs.
 */
#include <gtest/gtest.h>

#include "modules/transcriber/FailureDescription.h"
#include "modules/transcriber/TranscriberState.h"

namespace quorvane {
namespace {

TEST(TranscriberStateTest, FailedStatesAreEqualOnlyWithEqualErrors) {
  auto failedA = TranscriberState::failed(TranscriberError::modelLoadFailed("a"));
  // Two failed states built separately from equal errors compare equal, so equality compares the
  // held error rather than identity.
  EXPECT_EQ(failedA, TranscriberState::failed(TranscriberError::modelLoadFailed("a")));
  EXPECT_NE(failedA, TranscriberState::failed(TranscriberError::modelLoadFailed("b")));
  EXPECT_NE(failedA, TranscriberState::uninitialized());
  EXPECT_EQ(TranscriberState::ready(), TranscriberState::ready());
  EXPECT_NE(TranscriberState::loading(), TranscriberState::ready());
}

TEST(TranscriberErrorTest, EqualityComparesCaseAndPayload) {
  // Payload comparison is case-sensitive: "EN" and "en" differ.
  EXPECT_NE(TranscriberError::unsupportedLanguage("EN"),
            TranscriberError::unsupportedLanguage("en"));
  EXPECT_NE(TranscriberError::transcriptionFailed("x"), TranscriberError::modelLoadFailed("x"));
  EXPECT_EQ(TranscriberError::audioFileUnreadable("/tmp/a.wav"),
            TranscriberError::audioFileUnreadable("/tmp/a.wav"));
  EXPECT_NE(TranscriberError::audioFileUnreadable("/tmp/a.wav"),
            TranscriberError::audioFileUnreadable("/tmp/b.wav"));
  EXPECT_EQ(TranscriberError::emptyTranscript(), TranscriberError::emptyTranscript());
}

TEST(TranscriberErrorTest, CodesFollowDeclarationOrder) {
  // An empty message still yields the case's code, so codes depend only on the case: 0 for the
  // first declared case through 4 for the fifth.
  EXPECT_EQ(TranscriberError::modelLoadFailed("").code(), 0);
  EXPECT_EQ(TranscriberError::transcriptionFailed("").code(), 1);
  EXPECT_EQ(TranscriberError::audioFileUnreadable("/a").code(), 2);
  EXPECT_EQ(TranscriberError::unsupportedLanguage("").code(), 3);
  EXPECT_EQ(TranscriberError::emptyTranscript().code(), 4);
}

TEST(TranscriberErrorTest, RendersAsCaseWithPayload) {
  // The payload is quoted and its inner quotes are escaped with backslashes. Below, the
  // unreadable-file case renders its path as a file URL and the payload-free case renders as its
  // bare name.
  EXPECT_EQ(
      describeFailure(std::make_exception_ptr(TranscriberError::modelLoadFailed("say \"x\""))),
      "modelLoadFailed(message: \"say \\\"x\\\"\")");
  EXPECT_EQ(TranscriberError::unsupportedLanguage("fr").debugDescription(),
            "unsupportedLanguage(\"fr\")");
  EXPECT_EQ(TranscriberError::audioFileUnreadable("/tmp/a.wav").debugDescription(),
            "audioFileUnreadable(file:///tmp/a.wav)");
  EXPECT_STREQ(TranscriberError::emptyTranscript().what(), "emptyTranscript");
}

}  // namespace
}  // namespace quorvane
