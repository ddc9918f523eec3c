/*
 * Implements the main-thread transcriber over a driver. A model load is spawned once as its own
 * task and shared through a SharedLoad, which stores the outcome and wakes every caller that
 * joined it. A failed load stays in state_ until retryModelLoad resets it. Each transcription
 * validates the language, checks the file, awaits the load and takes the single inference slot. It
 * then runs the driver on the background queue, trims and rejects blank text, maps the failure and
 * hands the slot to the oldest waiter. Driver progress reports are reposted to the main thread,
 * stored, and passed to the observer.
 */
#include "modules/transcriber/DaziviziTranscriber.h"

#include <array>
#include <string_view>
#include <system_error>
#include <vector>

#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include "modules/transcriber/FailureDescription.h"
#include "platform/foundation/UnicodeText.h"

namespace quorvane {

namespace {

// validate compares the ASCII-lowered code against these; a code matching none of them raises
// unsupportedLanguage.
constexpr std::array<std::string_view, 5> kSupportedLanguages = {"en", "tl", "es", "ja", "zh"};
// Matched against the whole trimmed transcript, so text that contains the marker among other words
// is not treated as blank.
constexpr std::string_view kBlankAudioMarker = "[BLANK_AUDIO]";

// Only letters of the supported codes matter, and no non-ASCII letter lower-cases to one of
// them, so ASCII lower-casing decides exactly as full Unicode lower-casing would.
std::string asciiLowercase(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower;
}

bool isBlankAudioMarker(std::string_view text) {
  auto unicode = icu::UnicodeString::fromUTF8(
      icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
  auto marker = icu::UnicodeString::fromUTF8(icu::StringPiece(
      kBlankAudioMarker.data(), static_cast<std::int32_t>(kBlankAudioMarker.size())));
  // Both sides are decoded from UTF-8 and compared with default Unicode case folding, so
  // "[blank_audio]" also counts as blank.
  return unicode.caseCompare(marker, U_FOLD_CASE_DEFAULT) == 0;
}

bool fileExists(const std::filesystem::path& file) {
  std::error_code error;
  // The error_code overload does not throw: a permission or path error yields false, and the
  // caller then reports the file as unreadable.
  return std::filesystem::exists(file, error);
}

// Cancellation stays a cancellation, a TranscriberError passes unchanged, anything else becomes
// transcriptionFailed with its textual rendering.
std::exception_ptr mapTranscriptionFailure(std::exception_ptr failure) {
  try {
    // Rethrowing is the only way to test the dynamic type held by an exception_ptr.
    std::rethrow_exception(failure);
  } catch (const platform::CancellationError&) {
    // A new default CancellationError is returned, not the caught object.
    return std::make_exception_ptr(platform::CancellationError());
  } catch (const TranscriberError&) {
    return failure;
  } catch (...) {
    // Example: a std::runtime_error("x") from the driver becomes transcriptionFailed with message
    // "x", because describeFailure renders a plain std::exception by what().
    return std::make_exception_ptr(TranscriberError::transcriptionFailed(describeFailure(failure)));
  }
}

}  // namespace

// The model load in flight and the callers waiting for its outcome. Main thread only.
struct DaziviziTranscriber::SharedLoad {
  // Set once by finish; while it is empty, callers queue in waiters.
  std::optional<LoadOutcome> outcome;
  std::vector<platform::Continuation<LoadOutcome>> waiters;

  void await(platform::Continuation<LoadOutcome> waiter) {
    // A caller that joins after finish gets the stored outcome at once instead of waiting.
    if (outcome) {
      waiter(*outcome);
    } else {
      waiters.push_back(std::move(waiter));
    }
  }

