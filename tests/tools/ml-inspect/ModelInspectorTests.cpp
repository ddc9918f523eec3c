/*
 * Tests the model inspector's printed report. One test writes a scripted model with declared
 * inputs, outputs, metadata and a fixed output value into a temporary folder and compares the
 * whole output; the other points it at a compiled-model folder without model.json and expects
 * status 1 and a message on the error stream.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "platform/ml/testing/TemporaryModelFolder.h"
#include "tools/ml-inspect/ModelInspector.h"

using namespace platform::ml::testing;
using platform::ml::ComputeUnits;

TEST(ModelInspector, PrintsTheDeclaredFeaturesAndOnePrediction) {
  TemporaryModelFolder folder;
  // The trailing true on the weights feature marks it optional, which the report shows as
  // "(optional)".
  auto document = manifest("scripted",
                           nlohmann::json::array({arrayFeature("input_ids", "int32", {1}),
                                                  {{"name", "language"}, {"type", "string"}}}),
                           nlohmann::json::array({arrayFeature("logits", "float16", {1, 1, 10}),
                                                  arrayFeature("weights", "float16", {2}, true)}));
  // Filling logits with -1.5 gives the prediction a known value to print.
  document["scripted"] = {{"outputs", {{"logits", {{"fill", -1.5}}}}}};
  document["metadata"] = {{"author", "tests"}};
  const auto url = folder.writeModel("TextDecoder", document);

  std::ostringstream out, err;
  EXPECT_EQ(platform::ml::inspect::inspect(url, ComputeUnits::cpuOnly, true, out, err), 0);
  // The prediction prints only the first eight of the ten values, then the total count.
  EXPECT_EQ(out.str(),
            "model: " + url.string() +
                "\n"
                "kind: scripted\n"
                "compute units: cpuOnly\n"
                "metadata author: tests\n"
                "inputs:\n"
                "  input_ids: multiArray int32 [1]\n"
                "  language: string\n"
                "outputs:\n"
                "  logits: multiArray float16 [1, 1, 10]\n"
                "  weights: multiArray float16 [2] (optional)\n"
                "prediction:\n"
                "  logits: float16 [1, 1, 10] [-1.5, -1.5, -1.5, -1.5, -1.5, -1.5, -1.5, -1.5, "
                "... 10 values]\n");
  EXPECT_EQ(err.str(), "");
}

TEST(ModelInspector, ReportsAFolderItCannotLoad) {
  TemporaryModelFolder folder;
  // The folder holds only coremldata.bin, which is not enough for the inspector to load it.
  folder.writeFile("Real.mlmodelc/coremldata.bin", "binary");
  std::ostringstream out, err;
  EXPECT_EQ(platform::ml::inspect::inspect(folder.path() / "Real.mlmodelc", ComputeUnits::all, true,
                                           out, err),
            1);
  EXPECT_NE(err.str().find("holds no model.json"), std::string::npos) << err.str();
}
