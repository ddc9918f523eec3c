#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>

#include "modules/output/linux/AtspiBus.h"

namespace quorvane::atspi {

// The bounded search for an application's focused element: from the application's root it
// visits what is showing, depth first, until an element says it is focused. Needed only for an
// application whose focus was set before we listened; after it, its focus events keep the
// element current. Visits at most `Limits::visits` elements, each call within `Limits::call` and
// all of them within `Limits::total`, and ends when `stop` is set.
class FocusSearch {
 public:
  // `unanswered`: a call was not answered in its time; `outOfTime`: the search's time ran out.
  enum class Outcome { found, notFound, unanswered, outOfTime };
  struct Result {
    Outcome outcome = Outcome::notFound;
    // The focused element when found: its bus name and path.
    Reference element;
  };
  struct Limits {
    std::chrono::milliseconds call;
    // The whole search: an application that answers each call just in time would otherwise
    // hold the accessibility thread, and every other application's focus, for the thousands
    // of calls a large tree takes.
    std::chrono::milliseconds total;
    std::size_t visits;
  };
  // One method of the org.a11y.atspi.Accessible interface of an element, given up after
  // `timeout`, as atspi::Bus::call makes it.
  using Call = std::function<CallOutcome(const Reference& element, const char* method,
                                         std::chrono::milliseconds timeout)>;
  using Now = std::function<std::chrono::steady_clock::time_point()>;

  FocusSearch(Call call, Limits limits, const std::atomic<bool>& stop,
              Now now = std::chrono::steady_clock::now)
      : call_(std::move(call)), limits_(limits), stop_(stop), now_(std::move(now)) {}

  Result focusedElementOf(const std::string& busName);

 private:
  Call call_;
  Limits limits_;
  const std::atomic<bool>& stop_;
  Now now_;
};

}  // namespace quorvane::atspi
