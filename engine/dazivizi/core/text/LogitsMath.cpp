/*
 * Computes the maximum, the first position of the maximum, threshold tests and sums of
 * exponentials straight on half-precision logits, without converting the array to float.
 * Comparisons use 16-bit keys built from the bit patterns so that integer order matches value
 * order, which lets SIMD integer max and compare instructions stand in for float ones; NaN
 * patterns are skipped in every scan. Each public function picks an AVX-512, AVX2 or scalar
 * routine through CPU checks cached in function statics. Each vector routine passes its leftover
 * tail, shorter than one vector, to the scalar version. HalfView supplies the contiguous span they
 * all read.
 */
#include "engine/dazivizi/core/text/LogitsMath.h"

#include <cmath>
#include <limits>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "platform/ml/Half.h"

namespace dazivizi::logits {

using platform::ml::Half;

namespace {

// Half-precision bit patterns as 16-bit integers that order like the values they encode.
inline std::int16_t orderKey(std::uint16_t bits) {
  // A set sign bit makes the pattern negative as int16, and flipping the 15 magnitude bits
  // reverses the order among negatives. Example: −1.0 (0xBC00) becomes key −15361, −2.0 (0xC000)
  // becomes −16385 and +1.0 stays 15360; −0 becomes −1, just below +0.
  const auto value = static_cast<std::int16_t>(bits);
  return static_cast<std::int16_t>(value < 0 ? value ^ 0x7fff : value);
}

inline bool isNaN(std::uint16_t bits) {
  return (bits & 0x7c00u) == 0x7c00u && (bits & 0x03ffu) != 0;
}

std::int16_t maxKeyPortable(std::span<const std::uint16_t> bits) {
  // Non-NaN keys lie in −31745…31744 (negative to positive infinity), so this start is below all
  // of them and is what an empty or all-NaN span returns.
  std::int16_t best = std::numeric_limits<std::int16_t>::min();
  for (const std::uint16_t b : bits) {
    if (!isNaN(b)) best = std::max(best, orderKey(b));
  }
  return best;
}

// The scalar path, also used for every vector tail; the −87 floor keeps tiny terms positive
// instead of underflowing to zero, as the vector paths' −126 clamp does.
float sumExpPortable(std::span<const std::uint16_t> bits, float shift, float scale) {
  float sum = 0;
  for (const std::uint16_t b : bits) {
    const float x = Half::fromBits(b).toFloat();
    if (std::isnan(x)) continue;
    sum += std::exp(std::max((x - shift) * scale, -87.0f));
  }
  return sum;
}

#if defined(__x86_64__)

// The arithmetic shift turns the sign into all ones or all zeros, and masking that with 0x7fff
// reproduces orderKey's xor; NaN lanes are swapped for the lowest key before the max.
__attribute__((target("avx2"))) std::int16_t maxKeyAvx2(std::span<const std::uint16_t> bits) {
  const std::size_t n = bits.size();
  const auto* data = bits.data();
  const __m256i lowest = _mm256_set1_epi16(std::numeric_limits<std::int16_t>::min());
  __m256i best = lowest;
  const __m256i magnitude = _mm256_set1_epi16(0x7fff);
  const __m256i exponent = _mm256_set1_epi16(0x7c00);
  std::size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(data + i));
    const __m256i key = _mm256_xor_si256(v, _mm256_and_si256(_mm256_srai_epi16(v, 15), magnitude));
    // NaN: every exponent bit set and a non-zero significand, i.e. |v| above 0x7c00.
    const __m256i nan = _mm256_cmpgt_epi16(_mm256_and_si256(v, magnitude), exponent);
    best = _mm256_max_epi16(best, _mm256_blendv_epi8(key, lowest, nan));
  }
  alignas(32) std::int16_t lanes[16];
  _mm256_store_si256(reinterpret_cast<__m256i*>(lanes), best);
  std::int16_t result = maxKeyPortable(bits.subspan(i));
  for (const auto lane : lanes) result = std::max(result, lane);
  return result;
}

