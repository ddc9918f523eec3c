#pragma once

#include <array>

#include "modules/settings/SettingsChoices.h"

namespace quorvane {

// How a dictation was started. Its raw text is what the history keeps as an entry's mode; read a
// mode back with choiceFromRawValue<DictationMode>(text), which accepts exactly these texts.
enum class DictationMode { pushToTalk, handsFree };

template <>
struct ChoiceTable<DictationMode> {
  using E = DictationMode;
  static constexpr std::array<ChoiceCase<E>, 2> cases{{
      {E::pushToTalk, "pushToTalk", ""},
      {E::handsFree, "handsFree", ""},
  }};
};

}  // namespace quorvane
