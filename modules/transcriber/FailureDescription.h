#pragma once

#include <exception>
#include <string>

namespace quorvane {

// The generic textual rendering of a failure: for an error of this system the case name with
// its payload (decodingFailed("Decoding failed"), modelLoadFailed(message: "…")); for any other
// exception its own description.
std::string describeFailure(std::exception_ptr failure);

}  // namespace quorvane
