#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/dazivizi/core/AudioEncoder.h"
#include "engine/dazivizi/core/FeatureExtractor.h"
#include "engine/dazivizi/core/ModelComputeOptions.h"
#include "engine/dazivizi/core/PublicCheckpoints.h"
#include "engine/dazivizi/core/TextDecoding.h"
#include "engine/dazivizi/core/audio/AudioInputConfig.h"
#include "engine/dazivizi/core/audio/AudioProcessor.h"
#include "engine/dazivizi/core/audio/VoiceActivityDetector.h"
#include "engine/dazivizi/core/text/LogitsFilter.h"
#include "engine/dazivizi/core/text/SegmentSeeker.h"
#include "engine/dazivizi/utilities/Logging.h"
#include "engine/dazivizi/utilities/WorkerPool.h"

namespace dazivizi {

// Everything the engine facade reads once while it is built: which model and where it comes
// from, the tokenizer folder, compute units, audio input, replacement stages, logging and
// whether to prewarm, load and download. Plain settings: nothing is validated or resolved here;
// every absent value is interpreted by the facade. A facade keeps no reference to it.
struct DaziviziConfig {
  std::optional<std::string> model;
  std::optional<std::filesystem::path> downloadBase;
  std::optional<std::string> modelRepo;
  std::optional<std::string> modelToken;
  std::optional<std::string> modelEndpoint;
  std::optional<std::string> modelFolder;
  std::optional<std::filesystem::path> tokenizerFolder;
  std::optional<ModelComputeOptions> computeOptions;
  std::optional<AudioInputConfig> audioInputConfig;
  std::shared_ptr<AudioProcessing> audioProcessor;
  std::shared_ptr<FeatureExtracting> featureExtractor;
  std::shared_ptr<AudioEncoding> audioEncoder;
  std::shared_ptr<TextDecoding> textDecoder;
  std::optional<std::vector<std::shared_ptr<LogitsFiltering>>> logitsFilters;
  std::shared_ptr<SegmentSeeking> segmentSeeker;
  std::shared_ptr<VoiceActivityDetector> voiceActivityDetector;
  // Where batches and multi-file loads run their inputs; none: the engine's shared pool.
  std::shared_ptr<WorkerPool> workerPool;
  bool verbose = true;
  Logging::LogLevel logLevel = Logging::LogLevel::info;
  std::optional<bool> prewarm;
  std::optional<bool> load;
  bool download = true;
  bool useBackgroundDownloadSession = false;
  // Told how the set-up of a public checkpoint advances (download, conversion, load), on the
  // thread that builds the facade.
  ModelSetupProgressCallback modelSetupProgress;
};

}  // namespace dazivizi
