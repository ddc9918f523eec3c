/*
 * Turns one window of 16 kHz audio into a log-mel spectrogram. The factory checks the manifest's
 * input and output shapes, builds the model and records the window length and output element type.
 * The constructor builds the sparse mel filters and the Hann window, and forces creation of the
 * single FFT plan that every model in the process shares. predict gathers the possibly strided
 * input into contiguous floats and calls compute. compute frames the audio with reflection at both
 * ends, runs the FFT, applies the filters and then the log, floor and rescale; predict rounds the
 * result to float16 when the manifest asks for it.
 */
#include "platform/ml/LogMelSpectrogramModel.h"

#include <fftw3.h>
#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <numbers>

#include "platform/ml/Half.h"
#include "platform/ml/ModelError.h"
#include "platform/ml/MultiArray.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace platform::ml {

namespace {

// Half the FFT length, 200 samples. Frame t starts at t × 160 − 200, so it is centred on sample t
// × 160.
constexpr int kPad = LogMelSpectrogramModel::kFFTLength / 2;
constexpr double kMaxFrequency = 8000;

// FFTW's planner is not thread-safe, its plans are: one plan for the process, made once, run
// from any thread on arrays from fftwf_malloc (which have the alignment it was planned with).
const fftwf_plan& realFFTPlan() {
  // A function-local static is initialised once, even under concurrent first calls. The plan is
  // made on scratch arrays that are freed at once; later transforms pass their own arrays through
  // fftwf_execute_dft_r2c.
  static const fftwf_plan plan = [] {
    float* in = fftwf_alloc_real(LogMelSpectrogramModel::kFFTLength);
    fftwf_complex* out = fftwf_alloc_complex(LogMelSpectrogramModel::kBinCount);
    // Patient planning costs a few hundred milliseconds once and halves every transform.
    fftwf_plan made =
        in != nullptr && out != nullptr
            ? fftwf_plan_dft_r2c_1d(LogMelSpectrogramModel::kFFTLength, in, out, FFTW_PATIENT)
            : nullptr;
    fftwf_free(in);
    fftwf_free(out);
    return made;
  }();
  // A failed plan is cached as null, so every later call throws again rather than retrying the
  // planner.
  if (plan == nullptr) {
    throw ModelError(ModelError::Code::predictionFailed,
                     "The FFT for the log-mel front end "
                     "could not be planned");
  }
  return plan;
}

// Lets unique_ptr release FFTW-allocated buffers with fftwf_free.
struct FFTWDeleter {
  void operator()(void* memory) const { fftwf_free(memory); }
};

// log10 of a positive normal float: the exponent, plus the mantissa's logarithm from
// 2·atanh(s) with s = (m − 1) / (m + 1), the mantissa taken into [√½, √2). Accurate to a few
// units in 1e-6, which the output's scaling (÷ 4) makes smaller still.
inline float log10Scalar(float x) {
  // Callers clamp to at least 1e-10, so x is always a positive normal float and the exponent field
  // is meaningful.
  const auto bits = std::bit_cast<std::uint32_t>(x);
  int exponent = static_cast<int>((bits >> 23) & 0xffu) - 127;
  float m = std::bit_cast<float>((bits & 0x7fffffu) | 0x3f800000u);
  if (m > 1.41421356f) {
    m *= 0.5f;
    ++exponent;
  }
  // Worked example: x = 100 has exponent 6 and mantissa 1.5625, which is halved to 0.78125 with
  // exponent 7. Then s ≈ −0.1228 and ln ≈ −0.2469; 7 × ln 2 + ln ≈ 4.605 = ln 100, and × log10(e)
  // gives 2.0.
  const float f = m - 1.0f, s = f / (2.0f + f), s2 = s * s;
  const float ln =
      2.0f * s * (1.0f + s2 * (1.0f / 3 + s2 * (1.0f / 5 + s2 * (1.0f / 7 + s2 * (1.0f / 9)))));
  return (static_cast<float>(exponent) * 0.693147181f + ln) * 0.434294482f;
}

// Every value replaced by log10(max(value, 1e-10)); answers the largest result.
float log10ClampedInPlace(std::span<float> values) {
  // The SIMD loop and the scalar tail share i, so the tail handles the 0–3 values left over, or
  // every value when SSE2 is absent.
  std::size_t i = 0;
  float highest = -std::numeric_limits<float>::infinity();
#if defined(__SSE2__)
  const __m128 tiny = _mm_set1_ps(1e-10f), one = _mm_set1_ps(1.0f), two = _mm_set1_ps(2.0f);
  const __m128 half = _mm_set1_ps(0.5f), root2 = _mm_set1_ps(1.41421356f);
  const __m128 c3 = _mm_set1_ps(1.0f / 3), c5 = _mm_set1_ps(1.0f / 5), c7 = _mm_set1_ps(1.0f / 7),
               c9 = _mm_set1_ps(1.0f / 9);
  const __m128 ln2 = _mm_set1_ps(0.693147181f), log10e = _mm_set1_ps(0.434294482f);
  const __m128i mantissa = _mm_set1_epi32(0x7fffff), oneBits = _mm_set1_epi32(0x3f800000),
                bias = _mm_set1_epi32(127);
  __m128 top = _mm_set1_ps(-std::numeric_limits<float>::infinity());
  for (; i + 4 <= values.size(); i += 4) {
    // The clamp comes before reading the bits, so each lane holds a positive normal float with a
    // zero sign bit.
    const __m128 x = _mm_max_ps(_mm_loadu_ps(values.data() + i), tiny);
    const __m128i bits = _mm_castps_si128(x);
    __m128i exponent = _mm_sub_epi32(_mm_srli_epi32(bits, 23), bias);
    __m128 m = _mm_castsi128_ps(_mm_or_si128(_mm_and_si128(bits, mantissa), oneBits));
    // The comparison mask is all ones (−1 as an integer) where the mantissa is halved. Subtracting
    // it adds 1 to the exponent, which mirrors the scalar ++exponent.
    const __m128 high = _mm_cmpgt_ps(m, root2);
    m = _mm_or_ps(_mm_and_ps(high, _mm_mul_ps(m, half)), _mm_andnot_ps(high, m));
    exponent = _mm_sub_epi32(exponent, _mm_castps_si128(high));  // the mask is −1 where halved
    const __m128 f = _mm_sub_ps(m, one);
    const __m128 s = _mm_div_ps(f, _mm_add_ps(two, f));
    const __m128 s2 = _mm_mul_ps(s, s);
    // The same odd-power atanh polynomial as log10Scalar, evaluated by Horner's rule.
    __m128 poly = _mm_add_ps(c7, _mm_mul_ps(s2, c9));
    poly = _mm_add_ps(c5, _mm_mul_ps(s2, poly));
    poly = _mm_add_ps(c3, _mm_mul_ps(s2, poly));
    poly = _mm_add_ps(one, _mm_mul_ps(s2, poly));
    const __m128 ln = _mm_mul_ps(_mm_mul_ps(two, s), poly);
    const __m128 result =
        _mm_mul_ps(_mm_add_ps(_mm_mul_ps(_mm_cvtepi32_ps(exponent), ln2), ln), log10e);
    _mm_storeu_ps(values.data() + i, result);
    top = _mm_max_ps(top, result);
  }
  // Horizontal maximum of the four lanes. With fewer than four values the loop never runs, so this
  // yields −infinity and the tail alone sets the maximum.
  float lanes[4];
  _mm_storeu_ps(lanes, top);
  highest = std::max(std::max(lanes[0], lanes[1]), std::max(lanes[2], lanes[3]));
#endif
  for (; i < values.size(); ++i) {
    values[i] = log10Scalar(std::max(values[i], 1e-10f));
    highest = std::max(highest, values[i]);
  }
  // Returns −infinity for an empty span.
  return highest;
}

// Slaney's mel scale: linear below 1 kHz (200/3 Hz per mel), logarithmic above.
double hertzToMel(double hertz) {
  constexpr double kLinearStep = 200.0 / 3.0;
  constexpr double kBreakHertz = 1000.0;
  // 27 mels per factor of 6.4 in frequency. For example, 1000 Hz is 15 mel, and 8000 Hz is 15 + ln
  // 8 / (ln 6.4 / 27) ≈ 45.245 mel.
  const double logStep = std::log(6.4) / 27.0;
  if (hertz < kBreakHertz) return hertz / kLinearStep;
  return kBreakHertz / kLinearStep + std::log(hertz / kBreakHertz) / logStep;
}

// The exact inverse of hertzToMel, built from the same constants, so the band edges land where the
// mel spacing puts them.
double melToHertz(double mel) {
  constexpr double kLinearStep = 200.0 / 3.0;
  constexpr double kBreakHertz = 1000.0;
  const double logStep = std::log(6.4) / 27.0;
  const double breakMel = kBreakHertz / kLinearStep;
  if (mel < breakMel) return mel * kLinearStep;
  return kBreakHertz * std::exp(logStep * (mel - breakMel));
}

// Gives null when the feature is missing, is not a multi-array, or has no constraint. The pointer
// lives as long as `features` does.
const MultiArrayConstraint* constraintOf(const std::map<std::string, FeatureDescription>& features,
                                         std::string_view name) {
  const auto found = features.find(std::string(name));
  if (found == features.end() || found->second.type != FeatureType::multiArray ||
      !found->second.multiArrayConstraint) {
    return nullptr;
  }
  return &*found->second.multiArrayConstraint;
}

}  // namespace