// The vector loop needs no NaN test: NaN patterns map to keys outside −31745…31744, so they never
// equal a key from maxKey. movemask gives two bits per 16-bit lane, so the lowest set bit halved
// is the lane index, and scanning from the start returns the earliest match; a key found nowhere
// yields 0.
__attribute__((target("avx2"))) std::size_t firstKeyAvx2(std::span<const std::uint16_t> bits,
                                                         std::int16_t key) {
  const std::size_t n = bits.size();
  const auto* data = bits.data();
  const __m256i magnitude = _mm256_set1_epi16(0x7fff);
  const __m256i wanted = _mm256_set1_epi16(key);
  std::size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(data + i));
    const __m256i k = _mm256_xor_si256(v, _mm256_and_si256(_mm256_srai_epi16(v, 15), magnitude));
    const auto mask = static_cast<unsigned>(_mm256_movemask_epi8(_mm256_cmpeq_epi16(k, wanted)));
    if (mask != 0) return i + static_cast<std::size_t>(__builtin_ctz(mask)) / 2;
  }
  for (; i < n; ++i) {
    if (!isNaN(data[i]) && orderKey(data[i]) == key) return i;
  }
  return 0;
}

// exp of eight half-precision logits: 2^t with t = x × a + b, split as 2^i × 2^f with f in
// [−0.5, 0.5]; NaN counts as 0.
__attribute__((target("avx2,fma,f16c"))) inline __m256 expTerm(__m128i halves, __m256 a, __m256 b) {
  const __m256 x = _mm256_cvtph_ps(halves);
  // A NaN first operand makes max answer its second.
  const __m256 t = _mm256_min_ps(_mm256_max_ps(_mm256_fmadd_ps(x, a, b), _mm256_set1_ps(-126.0f)),
                                 _mm256_setzero_ps());
  // Default rounding is to nearest, so f = t − whole lies in [−0.5, 0.5]; with whole at least −126
  // and p near 1 the result stays a normal float.
  const __m256i whole = _mm256_cvtps_epi32(t);
  const __m256 f = _mm256_sub_ps(t, _mm256_cvtepi32_ps(whole));
  __m256 p = _mm256_fmadd_ps(_mm256_set1_ps(0.0013333558146428443f), f,
                             _mm256_set1_ps(0.009618129107628477f));
  p = _mm256_fmadd_ps(p, f, _mm256_set1_ps(0.05550410866482158f));
  p = _mm256_fmadd_ps(p, f, _mm256_set1_ps(0.2402265069591007f));
  p = _mm256_fmadd_ps(p, f, _mm256_set1_ps(0.6931471805599453f));
  p = _mm256_fmadd_ps(p, f, _mm256_set1_ps(1.0f));
  // Adding whole to the exponent field multiplies p by 2^whole. Example with shift 10, scale 1, x
  // 8: t = −2 × 1.4427 = −2.885, whole = −3, f = 0.115, p ≈ 1.083, result ≈ 0.1354 against e^−2 =
  // 0.1353.
  const __m256i scaled = _mm256_add_epi32(_mm256_castps_si256(p), _mm256_slli_epi32(whole, 23));
  // NaN lanes sit at the −126 clamp after the max; this mask makes them exact zeros.
  const __m256 nan = _mm256_cmp_ps(x, x, _CMP_UNORD_Q);
  return _mm256_andnot_ps(nan, _mm256_castsi256_ps(scaled));
}

