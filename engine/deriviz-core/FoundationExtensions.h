#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

// Small pure helpers on numbers, lists and texts that the engine shares.
namespace deriviz {

// `value` rounded to `places` decimal places (negative: tens, hundreds, ...), halves away from
// zero, all in single precision: rounded(1.005f, 2) is 1.01f because 1.005f × 100 is 100.5f.
float rounded(float value, int places);

// Consecutive slices of `size` elements, the last holding the rest. A size of 0 or less gives
// no slices.
template <class T>
std::vector<std::vector<T>> batched(const std::vector<T>& list, std::ptrdiff_t size) {
  std::vector<std::vector<T>> batches;
  if (size <= 0) return batches;
  const auto step = static_cast<std::size_t>(size);
  for (std::size_t start = 0; start < list.size(); start += step) {
    const std::size_t end = list.size() - start < step ? list.size() : start + step;
    batches.emplace_back(list.begin() + static_cast<std::ptrdiff_t>(start),
                         list.begin() + static_cast<std::ptrdiff_t>(end));
  }
  return batches;
}

// Each distinct element once, at the position of its first occurrence.
template <class T>
std::vector<T> orderedSet(const std::vector<T>& list) {
  std::unordered_set<T> seen;
  std::vector<T> result;
  for (const T& element : list) {
    if (seen.insert(element).second) result.push_back(element);
  }
  return result;
}

// The elements that the POSIX glob `pattern` matches with no flags ("*" also matches "/").
std::vector<std::string> matching(const std::vector<std::string>& list, const std::string& glob);

// `text` with up to `upto` trailing copies of `character` removed.
std::string trimmingFromEnd(std::string_view text, std::string_view character = " ", int upto = 1);

// The leading part of `text` up to its last sentence mark (. ! ? line feed), else its last
// clause mark (, ; : - en dash), else before its last space, trimmed: the first of these whose
// token count under `encode` reaches `minTokenCount`; none otherwise.
std::optional<std::string> lastNaturalBoundary(
    std::string_view text, int minTokenCount,
    const std::function<std::vector<int>(const std::string&)>& encode);

struct FileManager {
  FileManager() = delete;
  // A leading tilde expanded to the home folder; a relative path resolved against the current
  // working folder. Does not check that the path exists.
  static std::string resolveAbsolutePath(std::string_view path);
};

// What the machine offers the engine: the processor's model name and feature flags
// ("flags" on x86, "Features" on ARM), its architecture, and the memory the kernel manages.
struct MachineFacts {
  std::string architecture;
  std::string cpuModel;
  std::set<std::string> cpuFeatures;
  std::uint64_t memoryBytes = 0;
};

// Machine facts by system-control name. Linux keeps them elsewhere, so the well-known names are
// read from their Linux homes ("hw.model" from the firmware's product name, the "machdep.cpu."
// names from /proc/cpuinfo) and any other dotted name from /proc/sys.
struct ProcessInfo {
  ProcessInfo() = delete;
  static std::string stringFromSysctl(std::string_view name);

  // Each read once, on first use, and kept.
  static const std::string& processor();  // "machdep.cpu.brand_string"
  static const std::string& cores();      // "machdep.cpu.core_count"
  static const std::string& threads();    // "machdep.cpu.thread_count"
  static const std::string& vendor();     // "machdep.cpu.vendor"
  static const std::string& family();     // "machdep.cpu.family"
  static const std::string& hwModel();    // "hw.model"

  // This machine's facts, read once from /proc/cpuinfo, /proc/meminfo and uname, and kept.
  static const MachineFacts& machineFacts();
  // The facts in the texts of /proc/cpuinfo and /proc/meminfo; missing lines leave their fact
  // empty (or 0).
  static MachineFacts readMachineFacts(std::string_view cpuInfo, std::string_view memInfo,
                                       std::string architecture);
};

}  // namespace deriviz
