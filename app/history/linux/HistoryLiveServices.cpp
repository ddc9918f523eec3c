/*
 * Builds the History window model's live services by pairing the given task environment with the
 * system clock, Qt's clipboard, PulseAudio playback and reveal in the file manager.
 */
#include "app/history/linux/HistoryLiveServices.h"

#include <memory>
#include <utility>

#include "app/history/linux/FileManagerHistoryRecordingRevealer.h"
#include "app/history/linux/PulseAudioRecordingPlayer.h"
#include "platform/qt/QtPasteboard.h"

namespace quorvane {

HistoryViewModel::Services liveHistoryViewModelServices(platform::TaskEnvironment environment) {
  // Brace initialization is positional, so these values must stay in the order of the Services
  // members.
  return {std::move(environment), std::make_shared<platform::SystemClock>(),
          std::make_shared<platform::QtPasteboard>(), pulseAudioRecordingPlayerFactory(),
          std::make_shared<FileManagerHistoryRecordingRevealer>()};
}

}  // namespace quorvane
