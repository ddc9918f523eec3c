#include "modules/output/linux/AtspiFocusSearch.h"

#include <atspi/atspi-constants.h>

#include <utility>
#include <vector>

namespace quorvane::atspi {

namespace {

constexpr const char* kRootPath = "/org/a11y/atspi/accessible/root";
constexpr const char* kAccessible = "org.a11y.atspi.Accessible";

}  // namespace

FocusSearch::Result FocusSearch::focusedElementOf(const std::string& busName) {
  std::vector<Reference> pending{{busName, kRootPath}};
  std::size_t visited = 0;
  bool isApplication = true;
  while (!pending.empty() && visited < maxVisited_ && !stop_.load()) {
    const auto [name, path] = pending.back();
    pending.pop_back();
    ++visited;
    if (!isApplication) {
      auto state = bus_.call(name.c_str(), path.c_str(), kAccessible, "GetState", callTimeout_);
      if (state.timedOut) return {Outcome::unanswered, {}};
      const auto words = stateWords(state.reply.get());
      if (!words || hasState(*words, ATSPI_STATE_DEFUNCT)) continue;
      if (hasState(*words, ATSPI_STATE_FOCUSED)) return {Outcome::found, {name, path}};
      if (!hasState(*words, ATSPI_STATE_SHOWING) ||
          hasState(*words, ATSPI_STATE_MANAGES_DESCENDANTS)) {
        continue;
      }
    }
    isApplication = false;
    auto children = bus_.call(name.c_str(), path.c_str(), kAccessible, "GetChildren", callTimeout_);
    if (children.timedOut) return {Outcome::unanswered, {}};
    auto found = references(children.reply.get());
    // Pushed in reverse so that the first child is visited first.
    for (auto it = found.rbegin(); it != found.rend(); ++it) {
      if (it->first == busName) pending.push_back(std::move(*it));
    }
  }
  return {};
}

}  // namespace quorvane::atspi
