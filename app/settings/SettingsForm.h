#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace quorvane {

// One choice of a picker: the value it stands for and the title it shows.
struct SettingsFormChoice {
  std::string value;
  std::string title;
  friend bool operator==(const SettingsFormChoice&, const SettingsFormChoice&) = default;
};

// A button of a button row.
struct SettingsFormButton {
  std::string title;
  bool isDestructive = false;
  std::function<void()> press = [] {};
};

// One row of a grouped form, as plain data: what it shows, whether it can be used, and what it
// does. The window's forms renderer draws it; nothing in a row holds state of its own.
struct SettingsFormRow {
  enum class Kind {
    toggle,         // `label`, on while `isOn`; `toggle` gets the requested state
    picker,         // `label`, `choices`, `selected`; `choose` gets the chosen value
    labelledValue,  // `label` and beside it `text`
    text,           // `text` alone, in `style`: a status line, a note or an error line
    buttons,        // `buttons` side by side
    levelMeter,     // `level` out of 1, without a label
  };
  enum class TextStyle { normal, secondary, error };

  Kind kind = Kind::text;
  std::string label;
  std::string text;
  TextStyle style = TextStyle::normal;
  bool isEnabled = true;
  bool isOn = false;
  std::vector<SettingsFormChoice> choices;
  std::optional<std::size_t> selected;  // none when the value is not among the choices
  double level = 0;
  std::vector<SettingsFormButton> buttons;
  std::function<void(bool)> toggle = [](bool) {};
  std::function<void(const std::string&)> choose = [](const std::string&) {};

  static SettingsFormRow makeToggle(std::string label, bool isOn, bool isEnabled,
                                    std::function<void(bool)> toggle);
  static SettingsFormRow makePicker(std::string label, std::vector<SettingsFormChoice> choices,
                                    const std::string& selectedValue, bool isEnabled,
                                    std::function<void(const std::string&)> choose);
  static SettingsFormRow makeValue(std::string label, std::string text);
  static SettingsFormRow makeText(std::string text, TextStyle style);
  static SettingsFormRow makeNote(std::string text) {
    return makeText(std::move(text), TextStyle::secondary);
  }
  static SettingsFormRow makeButtons(std::vector<SettingsFormButton> buttons, bool isEnabled);
  static SettingsFormRow makeLevelMeter(double level);
};

// A titled block of rows.
struct SettingsFormGroup {
  std::string header;
  std::vector<SettingsFormRow> rows;
};

// One section's grouped form.
struct SettingsForm {
  std::vector<SettingsFormGroup> groups;
};

}  // namespace quorvane
