/*
 * Builds the table of which speech models each class of device may use, and answers it for one
 * device name. A config's rows are kept as given, or merged with the built-in rows when the
 * repository name is contained in the built-in table's name. The constructor then gathers every
 * supported model into knownModels and fills each row's disabled list from it, so knownModels must
 * be set before computeDisabledModels runs. Lookups pick the row with the longest identifier
 * prefix of the device name. JSON carries only name, version and rows (default and supported per
 * row), so disabled is rebuilt on every decode.
 */
#include "engine/dazivizi/core/ModelSupport.h"

#include <set>

#include <fmt/format.h>

#include "engine/dazivizi/core/Constants.h"
#include "engine/dazivizi/utilities/Logging.h"
#include "engine/deriviz-core/FoundationExtensions.h"
#include "engine/deriviz-core/TextDescription.h"
#include "platform/foundation/StrictJson.h"

namespace dazivizi {

namespace {

// Name of the built-in table; a repository name that is a substring of it has its rows merged with
// the built-in ones.
constexpr std::string_view kFallbackRepoName = "dazivizi-coreml-fallback";

// Concatenates every row's supported list in row order and drops repeats with deriviz::orderedSet,
// so a model shared by several rows appears once.
std::vector<std::string> supportedOfAll(const std::vector<DeviceSupport>& rows) {
  std::vector<std::string> all;
  for (const auto& row : rows) {
    all.insert(all.end(), row.models.supported.begin(), row.models.supported.end());
  }
  return deriviz::orderedSet(all);
}

// The disabled list is left empty here because the config constructor fills it once all rows are
// known.
DeviceSupport row(std::string chips, std::vector<std::string> identifiers, std::string defaultModel,
                  std::vector<std::string> supported) {
  return DeviceSupport{std::move(chips), std::move(identifiers),
                       ModelSupport{std::move(defaultModel), std::move(supported), {}}};
}

// Linux machines that run the small models in real time: a wide vector unit and enough memory.
std::vector<std::string> linuxIdentifiers() {
  std::vector<std::string> identifiers;
  // Three units times four sizes give twelve identifiers such as "Linux-AVX2-16GB"; matching is by
  // prefix, so a device name only has to begin with one of them.
  for (const char* unit : {"AVX512", "AVX2", "NEON"}) {
    for (const int gigabytes : {8, 16, 32, 64}) {
      identifiers.push_back(fmt::format("Linux-{}-{}GB", unit, gigabytes));
    }
  }
  return identifiers;
}

}  // namespace

// disabled is not written; whichever config decodes this derives it again.
deriviz::Json ModelSupport::encode() const {
  deriviz::KeyedEncoder encoder;
  encoder.encode("default", defaultModel);
  encoder.encode("supported", supported);
  return std::move(encoder).finish();
}

ModelSupport ModelSupport::decode(const deriviz::Json& json, std::string_view where) {
  const deriviz::KeyedDecoder decoder(json, std::string(where));
  // disabled starts empty; ModelSupportConfig's constructor computes it against the whole table.
  return ModelSupport{decoder.decode<std::string>("default"),
                      decoder.decode<std::vector<std::string>>("supported"),
                      {}};
}

deriviz::Json DeviceSupport::encode() const {
  deriviz::KeyedEncoder encoder;
  // A row without chips writes no key, and decodeIfPresent below reads it back as nullopt.
  encoder.encodeIfPresent("chips", chips);
  encoder.encode("identifiers", identifiers);
  encoder.encode("models", models);
  return std::move(encoder).finish();
}

DeviceSupport DeviceSupport::decode(const deriviz::Json& json, std::string_view where) {
  const deriviz::KeyedDecoder decoder(json, std::string(where));
  return DeviceSupport{decoder.decodeIfPresent<std::string>("chips"),
                       decoder.decode<std::vector<std::string>>("identifiers"),
                       decoder.decode<ModelSupport>("models")};
}

ModelSupportConfig::ModelSupportConfig(std::string name, std::string version,
                                       std::vector<DeviceSupport> rows, bool includeFallback)
    : repoName(std::move(name)), repoVersion(std::move(version)) {
  // An empty name is part of every name, as a substring test has it.
  if (includeFallback && kFallbackRepoName.find(repoName) != std::string_view::npos) {
    // Only a name contained in the built-in name merges: "dazivizi-coreml" is merged, while
    // "other-repo" keeps its rows exactly as given.
    deviceSupports =
        mergeDeviceSupport(rows, Constants::fallbackModelSupportConfig().deviceSupports);
  } else {
    deviceSupports = std::move(rows);
  }
  // Collected after merging, so it includes built-in models the merge added; computeDisabledModels
  // below reads it.
  knownModels = supportedOfAll(deviceSupports);
  // Lies outside deviceSupports, so lookups reach it only when no row matches, and
  // computeDisabledModels never touches it, leaving its disabled list empty.
  defaultSupport =
      DeviceSupport{std::nullopt, {}, ModelSupport{"openai_whisper-base", knownModels, {}}};
  computeDisabledModels();
}

// Remote rows keep their order and come first, followed by built-in rows no remote row mentions;
// because lookups keep the earlier row on equal-length matches, a remote row wins such ties.
std::vector<DeviceSupport> ModelSupportConfig::mergeDeviceSupport(
    const std::vector<DeviceSupport>& remote, const std::vector<DeviceSupport>& fallback) {
  // Every identifier named by any remote row, used at the end to drop built-in rows that overlap
  // the remote table.
  std::set<std::string> remoteIdentifiers;
  for (const auto& device : remote) {
    remoteIdentifiers.insert(device.identifiers.begin(), device.identifiers.end());
  }
  std::vector<DeviceSupport> merged;
  for (const auto& device : remote) {
    // The first built-in row, in built-in order, sharing an exact identifier with this remote row;
    // only that one row's models are merged, even if later built-in rows overlap too.
    const DeviceSupport* shared = nullptr;
    for (const auto& builtIn : fallback) {
      for (const auto& identifier : builtIn.identifiers) {
        if (std::find(device.identifiers.begin(), device.identifiers.end(), identifier) !=
            device.identifiers.end()) {
          shared = &builtIn;
          break;
        }
      }
      if (shared != nullptr) break;
    }
    // A remote row with no overlap passes through unchanged.
    if (shared == nullptr) {
      merged.push_back(device);
      continue;
    }
    // Remote models first, then the built-in row's, repeats dropped: remote {"a","b"} with
    // built-in {"b","c"} gives {"a","b","c"}. Default, chips and identifiers stay the remote
    // row's, and disabled is reset for computeDisabledModels.
    std::vector<std::string> supported = device.models.supported;
    supported.insert(supported.end(), shared->models.supported.begin(),
                     shared->models.supported.end());
    merged.push_back(DeviceSupport{
        device.chips, device.identifiers,
        ModelSupport{device.models.defaultModel, deriviz::orderedSet(supported), {}}});
  }
  // A built-in row sharing any identifier with any remote row is dropped whole, even when it was
  // not the one merged into that remote row.
  for (const auto& builtIn : fallback) {
    const bool mentioned =
        std::any_of(builtIn.identifiers.begin(), builtIn.identifiers.end(),
                    [&](const std::string& id) { return remoteIdentifiers.contains(id); });
    if (!mentioned) merged.push_back(builtIn);
  }
  return merged;
}

// Sets each row's disabled to the known models it does not support, in knownModels order. Clearing
// first keeps a second call from appending duplicates.
void ModelSupportConfig::computeDisabledModels() {
  for (auto& device : deviceSupports) {
    const std::set<std::string> supported(device.models.supported.begin(),
                                          device.models.supported.end());
    device.models.disabled.clear();
    for (const auto& model : knownModels) {
      if (!supported.contains(model)) device.models.disabled.push_back(model);
    }
  }
}

// Every identifier of every row is tested as a prefix, and only a strictly longer match replaces
// the best, so the earlier row keeps a tie. In the built-in table "iPad13,10" begins with both
// "iPad13,1" (8 characters) and "iPad13,10" (9), so it gets the row holding "iPad13,10".
ModelSupport ModelSupportConfig::modelSupport(std::string_view deviceName) const {
  const DeviceSupport* best = nullptr;
  std::size_t bestLength = 0;
  for (const auto& device : deviceSupports) {
    for (const auto& identifier : device.identifiers) {
      if (!deviceName.starts_with(identifier)) continue;
      if (best == nullptr || identifier.size() > bestLength) {
        best = &device;
        bestLength = identifier.size();
      }
    }
  }
  if (best != nullptr) {
    // Builds a readable list of the matched identifiers for the debug line only; the result does
    // not depend on it.
    std::string identifiers = "[";
    for (std::size_t i = 0; i < best->identifiers.size(); ++i) {
      if (i > 0) identifiers += ", ";
      identifiers += deriviz::description::quoted(best->identifiers[i]);
    }
    identifiers += "]";
    Logging::debug({"Matched ", deviceName, " to devices: ", identifiers}, "");
    return best->models;
  }
  Logging::info({"No device support found for ", deviceName, ", using default"}, "");
  // The default allows every known model and has an empty disabled list.
  return defaultSupport.models;
}

ModelSupport ModelSupportConfig::modelSupport() const {
  // The engine's own name for this machine, the one the table's rows are written for.
  return modelSupport(thisDeviceName());
}

// knownModels and defaultSupport are not written; decoding rebuilds both in the constructor.
deriviz::Json ModelSupportConfig::encode() const {
  deriviz::KeyedEncoder encoder;
  encoder.encode("name", repoName);
  encoder.encode("version", repoVersion);
  encoder.encode("device_support", deviceSupports);
  return std::move(encoder).finish();
}

// Decoded documents always pass includeFallback true, so one named within the built-in name gets
// the built-in rows merged in.
ModelSupportConfig ModelSupportConfig::decode(const deriviz::Json& json, std::string_view where) {
  const deriviz::KeyedDecoder decoder(json, std::string(where));
  auto name = decoder.decode<std::string>("name");
  auto version = decoder.decode<std::string>("version");
  auto rows = decoder.decode<std::vector<DeviceSupport>>("device_support");
  return ModelSupportConfig(std::move(name), std::move(version), std::move(rows), true);
}

ModelSupportConfig ModelSupportConfig::fromJson(std::string_view text) {
  try {
    // The text is parsed twice: the strict parse only rejects, its result discarded, and
    // deriviz::Json parses again for decoding. A rejection becomes a dataCorrupted DecodingError
    // with an empty path.
    platform::json::parse(text);  // refuses repeated keys and invalid UTF-8
  } catch (const platform::JsonError& error) {
    throw deriviz::DecodingError(
        deriviz::DecodingError::Kind::dataCorrupted, "",
        fmt::format("The given data was not valid JSON: {}", error.what()));
  }
  return decode(deriviz::Json::parse(text));
}

// Built once, on first call, as a function-local static. It passes includeFallback false, since
// true would make the constructor call this function again while its own static is still being
// initialized.
const ModelSupportConfig& Constants::fallbackModelSupportConfig() {
  static const ModelSupportConfig config = [] {
    // Shared by two rows that allow the same models.
    const std::vector<std::string> row2Supported = {
        "openai_whisper-tiny",
        "openai_whisper-tiny.en",
        "openai_whisper-base",
        "openai_whisper-base.en",
        "openai_whisper-small",
        "openai_whisper-small.en",
        "openai_whisper-large-v2_949MB",
        "openai_whisper-large-v2_turbo_955MB",
        "openai_whisper-large-v3_947MB",
        "openai_whisper-large-v3_turbo_954MB",
        "distil-whisper_distil-large-v3_594MB",
        "distil-whisper_distil-large-v3_turbo_600MB",
        "openai_whisper-large-v3-v20240930_626MB",
        "openai_whisper-large-v3-v20240930_turbo_632MB"};
    std::vector<DeviceSupport> rows = {
        row("A12, A13, S9, S10",
            {"iPhone11", "iPhone12", "iPad12,1", "iPad12,2", "Watch7", "Watch8"},
            "openai_whisper-tiny",
            {"openai_whisper-base", "openai_whisper-base.en", "openai_whisper-tiny",
             "openai_whisper-tiny.en"}),
        row("A16, A17 Pro, A18",
            {"iPhone15", "iPhone16", "iPhone17", "iPad15,7", "iPad15,8", "iPad16,1", "iPad16,2"},
            "openai_whisper-base", row2Supported),
        row("M1", {"MacBookPro17,1", "MacBookPro18,1", "MacBookPro18,2", "MacBookPro18,3",
                   "MacBookPro18,4", "MacBookAir10,1", "Macmini9,1",     "iMac21,1",
                   "iMac21,2",       "Mac13",          "iPad13,4",       "iPad13,5",
                   "iPad13,6",       "iPad13,7",       "iPad13,8",       "iPad13,9",
                   "iPad13,10",      "iPad13,11",      "iPad13,16",      "iPad13,17"},
            "openai_whisper-large-v3-v20240930_626MB",
            {"openai_whisper-tiny", "openai_whisper-tiny.en", "openai_whisper-base",
             "openai_whisper-base.en", "openai_whisper-small", "openai_whisper-small.en",
             "openai_whisper-large-v2", "openai_whisper-large-v2_949MB", "openai_whisper-large-v3",
             "openai_whisper-large-v3_947MB", "distil-whisper_distil-large-v3",
             "distil-whisper_distil-large-v3_594MB", "openai_whisper-large-v3-v20240930_626MB"}),
        row("M2, M3, M4",
            {"Mac14", "Mac15", "Mac16", "iPad14,3", "iPad14,4", "iPad14,5", "iPad14,6", "iPad14,8",
             "iPad14,9", "iPad14,10", "iPad14,11", "iPad15", "iPad16"},
            "openai_whisper-large-v3-v20240930",
            {"openai_whisper-tiny",
             "openai_whisper-tiny.en",
             "openai_whisper-base",
             "openai_whisper-base.en",
             "openai_whisper-small",
             "openai_whisper-small.en",
             "openai_whisper-large-v2",
             "openai_whisper-large-v2_949MB",
             "openai_whisper-large-v2_turbo",
             "openai_whisper-large-v2_turbo_955MB",
             "openai_whisper-large-v3",
             "openai_whisper-large-v3_947MB",
             "openai_whisper-large-v3_turbo",
             "openai_whisper-large-v3_turbo_954MB",
             "distil-whisper_distil-large-v3",
             "distil-whisper_distil-large-v3_594MB",
             "distil-whisper_distil-large-v3_turbo",
             "distil-whisper_distil-large-v3_turbo_600MB",
             "openai_whisper-large-v3-v20240930",
             "openai_whisper-large-v3-v20240930_turbo",
             "openai_whisper-large-v3-v20240930_626MB",
             "openai_whisper-large-v3-v20240930_turbo_632MB"}),
        row("A14", {"iPhone13", "iPad13,1", "iPad13,2", "iPad13,18", "iPad13,19"},
            "openai_whisper-base",
            {"openai_whisper-tiny", "openai_whisper-tiny.en", "openai_whisper-base",
             "openai_whisper-base.en", "openai_whisper-small", "openai_whisper-small.en"}),
        row("A15", {"iPhone14", "iPad14,1", "iPad14,2"}, "openai_whisper-base", row2Supported),
        row("Linux: x86-64 with AVX2 or AVX-512, or ARM64 with NEON; 8 GB or more",
            linuxIdentifiers(), "openai_whisper-base",
            {"openai_whisper-tiny", "openai_whisper-tiny.en", "openai_whisper-base",
             "openai_whisper-base.en", "openai_whisper-small", "openai_whisper-small.en"}),
    };
    return ModelSupportConfig(std::string(kFallbackRepoName), "0.4", std::move(rows), false);
  }();
  return config;
}

// Computed the same way as the built-in config's knownModels, from the same rows, so the two lists
// are equal; cached after the first call.
const std::vector<std::string>& Constants::knownModels() {
  static const std::vector<std::string> models =
      supportedOfAll(fallbackModelSupportConfig().deviceSupports);
  return models;
}

}  // namespace dazivizi
