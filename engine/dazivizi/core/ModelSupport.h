#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/deriviz-core/JsonCoding.h"

namespace dazivizi {

// The models of one device class. Coded as {"default", "supported"}; `disabled` is derived and
// never coded.
struct ModelSupport {
  std::string defaultModel;
  std::vector<std::string> supported;
  std::vector<std::string> disabled;

  deriviz::Json encode() const;
  static ModelSupport decode(const deriviz::Json& json, std::string_view where);
  friend bool operator==(const ModelSupport&, const ModelSupport&) = default;
};

// A device class: hardware identifier prefixes and their models. "chips" is written only when
// present.
struct DeviceSupport {
  std::optional<std::string> chips;
  std::vector<std::string> identifiers;
  ModelSupport models;

  deriviz::Json encode() const;
  static DeviceSupport decode(const deriviz::Json& json, std::string_view where);
  friend bool operator==(const DeviceSupport&, const DeviceSupport&) = default;
};

// This machine's name in the device table: `ModelLifecycle::deviceName()`.
std::string thisDeviceName();

// A model repository's model-support document ("name", "version", "device_support"). A
// document whose name is part of the built-in table's name is merged with the built-in rows.
struct ModelSupportConfig {
  ModelSupportConfig(std::string repoName, std::string repoVersion,
                     std::vector<DeviceSupport> deviceSupports, bool includeFallback = true);

  std::string repoName;
  std::string repoVersion;
  std::vector<DeviceSupport> deviceSupports;
  std::vector<std::string> knownModels;  // every supported model, first occurrence first
  DeviceSupport defaultSupport;          // when no identifier matches

  // The models of the row whose identifier is the longest prefix of `deviceName` (the earlier
  // row on a tie), else the default support's, with an info line.
  ModelSupport modelSupport(std::string_view deviceName) const;
  // Of this machine, by the engine's device name (`thisDeviceName()`).
  ModelSupport modelSupport() const;

  deriviz::Json encode() const;
  // Strict: missing keys and values of the wrong kind throw deriviz::DecodingError.
  static ModelSupportConfig decode(const deriviz::Json& json, std::string_view where = "");
  // Parses and decodes a document; repeated keys are refused. Throws deriviz::DecodingError.
  static ModelSupportConfig fromJson(std::string_view text);

  static std::vector<DeviceSupport> mergeDeviceSupport(const std::vector<DeviceSupport>& remote,
                                                       const std::vector<DeviceSupport>& fallback);
  void computeDisabledModels();
};

}  // namespace dazivizi
