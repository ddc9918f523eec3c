#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "platform/ml/Model.h"

namespace deriviz {

// Static model helpers: finding a model in a model folder and reading declared dimensions.
// Nothing here throws or logs; absence is answered as no result, or as a location that does not
// exist, and callers raise their own errors.
struct ModelUtilities {
  ModelUtilities() = delete;

  static constexpr std::string_view kCompiledSuffix = ".mlmodelc";
  static constexpr std::string_view kPackageSuffix = ".mlpackage";
  static constexpr std::string_view kPackageModelPath = "Data/com.apple.CoreML/model.mlmodel";

  // The size of axis `position` of the named input's (output's) declared multi-array shape;
  // none without a model, for an unknown name, a feature that is not a multi-array or has no
  // shape, or a position outside the shape.
  static std::optional<std::int64_t> getModelInputDimension(
      const std::shared_ptr<const platform::ml::Model>& model, std::string_view named,
      std::int64_t position);
  static std::optional<std::int64_t> getModelOutputDimension(
      const std::shared_ptr<const platform::ml::Model>& model, std::string_view named,
      std::int64_t position);
  static std::optional<std::int64_t> getModelInputDimention(
      const std::shared_ptr<const platform::ml::Model>& model, std::string_view named,
      std::int64_t position) {
    return getModelInputDimension(model, named, position);
  }
  static std::optional<std::int64_t> getModelOutputDimention(
      const std::shared_ptr<const platform::ml::Model>& model, std::string_view named,
      std::int64_t position) {
    return getModelOutputDimension(model, named, position);
  }

  // `folder`/N.mlmodelc, unless only the package exists: then the package's inner model file
  // `folder`/N.mlpackage/Data/com.apple.CoreML/model.mlmodel. Neither: the compiled location.
  static std::filesystem::path detectModelURL(const std::filesystem::path& folder,
                                              std::string_view named);
  // Recursive: `folder`/N.mlmodelc when it exists, else the first N.mlmodelc anywhere below the
  // folder, else the direct location. Packages are not considered.
  static std::filesystem::path detectModelURL(const std::filesystem::path& folder,
                                              std::string_view named, bool recursive);

  // One folder's entries in listing order, with whether each is a real folder (not a link);
  // sets the error when the folder cannot be read.
  struct FolderEntry {
    std::filesystem::path path;
    bool isFolder = false;
  };
  using FolderLister =
      std::function<std::vector<FolderEntry>(const std::filesystem::path&, std::error_code&)>;
  static std::vector<FolderEntry> listFolder(const std::filesystem::path& folder,
                                             std::error_code& error);
  // The first entry named `name` at any depth below `folder`, depth first in listing order. A
  // sub-folder that cannot be read is passed over and the search goes on.
  static std::optional<std::filesystem::path> findNested(const std::filesystem::path& folder,
                                                         const std::string& name,
                                                         const FolderLister& list = listFolder);
  // The folder's first compiled model entry, else its first package's inner model file (not
  // tested for existence), else none.
  static std::optional<std::filesystem::path> detectModelURL(const std::filesystem::path& folder);
};

}  // namespace deriviz