// a and b fold shift, scale and the change to base 2 into one fused multiply-add: (x − shift) ×
// scale × log2 e. Two accumulators keep consecutive additions independent; since the summation
// order differs from the scalar path, the last bits can differ between processors.
__attribute__((target("avx2,fma,f16c"))) float sumExpAvx2(std::span<const std::uint16_t> bits,
                                                          float shift, float scale) {
  const std::size_t n = bits.size();
  const auto* data = bits.data();
  const float log2e = 1.4426950408889634f;
  const __m256 a = _mm256_set1_ps(scale * log2e);
  const __m256 b = _mm256_set1_ps(-shift * scale * log2e);
  __m256 sum0 = _mm256_setzero_ps();
  __m256 sum1 = _mm256_setzero_ps();
  std::size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    sum0 = _mm256_add_ps(
        sum0, expTerm(_mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i)), a, b));
    sum1 = _mm256_add_ps(
        sum1, expTerm(_mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i + 8)), a, b));
  }
  alignas(32) float lanes[8];
  _mm256_store_ps(lanes, _mm256_add_ps(sum0, sum1));
  float sum = sumExpPortable(bits.subspan(i), shift, scale);
  for (const float lane : lanes) sum += lane;
  return sum;
}

// The same terms sixteen at a time (the degree-5 series of 2^f errs by under 3 parts in
// 10^6 on [−0.5, 0.5]). GCC 12 takes the intrinsics' deliberately undefined
// pass-through operands for uninitialised reads.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
__attribute__((target("avx512f"))) inline __m512 expTerm512(__m256i halves, __m512 a, __m512 b) {
  // max answers its second operand when the first is NaN, so NaN, like negative infinity, lands
  // on the clamp and adds next to nothing. t cannot exceed 0 but by rounding: shift is the max.
  const __m512 t =
      _mm512_max_ps(_mm512_fmadd_ps(_mm512_cvtph_ps(halves), a, b), _mm512_set1_ps(-126.0f));
  const __m512i whole = _mm512_cvtps_epi32(t);
  const __m512 f = _mm512_sub_ps(t, _mm512_cvtepi32_ps(whole));
  __m512 p = _mm512_fmadd_ps(_mm512_set1_ps(0.0013333558146428443f), f,
                             _mm512_set1_ps(0.009618129107628477f));
  p = _mm512_fmadd_ps(p, f, _mm512_set1_ps(0.05550410866482158f));
  p = _mm512_fmadd_ps(p, f, _mm512_set1_ps(0.2402265069591007f));
  p = _mm512_fmadd_ps(p, f, _mm512_set1_ps(0.6931471805599453f));
  p = _mm512_fmadd_ps(p, f, _mm512_set1_ps(1.0f));
  return _mm512_castsi512_ps(
      _mm512_add_epi32(_mm512_castps_si512(p), _mm512_slli_epi32(whole, 23)));
}

// Thirty-two elements per iteration; unlike expTerm, NaN lanes are left at the 2^−126 floor
// instead of being zeroed.
__attribute__((target("avx512f"))) float sumExpAvx512(std::span<const std::uint16_t> bits,
                                                      float shift, float scale) {
  const std::size_t n = bits.size();
  const auto* data = bits.data();
  const float log2e = 1.4426950408889634f;
  const __m512 a = _mm512_set1_ps(scale * log2e);
  const __m512 b = _mm512_set1_ps(-shift * scale * log2e);
  __m512 sum0 = _mm512_setzero_ps();
  __m512 sum1 = _mm512_setzero_ps();
  std::size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    sum0 = _mm512_add_ps(
        sum0, expTerm512(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(data + i)), a, b));
    sum1 = _mm512_add_ps(
        sum1,
        expTerm512(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(data + i + 16)), a, b));
  }
  alignas(64) float lanes[16];
  _mm512_store_ps(lanes, _mm512_add_ps(sum0, sum1));
  float sum = sumExpPortable(bits.subspan(i), shift, scale);
  for (const float lane : lanes) sum += lane;
  return sum;
}

