#pragma once

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <system_error>

#include <unistd.h>

#include <nlohmann/json.hpp>

namespace platform::ml::testing {

// A private temporary folder, removed with everything in it when the object goes. Tests write
// model folders into it.
class TemporaryModelFolder {
 public:
  TemporaryModelFolder() {
    static std::atomic<int> counter{0};
    const auto base = std::filesystem::temp_directory_path();
    for (int attempt = 0;; ++attempt) {
      path_ = base / ("quorvane-ml-" + std::to_string(::getpid()) + "-" +
                      std::to_string(counter.fetch_add(1)));
      std::error_code error;
      if (std::filesystem::create_directory(path_, error)) break;
      if (attempt > 100) throw std::filesystem::filesystem_error("no temporary folder", error);
    }
  }
  ~TemporaryModelFolder() {
    std::error_code error;
    std::filesystem::remove_all(path_, error);
  }
  TemporaryModelFolder(const TemporaryModelFolder&) = delete;
  TemporaryModelFolder& operator=(const TemporaryModelFolder&) = delete;

  const std::filesystem::path& path() const { return path_; }

  // Writes `contents` to the file at `relative`, creating the folders on the way.
  std::filesystem::path writeFile(const std::filesystem::path& relative,
                                  std::string_view contents = "") const {
    const auto file = path_ / relative;
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << contents;
    return file;
  }

  std::filesystem::path makeFolder(const std::filesystem::path& relative) const {
    std::filesystem::create_directories(path_ / relative);
    return path_ / relative;
  }

  // Writes "<name>.mlmodelc/model.json" with `manifest` and answers the model folder.
  std::filesystem::path writeModel(std::string_view name, const nlohmann::json& manifest) const {
    const std::filesystem::path folder = std::string(name) + ".mlmodelc";
    writeFile(folder / "model.json", manifest.dump(2));
    return path_ / folder;
  }

 private:
  std::filesystem::path path_;
};

// A multi-array feature entry of a manifest.
inline nlohmann::json arrayFeature(std::string_view name, std::string_view dataType,
                                   std::vector<std::int64_t> shape, bool optional = false) {
  nlohmann::json feature = {
      {"name", name}, {"type", "multiArray"}, {"dataType", dataType}, {"shape", shape}};
  if (optional) feature["optional"] = true;
  return feature;
}

// A manifest of `kind` with the given inputs and outputs.
inline nlohmann::json manifest(std::string_view kind, nlohmann::json inputs,
                               nlohmann::json outputs) {
  return {{"format", "quorvane.model"},
          {"formatVersion", 1},
          {"kind", kind},
          {"inputs", std::move(inputs)},
          {"outputs", std::move(outputs)}};
}

}  // namespace platform::ml::testing
