#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

#include "modules/output/linux/AtspiBus.h"

namespace quorvane::atspi {

// The bounded search for an application's focused element: from the application's root it
// visits what is showing, depth first, until an element says it is focused. Needed only for an
// application whose focus was set before we listened; after it, its focus events keep the
// element current. Visits at most `maxVisited` elements, each call within `callTimeout`, and
// ends when `stop` is set.
class FocusSearch {
 public:
  enum class Outcome { found, notFound, unanswered };
  struct Result {
    Outcome outcome = Outcome::notFound;
    // The focused element when found: its bus name and path.
    Reference element;
  };

  FocusSearch(Bus& bus, std::chrono::milliseconds callTimeout, std::size_t maxVisited,
              const std::atomic<bool>& stop)
      : bus_(bus), callTimeout_(callTimeout), maxVisited_(maxVisited), stop_(stop) {}

  Result focusedElementOf(const std::string& busName);

 private:
  Bus& bus_;
  std::chrono::milliseconds callTimeout_;
  std::size_t maxVisited_;
  const std::atomic<bool>& stop_;
};

}  // namespace quorvane::atspi
