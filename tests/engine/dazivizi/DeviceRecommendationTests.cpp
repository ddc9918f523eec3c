/*
 * Checks how the engine describes the machine and picks recommended models.
 * ProcessInfo::readMachineFacts parses cpuinfo and meminfo text plus an architecture string into
 * MachineFacts. ModelLifecycle::deviceName turns those facts into a name made of a vector class
 * and a memory size, and ModelUtilities::modelSupport maps that name to a row of the built-in
 * support table. The last tests look up this machine's own name and check that remote
 * recommendations fall back to the built-in table when the server cannot be reached.
 */
#include <gtest/gtest.h>

#include "engine/dazivizi/core/Constants.h"
#include "engine/dazivizi/core/ModelLifecycle.h"
#include "engine/dazivizi/testing/EngineLogCapture.h"
#include "engine/dazivizi/utilities/ModelUtilities.h"

namespace dazivizi {
namespace {

// Two processor blocks share the same model name and flags, and the feature set collapses the
// repeats.
constexpr const char* kCpuInfo =
    "processor\t: 0\n"
    "vendor_id\t: GenuineIntel\n"
    "model name\t: Intel(R) Core(TM) i7-8650U CPU @ 1.90GHz\n"
    "flags\t\t: fpu sse sse4_2 avx avx2 fma\n"
    "\n"
    "processor\t: 1\n"
    "model name\t: Intel(R) Core(TM) i7-8650U CPU @ 1.90GHz\n"
    "flags\t\t: fpu sse sse4_2 avx avx2 fma\n";

TEST(DeviceRecommendationTest, MachineFactsAreReadFromTheProcTexts) {
  // Memory comes from the MemTotal line in kB, so 16270036 kB becomes 16270036 × 1024 bytes; the
  // MemFree line is not used.
  const auto facts = deriviz::ProcessInfo::readMachineFacts(
      kCpuInfo, "MemTotal:       16270036 kB\nMemFree:         1000 kB\n", "x86_64");
  EXPECT_EQ(facts.architecture, "x86_64");
  EXPECT_EQ(facts.cpuModel, "Intel(R) Core(TM) i7-8650U CPU @ 1.90GHz");
  EXPECT_EQ(facts.cpuFeatures,
            (std::set<std::string>{"fpu", "sse", "sse4_2", "avx", "avx2", "fma"}));
  EXPECT_EQ(facts.memoryBytes, 16270036ull * 1024);

  // Features are also read from a Features line. With no model name the model is empty, and
  // unreadable meminfo gives zero memory instead of an error.
  const auto arm = deriviz::ProcessInfo::readMachineFacts(
      "processor : 0\nFeatures : fp asimd evtstrm\n", "garbage\n", "aarch64");
  EXPECT_TRUE(arm.cpuFeatures.contains("asimd"));
  EXPECT_EQ(arm.cpuModel, "");
  EXPECT_EQ(arm.memoryBytes, 0u);
}

TEST(DeviceRecommendationTest, TheDeviceNameClassesTheMachineAndPicksTheLinuxRow) {
  constexpr std::uint64_t GiB = 1024ull * 1024 * 1024;
  struct Case {
    std::set<std::string> features;
    std::uint64_t memory;
    const char* name;
    const char* recommended;
  } cases[] = {
      {{"avx2", "fma", "avx512f"}, 31 * GiB, "Linux-AVX512-32GB (cpu)", "openai_whisper-base"},
      {{"avx2", "fma"}, 15 * GiB + GiB / 2, "Linux-AVX2-16GB (cpu)", "openai_whisper-base"},
      {{"avx2", "sse4_2"}, 16 * GiB, "Linux-SSE-16GB (cpu)", "openai_whisper-base"},
      {{"asimd"}, 8 * GiB, "Linux-NEON-8GB (cpu)", "openai_whisper-base"},
      {{"avx2", "fma"}, 4 * GiB, "Linux-AVX2-4GB (cpu)", "openai_whisper-base"},
      {{}, 256 * GiB, "Linux-Generic-64GB (cpu)", "openai_whisper-base"},
  };
  // The Linux row is the last entry of the fallback table's device supports.
  const auto& table = Constants::fallbackModelSupportConfig();
  const auto& linuxRow = table.deviceSupports.back().models;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    deriviz::MachineFacts facts{"x86_64", "cpu", c.features, c.memory};
    const auto name = ModelLifecycle::deviceName(facts);
    EXPECT_EQ(name, c.name);
    // nullopt passes no fetched config, so the built-in table decides, and every case recommends
    // the same default model.
    const auto support = ModelUtilities::modelSupport(name, std::nullopt);
    EXPECT_EQ(support.defaultModel, c.recommended);
    // Only machines with a wide vector unit and 8 GB take the Linux row; the rest the default.
    const bool capable = std::string(c.name).find("SSE") == std::string::npos &&
                         std::string(c.name).find("Generic") == std::string::npos &&
                         std::string(c.name).find("-4GB") == std::string::npos;
    EXPECT_EQ(support == linuxRow, capable);
  }
  EXPECT_EQ(linuxRow.supported.back(), "openai_whisper-small.en");
}

TEST(DeviceRecommendationTest, ThisMachinesSupportIsLookedUpByTheEngineDeviceName) {
  // A one-row config whose identifier prefix is "Linux-", which the name deviceName gives for this
  // machine has to match.
  const ModelSupport linuxModels{"linux-default", {"linux-default"}, {}};
  const ModelSupportConfig config("owner/repo", "1",
                                  {DeviceSupport{std::nullopt, {"Linux-"}, linuxModels}}, false);
  // Without an argument, modelSupport looks up the engine's own device name, so the two calls
  // agree.
  EXPECT_EQ(config.modelSupport(), linuxModels);
  EXPECT_EQ(config.modelSupport(), config.modelSupport(ModelLifecycle::deviceName()));
}

TEST(DeviceRecommendationTest, RecommendationsLogTheDeviceAndFallBackToTheBuiltInTableOffline) {
  // The capture stays active across recommendedModels, so the device line it logs is caught.
  const testing::EngineLogCapture log;
  const auto builtIn = ModelLifecycle::recommendedModels();
  EXPECT_TRUE(log.contains("Running on " + ModelLifecycle::deviceName()));
  EXPECT_EQ(builtIn, ModelUtilities::modelSupport(ModelLifecycle::deviceName(), std::nullopt));
  // Port 1 on this machine refuses connections: the built-in table answers.
  EXPECT_EQ(ModelLifecycle::recommendedRemoteModels("owner/repo", std::nullopt, std::nullopt,
                                                    "config.json", "http://127.0.0.1:1"),
            builtIn);
}

}  // namespace
}  // namespace dazivizi
