/*
 * Loads each setting from a key-value defaults store in the constructor, and replaces a missing or
 * unrecognised stored value with a fallback. Each setter updates its published field and then
 * writes the value back under the same key. Choices are stored as the raw text from their
 * ChoiceTable, switches as booleans and the input device as a string. Every published field is
 * given the address of objectWillChange_ at construction.
 */
#include "modules/settings/SettingsStore.h"

#include <variant>

#include "platform/foundation/AppPaths.h"
#include "platform/foundation/UnicodeText.h"

namespace quorvane {

namespace {

// The table's first case is the fallback for a missing or unknown stored choice.
template <class E>
E firstCase() {
  return ChoiceTable<E>::cases.front().value;
}

// A stored value of any type other than bool reads as absent, the same as no value.
std::optional<bool> storedBoolean(const std::optional<platform::DefaultsValue>& value) {
  if (value) {
    if (const bool* flag = std::get_if<bool>(&*value)) return *flag;
  }
  return std::nullopt;
}

}  // namespace

SettingsStore::RetentionError::RetentionError(Case kind, std::filesystem::path recording)
    : case_(kind), recording_(std::move(recording)) {
  // The description is fixed at construction; for unsafeRecording it names only the file's last
  // path component.
  switch (case_) {
    case Case::unsafeRecording:
      description_ =
          "Quorvane refused to delete an unsafe recording: " + recording_.filename().string();
      break;
    case Case::invalidRecordingsDirectory:
      description_ = "The recordings folder is unavailable or unsafe.";
      break;
  }
}

SettingsStore::RetentionError SettingsStore::RetentionError::unsafeRecording(
    std::filesystem::path recording) {
  return RetentionError(Case::unsafeRecording, std::move(recording));
}

SettingsStore::RetentionError SettingsStore::RetentionError::invalidRecordingsDirectory() {
  // Carries an empty path, since no single recording is involved.
  return RetentionError(Case::invalidRecordingsDirectory, {});
}

std::shared_ptr<platform::KeyValueDefaults> SettingsStore::standardDefaults() {
  return std::make_shared<platform::JsonFileDefaults>(
      platform::AppPaths::fromEnvironment().defaultsFile());
}

SettingsStore::SettingsStore(std::shared_ptr<platform::KeyValueDefaults> defaults)
    : defaults_(defaults ? std::move(defaults) : standardDefaults()),
      outputMode_(loadChoice<OutputMode>(Keys::outputMode), &objectWillChange_),
      shortcut_(loadChoice<ShortcutPreset>(Keys::shortcut), &objectWillChange_),
      storedInputDeviceUID_(validatedInputUID(defaults_->string(Keys::inputDeviceUID)),
                            &objectWillChange_),
      language_(loadChoice<Language>(Keys::language), &objectWillChange_),
      retention_(loadChoice<RetentionPolicy>(Keys::retention), &objectWillChange_),
      saveTranscriptHistory_(validatedBoolean(defaults_->value(Keys::saveTranscriptHistory), true),
                             &objectWillChange_),
      handsFreeEnabled_(validatedBoolean(defaults_->value(Keys::handsFreeEnabled)),
                        &objectWillChange_),
      interactionSoundsEnabled_(validatedBoolean(defaults_->value(Keys::interactionSoundsEnabled)),
                                &objectWillChange_),
      overlayPosition_(loadChoice<OverlayPosition>(Keys::overlayPosition), &objectWillChange_) {}

template <class E>
E SettingsStore::loadChoice(std::string_view key) const {
  // A missing key or an unknown text falls back to the first case; matching is exact, so a text
  // that differs only in letter case is unknown.
  return choiceFromRawValue<E>(defaults_->string(key).value_or("")).value_or(firstCase<E>());
}

std::string SettingsStore::validatedInputUID(const std::optional<std::string>& value) {
  // A missing UID or one made only of whitespace becomes systemInputUID; any other text is kept as
  // given, without trimming.
  if (!value || platform::unicode::trimmingWhitespaceAndNewlines(*value).empty()) {
    return std::string(systemInputUID);
  }
  return *value;
}

bool SettingsStore::validatedBoolean(const std::optional<platform::DefaultsValue>& value,
                                     bool fallback) {
  return storedBoolean(value).value_or(fallback);
}

void SettingsStore::persist(platform::DefaultsValue value, std::string_view key) {
  defaults_->setValue(key, std::move(value));
}

template <class E>
void SettingsStore::assignChoice(platform::Published<E>& field, E value, std::string_view key) {
  // The published field changes before the value is written to the defaults.
  field.set(value);
  // The choice is stored as the case's raw text, which loadChoice reads back.
  persist(std::string(rawValue(value)), key);
}

void SettingsStore::assignSwitch(platform::Published<bool>& field, bool value,
                                 std::string_view key) {
  field.set(value);
  persist(value, key);
}

void SettingsStore::setOutputMode(OutputMode value) {
  assignChoice(outputMode_, value, Keys::outputMode);
}
void SettingsStore::setShortcut(ShortcutPreset value) {
  assignChoice(shortcut_, value, Keys::shortcut);
}
void SettingsStore::setLanguage(Language value) {
  assignChoice(language_, value, Keys::language);
}
void SettingsStore::setRetention(RetentionPolicy value) {
  assignChoice(retention_, value, Keys::retention);
}
void SettingsStore::setOverlayPosition(OverlayPosition value) {
  assignChoice(overlayPosition_, value, Keys::overlayPosition);
}

void SettingsStore::setSaveTranscriptHistory(bool value) {
  assignSwitch(saveTranscriptHistory_, value, Keys::saveTranscriptHistory);
}
void SettingsStore::setHandsFreeEnabled(bool value) {
  assignSwitch(handsFreeEnabled_, value, Keys::handsFreeEnabled);
}
void SettingsStore::setInteractionSoundsEnabled(bool value) {
  assignSwitch(interactionSoundsEnabled_, value, Keys::interactionSoundsEnabled);
}

void SettingsStore::setInputDeviceUID(std::string value) {
  // Validation comes first, so an all-whitespace UID is both published and stored as
  // systemInputUID.
  auto validated = validatedInputUID(value);
  storedInputDeviceUID_.set(validated);
  persist(std::move(validated), Keys::inputDeviceUID);
}

std::optional<std::string> languageCode(SettingsStore::Language language) {
  // automatic has no code; every other language's code is its raw stored text.
  if (language == SettingsStore::Language::automatic) return std::nullopt;
  return std::string(rawValue(language));
}

}  // namespace quorvane