// A friend of the model, so it can fill in the private window length and output type after
// construction.
struct LogMelFactoryAccess {
  static std::shared_ptr<const ModelImplementation> make(const ModelManifest& manifest) {
    const std::string where = (manifest.folder / ModelManifest::kFileName).string();
    // Every refusal is an invalidManifest error prefixed with the manifest's path.
    auto refuse = [&](const std::string& why) {
      return ModelError(ModelError::Code::invalidManifest, fmt::format("{}: {}", where, why));
    };
    const auto& description = manifest.description;
    const auto* input =
        constraintOf(description.inputDescriptionsByName, LogMelSpectrogramModel::kInput);
    const auto* output =
        constraintOf(description.outputDescriptionsByName, LogMelSpectrogramModel::kOutput);
    if (input == nullptr || input->shape.size() != 1 || input->dataType != DataType::float32) {
      throw refuse("a log-mel model reads a float32 multi-array \"audio\" of shape [samples]");
    }
    // Accepted windows run from 320 samples up to 2^31, in steps of 160. For example, 480000
    // samples give 3000 frames.
    const std::int64_t samples = input->shape[0];
    // Reflection needs more than the 200 samples it mirrors.
    if (samples < 2 * LogMelSpectrogramModel::kHopLength ||
        samples % LogMelSpectrogramModel::kHopLength != 0 || samples > (std::int64_t{1} << 31)) {
      throw refuse(fmt::format("a window of {} samples is not a multiple of {} from 320 on",
                               samples, LogMelSpectrogramModel::kHopLength));
    }
    const std::int64_t frames = samples / LogMelSpectrogramModel::kHopLength;
    // The bin range 1–512 matches what the constructor accepts, so the construction below cannot
    // throw for that reason.
    if (output == nullptr || output->shape.size() != 4 || output->shape[0] != 1 ||
        output->shape[2] != 1 || output->shape[3] != frames || output->shape[1] <= 0 ||
        output->shape[1] > 512 ||
        (output->dataType != DataType::float32 && output->dataType != DataType::float16)) {
      throw refuse(
          fmt::format("a log-mel model answers a float32 or float16 multi-array \"{}\" of shape "
                      "[1, bins, 1, {}] with at most 512 bins",
                      LogMelSpectrogramModel::kOutput, frames));
    }
    // The parameters must be null or an empty object.
    if (!manifest.parameters.is_null() &&
        !(manifest.parameters.is_object() && manifest.parameters.empty())) {
      throw refuse("the log-mel kind takes no parameters");
    }
    auto model = std::make_shared<LogMelSpectrogramModel>(static_cast<int>(output->shape[1]));
    model->windowSamples_ = samples;
    model->outputType_ = output->dataType;
    return model;
  }
};

