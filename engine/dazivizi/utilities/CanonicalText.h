#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

// Text equality as Unicode text: canonically equivalent texts (precomposed "é" and "e" with a
// combining accent) are equal, and hash alike.
namespace dazivizi::text {

bool canonicallyEqual(std::string_view a, std::string_view b);
std::size_t canonicalHash(std::string_view text);

// Mixes `value` into `seed`.
inline void hashCombine(std::size_t& seed, std::size_t value) {
  seed ^= value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
}

// A float's hash that agrees with its equality: +0.0 and -0.0 hash alike.
std::size_t floatHash(float value);

// A token sequence's hash that agrees with its equality: length and order count.
std::size_t tokensHash(const std::vector<std::int64_t>& tokens);

}  // namespace dazivizi::text
