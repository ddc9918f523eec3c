/*
 * Runs the focus search as an explicit stack walk that makes each element call through the
 * injected `call_` and reads time only through `now_`. The application's root is only listed,
 * never asked for its state. Each later element is asked for its state first, and only then for
 * its children.
 */
#include "modules/output/linux/AtspiFocusSearch.h"

#include <atspi/atspi-constants.h>

#include <algorithm>
#include <utility>
#include <vector>

namespace quorvane::atspi {

namespace {

constexpr const char* kRootPath = "/org/a11y/atspi/accessible/root";

}  // namespace

FocusSearch::Result FocusSearch::focusedElementOf(const std::string& busName) {
  const auto deadline = now_() + limits_.total;
  // Each call gets what is left of the search's time, at most its own timeout; none is made
  // once the time is up.
  bool cutShort = false;
  const auto callOf = [&](const Reference& element, const char* method) -> CallOutcome {
    // `cutShort` is recomputed on every call, so a timeout is blamed on the last call's budget.
    // With total 500 ms, call 200 ms and 150 ms left, the call gets 150 ms; if it times out, the
    // result is outOfTime, not unanswered.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now_());
    cutShort = left < limits_.call;
    if (left <= std::chrono::milliseconds::zero()) return {{}, true};
    return call_(element, method, std::min(left, limits_.call));
  };
  const auto givenUp = [&] {
    return Result{cutShort ? Outcome::outOfTime : Outcome::unanswered, {}};
  };
  std::vector<Reference> pending{{busName, kRootPath}};
  std::size_t visited = 0;
  bool isApplication = true;
  while (!pending.empty() && visited < limits_.visits && !stop_.load()) {
    const Reference element = std::move(pending.back());
    pending.pop_back();
    ++visited;
    // The root skips GetState; everything after it must say it is showing before its children are
    // listed.
    if (!isApplication) {
      auto state = callOf(element, "GetState");
      if (state.timedOut) return givenUp();
      const auto words = stateWords(state.reply.get());
      // An element with no readable state, or a defunct one, is dropped together with its subtree.
      if (!words || hasState(*words, ATSPI_STATE_DEFUNCT)) continue;
      if (hasState(*words, ATSPI_STATE_FOCUSED)) return {Outcome::found, element};
      if (!hasState(*words, ATSPI_STATE_SHOWING) ||
          hasState(*words, ATSPI_STATE_MANAGES_DESCENDANTS)) {
        continue;
      }
    }
    isApplication = false;
    auto children = callOf(element, "GetChildren");
    if (children.timedOut) return givenUp();
    auto found = references(children.reply.get());
    // Pushed in reverse so that the first child is visited first.
    for (auto it = found.rbegin(); it != found.rend(); ++it) {
      // Children on another bus name are never followed, so the search stays inside one
      // application.
      if (it->first == busName) pending.push_back(std::move(*it));
    }
  }
  // The default Result is notFound: the stack emptied, the visit limit was reached, or `stop_` was
  // set.
  return {};
}

}  // namespace quorvane::atspi
