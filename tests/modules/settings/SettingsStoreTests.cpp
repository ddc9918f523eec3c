/*
 * Tests the settings store against two key-value backends. An in-memory map checks what each
 * stored value loads as and what each setter writes. A JSON file backend covers round trips, file
 * mode, hostile input and the default config folder location. Loaded gathers every getter into one
 * comparable value, read fills it from a store, and with builds an expected Loaded by editing the
 * fallbacks. Load cases each get a fresh backend, while the JSON tests share one file on disk
 * across stores opened one after another.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "modules/settings/SettingsStore.h"
#include "platform/foundation/KeyValueDefaults.h"
#include "platform/foundation/testing/TemporaryFolder.h"

using platform::DefaultsValue;
using quorvane::SettingsStore;
using Contents = std::map<std::string, DefaultsValue, std::less<>>;

namespace {

// Each field starts at the value a store is expected to report when nothing usable is stored, so
// Loaded{} is the expected result of any fallback case.
struct Loaded {
  SettingsStore::OutputMode outputMode = SettingsStore::OutputMode::automatic;
  SettingsStore::ShortcutPreset shortcut = SettingsStore::ShortcutPreset::fn;
  std::string inputDeviceUID = "system-default";
  SettingsStore::Language language = SettingsStore::Language::automatic;
  SettingsStore::RetentionPolicy retention = SettingsStore::RetentionPolicy::keep;
  bool saveTranscriptHistory = true;
  bool handsFreeEnabled = false;
  bool interactionSoundsEnabled = false;
  SettingsStore::OverlayPosition overlayPosition = SettingsStore::OverlayPosition::bottom;
  // Defaulted equality lets one EXPECT_EQ compare all nine settings at once.
  friend bool operator==(const Loaded&, const Loaded&) = default;
};

// Braced initialisation follows field order, so the getter list must stay in the same order as
// Loaded's fields.
Loaded read(const SettingsStore& store) {
  return {store.outputMode(),       store.shortcut(),
          store.inputDeviceUID(),   store.language(),
          store.retention(),        store.saveTranscriptHistory(),
          store.handsFreeEnabled(), store.interactionSoundsEnabled(),
          store.overlayPosition()};
}

struct LoadCase {
  std::string name;
  Contents stored;
  Loaded expected;
};

// Starts from the fallback values and applies the caller's edit, so each case names only the
// settings it expects to differ.
Loaded with(auto change) {
  Loaded loaded;
  change(loaded);
  return loaded;
}

}  // namespace

TEST(SettingsStore, LoadsEachStoredValueOrFallsBackAndWritesNothing) {
  using L = SettingsStore::Language;
  // Language accepts only the exact lower-case code: "en" loads english, while "EN" and "english"
  // fall back. Switches accept only JSON booleans, not 0, 1 or "YES". The device identifier falls
  // back when it is made only of whitespace, including Unicode separators, but keeps surrounding
  // spaces. The integer 42 loads as the text "42", while a boolean falls back.
  const std::vector<LoadCase> cases = {
      {"empty domain", {}, Loaded{}},
      {"language code", {{"language", std::string("en")}}, with([](Loaded& l) {
         l.language = L::english;
       })},
      {"upper-case code", {{"language", std::string("EN")}}, Loaded{}},
      {"language word", {{"language", std::string("english")}}, Loaded{}},
      {"every choice",
       {{"outputMode", std::string("clipboardOnly")},
        {"shortcut", std::string("controlShiftSpace")},
        {"retention", std::string("sevenDays")},
        {"overlayPosition", std::string("high")}},
       with([](Loaded& l) {
         l.outputMode = SettingsStore::OutputMode::clipboardOnly;
         l.shortcut = SettingsStore::ShortcutPreset::controlShiftSpace;
         l.retention = SettingsStore::RetentionPolicy::sevenDays;
         l.overlayPosition = SettingsStore::OverlayPosition::high;
       })},
      {"number for the shortcut", {{"shortcut", std::int64_t{1}}}, Loaded{}},
      {"integer 0 for a switch", {{"saveTranscriptHistory", std::int64_t{0}}}, Loaded{}},
      {"boolean false", {{"saveTranscriptHistory", false}}, with([](Loaded& l) {
         l.saveTranscriptHistory = false;
       })},
      {"boolean true",
       {{"handsFreeEnabled", true}, {"interactionSoundsEnabled", true}},
       with([](Loaded& l) { l.handsFreeEnabled = l.interactionSoundsEnabled = true; })},
      {"text YES", {{"handsFreeEnabled", std::string("YES")}}, Loaded{}},
      {"integer 1 for a switch", {{"interactionSoundsEnabled", std::int64_t{1}}}, Loaded{}},
      {"three spaces", {{"inputDeviceUID", std::string("   ")}}, Loaded{}},
      {"a line break", {{"inputDeviceUID", std::string("\n")}}, Loaded{}},
      {"a paragraph separator", {{"inputDeviceUID", std::string("\u2029\u00a0")}}, Loaded{}},
      {"spaces kept", {{"inputDeviceUID", std::string(" mic-1 ")}}, with([](Loaded& l) {
         l.inputDeviceUID = " mic-1 ";
       })},
      {"number 42", {{"inputDeviceUID", std::int64_t{42}}}, with([](Loaded& l) {
         l.inputDeviceUID = "42";
       })},
      {"boolean device", {{"inputDeviceUID", true}}, Loaded{}},
      {"unknown retention", {{"retention", std::string("forever")}}, Loaded{}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own in-memory defaults seeded with its stored map, so cases cannot leak
    // into one another.
    auto defaults = std::make_shared<platform::InMemoryDefaults>(c.stored);
    SettingsStore store(defaults);
    EXPECT_EQ(read(store), c.expected);
    // Loading must leave the backing contents exactly as seeded, even for values that fell back.
    EXPECT_EQ(defaults->contents(), c.stored);  // nothing written back
  }
}

TEST(SettingsStore, EveryAssignmentAnnouncesBeforeStoringAndWritesItsKey) {
  auto defaults = std::make_shared<platform::InMemoryDefaults>();
  SettingsStore store(defaults);
  std::vector<std::string> events;
  // The handler reads the store's language at the moment it fires, which shows whether the
  // announcement comes before or after the new value is stored; the connection is held in a local
  // so it stays alive.
  auto announcement = store.objectWillChange().connect([&] {
    events.push_back("will change, holding " + std::string(quorvane::rawValue(store.language())));
  });
  // A plain subscription delivers the current value at once, which is why the expected events
  // begin with "value auto".
  auto stream = store.languagePublisher().subscribe([&](const SettingsStore::Language& value) {
    events.push_back("value " + std::string(quorvane::rawValue(value)));
  });

  // Assigning an equal value still announces and republishes, adding "will change, holding auto"
  // then "value auto".
  store.setLanguage(SettingsStore::Language::automatic);  // equal to the current value
  store.setLanguage(SettingsStore::Language::japanese);
  // For japanese the announcement still sees "auto", so objectWillChange fires before the value is
  // stored and before "ja" is published.
  EXPECT_EQ(events,
            (std::vector<std::string>{"value auto", "will change, holding auto", "value auto",
                                      "will change, holding auto", "value ja"}));
  // The language is written as its raw code, the same form the loader accepts.
  EXPECT_EQ(defaults->value("language"), DefaultsValue(std::string("ja")));

  // The key is written even though the value is unchanged, so it appears in the previously empty
  // defaults.
  store.setHandsFreeEnabled(false);  // unchanged, still written
  EXPECT_EQ(defaults->value("handsFreeEnabled"), DefaultsValue(false));
  store.setOutputMode(SettingsStore::OutputMode::clipboardOnly);
  EXPECT_EQ(defaults->value("outputMode"), DefaultsValue(std::string("clipboardOnly")));
}

TEST(SettingsStore, DeviceAssignmentValidatesBeforeStoringAndWriting) {
  auto defaults = std::make_shared<platform::InMemoryDefaults>();
  SettingsStore store(defaults);
  std::vector<std::string> seen;
  // Unlike subscribe, subscribeToChanges does not deliver the current value, so seen holds only
  // the two assignments below.
  auto stream = store.inputDeviceUIDPublisher().subscribeToChanges(
      [&](const std::string& v) { seen.push_back(v); });
  // An empty identifier is replaced by "system-default" before it is stored, published and
  // written.
  store.setInputDeviceUID("");
  EXPECT_EQ(store.inputDeviceUID(), "system-default");
  EXPECT_EQ(defaults->value("inputDeviceUID"), DefaultsValue(std::string("system-default")));
  // Surrounding spaces survive the setter, as they do in the loader.
  store.setInputDeviceUID(" usb ");
  EXPECT_EQ(store.inputDeviceUID(), " usb ");
  EXPECT_EQ(seen, (std::vector<std::string>{"system-default", " usb "}));
}

TEST(SettingsStore, UnusableStoredTextStaysUntilTheSettingIsAssigned) {
  auto defaults =
      std::make_shared<platform::InMemoryDefaults>(Contents{{"retention", std::string("forever")}});
  SettingsStore store(defaults);
  // Assigning another setting does not rewrite the unusable retention text.
  store.setLanguage(SettingsStore::Language::spanish);
  EXPECT_EQ(defaults->value("retention"), DefaultsValue(std::string("forever")));
  // Only assigning retention itself replaces the stored text.
  store.setRetention(SettingsStore::RetentionPolicy::deleteAfterTranscription);
  EXPECT_EQ(defaults->value("retention"), DefaultsValue(std::string("deleteAfterTranscription")));
}

TEST(SettingsStore, ChoicesListTheirCasesWithTitles) {
  using quorvane::allCases;
  using quorvane::title;
  // Six language cases, automatic among them.
  EXPECT_EQ(allCases<SettingsStore::Language>().size(), 6u);
  EXPECT_EQ(title(SettingsStore::Language::tagalog), "Tagalog");
  EXPECT_EQ(title(SettingsStore::RetentionPolicy::sevenDays), "Delete after 7 days");
  EXPECT_EQ(title(SettingsStore::ShortcutPreset::optionSpace), "Alt + Space");
  EXPECT_EQ(title(SettingsStore::OutputMode::automatic), "Automatic insertion");
  // automatic has no language code, while the other cases map to one, such as "zh" for chinese.
  EXPECT_EQ(quorvane::languageCode(SettingsStore::Language::automatic), std::nullopt);
  EXPECT_EQ(quorvane::languageCode(SettingsStore::Language::chinese), "zh");
  // allCases returns the cases in the order bottom, raised, high.
  EXPECT_EQ(
      allCases<SettingsStore::OverlayPosition>(),
      (std::vector{SettingsStore::OverlayPosition::bottom, SettingsStore::OverlayPosition::raised,
                   SettingsStore::OverlayPosition::high}));
}

TEST(SettingsStore, RetentionErrorsDescribeThemselves) {
  // The description names only the file name "odd.wav", not the whole path.
  auto unsafe = SettingsStore::RetentionError::unsafeRecording("/data/recordings/odd.wav");
  EXPECT_EQ(unsafe.description(), "Quorvane refused to delete an unsafe recording: odd.wav");
  EXPECT_EQ(SettingsStore::RetentionError::invalidRecordingsDirectory().description(),
            "The recordings folder is unavailable or unsafe.");
  // Equality compares the path as well as the case, so a different file makes two errors unequal.
  EXPECT_EQ(unsafe, SettingsStore::RetentionError::unsafeRecording("/data/recordings/odd.wav"));
  EXPECT_FALSE(unsafe ==
               SettingsStore::RetentionError::unsafeRecording("/data/recordings/other.wav"));
}

TEST(SettingsStore, JsonFileDefaultsKeepTheKindsAcrossARoundTrip) {
  // The process id keeps concurrent runs apart, and removing the folder first keeps stale files
  // from an earlier run out of the result.
  auto folder =
      std::filesystem::temp_directory_path() / ("qv-settings-" + std::to_string(::getpid()));
  std::filesystem::remove_all(folder);
  // The nested folder does not exist yet, so the first write has to create its parents.
  auto file = folder / "Quorvane" / "defaults.json";
  {
    // The scope destroys this store before the file is reopened.
    SettingsStore store(std::make_shared<platform::JsonFileDefaults>(file));
    store.setLanguage(SettingsStore::Language::tagalog);
    store.setSaveTranscriptHistory(false);
    store.setInputDeviceUID("mic 7");
    // The file already exists before the store is destroyed, so writes happen in the setters, not
    // at destruction.
    EXPECT_TRUE(std::filesystem::exists(file));
  }
  struct stat info {};
  ASSERT_EQ(::stat(file.c_str(), &info), 0);
  // Only the owner may read or write the file.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  // A number written by hand keeps its kind: it is no boolean for a switch.
  platform::JsonFileDefaults raw(file);
  // Writes through a second backend on the same file, bypassing the store's setters.
  raw.setValue("handsFreeEnabled", std::int64_t{1});
  raw.setValue("interactionSoundsEnabled", true);

  // A fresh backend rereads the file, so these values come from disk.
  SettingsStore reloaded(std::make_shared<platform::JsonFileDefaults>(file));
  EXPECT_EQ(reloaded.language(), SettingsStore::Language::tagalog);
  EXPECT_FALSE(reloaded.saveTranscriptHistory());
  EXPECT_EQ(reloaded.inputDeviceUID(), "mic 7");
  // The integer 1 keeps its kind through the round trip and so falls back to false, while the
  // stored boolean true loads.
  EXPECT_FALSE(reloaded.handsFreeEnabled());
  EXPECT_TRUE(reloaded.interactionSoundsEnabled());
  // Replaced atomically: nothing but the file itself is left in its folder.
  std::vector<std::string> names;
  // Lists the folder to check that no temporary file is left after the replacements.
  for (const auto& entry : std::filesystem::directory_iterator(file.parent_path())) {
    names.push_back(entry.path().filename().string());
  }
  EXPECT_EQ(names, (std::vector<std::string>{"defaults.json"}));
  std::filesystem::remove_all(folder);
}

TEST(SettingsStore, HostileDefaultsFilesNeitherStopTheStartNorLaterSaves) {
  platform::testing::TemporaryFolder folder;
  auto file = folder.path() / "defaults.json";
  {
    // 1e400 is beyond the range of a double. The store still opens, and none of the file's values
    // are used: even the valid shortcut falls back to fn.
    std::ofstream(file) << R"({"language": 1e400, "shortcut": "optionSpace"})";
    SettingsStore store(std::make_shared<platform::JsonFileDefaults>(file));
    EXPECT_EQ(store.language(), SettingsStore::Language::automatic);
    EXPECT_EQ(store.shortcut(), SettingsStore::ShortcutPreset::fn);
  }
  {
    // A device identifier the file cannot hold is not kept; the settings after it still are.
    SettingsStore store(std::make_shared<platform::JsonFileDefaults>(file));
    // The byte 0xFF makes text the JSON file cannot hold; the setter must not throw, and the value
    // is not kept.
    store.setInputDeviceUID("alsa_input.\xFF");
    // This later assignment must still be saved after the failed device write.
    store.setLanguage(SettingsStore::Language::japanese);
  }
  SettingsStore reloaded(std::make_shared<platform::JsonFileDefaults>(file));
  EXPECT_EQ(reloaded.language(), SettingsStore::Language::japanese);
  // The reloaded store reports systemInputUID because the unusable identifier was never kept.
  EXPECT_EQ(reloaded.inputDeviceUID(), SettingsStore::systemInputUID);
}

TEST(SettingsStore, WithoutDefaultsUsesTheConfigFolderDefaultsFile) {
  platform::testing::TemporaryFolder home;
  // The pointer from getenv may not survive setenv, so its text is copied before the variable is
  // changed.
  const char* saved = std::getenv("XDG_CONFIG_HOME");
  std::optional<std::string> previous = saved ? std::optional<std::string>(saved) : std::nullopt;
  ::setenv("XDG_CONFIG_HOME", (home.path() / "config").c_str(), 1);
  {
    // A store built without defaults puts its file at config/Quorvane/defaults.json under
    // XDG_CONFIG_HOME.
    SettingsStore store;
    store.setShortcut(SettingsStore::ShortcutPreset::optionSpace);
  }
  EXPECT_TRUE(std::filesystem::exists(home.path() / "config" / "Quorvane" / "defaults.json"));
  // A second store built the same way reads back what the first one wrote.
  EXPECT_EQ(SettingsStore().shortcut(), SettingsStore::ShortcutPreset::optionSpace);
  // Restoring or unsetting the variable keeps it from leaking into later tests in the same
  // process.
  if (previous) {
    ::setenv("XDG_CONFIG_HOME", previous->c_str(), 1);
  } else {
    ::unsetenv("XDG_CONFIG_HOME");
  }
}