__attribute__((target("avx512f,avx512bw"))) std::int16_t maxKeyAvx512(
    std::span<const std::uint16_t> bits) {
  const std::size_t n = bits.size();
  const auto* data = bits.data();
  const __m512i lowest = _mm512_set1_epi16(std::numeric_limits<std::int16_t>::min());
  const __m512i magnitude = _mm512_set1_epi16(0x7fff);
  const __m512i exponent = _mm512_set1_epi16(0x7c00);
  __m512i best = lowest;
  std::size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    const __m512i v = _mm512_loadu_si512(data + i);
    const __m512i key = _mm512_xor_si512(v, _mm512_and_si512(_mm512_srai_epi16(v, 15), magnitude));
    const __mmask32 nan = _mm512_cmpgt_epi16_mask(_mm512_and_si512(v, magnitude), exponent);
    best = _mm512_max_epi16(best, _mm512_mask_blend_epi16(nan, key, lowest));
  }
  alignas(64) std::int16_t lanes[32];
  _mm512_store_si512(lanes, best);
  std::int16_t result = maxKeyPortable(bits.subspan(i));
  for (const auto lane : lanes) result = std::max(result, lane);
  return result;
}

// number marks lanes with magnitude at most 0x7c00, i.e. every non-NaN pattern including
// infinities, so the masked compare skips NaNs.
__attribute__((target("avx512f,avx512bw"))) bool anyKeyAtLeastAvx512(
    std::span<const std::uint16_t> bits, std::int16_t key) {
  const std::size_t n = bits.size();
  const auto* data = bits.data();
  const __m512i magnitude = _mm512_set1_epi16(0x7fff);
  const __m512i exponent = _mm512_set1_epi16(0x7c00);
  const __m512i wanted = _mm512_set1_epi16(key);
  std::size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    const __m512i v = _mm512_loadu_si512(data + i);
    const __m512i k = _mm512_xor_si512(v, _mm512_and_si512(_mm512_srai_epi16(v, 15), magnitude));
    const __mmask32 number = _mm512_cmple_epi16_mask(_mm512_and_si512(v, magnitude), exponent);
    if (_mm512_mask_cmpge_epi16_mask(number, k, wanted) != 0) return true;
  }
  for (; i < n; ++i) {
    if (!isNaN(data[i]) && orderKey(data[i]) >= key) return true;
  }
  return false;
}

#pragma GCC diagnostic pop

// Each check runs once, on the first call; C++ guarantees the static is initialised once even
// under concurrent calls.
bool hasAvx512() {
  static const bool supported = __builtin_cpu_supports("avx512f");
  return supported;
}

bool hasAvx512Bw() {
  static const bool supported = hasAvx512() && __builtin_cpu_supports("avx512bw");
  return supported;
}

bool hasAvx2() {
  static const bool supported = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma") &&
                                __builtin_cpu_supports("f16c");
  return supported;
}

#endif

// 16-bit vector operations need AVX-512BW, so a processor with AVX-512F alone takes the AVX2
// routine.
std::int16_t maxKey(std::span<const std::uint16_t> bits) {
#if defined(__x86_64__)
  if (hasAvx512Bw()) return maxKeyAvx512(bits);
  if (hasAvx2()) return maxKeyAvx2(bits);
#endif
  return maxKeyPortable(bits);
}

// Inverts orderKey: the xor leaves the sign bit alone and undoes itself. The all-NaN result, the
// int16 minimum, maps to a NaN pattern, so maxValue over only NaNs gives NaN.
float valueOfKey(std::int16_t key) {
  const auto bits = static_cast<std::uint16_t>(key < 0 ? key ^ 0x7fff : key);
  return Half::fromBits(bits).toFloat();
}

}  // namespace

