#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>

namespace quorvane {

// How far the speech model's set-up has come: the checkpoint's download in bytes, its
// conversion, the load. `needsNetwork`: the model is not on this machine and the hub could not
// be reached; `checkpointFolder` is where a checkpoint folder put by hand is used.
struct ModelLoadProgress {
  enum class Phase { downloading, converting, loading, needsNetwork };
  Phase phase = Phase::loading;
  std::int64_t completedBytes = 0;
  std::int64_t totalBytes = 0;
  std::filesystem::path checkpointFolder;

  friend bool operator==(const ModelLoadProgress&, const ModelLoadProgress&) = default;
};

using ModelLoadProgressHandler = std::function<void(const ModelLoadProgress&)>;

}  // namespace quorvane