// The configuration is ignored; only the manifest shapes the model.
ModelFactory LogMelSpectrogramModel::factory() {
  return [](const ModelManifest& manifest, const ModelConfiguration&) {
    return LogMelFactoryAccess::make(manifest);
  };
}

// Mirrors what the factory accepts without checking anything itself. The defaults (480000, 80,
// float16) give an output of shape [1, 80, 1, 3000]. A windowSamples that is not a multiple of 160
// produces a manifest the factory refuses.
nlohmann::json LogMelSpectrogramModel::manifest(std::int64_t windowSamples, std::int64_t melCount,
                                                DataType outputType) {
  return {{"format", "quorvane.model"},
          {"formatVersion", 1},
          {"kind", kKind},
          {"inputs",
           {{{"name", kInput},
             {"type", "multiArray"},
             {"dataType", "float32"},
             {"shape", {windowSamples}}}}},
          {"outputs",
           {{{"name", kOutput},
             {"type", "multiArray"},
             {"dataType", dataTypeName(outputType)},
             {"shape", {1, melCount, 1, windowSamples / kHopLength}}}}}};
}

// melCount + 2 edges, evenly spaced in mel from 0 to 8000 Hz. Filter m is a triangle from edge m
// to edge m + 2 that peaks at edge m + 1. With 80 filters the edges are about 0.5586 mel apart.
std::vector<LogMelSpectrogramModel::Filter> LogMelSpectrogramModel::melFilters(int melCount) {
  const double lowest = hertzToMel(0);
  const double highest = hertzToMel(kMaxFrequency);
  std::vector<double> edges(static_cast<std::size_t>(melCount) + 2);
  for (std::size_t i = 0; i < edges.size(); ++i) {
    edges[i] = melToHertz(lowest + (highest - lowest) * static_cast<double>(i) /
                                       static_cast<double>(melCount + 1));
  }
  std::vector<Filter> filters(static_cast<std::size_t>(melCount));
  for (std::size_t m = 0; m < filters.size(); ++m) {
    const double left = edges[m], centre = edges[m + 1], right = edges[m + 2];
    // Scaling the triangle's height by 2 / width makes its area over hertz equal to 1.
    const double area = 2.0 / (right - left);
    Filter& filter = filters[m];
    filter.firstBin = -1;
    for (int k = 0; k < kBinCount; ++k) {
      // Bin k lies at k × 40 Hz, so bin 200 is 8000 Hz.
      const double hertz = static_cast<double>(k) * kSampleRate / kFFTLength;
      const double rising = (hertz - left) / (centre - left);
      const double falling = (right - hertz) / (right - centre);
      const double weight = std::max(0.0, std::min(rising, falling)) * area;
      // A triangle's nonzero weights are contiguous. The first zero after them ends the scan, so
      // the weights always cover consecutive bins from firstBin.
      if (weight <= 0) {
        if (filter.firstBin >= 0) break;
        continue;
      }
      if (filter.firstBin < 0) filter.firstBin = k;
      filter.weights.push_back(static_cast<float>(weight));
    }
    // An empty filter at bin 0 sums to 0 in compute.
    if (filter.firstBin < 0) filter.firstBin = 0;  // narrower than a bin: an empty filter
  }
  return filters;
}