  void finish(LoadOutcome result) {
    outcome = result;
    // The waiters are moved into a local before any is resumed, so resumed code never touches the
    // vector being iterated.
    auto waiting = std::move(waiters);
    // Puts the moved-from vector into a known empty state.
    waiters.clear();
    for (auto& waiter : waiting) waiter(result);
  }
};

const std::string& DaziviziTranscriber::defaultModelName() {
  static const std::string name = "openai_whisper-base";
  return name;
}

std::shared_ptr<DaziviziTranscriber> DaziviziTranscriber::create(
    platform::TaskEnvironment environment, std::shared_ptr<DaziviziDriver> driver,
    std::string modelName, std::filesystem::path modelStorage) {
  auto transcriber =
      std::make_shared<DaziviziTranscriber>(Passkey{}, std::move(environment), std::move(driver),
                                            std::move(modelName), std::move(modelStorage));
  // The handler holds only a weak reference, so the driver does not keep the transcriber alive; a
  // report that arrives after the transcriber is gone is dropped at lock().
  std::weak_ptr<DaziviziTranscriber> owner = transcriber;
  auto main = transcriber->environment_.main;
  // The handler runs inside the driver's load, which runLoad executes on the background queue, so
  // each report is posted to main before loadProgress_ or the observer is touched.
  transcriber->driver_->setLoadProgressHandler([owner, main](const ModelLoadProgress& progress) {
    main->post([owner, progress] {
      auto self = owner.lock();
      if (!self) return;
      self->loadProgress_ = progress;
      // The field is updated first, so the observer can read the new value through loadProgress().
      if (self->loadProgressObserver_) self->loadProgressObserver_();
    });
  });
  return transcriber;
}

void DaziviziTranscriber::setLoadProgressObserver(std::function<void()> onProgress) {
  loadProgressObserver_ = std::move(onProgress);
}

DaziviziTranscriber::DaziviziTranscriber(Passkey, platform::TaskEnvironment environment,
                                         std::shared_ptr<DaziviziDriver> driver,
                                         std::string modelName, std::filesystem::path modelStorage)
    : environment_(std::move(environment)),
      driver_(std::move(driver)),
      modelName_(std::move(modelName)),
      modelStorage_(std::move(modelStorage)) {}

platform::Task<void> DaziviziTranscriber::loadModel() {
  // shared_from_this keeps the object alive for the whole coroutine; this works because create
  // always builds the object inside a shared_ptr.
  return loadModelTask(shared_from_this());
}

// With no load in flight this does nothing, even if loadTask_ still refers to a finished task.
void DaziviziTranscriber::stopLoading() {
  // Cancelling the load's own task requests the stop of the driver call it awaits.
  if (inFlightLoad_) loadTask_.cancel();
}

platform::Task<void> DaziviziTranscriber::retryModelLoad() {
  return retryTask(shared_from_this());
}

platform::Task<std::string> DaziviziTranscriber::transcribe(std::filesystem::path audioFile,
                                                            std::optional<std::string> language) {
  return transcribe(std::move(audioFile), std::move(language), std::nullopt);
}

platform::Task<std::string> DaziviziTranscriber::transcribe(std::filesystem::path audioFile,
                                                            std::optional<std::string> language,
                                                            std::optional<std::string> prompt) {
  // A null sample pointer tells transcribeTask to read audioFile.
  return transcribeTask(shared_from_this(), std::move(audioFile), nullptr, std::move(language),
                        std::move(prompt));
}

platform::Task<std::string> DaziviziTranscriber::transcribeSamples(
    std::shared_ptr<const std::vector<float>> samples, std::optional<std::string> language,
    std::optional<std::string> prompt) {
  // An empty path plus samples: transcribeTask skips the file check and calls the driver's sample
  // overload.
  return transcribeTask(shared_from_this(), {}, std::move(samples), std::move(language),
                        std::move(prompt));
}

std::optional<std::string> DaziviziTranscriber::validate(
    const std::optional<std::string>& language) {
  if (!language) return std::nullopt;
  std::string lower = asciiLowercase(*language);
  // Example: "AUTO" lowers to "auto" and is treated like no language at all.
  if (lower == "auto") return std::nullopt;
  for (auto supported : kSupportedLanguages) {
    // The lowered copy is returned, so "EN" reaches the driver as "en".
    if (lower == supported) return lower;
  }
  // The error carries the caller's own spelling, for example "Fr" rather than "fr".
  throw TranscriberError::unsupportedLanguage(*language);
}

platform::Task<void> DaziviziTranscriber::loadModelTask(std::shared_ptr<DaziviziTranscriber> self) {
  // modelLoaded_ is set only by a successful runLoad, so a finished load is never repeated.
  if (self->modelLoaded_) co_return;
  // A stored failure is thrown again without calling the driver; only retryTask clears it.
  if (self->state_.stateCase() == TranscriberState::Case::failed) throw *self->state_.error();
  // A caller that arrives while a load runs finds inFlightLoad_ set and only joins it, so the
  // driver is called once per load.
  if (!self->inFlightLoad_) {
    self->state_ = TranscriberState::loading();
    // Progress from an earlier attempt is cleared, so loadProgress describes only this attempt.
    self->loadProgress_.reset();
    self->inFlightLoad_ = std::make_shared<SharedLoad>();
    // The load belongs to no caller: it runs as its own task and ends normally even when every
    // caller waiting for it was cancelled.
    self->loadTask_ = platform::spawn(
        self->environment_, runLoad(self, self->inFlightLoad_, self->driver_, self->modelName_,
                                    self->modelStorage_, self->environment_.background));
  }
  // Every caller, the starter included, waits through the same SharedLoad.
  co_await joinLoad(self->inFlightLoad_);
}

platform::Task<void> DaziviziTranscriber::retryTask(std::shared_ptr<DaziviziTranscriber> self) {
  if (self->modelLoaded_) co_return;
  if (self->state_.stateCase() == TranscriberState::Case::failed) {
    // Leaving the failed state lets loadModelTask pass its failure check and start a new load; a
    // load already in flight is joined instead.
    self->state_ = TranscriberState::uninitialized();
  }
  co_await loadModelTask(self);
}

platform::Task<void> DaziviziTranscriber::joinLoad(std::shared_ptr<SharedLoad> load) {
  // Named locals, not temporaries inside the co_await: g++ 12 destroys those wrongly.
  std::function<void(platform::Continuation<LoadOutcome>)> enqueue =
      [load](platform::Continuation<LoadOutcome> waiter) { load->await(std::move(waiter)); };
  auto wait = platform::withContinuation<LoadOutcome>(std::move(enqueue));
  LoadOutcome outcome = co_await wait;
  // A present outcome is the load's error; an empty one means the load succeeded.
  if (outcome) throw *outcome;
}

platform::Task<void> DaziviziTranscriber::runLoad(std::weak_ptr<DaziviziTranscriber> owner,
                                                  std::shared_ptr<SharedLoad> load,
                                                  std::shared_ptr<DaziviziDriver> driver,
                                                  std::string modelName,
                                                  std::filesystem::path modelStorage,
                                                  std::shared_ptr<platform::WorkerQueue> queue) {
  // The load works from its own copies of the driver, name and storage and reaches the transcriber
  // only through owner, so the transcriber can be destroyed while the load runs.
  std::exception_ptr failure;
  // The work and its awaiter are named locals: g++ 12 mishandles temporaries with destructors
  // inside a co_await expression.
  std::function<void(std::stop_token)> work = [driver, modelName,
                                               modelStorage](std::stop_token stop) {
    driver->loadModel(modelName, modelStorage, stop);
  };
  auto call = platform::runStoppable<void>(queue, std::move(work));
  try {
    co_await call;
  } catch (...) {
    // Everything thrown is caught, so the waiters below are still woken.
    failure = std::current_exception();
  }
  LoadOutcome outcome;
  // Any failure, including a stop requested through stopLoading, becomes modelLoadFailed carrying
  // the failure's rendering.
  if (failure) outcome = TranscriberError::modelLoadFailed(describeFailure(failure));
  // If the transcriber is gone, only the waiters are told the outcome.
  if (auto self = owner.lock()) {
    if (outcome) {
      self->state_ = TranscriberState::failed(*outcome);
    } else {
      self->modelLoaded_ = true;
      self->state_ = TranscriberState::ready();
    }
    // The field is cleared only while it still holds this load, so a newer load started in the
    // meantime is not dropped.
    if (self->inFlightLoad_ == load) self->inFlightLoad_.reset();
  }
  // Waiters are resumed after state_ and modelLoaded_ are set, so a resumed caller sees the final
  // state.
  load->finish(outcome);
}

platform::Task<void> DaziviziTranscriber::acquireInference(
    std::shared_ptr<DaziviziTranscriber> self) {
  // When the slot is free, it is taken at once without suspending.
  if (!self->inferenceActive_) {
    self->inferenceActive_ = true;
    co_return;
  }
  // A waiter is resumed owning the slot; waiting is not ended by cancellation.
  std::function<void(platform::Continuation<SlotGrant>)> enqueue =
      [self](platform::Continuation<SlotGrant> waiter) {
        self->inferenceWaiters_.push_back(std::move(waiter));
      };
  auto wait = platform::withContinuation<SlotGrant>(std::move(enqueue));
  // The SlotGrant value carries nothing: releaseInference left inferenceActive_ true, so this task
  // now owns the slot.
  co_await wait;
}

void DaziviziTranscriber::releaseInference() {
  if (inferenceWaiters_.empty()) {
    // The slot becomes free only when nobody is waiting; otherwise inferenceActive_ stays true and
    // ownership moves to the next waiter.
    inferenceActive_ = false;
    return;
  }
  // The slot passes straight to the oldest waiter, so no newcomer can overtake the queue.
  auto next = std::move(inferenceWaiters_.front());
  inferenceWaiters_.pop_front();
  next(SlotGrant{});
}

platform::Task<std::string> DaziviziTranscriber::transcribeTask(
    std::shared_ptr<DaziviziTranscriber> self, std::filesystem::path audioFile,
    std::shared_ptr<const std::vector<float>> samples, std::optional<std::string> language,
    std::optional<std::string> prompt) {
  // Validation comes first, so a bad language fails even when the file is missing or the model is
  // not loaded.
  std::optional<std::string> code = validate(language);
  co_await platform::checkCancellation();
  // Sample input skips this check; file input must exist before the model load is triggered.
  if (!samples && !fileExists(audioFile)) throw TranscriberError::audioFileUnreadable(audioFile);
  // The first transcription starts the model load if none has run; a stored load failure surfaces
  // here.
  co_await loadModelTask(self);
  co_await platform::checkCancellation();
  // From here on this task owns the inference slot and must reach releaseInference on every path,
  // which is why failures are collected in failure rather than thrown.
  co_await acquireInference(self);

  std::exception_ptr failure;
  std::string text;
  // Awaited into named locals, never inside a condition: g++ 12 miscompiles that shape.
  bool cancelledBeforeEngine = co_await platform::isCancelled();
  // A cancellation during the wait for the slot is honored without calling the driver; the slot is
  // still released below.
  if (cancelledBeforeEngine) {
    failure = std::make_exception_ptr(platform::CancellationError());
  } else {
    self->state_ = TranscriberState::transcribing();
    std::function<std::string(std::stop_token)> work = [driver = self->driver_, audioFile, samples,
                                                        code, prompt](std::stop_token stop) {
      if (samples) return driver->transcribe(*samples, code, prompt, stop);
      return driver->transcribe(audioFile, code, prompt, stop);
    };
    auto call = platform::runStoppable<std::string>(self->environment_.background, std::move(work));
    try {
      text = co_await call;
    } catch (...) {
      failure = std::current_exception();
    }
    bool cancelledInEngine = co_await platform::isCancelled();
    // A driver that returned text despite a stop request is still reported as cancelled; a failure
    // the driver threw is kept as it is.
    if (!failure && cancelledInEngine) {
      failure = std::make_exception_ptr(platform::CancellationError());
    }
    if (!failure) {
      text = platform::unicode::trimmingWhitespaceAndNewlines(text);
      // Example: "  [BLANK_AUDIO]\n" trims to the marker and fails as emptyTranscript, and so does
      // whitespace-only output.
      if (text.empty() || isBlankAudioMarker(text)) {
        failure = std::make_exception_ptr(TranscriberError::emptyTranscript());
      }
    }
    // Mapped once here: a TranscriberError such as emptyTranscript passes unchanged, a
    // cancellation stays a cancellation, and anything else becomes transcriptionFailed.
    if (failure) failure = mapTranscriptionFailure(failure);
    // The state returns to ready whether the transcription succeeded or failed.
    self->state_ = TranscriberState::ready();
  }
  // The slot is released before rethrowing, so the next waiter runs even when this call failed.
  self->releaseInference();
  if (failure) std::rethrow_exception(failure);
  co_return text;
}

}  // namespace quorvane
