/*
 * Registers the built-in model kinds under their manifest names and looks a kind's factory up by
 * name. Kinds are held in a map keyed by name, so at most one factory exists per name, and `find`
 * hands back a pointer into that map.
 */
#include "platform/ml/ModelKinds.h"

#include "platform/ml/LogMelSpectrogramModel.h"
#include "platform/ml/ScriptedEncoderModel.h"
#include "platform/ml/ScriptedDecoderModel.h"
#include "platform/ml/ScriptedModel.h"
#include "platform/ml/whisper/WhisperDecoderModel.h"
#include "platform/ml/whisper/WhisperEncoderModel.h"

namespace platform::ml {

ModelKinds ModelKinds::standard() {
  ModelKinds kinds;
  kinds.add(std::string(ScriptedModel::kKind), ScriptedModel::factory());
  kinds.add(std::string(FailingModel::kKind), FailingModel::factory());
  kinds.add(std::string(LogMelSpectrogramModel::kKind), LogMelSpectrogramModel::factory());
  kinds.add(std::string(ScriptedEncoderModel::kKind), ScriptedEncoderModel::factory());
  kinds.add(std::string(ScriptedDecoderModel::kKind), ScriptedDecoderModel::factory());
  kinds.add(std::string(ScriptedPrefillModel::kKind), ScriptedPrefillModel::factory());
  kinds.add(std::string(WhisperEncoderModel::kKind), WhisperEncoderModel::factory());
  kinds.add(std::string(WhisperDecoderModel::kKind), WhisperDecoderModel::factory());
  return kinds;
}

void ModelKinds::add(std::string kind, ModelFactory factory) {
  // insert_or_assign replaces any factory already registered under the same name, so a later add
  // overrides an earlier one instead of being ignored.
  factories_.insert_or_assign(std::move(kind), std::move(factory));
}

const ModelFactory* ModelKinds::find(std::string_view kind) const {
  // The map's std::less<> comparator lets a string_view be looked up directly, without building a
  // std::string.
  const auto found = factories_.find(kind);
  // The pointer refers into this ModelKinds's own map and must not outlive it; an unregistered
  // kind gives null.
  return found == factories_.end() ? nullptr : &found->second;
}

}  // namespace platform::ml
