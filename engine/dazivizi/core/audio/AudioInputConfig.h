#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/deriviz-core/JsonCoding.h"

namespace dazivizi {

// One audio input device of the machine: its system identifier and its name.
struct AudioDevice {
  std::uint32_t id = 0;
  std::string name;
  friend bool operator==(const AudioDevice&, const AudioDevice&) = default;
};

// Which channels of a multi-channel source make up the mono signal the engine transcribes.
// A single-channel source passes through unchanged whatever the mode.
struct AudioInputConfig {
  class ChannelMode {
   public:
    enum class Case { specificChannel, sumChannels };

    // The one channel of this zero-based index; an index outside the source selects channel 0.
    static ChannelMode specificChannel(std::int64_t index) {
      return ChannelMode(Case::specificChannel, index, std::nullopt);
    }
    // The listed channels summed and rescaled to the loudest one's peak; no list or an empty one
    // means every channel. Indices outside the source are dropped, repeats add again.
    static ChannelMode sumChannels(std::optional<std::vector<std::int64_t>> channels = {}) {
      return ChannelMode(Case::sumChannels, 0, std::move(channels));
    }

    Case kind() const { return case_; }
    // The channel of specificChannel.
    std::int64_t channel() const { return channel_; }
    // The list of sumChannels.
    const std::optional<std::vector<std::int64_t>>& channels() const { return channels_; }

    // {"specificChannel": {"_0": 2}}, {"sumChannels": {"_0": [0, 1]}}, {"sumChannels": {}}.
    deriviz::Json encode() const;
    // Throws deriviz::DecodingError; "Invalid number of keys found, expected one." unless exactly
    // one case key is present.
    static ChannelMode decode(const deriviz::Json& json, std::string_view where = "");

    friend bool operator==(const ChannelMode&, const ChannelMode&) = default;

   private:
    ChannelMode(Case kind, std::int64_t channel, std::optional<std::vector<std::int64_t>> channels)
        : case_(kind), channel_(channel), channels_(std::move(channels)) {}
    Case case_;
    std::int64_t channel_;
    std::optional<std::vector<std::int64_t>> channels_;
  };

  ChannelMode channelMode = ChannelMode::sumChannels();
};

}  // namespace dazivizi

template <>
struct std::hash<dazivizi::AudioDevice> {
  std::size_t operator()(const dazivizi::AudioDevice& device) const noexcept;
};

template <>
struct std::hash<dazivizi::AudioInputConfig::ChannelMode> {
  std::size_t operator()(const dazivizi::AudioInputConfig::ChannelMode& mode) const noexcept;
};