// The window divides by 400 rather than 399, which makes the Hann window periodic.
LogMelSpectrogramModel::LogMelSpectrogramModel(int melCount)
    : melCount_(melCount), window_(kFFTLength) {
  if (melCount <= 0 || melCount > 512) {
    throw ModelError(ModelError::Code::invalidShape,
                     fmt::format("a log-mel spectrogram of {} bins", melCount));
  }
  filters_ = melFilters(melCount);
  for (int n = 0; n < kFFTLength; ++n) {
    window_[static_cast<std::size_t>(n)] =
        static_cast<float>(0.5 - 0.5 * std::cos(2 * std::numbers::pi * n / kFFTLength));
  }
  // Building the plan here means its cost, and any planning failure, surface when the model loads
  // rather than at the first prediction.
  realFFTPlan();
}

void LogMelSpectrogramModel::compute(std::span<const float> audio, std::span<float> out) const {
  const std::size_t samples = audio.size();
  const std::size_t frames = samples / kHopLength;
  const auto mels = static_cast<std::size_t>(melCount_);
  // Requiring more than 200 samples keeps every reflected index inside [0, samples). For example,
  // −200 maps to 200, and samples + 199 maps to samples − 201.
  if (samples % kHopLength != 0 || samples <= static_cast<std::size_t>(kPad) ||
      out.size() != mels * frames) {
    throw ModelError(
        ModelError::Code::invalidShape,
        fmt::format("a log-mel spectrogram of {} samples into {} values", samples, out.size()));
  }
  // Frames that reach past either end read a reflection of the signal (the edge sample itself
  // is not repeated); all others read the signal in place.
  const auto reflected = [&](std::ptrdiff_t i) {
    // With n = 320: i = −3 reads sample 3 and i = 321 reads sample 317. Samples 0 and 319
    // themselves are not repeated.
    const auto n = static_cast<std::ptrdiff_t>(samples);
    if (i < 0) i = -i;
    if (i >= n) i = 2 * (n - 1) - i;
    return audio[static_cast<std::size_t>(i)];
  };
  float edge[kFFTLength];

  // The buffers come from fftwf_alloc on each call, so they have the alignment the plan needs.
  // They are also never shared between concurrent compute calls on the same model.
  std::unique_ptr<float, FFTWDeleter> in(fftwf_alloc_real(kFFTLength));
  std::unique_ptr<fftwf_complex, FFTWDeleter> spectrum(fftwf_alloc_complex(kBinCount));
  if (!in || !spectrum) throw std::bad_alloc();
  float power[kBinCount];
  // Frame-major while the frames are computed; written bin-major at the end.
  const std::unique_ptr<float[]> melValues(new float[frames * mels]);  // every value is written
  const std::span<float> mel(melValues.get(), frames * mels);
  const float* window = window_.data();
  const fftwf_plan plan = realFFTPlan();
  for (std::size_t t = 0; t < frames; ++t) {
    const auto first = static_cast<std::ptrdiff_t>(t * kHopLength) - kPad;
    const float* frame = edge;
    // Frames that lie wholly inside the audio are read in place. The first two frames (t = 0 and
    // 1) and the last frame reach past an end and are copied through the reflection into `edge`.
    if (first >= 0 && static_cast<std::size_t>(first) + kFFTLength <= samples) {
      frame = audio.data() + first;
    } else {
      for (int n = 0; n < kFFTLength; ++n) edge[n] = reflected(first + n);
    }
    float* windowed = in.get();
    // The windowed copy goes into the aligned FFTW buffer; audio.data() has no such alignment.
    for (int n = 0; n < kFFTLength; ++n) windowed[n] = frame[n] * window[n];
    fftwf_execute_dft_r2c(plan, windowed, spectrum.get());
    const fftwf_complex* bins = spectrum.get();
    for (int k = 0; k < kBinCount; ++k)
      power[k] = bins[k][0] * bins[k][0] + bins[k][1] * bins[k][1];
    float* row = mel.data() + t * mels;
    for (std::size_t m = 0; m < mels; ++m) {
      const Filter& filter = filters_[m];
      // A sparse dot product of the filter's weights with the power of its consecutive bins.
      const float* p = power + filter.firstBin;
      float sum = 0;
      for (std::size_t j = 0; j < filter.weights.size(); ++j) sum += filter.weights[j] * p[j];
      row[m] = sum;
    }
  }
  // The maximum is taken over the whole window, not per frame.
  const float highest = log10ClampedInPlace(mel);
  // Keeps 8 decades of dynamic range below the window's loudest value.
  const float floor = highest - 8.0f;
  for (std::size_t t = 0; t < frames; ++t) {
    const float* row = mel.data() + t * mels;
    for (std::size_t m = 0; m < mels; ++m) {
      // Transposes the data to bin-major order. For silence, every value clamps to 1e-10, giving a
      // log of −10; the maximum is −10 and the floor is −18, so every output is (−10 + 4) / 4 =
      // −1.5.
      out[m * frames + t] = (std::max(row[m], floor) + 4.0f) / 4.0f;
    }
  }
}

