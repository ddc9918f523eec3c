/*
 * Tests ModelUtilities' model lookup on temporary folders and its dimension readers on a loaded
 * model. Given a name, detectModelURL prefers a compiled .mlmodelc over the model file inside an
 * .mlpackage. It falls back to the .mlmodelc path even when nothing exists. With the recursive
 * flag it also searches subfolders, but only for compiled models. findNested takes the folder
 * lister as a parameter, so a test can make one folder unreadable. Without a name, detectModelURL
 * scans one folder for the first compiled model, else a package. The dimension readers return
 * nullopt when the model, feature, shape or index is missing.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "engine/deriviz-core/ModelUtilities.h"
#include "platform/ml/testing/TemporaryModelFolder.h"

using deriviz::ModelUtilities;
using namespace platform::ml::testing;

namespace {

// The model file inside a TextDecoder package, which detectModelURL returns when only the package
// is present.
constexpr const char* kInnerModel = "TextDecoder.mlpackage/Data/com.apple.CoreML/model.mlmodel";

}  // namespace

TEST(ModelUtilities, PrefersTheCompiledModelOverAPackage) {
  struct Case {
    const char* name;
    std::vector<const char*> files;
    const char* expected;
  };
  // When no usable package exists, the expected answer is still the compiled path, whether or not
  // it exists. A package counts only when it holds its inner model file.
  const Case cases[] = {
      {"both", {"TextDecoder.mlmodelc/model.json", kInnerModel}, "TextDecoder.mlmodelc"},
      {"package only", {kInnerModel}, kInnerModel},
      {"neither", {}, "TextDecoder.mlmodelc"},
      {"package without its model file",
       {"TextDecoder.mlpackage/Manifest.json"},
       "TextDecoder.mlmodelc"},
      {"other names only", {"AudioEncoder.mlmodelc/model.json"}, "TextDecoder.mlmodelc"},
  };
  for (const auto& testCase : cases) {
    TemporaryModelFolder folder;
    for (const char* file : testCase.files) folder.writeFile(file);
    EXPECT_EQ(ModelUtilities::detectModelURL(folder.path(), "TextDecoder"),
              folder.path() / testCase.expected)
        << testCase.name;
    // The explicit false gives the same answers as the default form for these top-level files.
    EXPECT_EQ(ModelUtilities::detectModelURL(folder.path(), "TextDecoder", false),
              folder.path() / testCase.expected)
        << testCase.name;
  }
}

TEST(ModelUtilities, RecursiveSearchFindsNestedCompiledModelsOnly) {
  TemporaryModelFolder nested;
  nested.writeFile("sub/TextDecoder.mlmodelc/model.json");
  EXPECT_EQ(ModelUtilities::detectModelURL(nested.path(), "TextDecoder", true),
            nested.path() / "sub/TextDecoder.mlmodelc");

  TemporaryModelFolder direct;
  direct.writeFile("TextDecoder.mlmodelc/model.json");
  direct.writeFile("sub/TextDecoder.mlmodelc/model.json");
  // A compiled model directly in the folder wins over a nested one.
  EXPECT_EQ(ModelUtilities::detectModelURL(direct.path(), "TextDecoder", true),
            direct.path() / "TextDecoder.mlmodelc");

  TemporaryModelFolder packageOnly;
  packageOnly.writeFile(std::string("sub/") + kInnerModel);
  // The recursive search does not return a nested package; it falls back to the top-level compiled
  // path.
  EXPECT_EQ(ModelUtilities::detectModelURL(packageOnly.path(), "TextDecoder", true),
            packageOnly.path() / "TextDecoder.mlmodelc");

  // A missing folder still yields the top-level compiled path, not nullopt.
  EXPECT_EQ(ModelUtilities::detectModelURL(packageOnly.path() / "missing", "TextDecoder", true),
            packageOnly.path() / "missing/TextDecoder.mlmodelc");
}

TEST(ModelUtilities, RecursiveSearchGoesOnPastAnUnreadableSubFolder) {
  TemporaryModelFolder folder;
  folder.writeFile("a-locked/x/model.json");
  folder.writeFile("b/TextDecoder.mlmodelc/model.json");
  const auto locked = folder.path() / "a-locked";
  // Lists in name order and cannot read the locked folder, as without permission.
  const auto list = [&](const std::filesystem::path& path, std::error_code& error) {
    if (path == locked) {
      error = std::make_error_code(std::errc::permission_denied);
      return std::vector<ModelUtilities::FolderEntry>{};
    }
    auto entries = ModelUtilities::listFolder(path, error);
    std::sort(entries.begin(), entries.end(),
              [](const auto& a, const auto& b) { return a.path < b.path; });
    return entries;
  };
  // The error on a-locked does not stop the search, and b's compiled model is still found.
  EXPECT_EQ(ModelUtilities::findNested(folder.path(), "TextDecoder.mlmodelc", list),
            folder.path() / "b/TextDecoder.mlmodelc");
  // Searching from the unreadable folder itself finds nothing.
  EXPECT_EQ(ModelUtilities::findNested(locked, "TextDecoder.mlmodelc", list), std::nullopt);
}

TEST(ModelUtilities, FolderScanTakesTheFirstCompiledModelElseAPackage) {
  TemporaryModelFolder empty;
  EXPECT_FALSE(ModelUtilities::detectModelURL(empty.path()).has_value());
  EXPECT_FALSE(ModelUtilities::detectModelURL(empty.path() / "missing").has_value());
  // A regular file is not a folder to scan, so it gives no model.
  EXPECT_FALSE(ModelUtilities::detectModelURL(empty.writeFile("file")).has_value());

  TemporaryModelFolder both;
  both.makeFolder("A.mlpackage");
  both.makeFolder("B.mlmodelc");
  // The compiled model wins even though the package sorts first by name.
  EXPECT_EQ(ModelUtilities::detectModelURL(both.path()), both.path() / "B.mlmodelc");

  TemporaryModelFolder package;
  package.makeFolder("A.mlpackage");
  package.makeFolder("X.MLMODELC");
  // An upper-case .MLMODELC is not taken as a compiled model, so the package's inner model file is
  // returned.
  EXPECT_EQ(ModelUtilities::detectModelURL(package.path()),
            package.path() / "A.mlpackage/Data/com.apple.CoreML/model.mlmodel");
}

TEST(ModelUtilities, DimensionsComeFromTheDeclaredShapes) {
  TemporaryModelFolder folder;
  // Declares an array input of shape 1x512x1x1500, a string input and an array input without a
  // shape, plus an output logits of shape 2x3x5.
  auto document = manifest(
      "scripted",
      nlohmann::json::array({arrayFeature("encoder_output_embeds", "float16", {1, 512, 1, 1500}),
                             {{"name", "language"}, {"type", "string"}},
                             {{"name", "free"}, {"type", "multiArray"}}}),
      nlohmann::json::array({arrayFeature("logits", "float16", {2, 3, 5})}));
  document["scripted"] = {{"outputs", {{"logits", {{"fill", 0}}}}}};
  const std::shared_ptr<const platform::ml::Model> model =
      platform::ml::Model::load(folder.writeModel("TextDecoder", document));

  EXPECT_EQ(ModelUtilities::getModelOutputDimension(model, "logits", 0), 2);
  EXPECT_EQ(ModelUtilities::getModelOutputDimension(model, "logits", 2), 5);
  // The Dimention spellings give the same answers as the Dimension ones.
  EXPECT_EQ(ModelUtilities::getModelOutputDimention(model, "logits", 2), 5);
  EXPECT_EQ(ModelUtilities::getModelInputDimension(model, "encoder_output_embeds", 1), 512);
  EXPECT_EQ(ModelUtilities::getModelInputDimention(model, "encoder_output_embeds", 1), 512);

  const std::optional<std::int64_t> none;
  // Each of these cases has no answer: a null model, an unknown name, an output asked for as an
  // input, a non-array input, a shapeless array, or an index out of range.
  EXPECT_EQ(ModelUtilities::getModelOutputDimension(nullptr, "logits", 0), none);
  EXPECT_EQ(ModelUtilities::getModelOutputDimension(model, "missing", 0), none);
  EXPECT_EQ(ModelUtilities::getModelInputDimension(model, "logits", 0), none);    // an output
  EXPECT_EQ(ModelUtilities::getModelInputDimension(model, "language", 0), none);  // not an array
  EXPECT_EQ(ModelUtilities::getModelInputDimension(model, "free", 0), none);      // no shape
  // logits has three dimensions, so index 3 is one past the end.
  EXPECT_EQ(ModelUtilities::getModelOutputDimension(model, "logits", 3), none);
  EXPECT_EQ(ModelUtilities::getModelOutputDimension(model, "logits", -1), none);
}
