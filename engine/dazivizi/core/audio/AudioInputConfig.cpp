/*
 * Codes a channel mode as JSON keyed by its case, and hashes devices and channel modes for hashed
 * containers. Each hash covers what the defaulted equality compares, given the values the
 * factories set, so equal values hash alike.
 */
#include "engine/dazivizi/core/audio/AudioInputConfig.h"

namespace dazivizi {

namespace {

constexpr std::string_view kSpecificChannel = "specificChannel";
constexpr std::string_view kSumChannels = "sumChannels";
// The key under which a case's payload sits inside its case object.
constexpr std::string_view kPayload = "_0";

// The mix is not symmetric in its two arguments, so the order of the values fed in affects the
// result.
std::size_t combine(std::size_t seed, std::size_t value) {
  return seed ^ (value + 0x9e3779b97f4a7c15ull + (seed << 6) + (seed >> 2));
}

}  // namespace

deriviz::Json AudioInputConfig::ChannelMode::encode() const {
  deriviz::KeyedEncoder payload;
  switch (case_) {
    case Case::specificChannel:
      payload.encode(kPayload, channel_);
      break;
    case Case::sumChannels:
      // An absent list writes no "_0", giving {"sumChannels": {}}, which decode reads back as an
      // absent list.
      payload.encodeIfPresent(kPayload, channels_);
      break;
  }
  deriviz::Json object = deriviz::Json::object();
  object[std::string(case_ == Case::specificChannel ? kSpecificChannel : kSumChannels)] =
      std::move(payload).finish();
  return object;
}

AudioInputConfig::ChannelMode AudioInputConfig::ChannelMode::decode(const deriviz::Json& json,
                                                                    std::string_view where) {
  const deriviz::KeyedDecoder container(json, std::string(where));
  const bool specific = container.contains(kSpecificChannel);
  const bool sum = container.contains(kSumChannels);
  // Both case keys or neither fails; other keys in the object are not looked at.
  if (specific == sum) {
    throw deriviz::DecodingError(deriviz::DecodingError::Kind::typeMismatch, std::string(where),
                                 "Invalid number of keys found, expected one.");
  }
  const std::string_view key = specific ? kSpecificChannel : kSumChannels;
  // The payload decoder's path includes the case key, so an error inside the payload names the
  // case it came from.
  const deriviz::KeyedDecoder payload(json.at(std::string(key)),
                                      deriviz::coding::pathJoin(where, key));
  if (specific) return specificChannel(payload.decode<std::int64_t>(kPayload));
  return sumChannels(payload.decodeIfPresent<std::vector<std::int64_t>>(kPayload));
}

}  // namespace dazivizi

std::size_t std::hash<dazivizi::AudioDevice>::operator()(
    const dazivizi::AudioDevice& device) const noexcept {
  return dazivizi::combine(std::hash<std::uint32_t>{}(device.id),
                           std::hash<std::string>{}(device.name));
}

std::size_t std::hash<dazivizi::AudioInputConfig::ChannelMode>::operator()(
    const dazivizi::AudioInputConfig::ChannelMode& mode) const noexcept {
  using Case = dazivizi::AudioInputConfig::ChannelMode::Case;
  // The case goes in first, so specificChannel(0) and sumChannels({0}) start from different seeds.
  std::size_t seed = std::hash<int>{}(static_cast<int>(mode.kind()));
  if (mode.kind() == Case::specificChannel) {
    return dazivizi::combine(seed, std::hash<std::int64_t>{}(mode.channel()));
  }
  // Presence is mixed in so an absent list and an empty one, which compare unequal, feed different
  // values into the hash.
  seed = dazivizi::combine(seed, mode.channels().has_value());
  for (std::int64_t channel : mode.channels().value_or(std::vector<std::int64_t>{})) {
    seed = dazivizi::combine(seed, std::hash<std::int64_t>{}(channel));
  }
  return seed;
}
