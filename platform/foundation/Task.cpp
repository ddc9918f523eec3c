#include "platform/foundation/Task.h"

#include <string>

#include "platform/foundation/Logger.h"

namespace platform::detail {

void logUnhandledTaskError(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const CancellationError&) {
    // A cancelled task ending by its cancellation is the normal way out.
  } catch (const std::exception& e) {
    Logger("com.quorvane.app", "task").error(std::string("unhandled task error: ") + e.what());
  } catch (...) {
    Logger("com.quorvane.app", "task").error("unhandled task error of an unknown type");
  }
}

}  // namespace platform::detail