// Walks the axes from last to first, tracking the stride a packed row-major layout would have;
// shape [1, 1, V] with strides [V, V, 1] passes because only the last axis is checked.
HalfView::HalfView(const platform::ml::MultiArray& array) {
  const auto storage = array.storage<Half>();
  const auto& shape = array.shape();
  const auto& strides = array.strides();
  // Densely laid out when every stride is the product of the sizes after it (size-1 axes may
  // have any stride).
  bool dense = true;
  std::int64_t expected = 1;
  for (std::size_t axis = shape.size(); axis > 0; --axis) {
    if (shape[axis - 1] != 1 && strides[axis - 1] != expected) dense = false;
    expected *= shape[axis - 1];
  }
  const auto* base = reinterpret_cast<const std::uint16_t*>(storage.data());
  // A dense array is viewed in place from its first element's storage offset; an empty one keeps
  // offset 0 and an empty span.
  if (dense) {
    std::int64_t first = 0;
    if (array.count() > 0) first = array.offsetOfFlatIndex(0);
    bits_ = {base + first, static_cast<std::size_t>(array.count())};
    return;
  }
  // Otherwise the elements are gathered in forEachOffset's order into copy_, and the span points
  // at that copy.
  copy_.reserve(static_cast<std::size_t>(array.count()));
  array.forEachOffset(
      [&](std::int64_t offset) { copy_.push_back(base[static_cast<std::size_t>(offset)]); });
  bits_ = copy_;
}

float HalfView::operator[](std::size_t i) const {
  return Half::fromBits(bits_[i]).toFloat();
}

// The empty case is caught here because maxKey would give the lowest key, which maps to NaN rather
// than negative infinity.
float maxValue(std::span<const std::uint16_t> bits) {
  if (bits.empty()) return -std::numeric_limits<float>::infinity();
  return valueOfKey(maxKey(bits));
}

// Ties go to the earliest index on both paths; the AVX2 search runs whenever AVX2 is present,
// AVX-512 or not.
std::size_t argMax(std::span<const std::uint16_t> bits) {
  if (bits.empty()) return 0;
  const std::int16_t key = maxKey(bits);
#if defined(__x86_64__)
  if (hasAvx2()) return firstKeyAvx2(bits, key);
#endif
  for (std::size_t i = 0; i < bits.size(); ++i) {
    if (!isNaN(bits[i]) && orderKey(bits[i]) == key) return i;
  }
  return 0;
}

float sumExp(std::span<const std::uint16_t> bits, float shift, float scale) {
#if defined(__x86_64__)
  if (hasAvx512()) return sumExpAvx512(bits, shift, scale);
  if (hasAvx2()) return sumExpAvx2(bits, shift, scale);
#endif
  return sumExpPortable(bits, shift, scale);
}

bool anyAtLeast(std::span<const std::uint16_t> bits, float value) {
  if (std::isnan(value)) return false;
  // The smallest half-precision value at or above `value`: values compare through its key.
  Half bound(value);
  // Conversion to half rounds to nearest, possibly below value; one key up is then the next
  // representable half. Example: 1.0001 rounds to 1.0 (key 15360), so the bound becomes key 15361
  // (1.000977), and any half at or above it is at least 1.0001.
  if (bound.toFloat() < value) {
    const std::int16_t next = static_cast<std::int16_t>(orderKey(bound.bits()) + 1);
    bound = Half::fromBits(static_cast<std::uint16_t>(next < 0 ? next ^ 0x7fff : next));
  }
  if (bound.isNaN()) return false;  // above the largest finite value and infinity
  const std::int16_t key = orderKey(bound.bits());
#if defined(__x86_64__)
  if (hasAvx512Bw()) return anyKeyAtLeastAvx512(bits, key);
#endif
  for (const std::uint16_t b : bits) {
    if (!isNaN(b) && orderKey(b) >= key) return true;
  }
  return false;
}

// Subtracting the maximum keeps every term at most 1 and the sum at least about 1, so exp cannot
// overflow and the log never sees zero. An empty span, or a maximum that is infinite or NaN,
// returns that maximum unchanged.
float logSumExp(std::span<const std::uint16_t> bits) {
  const float top = maxValue(bits);
  if (!std::isfinite(top)) return top;
  return top + std::log(sumExp(bits, top, 1.0f));
}

}  // namespace dazivizi::logits
