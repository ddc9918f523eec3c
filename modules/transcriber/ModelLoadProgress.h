#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>

namespace quorvane {

// How far the speech model's set-up has come: the checkpoint's download in bytes, its
// conversion, the load. The last four phases tell why a set-up is about to fail:
// `needsNetwork`: the model is not on this machine and the hub could not be reached;
// `notEnoughSpace`: the disk holding `checkpointFolder` has `freeBytes` free of the
// `neededBytes` wanted; `hubFailed`: the hub answered with an error (`httpStatus`, when it gave
// one) or an unreadable listing; `transferFailed`: a download was cut off. `checkpointFolder`
// is where a checkpoint folder put by hand is used.
struct ModelLoadProgress {
  enum class Phase {
    downloading,
    converting,
    loading,
    needsNetwork,
    notEnoughSpace,
    hubFailed,
    transferFailed
  };
  Phase phase = Phase::loading;
  std::int64_t completedBytes = 0;
  std::int64_t totalBytes = 0;
  std::filesystem::path checkpointFolder{};
  std::uint64_t neededBytes = 0;
  std::uint64_t freeBytes = 0;
  std::optional<long> httpStatus{};

  friend bool operator==(const ModelLoadProgress&, const ModelLoadProgress&) = default;
};

using ModelLoadProgressHandler = std::function<void(const ModelLoadProgress&)>;

}  // namespace quorvane
