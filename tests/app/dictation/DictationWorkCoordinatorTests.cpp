/*
 * Checks DictationWorkCoordinator as a state machine. enter() drives a fresh coordinator into one
 * of six named states, observe() reads the state back through public queries only, and apply()
 * runs one operation and reduces its answer to a short string. The transition table gives the
 * expected next state and answer for every state and operation pair, and one test walks all of it.
 * Further tests cover foreign identifiers, busy and cleanup flags, suspension, the completion
 * record, personalization and the begin clock, followed by short checks of DictationMode raw
 * texts, TranscriptionFeedback titles and DictationConfiguration.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "app/dictation/DictationConfiguration.h"
#include "app/dictation/DictationMode.h"
#include "app/dictation/DictationWorkCoordinator.h"
#include "app/dictation/TranscriptionFeedback.h"
#include "modules/dictionary/DictionaryStore.h"
#include "modules/settings/SettingsStore.h"
#include "platform/foundation/KeyValueDefaults.h"
#include "tests/app/dictation/DictationTestSupport.h"

namespace quorvane {
namespace {

using platform::Uuid;
using testing::makeConfiguration;

// Six states the tests can tell apart from outside; staleFinalizing is a held dictation that is
// still finalizing after a suspend and resume but is no longer current.
enum class State {
  idle,
  capturing,
  finalizing,
  suspendedIdle,
  suspendedFinalizing,
  staleFinalizing
};

// Used only for SCOPED_TRACE labels; the trailing return covers values outside the enum.
const char* name(State state) {
  switch (state) {
    case State::idle:
      return "idle";
    case State::capturing:
      return "capturing";
    case State::finalizing:
      return "finalizing";
    case State::suspendedIdle:
      return "suspendedIdle";
    case State::suspendedFinalizing:
      return "suspendedFinalizing";
    case State::staleFinalizing:
      return "staleFinalizing";
  }
  return "?";
}

// Reads the state back from the coordinator's queries only.
std::optional<State> observe(const DictationWorkCoordinator& work) {
  // The order of checks matters. No identifier means idle or suspended idle. A current identifier
  // is capturing or finalizing, told apart by isFinalizing. One held but not current is split by
  // isSuspended.
  const auto& id = work.workIdentifier();
  if (!id) return work.isSuspended() ? State::suspendedIdle : State::idle;
  if (work.isCurrent(*id)) return work.isFinalizing() ? State::finalizing : State::capturing;
  if (!work.isFinalizing()) return std::nullopt;  // a held dictation that is neither: a fault
  return work.isSuspended() ? State::suspendedFinalizing : State::staleFinalizing;
}

// Drives a fresh push-to-talk dictation into `state`.
void enter(DictationWorkCoordinator& work, State state) {
  // States build on one another, so staleFinalizing runs begin, finishCapture, suspend and resume
  // in that order.
  switch (state) {
    case State::idle:
      return;
    case State::suspendedIdle:
      work.suspend();
      return;
    case State::capturing:
      work.begin(makeConfiguration());
      return;
    // finishCapture with push-to-talk matches the default mode of begin and moves capture to
    // finalizing.
    case State::finalizing:
      work.begin(makeConfiguration());
      work.finishCapture(DictationMode::pushToTalk);
      return;
    case State::suspendedFinalizing:
      enter(work, State::finalizing);
      work.suspend();
      return;
    case State::staleFinalizing:
      enter(work, State::suspendedFinalizing);
      work.resume();
      return;
  }
}

// The given path has ./ and ../ segments; a stored answer needs protectedFileURLs to hold its
// lexically normal form, so the table also checks that normalization.
const std::filesystem::path kGivenFile = "/data/recordings/./late/../take.wav";
const std::filesystem::path kStandardFile = "/data/recordings/take.wav";

// finishSameMode passes push-to-talk and finishOtherMode hands-free, against dictations that
// enter() begins in push-to-talk.
enum class Operation {
  begin,
  finishSameMode,
  finishOtherMode,
  recordingFinished,
  personalize,
  complete,
  suspend,
  resume
};

// What an operation answered: "new" (a fresh identifier), "held" (the held identifier),
// "absent", "true", "false", "stored" (the file is held), "result" (a personalization result),
// or "" (no answer).
std::string apply(DictationWorkCoordinator& work, Operation operation) {
  // With nothing held, identifier-taking operations get a fresh random identifier the coordinator
  // never issued.
  const auto held = work.workIdentifier();
  const Uuid id = held.value_or(Uuid::random());
  // Answers are classified as absent, the held identifier, or new; begin from idle has nothing to
  // compare against, so its answer is new.
  auto identifier = [&](const std::optional<Uuid>& answer) -> std::string {
    if (!answer) return "absent";
    return held && *answer == *held ? "held" : "new";
  };
  switch (operation) {
    case Operation::begin:
      return identifier(work.begin(makeConfiguration()));
    case Operation::finishSameMode:
      return identifier(work.finishCapture(DictationMode::pushToTalk));
    case Operation::finishOtherMode:
      return identifier(work.finishCapture(DictationMode::handsFree));
    case Operation::recordingFinished:
      // The answer is stored only if the protected files are exactly the normalized path,
      // otherwise empty.
      work.recordingFinished(id, kGivenFile, 2.5);
      return work.protectedFileURLs() == std::set<std::filesystem::path>{kStandardFile} ? "stored"
                                                                                        : "";
    case Operation::personalize:
      // Any returned result answers result; its text is not examined here.
      return work.personalizeTranscription(id, "hello") ? "result" : "absent";
    case Operation::complete:
      return work.complete(id) ? "true" : "false";
    case Operation::suspend:
      work.suspend();
      return "";
    case Operation::resume:
      work.resume();
      return "";
  }
  return "?";
}

// One table row: start state, operation, expected end state and apply()'s answer.
struct Transition {
  State from;
  Operation operation;
  State to;
  std::string answer;
};

using enum State;
using enum Operation;

// Some rows to note: capturing with finishOtherMode stays capturing and answers absent, because
// the mode must match the begin's. recordingFinished while capturing goes straight to finalizing.
// In suspended and stale finalizing, personalize is refused but recordingFinished still stores the
// file. complete answers false there, yet still releases the dictation, and resume from
// suspendedFinalizing gives staleFinalizing, not finalizing.
const std::vector<Transition> kTransitions = {
    {idle, begin, capturing, "new"},
    {idle, finishSameMode, idle, "absent"},
    {idle, finishOtherMode, idle, "absent"},
    {idle, recordingFinished, idle, ""},
    {idle, personalize, idle, "absent"},
    {idle, complete, idle, "false"},
    {idle, suspend, suspendedIdle, ""},
    {idle, resume, idle, ""},

    {capturing, begin, capturing, "absent"},
    {capturing, finishSameMode, finalizing, "held"},
    {capturing, finishOtherMode, capturing, "absent"},
    {capturing, recordingFinished, finalizing, "stored"},  // a re-transcription skips capture
    {capturing, personalize, capturing, "result"},
    {capturing, complete, idle, "true"},
    {capturing, suspend, suspendedIdle, ""},
    {capturing, resume, capturing, ""},

    {finalizing, begin, finalizing, "absent"},
    {finalizing, finishSameMode, finalizing, "absent"},
    {finalizing, finishOtherMode, finalizing, "absent"},
    {finalizing, recordingFinished, finalizing, "stored"},
    {finalizing, personalize, finalizing, "result"},
    {finalizing, complete, idle, "true"},
    {finalizing, suspend, suspendedFinalizing, ""},
    {finalizing, resume, finalizing, ""},

    {suspendedIdle, begin, suspendedIdle, "absent"},
    {suspendedIdle, finishSameMode, suspendedIdle, "absent"},
    {suspendedIdle, finishOtherMode, suspendedIdle, "absent"},
    {suspendedIdle, recordingFinished, suspendedIdle, ""},
    {suspendedIdle, personalize, suspendedIdle, "absent"},
    {suspendedIdle, complete, suspendedIdle, "false"},
    {suspendedIdle, suspend, suspendedIdle, ""},
    {suspendedIdle, resume, idle, ""},

    {suspendedFinalizing, begin, suspendedFinalizing, "absent"},
    {suspendedFinalizing, finishSameMode, suspendedFinalizing, "absent"},
    {suspendedFinalizing, finishOtherMode, suspendedFinalizing, "absent"},
    {suspendedFinalizing, recordingFinished, suspendedFinalizing, "stored"},
    {suspendedFinalizing, personalize, suspendedFinalizing, "absent"},
    {suspendedFinalizing, complete, suspendedIdle, "false"},
    {suspendedFinalizing, suspend, suspendedFinalizing, ""},
    {suspendedFinalizing, resume, staleFinalizing, ""},

    {staleFinalizing, begin, staleFinalizing, "absent"},
    {staleFinalizing, finishSameMode, staleFinalizing, "absent"},
    {staleFinalizing, finishOtherMode, staleFinalizing, "absent"},
    {staleFinalizing, recordingFinished, staleFinalizing, "stored"},
    {staleFinalizing, personalize, staleFinalizing, "absent"},
    {staleFinalizing, complete, idle, "false"},
    {staleFinalizing, suspend, suspendedFinalizing, ""},
    {staleFinalizing, resume, staleFinalizing, ""},
};

TEST(DictationWorkCoordinatorTest, EveryStateAndOperationFollowsTheTransitionTable) {
  // Each row starts from a new coordinator, and the first assert checks that enter() reached the
  // named state before the operation is judged.
  for (const auto& row : kTransitions) {
    SCOPED_TRACE(std::string(name(row.from)) + " op " +
                 std::to_string(static_cast<int>(row.operation)));
    DictationWorkCoordinator work;
    enter(work, row.from);
    ASSERT_EQ(observe(work), row.from);
    const auto heldBefore = work.workIdentifier();

    EXPECT_EQ(apply(work, row.operation), row.answer);
    EXPECT_EQ(observe(work), row.to);
    // Every transition that keeps a dictation held keeps the same one.
    if (heldBefore && work.workIdentifier()) {
      EXPECT_EQ(work.workIdentifier(), heldBefore);
    }
  }
}

TEST(DictationWorkCoordinatorTest, OperationsWithAnotherIdentifierChangeNothing) {
  // Only states that hold a dictation; with it held, every query and operation given another
  // random identifier returns nothing or false.
  for (State state : {capturing, finalizing, suspendedFinalizing, staleFinalizing}) {
    SCOPED_TRACE(name(state));
    DictationWorkCoordinator work;
    enter(work, state);
    const Uuid held = *work.workIdentifier();
    const Uuid other = Uuid::random();

    work.recordingFinished(other, kGivenFile, 1.0);
    work.transcriptionFinished(other, "a", "b");
    EXPECT_FALSE(work.personalizeTranscription(other, "a"));
    EXPECT_FALSE(work.completion(other));
    EXPECT_FALSE(work.configuration(other));
    EXPECT_FALSE(work.mode(other));
    EXPECT_FALSE(work.isCurrent(other));
    EXPECT_FALSE(work.complete(other));

    EXPECT_EQ(observe(work), state);
    EXPECT_EQ(work.workIdentifier(), held);
    // No file is protected afterwards, so recordingFinished with the wrong identifier stored
    // nothing.
    EXPECT_TRUE(work.protectedFileURLs().empty());
  }
}

TEST(DictationWorkCoordinatorTest, StatesAnswerBusyAndCleanupAsTheirTableSays) {
  struct Row {
    State state;
    bool busy;
    bool canCleanup;
  };
  // Busy follows whether a dictation is held; suspendedIdle is not busy yet still cannot clean up,
  // so only plain idle allows cleanup.
  for (const Row& row : std::vector<Row>{{idle, false, true},
                                         {capturing, true, false},
                                         {finalizing, true, false},
                                         {suspendedIdle, false, false},
                                         {suspendedFinalizing, true, false},
                                         {staleFinalizing, true, false}}) {
    SCOPED_TRACE(name(row.state));
    DictationWorkCoordinator work;
    enter(work, row.state);
    EXPECT_EQ(work.isBusy(), row.busy);
    EXPECT_EQ(work.canCleanup(), row.canCleanup);
  }
}

TEST(DictationWorkCoordinatorTest, SuspendWhileFinalizingKeepsTheDictationHeldButNeverCurrent) {
  DictationWorkCoordinator work;
  // Begun in hands-free, so finishCapture must name hands-free as well to move to finalizing.
  const auto id = *work.begin(makeConfiguration("usb-mic"), DictationMode::handsFree);
  work.finishCapture(DictationMode::handsFree);
  work.recordingFinished(id, kGivenFile, 3.0);
  // After suspend the configuration, mode and protected file stay readable, but the dictation is
  // not current, so personalization and completion are refused.
  work.suspend();

  EXPECT_EQ(work.workIdentifier(), id);
  EXPECT_EQ(work.configuration(id), makeConfiguration("usb-mic"));
  EXPECT_EQ(work.mode(id), DictationMode::handsFree);
  EXPECT_EQ(work.protectedFileURLs(), std::set<std::filesystem::path>{kStandardFile});
  EXPECT_FALSE(work.isCurrent(id));
  EXPECT_FALSE(work.personalizeTranscription(id, "late"));
  EXPECT_FALSE(work.completion(id));

  // Resume leaves it stale: busy, not cleanable, not current, and begin is refused while it is
  // held.
  work.resume();
  EXPECT_TRUE(work.isBusy());
  EXPECT_FALSE(work.canCleanup());
  EXPECT_FALSE(work.isCurrent(id));
  EXPECT_FALSE(work.begin(makeConfiguration()));

  // complete answers false on the stale dictation yet releases it: the state returns to idle, the
  // file is no longer protected and begin succeeds again.
  EXPECT_FALSE(work.complete(id));
  EXPECT_EQ(observe(work), idle);
  EXPECT_TRUE(work.protectedFileURLs().empty());
  EXPECT_TRUE(work.begin(makeConfiguration()));
}

TEST(DictationWorkCoordinatorTest, SuspendWhileCapturingDropsTheDictation) {
  DictationWorkCoordinator work;
  const auto id = *work.begin(makeConfiguration());
  // Suspending during capture drops the dictation at once, so the later recordingFinished stores
  // nothing and complete answers false, while the coordinator stays suspended.
  work.suspend();
  work.recordingFinished(id, kGivenFile, 1.0);
  EXPECT_FALSE(work.configuration(id));
  EXPECT_TRUE(work.protectedFileURLs().empty());
  EXPECT_FALSE(work.complete(id));
  EXPECT_TRUE(work.isSuspended());
}

TEST(DictationWorkCoordinatorTest, CompletionStaysAbsentWhileAnythingIsMissing) {
  struct Present {
    std::string name;
    bool recording;
    std::optional<double> duration;
    bool transcript;
  };
  // A completion needs the recording file, its duration and the transcript together; each row
  // leaves at least one of them out.
  for (const auto& present : std::vector<Present>{{"nothing", false, std::nullopt, false},
                                                  {"recording only", true, 2.0, false},
                                                  {"transcript only", false, std::nullopt, true},
                                                  {"no duration", true, std::nullopt, true}}) {
    SCOPED_TRACE(present.name);
    DictationWorkCoordinator work;
    const auto id = *work.begin(makeConfiguration());
    work.finishCapture(DictationMode::pushToTalk);
    // The duration is optional, so the "no duration" row records the file without one.
    if (present.recording) work.recordingFinished(id, kGivenFile, present.duration);
    if (present.transcript) work.transcriptionFinished(id, "raw", "final");
    EXPECT_FALSE(work.completion(id));
  }
}

TEST(DictationWorkCoordinatorTest, CompletionCarriesTheWholeDictation) {
  DictationWorkCoordinator work;
  const platform::WallTime createdAt{std::chrono::seconds{1'700'000'000}};
  auto configuration = DictationConfiguration(
      SettingsStore::ShortcutPreset::optionSpace, "usb-mic", SettingsStore::Language::japanese,
      SettingsStore::OutputMode::clipboardOnly, SettingsStore::RetentionPolicy::sevenDays);
  // The explicit createdAt is carried into the completion unchanged instead of a clock reading.
  const auto id = *work.begin(configuration, DictationMode::handsFree, createdAt);
  work.finishCapture(DictationMode::handsFree);
  work.recordingFinished(id, kGivenFile, 4.25);
  work.transcriptionFinished(id, "raw text", "final text");

  EXPECT_EQ(work.completion(id), (DictationWorkCoordinator::Completion{
                                     .id = id,
                                     .createdAt = createdAt,
                                     .rawText = "raw text",
                                     .finalText = "final text",
                                     .language = SettingsStore::Language::japanese,
                                     .duration = 4.25,
                                     .mode = DictationMode::handsFree,
                                     .recordingURL = kStandardFile,
                                 }));
  // complete consumes the dictation, so the completion query afterwards returns nothing.
  EXPECT_TRUE(work.complete(id));
  EXPECT_FALSE(work.completion(id));
}

TEST(DictationWorkCoordinatorTest, PersonalizationUsesTheCapturedSnapshotAndKeepsBothTexts) {
  DictationWorkCoordinator work;
  auto configuration = makeConfiguration();
  PersonalizationCoordinator::Snapshot snapshot;
  snapshot.dictionary = DictionaryStore::Snapshot(
      {DictionaryStore::Item{.preferred = "Quorvane", .aliases = {"cor vane"}}});
  // The snapshot is set on the configuration before begin, so personalization uses the one
  // captured when the dictation started.
  configuration.setPersonalization(snapshot);
  const auto id = *work.begin(configuration);
  work.finishCapture(DictationMode::pushToTalk);
  work.recordingFinished(id, kGivenFile, 1.0);

  // The alias is replaced by its preferred spelling only in the final text, with the raw text
  // kept; the completion exists without transcriptionFinished, so personalization records the
  // transcript itself.
  const auto result = work.personalizeTranscription(id, "try cor vane today");
  ASSERT_TRUE(result);
  EXPECT_EQ(result->rawText, "try cor vane today");
  EXPECT_EQ(result->finalText, "try Quorvane today");
  const auto completion = work.completion(id);
  ASSERT_TRUE(completion);
  EXPECT_EQ(completion->rawText, "try cor vane today");
  EXPECT_EQ(completion->finalText, "try Quorvane today");
}

TEST(DictationWorkCoordinatorTest, BeginUsesTheClockWhenGivenNoTime) {
  // A clock fixed at 1234 seconds; begin with no time reads now() from it, and createdAt shows
  // that value.
  class FixedClock final : public platform::Clock {
   public:
    platform::WallTime now() const override {
      return platform::WallTime{std::chrono::seconds{1'234}};
    }
    platform::Duration uptime() const override { return {}; }
  };
  DictationWorkCoordinator work(std::make_shared<FixedClock>());
  const auto id = *work.begin(makeConfiguration());
  work.finishCapture(DictationMode::pushToTalk);
  work.recordingFinished(id, kGivenFile, 1.0);
  work.transcriptionFinished(id, "a", "a");
  EXPECT_EQ(work.completion(id)->createdAt, platform::WallTime{std::chrono::seconds{1'234}});
}

TEST(DictationModeTest, RawTextsAreExactAndCaseSensitive) {
  EXPECT_EQ(rawValue(DictationMode::pushToTalk), "pushToTalk");
  EXPECT_EQ(rawValue(DictationMode::handsFree), "handsFree");
  EXPECT_EQ(choiceFromRawValue<DictationMode>("handsFree"), DictationMode::handsFree);
  EXPECT_EQ(choiceFromRawValue<DictationMode>("pushToTalk"), DictationMode::pushToTalk);
  // Parsing is exact: another case, a leading space, an empty string or a prefix all give nullopt.
  for (const char* text : {"handsfree", "HandsFree", "", " handsFree", "push"}) {
    EXPECT_EQ(choiceFromRawValue<DictationMode>(text), std::nullopt) << text;
  }
}

TEST(TranscriptionFeedbackTest, TerminalTitleShowsUntilTheNextBegin) {
  TranscriptionFeedback feedback;
  EXPECT_EQ(feedback.title("Transcription: ready"), "Transcription: ready");
  // finish sets a title that replaces the default passed in, even when empty, until begin clears
  // it.
  feedback.finish("Transcription: no speech detected");
  EXPECT_EQ(feedback.title("Transcription: ready"), "Transcription: no speech detected");
  feedback.finish("");
  EXPECT_EQ(feedback.title("Transcription: ready"), "");
  feedback.begin();
  EXPECT_EQ(feedback.title("Transcription: ready"), "Transcription: ready");
}

TEST(DictationConfigurationTest, ReadsTheFiveSettingsFromTheStoreWithThePassthroughSnapshot) {
  // Stored raw values map to choices, e.g. language "es" to spanish and "deleteAfterTranscription"
  // to its retention policy; the personalization starts as passthrough.
  auto defaults = std::make_shared<platform::InMemoryDefaults>(
      std::map<std::string, platform::DefaultsValue, std::less<>>{
          {"shortcut", std::string("controlShiftSpace")},
          {"inputDeviceUID", std::string("usb-mic")},
          {"language", std::string("es")},
          {"outputMode", std::string("clipboardOnly")},
          {"retention", std::string("deleteAfterTranscription")},
      });
  SettingsStore store(defaults);
  // Comparing the contents after construction shows that reading the configuration writes nothing
  // to the defaults.
  const auto before = defaults->contents();

  const DictationConfiguration configuration(store);
  EXPECT_EQ(configuration,
            DictationConfiguration(SettingsStore::ShortcutPreset::controlShiftSpace, "usb-mic",
                                   SettingsStore::Language::spanish,
                                   SettingsStore::OutputMode::clipboardOnly,
                                   SettingsStore::RetentionPolicy::deleteAfterTranscription));
  EXPECT_EQ(configuration.personalization(), PersonalizationCoordinator::Snapshot::passthrough());
  EXPECT_EQ(defaults->contents(), before);
}

TEST(DictationConfigurationTest, ConfigurationsDifferByTheirSnapshots) {
  auto withWarning = makeConfiguration();
  PersonalizationCoordinator::Snapshot snapshot;
  snapshot.warning = std::string(PersonalizationCoordinator::fallbackWarning);
  withWarning.setPersonalization(snapshot);
  // Equality includes the personalization snapshot: a warning alone makes two otherwise equal
  // configurations differ.
  EXPECT_NE(withWarning, makeConfiguration());
  EXPECT_EQ(makeConfiguration(), makeConfiguration());
}

}  // namespace
}  // namespace quorvane
