#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace dazivizi {

// A progress tree: a total and a completed count of units, and children that each stand for a
// number of the parent's units (their "pending" count) in proportion to their own fraction.
// Thread-safe: a run counts its own units while its parent is read elsewhere.
class Progress {
 public:
  Progress() = default;
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;

  std::int64_t totalUnitCount() const;
  void setTotalUnitCount(std::int64_t count);
  std::int64_t completedUnitCount() const;
  void setCompletedUnitCount(std::int64_t count);

  // The child counts for `pendingUnitCount` of this object's units from now on.
  void addChild(std::shared_ptr<Progress> child, std::int64_t pendingUnitCount);

  // Completed units, the children's shares included, over the total; 0 without a positive
  // total, at most 1.
  double fractionCompleted() const;
  // A positive total, all of it completed.
  bool isFinished() const;

 private:
  struct Child {
    std::shared_ptr<Progress> progress;
    std::int64_t pendingUnitCount;
  };

  mutable std::mutex mutex_;
  std::int64_t totalUnitCount_ = 0;
  std::int64_t completedUnitCount_ = 0;
  std::vector<Child> children_;
};

}  // namespace dazivizi
