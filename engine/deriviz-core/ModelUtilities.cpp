/*
 * Reads one axis of a declared multi-array shape from a model's input or output descriptions, and
 * picks a model location in a folder by testing which compiled or package entries exist. Both
 * dimension queries share one helper whose name, type, constraint and index checks each end in an
 * empty optional. Folder probes swallow filesystem errors, so an unreadable path counts as absent.
 * The recursive search takes its folder listing as a parameter and by default uses listFolder.
 */
#include "engine/deriviz-core/ModelUtilities.h"

#include <string>
#include <system_error>

namespace deriviz {

namespace {

using platform::ml::FeatureDescription;
using platform::ml::FeatureType;

std::optional<std::int64_t> dimension(const std::map<std::string, FeatureDescription>& features,
                                      std::string_view named, std::int64_t position) {
  // The map is keyed by std::string, so the view is copied to search it.
  const auto found = features.find(std::string(named));
  if (found == features.end()) return std::nullopt;
  const FeatureDescription& feature = found->second;
  // Only multi-array features carry a shape; a multi-array without a constraint has none to read.
  if (feature.type != FeatureType::multiArray || !feature.multiArrayConstraint) {
    return std::nullopt;
  }
  const auto& shape = feature.multiArrayConstraint->shape;
  // Negative positions are refused before the cast; for a shape {1, 3, 224}, position 1 gives 3,
  // while position 3 or -1 gives none.
  if (position < 0 || position >= static_cast<std::int64_t>(shape.size())) return std::nullopt;
  return shape[static_cast<std::size_t>(position)];
}

bool pathExists(const std::filesystem::path& path) {
  std::error_code error;
  // The error_code overload keeps exists from throwing and returns false on failure, so a path
  // that cannot be checked counts as missing.
  return std::filesystem::exists(path, error);
}

std::string compiledName(std::string_view named) {
  return std::string(named) + std::string(ModelUtilities::kCompiledSuffix);
}

}  // namespace

std::optional<std::int64_t> ModelUtilities::getModelInputDimension(
    const std::shared_ptr<const platform::ml::Model>& model, std::string_view named,
    std::int64_t position) {
  if (!model) return std::nullopt;
  return dimension(model->modelDescription().inputDescriptionsByName, named, position);
}

std::optional<std::int64_t> ModelUtilities::getModelOutputDimension(
    const std::shared_ptr<const platform::ml::Model>& model, std::string_view named,
    std::int64_t position) {
  if (!model) return std::nullopt;
  return dimension(model->modelDescription().outputDescriptionsByName, named, position);
}

std::filesystem::path ModelUtilities::detectModelURL(const std::filesystem::path& folder,
                                                     std::string_view named) {
  const auto compiled = folder / compiledName(named);
  const auto package =
      folder / (std::string(named) + std::string(kPackageSuffix)) / kPackageModelPath;
  const bool compiledExists = pathExists(compiled);
  const bool packageExists = pathExists(package);
  // The compiled location wins when it exists and also when neither exists; the package's inner
  // file is chosen only when it alone exists.
  if (packageExists && !compiledExists) return package;
  return compiled;
}

std::filesystem::path ModelUtilities::detectModelURL(const std::filesystem::path& folder,
                                                     std::string_view named, bool recursive) {
  // Without recursion the two-way check runs, packages included.
  if (!recursive) return detectModelURL(folder, named);
  const std::string name = compiledName(named);
  const auto direct = folder / name;
  if (pathExists(direct)) return direct;
  // When the nested search finds nothing, the direct location is returned even though it does not
  // exist.
  return findNested(folder, name).value_or(direct);
}

std::vector<ModelUtilities::FolderEntry> ModelUtilities::listFolder(
    const std::filesystem::path& folder, std::error_code& error) {
  std::vector<FolderEntry> entries;
  std::filesystem::directory_iterator iterator(folder, error);
  if (error) return entries;
  // increment(error) sets the error instead of throwing; at the first failure the entries gathered
  // so far are returned with the error still set.
  for (const std::filesystem::directory_iterator end; iterator != end; iterator.increment(error)) {
    if (error) return entries;
    std::error_code kindError;
    // A symlinked folder counts as a non-folder, so the search never descends through a link; a
    // failed kind query also gives false.
    const bool isFolder = iterator->is_directory(kindError) && !iterator->is_symlink(kindError);
    entries.push_back({iterator->path(), isFolder});
  }
  return entries;
}

std::optional<std::filesystem::path> ModelUtilities::findNested(const std::filesystem::path& folder,
                                                                const std::string& name,
                                                                const FolderLister& list) {
  std::error_code error;
  const auto entries = list(folder, error);
  // An unreadable folder gives no result here, and the caller's loop moves on to its next entry.
  if (error) return std::nullopt;
  for (const auto& entry : entries) {
    // An entry's own name is tested before descending, so a matching folder is returned rather
    // than searched.
    if (entry.path.filename() == name) return entry.path;
    if (entry.isFolder) {
      if (auto found = findNested(entry.path, name, list)) return found;
    }
  }
  return std::nullopt;
}

std::optional<std::filesystem::path> ModelUtilities::detectModelURL(
    const std::filesystem::path& folder) {
  std::error_code error;
  std::filesystem::directory_iterator entries(folder, error);
  if (error) return std::nullopt;
  std::optional<std::filesystem::path> package;
  for (const std::filesystem::directory_iterator end; entries != end; entries.increment(error)) {
    // A failed step returns none, dropping any package already found.
    if (error) return std::nullopt;
    const auto extension = entries->path().extension().string();
    // A compiled entry returns at once, even after a package was seen; order is whatever the
    // directory iterator yields.
    if (extension == kCompiledSuffix) return entries->path();
    // Only the first package is kept.
    if (extension == kPackageSuffix && !package) package = entries->path() / kPackageModelPath;
  }
  return package;
}

}  // namespace deriviz
