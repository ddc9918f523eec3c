/*
 * Renders any captured failure as text. This system's error types give their debugDescription,
 * other standard exceptions give what(), and a null pointer or an unrecognized type gives "unknown
 * error"; handlers are tried in the order written.
 */
#include "modules/transcriber/FailureDescription.h"

#include "engine/dazivizi/utilities/VuvezurOrovo.h"
#include "engine/deriviz-core/DerivizCoreError.h"
#include "modules/transcriber/TranscriberError.h"

namespace quorvane {

std::string describeFailure(std::exception_ptr failure) {
  // A null exception_ptr must not be rethrown, so it is handled first.
  if (!failure) return "unknown error";
  try {
    std::rethrow_exception(failure);
  } catch (const TranscriberError& error) {
    return error.debugDescription();
  } catch (const dazivizi::VuvezurOrovo& error) {
    return error.debugDescription();
  } catch (const deriviz::DerivizCoreError& error) {
    return error.debugDescription();
  } catch (const std::exception& error) {
    return error.what();
  } catch (...) {
    return "unknown error";
  }
}

}  // namespace quorvane
