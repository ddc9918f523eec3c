#pragma once

#include <cerrno>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>

namespace platform::hub {

// A failure of the model hub client. Any failure to get a listing (but a cancellation) may be
// answered from a complete local copy and the listing remembered with it.
class HubError : public std::runtime_error {
 public:
  enum class Kind {
    unreachable,       // no connection, name resolution, TLS or time-out failure before any answer
    httpStatus,        // the hub answered with an error status
    invalidResponse,   // a listing that is not what the client expects
    unsafePath,        // a repository id or listed path that could escape its folder
    insecureEndpoint,  // plain HTTP to a host that is not this machine
    transfer,          // an answer cut off, or a body that does not have the listed size
    localFiles,        // the local copy could not be written
    noSpace,           // ... for lack of space on its disk (or in the user's quota)
  };

  HubError(Kind kind, std::string message, std::optional<long> status = std::nullopt)
      : std::runtime_error(std::move(message)), kind_(kind), status_(status) {}

  Kind kind() const { return kind_; }
  // The HTTP status of an httpStatus failure.
  std::optional<long> status() const { return status_; }

 private:
  Kind kind_;
  std::optional<long> status_;
};

// A write refused because the disk, or the user's quota on it, is full.
inline bool isLackOfSpace(const std::error_code& error) {
  return (error.category() == std::generic_category() ||
          error.category() == std::system_category()) &&
         (error.value() == ENOSPC || error.value() == EDQUOT);
}

}  // namespace platform::hub