FeatureMap LogMelSpectrogramModel::predict(const FeatureProvider& input) const {
  const auto value = input.featureValue(kInput);
  // Null when the feature is absent or is not a multi-array.
  const MultiArray* audio = value ? value->multiArrayValue() : nullptr;
  if (audio == nullptr) {
    throw ModelError(ModelError::Code::featureMismatch, "The input \"audio\" is not given");
  }
  // The runtime has checked the shape and type; the elements may still lie strided.
  std::vector<float> samples(static_cast<std::size_t>(audio->count()));
  const auto storage = audio->storage<float>();
  std::size_t next = 0;
  audio->forEachOffset(
      [&](std::int64_t offset) { samples[next++] = storage[static_cast<std::size_t>(offset)]; });

  // The frame count comes from the manifest, while compute derives it from the sample count. The
  // input shape check in Model::prediction keeps the two equal; otherwise compute throws
  // invalidShape.
  const std::int64_t frames = windowSamples_ / kHopLength;
  MultiArray features({1, melCount_, 1, frames}, outputType_);
  if (outputType_ == DataType::float32) {
    // Only count() values are passed, so out.size() matches mels × frames.
    compute(samples, features.storage<float>().first(static_cast<std::size_t>(features.count())));
  } else {
    // For float16, compute writes floats into scratch, and each value is then rounded to a half,
    // to nearest with ties to even.
    std::vector<float> values(static_cast<std::size_t>(features.count()));
    compute(samples, values);
    auto halves = features.storage<Half>();
    for (std::size_t i = 0; i < values.size(); ++i) halves[i] = Half(values[i]);
  }
  FeatureMap outputs;
  outputs.emplace(std::string(kOutput), FeatureValue(std::move(features)));
  return outputs;
}

}  // namespace platform::ml
