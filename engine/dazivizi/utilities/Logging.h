#pragma once

#include <string>
#include <string_view>

#include "engine/deriviz-core/Logging.h"
#include "platform/foundation/Logger.h"

namespace dazivizi {

// The engine's view of the shared logger: the leveled entry points of deriviz::Logging, plus one
// signposter per component and the timestamp format of segment lines.
class Logging : public deriviz::Logging {
 public:
  Logging() = delete;

  // Nothing writes messages through these component logs; they carry the signposters.
  struct AudioEncoding {
    static const platform::Signposter& signposter();
  };
  struct FeatureExtractor {
    static const platform::Signposter& signposter();
  };
  struct TranscribeTask {
    static const platform::Signposter& signposter();
  };

  // Opens the interval `name` with an identifier of its own, so overlapping intervals of one
  // name stay apart.
  static platform::SignpostInterval beginSignpost(std::string_view name,
                                                  const platform::Signposter& signposter);
  // Closes an interval opened by beginSignpost with the same name and signposter.
  static void endSignpost(std::string_view name, platform::SignpostInterval& interval,
                          const platform::Signposter& signposter);

  // Seconds with two decimals ("%.2f" of the value widened to double).
  static std::string formatTimestamp(float seconds);
};

}  // namespace dazivizi
