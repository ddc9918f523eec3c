#pragma once

#include <array>
#include <optional>
#include <string_view>
#include <vector>

namespace quorvane {

// One case of a stored choice: the case, the text kept in the defaults, and the display text
// (empty where the choice has none).
template <class E>
struct ChoiceCase {
  E value;
  std::string_view rawValue;
  std::string_view title;
};

// Specialised for each choice enumeration with `static constexpr std::array cases`, in the order
// the choice lists its cases (also the order pickers show them).
template <class E>
struct ChoiceTable;

template <class E>
constexpr std::string_view rawValue(E value) {
  for (const auto& c : ChoiceTable<E>::cases) {
    if (c.value == value) return c.rawValue;
  }
  return {};
}

template <class E>
constexpr std::string_view title(E value) {
  for (const auto& c : ChoiceTable<E>::cases) {
    if (c.value == value) return c.title;
  }
  return {};
}

// The case whose raw value is exactly `text` (whole text, case-sensitive).
template <class E>
constexpr std::optional<E> choiceFromRawValue(std::string_view text) {
  for (const auto& c : ChoiceTable<E>::cases) {
    if (c.rawValue == text) return c.value;
  }
  return std::nullopt;
}

template <class E>
std::vector<E> allCases() {
  std::vector<E> all;
  for (const auto& c : ChoiceTable<E>::cases) all.push_back(c.value);
  return all;
}

}  // namespace quorvane
