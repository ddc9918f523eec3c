/*
 * Implements the scripted decoder and prefill models. Each factory parses the manifest parameters
 * with strict JSON readers into rules, faults or context tokens, and turns JSON errors into
 * invalidManifest model errors. Each constructor checks that the outputs it writes are declared
 * with shapes. The decoder's predict rebuilds its token history from the caches and masks through
 * history(), picks the rule with the longest matching suffix, and writes the code of its own input
 * token into fresh update arrays. The prefill model writes the codes of its three context tokens
 * in the same form, so a decoder reading a prefilled cache recovers them.
 */
#include "platform/ml/ScriptedDecoderModel.h"

#include <algorithm>

#include <fmt/format.h>

#include "platform/foundation/StrictJson.h"
#include "platform/foundation/Task.h"
#include "platform/ml/ModelError.h"
#include "platform/ml/PixelBuffer.h"

namespace platform::ml {

namespace {

// Base of the two-digit token code: a token splits into token mod 512 and token div 512. For
// example, 50258 gives 82 and 98, since 98 × 512 = 50176 and 50176 + 82 = 50258.
constexpr std::int64_t kDigit = 512;

// Looks up a named input and returns its multi-array, throwing featureMismatch when it is absent
// or not an array. The FeatureValue is stored in the caller's holder because the returned
// reference points into it, so the reference stays usable only while that optional is left
// unchanged.
const MultiArray& inputArray(const FeatureProvider& input, std::string_view name,
                             std::optional<FeatureValue>& holder) {
  holder = input.featureValue(name);
  const MultiArray* array = holder ? holder->multiArrayValue() : nullptr;
  if (array == nullptr) {
    throw ModelError(ModelError::Code::featureMismatch,
                     fmt::format("The input \"{}\" is not given", name));
  }
  return *array;
}

// Returns the declared output, throwing invalidManifest unless it exists and carries a multi-array
// constraint, so callers may dereference multiArrayConstraint without checking it.
const FeatureDescription& declared(const ModelDescription& description, std::string_view name) {
  const auto found = description.outputDescriptionsByName.find(std::string(name));
  if (found == description.outputDescriptionsByName.end() || !found->second.multiArrayConstraint) {
    throw ModelError(ModelError::Code::invalidManifest,
                     fmt::format("The output \"{}\" must be declared with a shape", name));
  }
  return found->second;
}

// A half-precision output laid over a padded pixel buffer, as a device would answer it.
MultiArray halfOutput(const std::vector<std::int64_t>& shape) {
  // Collapses every axis but the last into rows. Shape [1, 4, 1, 3] gives 4 rows of 3 half-float
  // pixels, and each 6-byte row is padded to 64 bytes by the buffer.
  std::int64_t rows = 1;
  for (std::size_t axis = 0; axis + 1 < shape.size(); ++axis) rows *= shape[axis];
  auto buffer =
      PixelBuffer::create(static_cast<std::size_t>(shape.back()), static_cast<std::size_t>(rows),
                          PixelBuffer::Format::oneComponent16Half);
  // When the pixel buffer cannot be made (a zero or overflowing size, or a ScopedCreationFailure
  // in force), the output falls back to a plain float16 array of the same shape instead of failing
  // the prediction.
  if (!buffer) return MultiArray(shape, DataType::float16);
  MultiArray array(std::move(*buffer), shape);
  // Zeroes every element, so columns left unwritten have 0 in element 2, which decodeCode reports
  // as never written (−1).
  array.fill(Half(0.0f));
  return array;
}

// Writes the code of `token` at cache position `position` into column `column` of key and
// value arrays of shape [1, E, 1, n].
void writeCode(MultiArray& keys, MultiArray& values, std::int64_t column, std::int64_t token,
               std::int64_t position) {
  // Holds the low digit, the high digit, and position + 1, so that 0 can mean never written. Token
  // 50258 at position 2 writes keys 82, 98, 3 and values −82, −98, −3.
  const std::int64_t parts[3] = {token % kDigit, token / kDigit, position + 1};
  // Writes only as many digits as the embedding axis holds.
  for (std::int64_t e = 0; e < 3 && e < keys.shape()[1]; ++e) {
    keys.setValue<Half>({0, e, 0, column}, Half(static_cast<float>(parts[e])));
    values.setValue<Half>({0, e, 0, column}, Half(-static_cast<float>(parts[e])));
  }
}

// Reverses writeCode at one cache column. It returns the token, or −3 when any value element is
// not the negated key, −1 when element 2 is zero, and −2 when element 2 names another position.
// The checks run in that order, so a disagreeing pair reports −3 before the position is looked at.
std::int64_t decodeCode(const MultiArray& keys, const MultiArray& values, std::int64_t position) {
  double parts[3];
  for (std::int64_t e = 0; e < 3; ++e) {
    const double key = keys.value<Half>({0, e, 0, position}).toFloat();
    const double value = values.value<Half>({0, e, 0, position}).toFloat();
    if (value != -key) return -3;
    parts[e] = key;
  }
  if (parts[2] == 0) return -1;
  if (parts[2] - 1 != static_cast<double>(position)) return -2;
  // Rebuilds the token from its digits: keys 82 and 98 give 82 + 512 × 98 = 50258.
  return static_cast<std::int64_t>(parts[0]) + kDigit * static_cast<std::int64_t>(parts[1]);
}

// Wraps a kind's constructor into a ModelFactory. Parameters that are not a JSON object are read
// as an empty object, so optional keys fall back to their defaults and required keys fail. A
// JsonError becomes invalidManifest, prefixed with the manifest file path, while a ModelError from
// the constructor passes through unchanged.
template <class Make>
ModelFactory guardedFactory(std::string_view kind, Make make) {
  // Copies kind into a std::string so the factory keeps no view into the caller's storage.
  return [kind = std::string(kind), make](
             const ModelManifest& manifest,
             const ModelConfiguration&) -> std::shared_ptr<const ModelImplementation> {
    try {
      static const nlohmann::json kNone = nlohmann::json::object();
      const json::ObjectReader parameters(
          manifest.parameters.is_object() ? manifest.parameters : kNone, kind);
      return make(manifest, parameters);
    } catch (const JsonError& error) {
      throw ModelError(ModelError::Code::invalidManifest,
                       fmt::format("{}: {}", (manifest.folder / ModelManifest::kFileName).string(),
                                   error.what()));
    }
  };
}

// Reads a JSON array of integers. A value that is not an array, or any element that is not an
// integer, raises a JsonError naming where, such as a rule's ".history" path.
std::vector<std::int64_t> integers(const nlohmann::json& list, const std::string& where) {
  std::vector<std::int64_t> values;
  if (!list.is_array()) throw JsonError(where + ": expected a list of integers");
  for (const auto& value : list) {
    if (!value.is_number_integer()) throw JsonError(where + ": expected a list of integers");
    values.push_back(value.get<std::int64_t>());
  }
  return values;
}

}  // namespace

ScriptedDecoderModel::ScriptedDecoderModel(const ModelManifest& manifest, double fill,
                                           std::vector<Rule> rules,
                                           std::map<std::int64_t, Fault> faults)
    : description_(manifest.description),
      fill_(fill),
      rules_(std::move(rules)),
      faults_(std::move(faults)) {
  // Fails loading with invalidManifest unless all three outputs that predict writes are declared
  // with shapes, so a bad manifest fails at load instead of at the first prediction.
  for (const char* name : {"logits", "key_cache_updates", "value_cache_updates"}) {
    declared(description_, name);
  }
}

ModelFactory ScriptedDecoderModel::factory() {
  return guardedFactory(
      kKind, [](const ModelManifest& manifest, const json::ObjectReader& parameters) {
        // Unknown keys are refused, so a misspelt key fails the load instead of being ignored.
        parameters.rejectUnknownKeys({"fill", "rules", "faults"});
        std::vector<Rule> rules;
        if (parameters.has("rules")) {
          const auto& list = parameters.requireArray("rules");
          for (std::size_t i = 0; i < list.size(); ++i) {
            const std::string where = fmt::format("{}[{}]", parameters.pathOf("rules"), i);
            const json::ObjectReader rule(list[i], where);
            rule.rejectUnknownKeys({"history", "logits"});
            Rule made{integers(rule.requireArray("history"), where + ".history"), {}};
            // Logit keys are JSON object keys, so token ids arrive as text and are parsed with
            // stoll; two keys that parse to the same id leave only one entry.
            for (const auto& [token, logit] : rule.requireObject("logits").value().items()) {
              if (!logit.is_number()) throw JsonError(where + ".logits: expected numbers");
              made.logits[std::stoll(token)] = logit.get<double>();
            }
            rules.push_back(std::move(made));
          }
        }
        std::map<std::int64_t, Fault> faults;
        if (parameters.has("faults")) {
          const auto& list = parameters.requireArray("faults");
          for (std::size_t i = 0; i < list.size(); ++i) {
            const json::ObjectReader fault(list[i],
                                           fmt::format("{}[{}]", parameters.pathOf("faults"), i));
            fault.rejectUnknownKeys({"position", "fault"});
            const std::string kind = fault.requireString("fault");
            // Maps the fault name to its enum; the throw in the last arm makes any other name a
            // JsonError at the "fault" path.
            const Fault value = kind == "missingLogits" ? Fault::missingLogits
                                : kind == "error"       ? Fault::error
                                : kind == "cancel"
                                    ? Fault::cancel
                                    : throw JsonError(fault.pathOf("fault") + ": unknown fault");
            // Faults are keyed by position, so two entries for the same position leave only the
            // later one.
            faults[fault.requireInteger("position")] = value;
          }
        }
        // "fill" defaults to −10 when absent.
        return std::make_shared<const ScriptedDecoderModel>(
            manifest, parameters.optionalNumber("fill").value_or(-10.0), std::move(rules),
            std::move(faults));
      });
}

// Rebuilds the history from the inputs alone. Each position the padding mask leaves open (value 0)
// becomes, in order, one of three things: the current token when the update mask marks it with 1
// and it equals the cache length, −4 when the mark is at any other position, or else the token
// decoded from the caches. For example, with cache length 3, positions 0 to 3 open and the update
// mark at 3, the history is the three prefilled tokens followed by the input token.
std::vector<std::int64_t> ScriptedDecoderModel::history(const FeatureProvider& input) {
  std::optional<FeatureValue> a, b, c, d, e, f;
  const MultiArray& keys = inputArray(input, "key_cache", a);
  const MultiArray& values = inputArray(input, "value_cache", b);
  const MultiArray& padding = inputArray(input, "decoder_key_padding_mask", c);
  const MultiArray& update = inputArray(input, "kv_cache_update_mask", d);
  const auto token = static_cast<std::int64_t>(inputArray(input, "input_ids", e).doubleValue(0));
  const auto length =
      static_cast<std::int64_t>(inputArray(input, "cache_length", f).doubleValue(0));
  // Scans only as far as the shortest of the cache width and the two mask lengths.
  const std::int64_t positions = std::min({keys.shape()[3], padding.count(), update.count()});
  std::vector<std::int64_t> seen;
  for (std::int64_t p = 0; p < positions; ++p) {
    if (padding.doubleValue(p) != 0) continue;
    if (update.doubleValue(p) == 1) {
      seen.push_back(p == length ? token : -4);
    } else {
      seen.push_back(decodeCode(keys, values, p));
    }
  }
  return seen;
}

FeatureMap ScriptedDecoderModel::predict(const FeatureProvider& input) const {
  std::optional<FeatureValue> a, b;
  const auto token = static_cast<std::int64_t>(inputArray(input, "input_ids", a).doubleValue(0));
  const auto position =
      static_cast<std::int64_t>(inputArray(input, "cache_length", b).doubleValue(0));
  // Faults are looked up by the cache length. An error or cancel fault throws before the history
  // is rebuilt, so it needs no valid caches.
  const auto fault = faults_.find(position);
  if (fault != faults_.end() && fault->second == Fault::error) {
    throw ModelError(ModelError::Code::predictionFailed,
                     fmt::format("Scripted failure at position {}", position));
  }
  if (fault != faults_.end() && fault->second == Fault::cancel) throw platform::CancellationError();

  const auto seen = history(input);
  // Chooses the rule whose history is the longest suffix of the rebuilt history. For a history [a,
  // b, c], rules [c] and [b, c] both match and [b, c] wins. Between equal lengths the first listed
  // rule stays, and an empty rule history matches every step.
  const Rule* best = nullptr;
  for (const auto& rule : rules_) {
    if (rule.history.size() > seen.size()) continue;
    if (!std::equal(rule.history.rbegin(), rule.history.rend(), seen.rbegin())) continue;
    if (best == nullptr || rule.history.size() > best->history.size()) best = &rule;
  }

  FeatureMap outputs;
  // Logits are left out only under a missingLogits fault at this position. Otherwise every element
  // holds fill, the chosen rule's ids inside the vocabulary are overwritten, and ids outside it
  // are dropped.
  if (fault == faults_.end() || fault->second != Fault::missingLogits) {
    const auto& logitsShape = declared(description_, "logits").multiArrayConstraint->shape;
    MultiArray logits(logitsShape, DataType::float16);
    logits.fill(Half(static_cast<float>(fill_)));
    if (best != nullptr) {
      for (const auto& [id, logit] : best->logits) {
        if (id >= 0 && id < logits.count()) logits.setDoubleValue(id, logit);
      }
    }
    outputs.emplace("logits", FeatureValue(std::move(logits)));
  }
  MultiArray keys =
      halfOutput(declared(description_, "key_cache_updates").multiArrayConstraint->shape);
  MultiArray values =
      halfOutput(declared(description_, "value_cache_updates").multiArrayConstraint->shape);
  // Writes the step's own token into column 0 of fresh update arrays, with the current cache
  // length as its position. The caller copies that column into the cache, and a later history()
  // call returns −2 if the copy lands at another position.
  writeCode(keys, values, 0, token, position);
  outputs.emplace("key_cache_updates", FeatureValue(std::move(keys)));
  outputs.emplace("value_cache_updates", FeatureValue(std::move(values)));
  // Alignment weights are answered only when declared, with every element set to position + 1, so
  // a test can tell which step produced them.
  if (description_.outputDescriptionsByName.contains("alignment_heads_weights")) {
    MultiArray weights =
        halfOutput(declared(description_, "alignment_heads_weights").multiArrayConstraint->shape);
    weights.fill(Half(static_cast<float>(position + 1)));
    outputs.emplace("alignment_heads_weights", FeatureValue(std::move(weights)));
  }
  return outputs;
}

ScriptedPrefillModel::ScriptedPrefillModel(const ModelManifest& manifest,
                                           std::int64_t startOfTranscript,
                                           std::vector<std::int64_t> taskTokens)
    : description_(manifest.description),
      startOfTranscript_(startOfTranscript),
      taskTokens_(std::move(taskTokens)) {
  // Checks at load that both prefill outputs are declared with shapes.
  declared(description_, "key_cache_prefill");
  declared(description_, "value_cache_prefill");
}

ModelFactory ScriptedPrefillModel::factory() {
  return guardedFactory(
      kKind, [](const ModelManifest& manifest, const json::ObjectReader& parameters) {
        parameters.rejectUnknownKeys({"startOfTranscript", "taskTokens"});
        // Both parameters are required; a missing or mistyped one fails the load as
        // invalidManifest.
        return std::make_shared<const ScriptedPrefillModel>(
            manifest, parameters.requireInteger("startOfTranscript"),
            integers(parameters.requireArray("taskTokens"), parameters.pathOf("taskTokens")));
      });
}

FeatureMap ScriptedPrefillModel::predict(const FeatureProvider& input) const {
  std::optional<FeatureValue> a, b;
  const auto task = static_cast<std::int64_t>(inputArray(input, "task", a).doubleValue(0));
  const auto language = static_cast<std::int64_t>(inputArray(input, "language", b).doubleValue(0));
  // The task input indexes taskTokens, and an index outside the list fails the prediction with
  // predictionFailed.
  if (task < 0 || task >= static_cast<std::int64_t>(taskTokens_.size())) {
    throw ModelError(ModelError::Code::predictionFailed, fmt::format("No task {}", task));
  }
  // Context tokens in cache order: the start of transcript, the language input's value itself,
  // then the chosen task token.
  const std::int64_t tokens[3] = {startOfTranscript_, language,
                                  taskTokens_[static_cast<std::size_t>(task)]};
  MultiArray keys =
      halfOutput(declared(description_, "key_cache_prefill").multiArrayConstraint->shape);
  MultiArray values =
      halfOutput(declared(description_, "value_cache_prefill").multiArrayConstraint->shape);
  // Writes positions 0 to 2 at most, fewer when the cache is narrower. A wider cache keeps its
  // remaining columns at zero, which history() reads back as −1 (never written).
  for (std::int64_t p = 0; p < keys.shape()[3] && p < 3; ++p) {
    writeCode(keys, values, p, tokens[p], p);
  }
  FeatureMap outputs;
  outputs.emplace("key_cache_prefill", FeatureValue(std::move(keys)));
  outputs.emplace("value_cache_prefill", FeatureValue(std::move(values)));
  return outputs;
}

}  // namespace platform::ml
