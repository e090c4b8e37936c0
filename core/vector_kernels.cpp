#include "core/vector_kernels.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#if defined(__x86_64__) && defined(__GNUC__)
#define RER_X86_VECTORS 1
#include <immintrin.h>
#endif

namespace rer {
namespace {

// Below this memcpy does not use `rep movsb`.
constexpr uint64_t kCopyLoopMinBytes = 2048;
// Distances (destination minus source, modulo 4 KiB) at which `rep movsb` slows down.
constexpr uint64_t kShortDistance = 64;
constexpr uint64_t kCopyStepBytes = 128;
constexpr uint64_t kRunFloats = 512;
// Vector steps whose clip counts fit the 32-bit lanes they are kept in, with room to spare.
constexpr uint64_t kCountRunSteps = uint64_t{1} << 24;

float clamp_unit(float v) {
    if (std::isnan(v)) return 0.0f;
    if (v < -1.0f) return -1.0f;
    if (v > 1.0f) return 1.0f;
    return v;
}

// ---- Plain forms: one float at a time; the reference of the others, and their tails.

bool copy_inside_unit_plain(const float* in, uint64_t n, float* out) {
    uint32_t inside = 1;
#pragma omp simd reduction(& : inside)
    for (uint64_t i = 0; i < n; ++i) {
        out[i] = in[i];
        inside &= std::fabs(in[i]) < 1.0f;
    }
    return inside != 0;
}

ClipTally clamp_pairs_counting_plain(const float* in, uint64_t pairs, float* out) {
    ClipTally t;
    for (uint64_t k = 0; k < pairs; ++k) {
        const float a = in[2 * k], b = in[2 * k + 1];
        const bool clip_a = std::fabs(a) >= 1.0f, clip_b = std::fabs(b) >= 1.0f;
        t.even += clip_a;
        t.odd += clip_b;
        t.pairs += clip_a | clip_b;
        out[2 * k] = clamp_unit(a);
        out[2 * k + 1] = clamp_unit(b);
    }
    return t;
}

// The floats from `i` to `end` into `peak` and the run's float sums; `i` counts from the start
// of the block, so its parity is the float's.
void measure_floats(const float* s, uint64_t i, uint64_t end, float peak[2], float run[2]) {
    for (; i < end; ++i) {
        const int lane = static_cast<int>(i & 1);
        peak[lane] = std::max(peak[lane], std::fabs(s[i]));
        run[lane] += s[i] * s[i];
    }
}

EvenOddLevels measure_even_odd_plain(const float* s, uint64_t n) {
    EvenOddLevels r;
    for (uint64_t i = 0; i < n; i += kRunFloats) {
        float run[2] = {0.0f, 0.0f};
        measure_floats(s, i, std::min(n, i + kRunFloats), r.peak, run);
        r.sum_squares[0] += run[0];
        r.sum_squares[1] += run[1];
    }
    return r;
}

#ifdef RER_X86_VECTORS
// ---- Vector forms. Several independent running values per loop, so that it runs at the
// machine's rate of operations rather than at the latency of one; max takes the accumulator as
// its second operand, which it returns when the sample is NaN.

// 16-byte lanes: every x86-64 processor.

void copy_block_sse2(uint8_t* d, const uint8_t* s, uint64_t bytes) {
    const uint64_t steps = bytes / kCopyStepBytes;
    for (uint64_t k = 0; k < steps; ++k, d += kCopyStepBytes, s += kCopyStepBytes) {
        __m128i x[8];
        for (int j = 0; j < 8; ++j) x[j] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 16 * j));
        for (int j = 0; j < 8; ++j) _mm_storeu_si128(reinterpret_cast<__m128i*>(d + 16 * j), x[j]);
    }
    std::memcpy(d, s, bytes % kCopyStepBytes);
}

bool copy_inside_unit_sse2(const float* in, uint64_t n, float* out) {
    const __m128 magnitude = _mm_castsi128_ps(_mm_set1_epi32(0x7fffffff));
    const __m128 one = _mm_set1_ps(1.0f);
    __m128 inside0 = _mm_castsi128_ps(_mm_set1_epi32(-1)), inside1 = inside0;
    uint64_t i = 0;
    for (; i + 16 <= n; i += 16) {
        const __m128 x0 = _mm_loadu_ps(in + i), x1 = _mm_loadu_ps(in + i + 4);
        const __m128 x2 = _mm_loadu_ps(in + i + 8), x3 = _mm_loadu_ps(in + i + 12);
        _mm_storeu_ps(out + i, x0);
        _mm_storeu_ps(out + i + 4, x1);
        _mm_storeu_ps(out + i + 8, x2);
        _mm_storeu_ps(out + i + 12, x3);
        inside0 = _mm_and_ps(inside0, _mm_cmplt_ps(_mm_and_ps(x0, magnitude), one));
        inside1 = _mm_and_ps(inside1, _mm_cmplt_ps(_mm_and_ps(x1, magnitude), one));
        inside0 = _mm_and_ps(inside0, _mm_cmplt_ps(_mm_and_ps(x2, magnitude), one));
        inside1 = _mm_and_ps(inside1, _mm_cmplt_ps(_mm_and_ps(x3, magnitude), one));
    }
    const bool head = _mm_movemask_ps(_mm_and_ps(inside0, inside1)) == 0xf;
    return copy_inside_unit_plain(in + i, n - i, out + i) && head;
}

// Two pairs per vector. A lane's clip flag is all ones, so subtracting it counts; or-ing each
// flag with its partner's (lanes swapped within each pair) gives the pair's flag in both lanes.
ClipTally clamp_pairs_counting_sse2(const float* in, uint64_t pairs, float* out) {
    const __m128 magnitude = _mm_castsi128_ps(_mm_set1_epi32(0x7fffffff));
    const __m128 one = _mm_set1_ps(1.0f), minus_one = _mm_set1_ps(-1.0f);
    const uint64_t n = 2 * pairs;
    ClipTally t;
    uint64_t i = 0;
    while (i + 4 <= n) {
        __m128i sides = _mm_setzero_si128(), either = _mm_setzero_si128();
        for (uint64_t steps = 0; steps < kCountRunSteps && i + 4 <= n; ++steps, i += 4) {
            const __m128 x = _mm_loadu_ps(in + i);
            const __m128 clip = _mm_cmpge_ps(_mm_and_ps(x, magnitude), one);
            const __m128 pair = _mm_or_ps(clip, _mm_shuffle_ps(clip, clip, _MM_SHUFFLE(2, 3, 0, 1)));
            sides = _mm_sub_epi32(sides, _mm_castps_si128(clip));
            either = _mm_sub_epi32(either, _mm_castps_si128(pair));
            const __m128 limited = _mm_min_ps(_mm_max_ps(x, minus_one), one);  // NaN gives -1 here
            _mm_storeu_ps(out + i, _mm_and_ps(limited, _mm_cmpord_ps(x, x)));
        }
        alignas(16) uint32_t s[4], e[4];
        _mm_store_si128(reinterpret_cast<__m128i*>(s), sides);
        _mm_store_si128(reinterpret_cast<__m128i*>(e), either);
        t.even += uint64_t{s[0]} + s[2];
        t.odd += uint64_t{s[1]} + s[3];
        t.pairs += uint64_t{e[0]} + e[2];
    }
    const ClipTally rest = clamp_pairs_counting_plain(in + i, (n - i) / 2, out + i);
    t.even += rest.even;
    t.odd += rest.odd;
    t.pairs += rest.pairs;
    return t;
}

// With `copy`, every float also goes to `out` as it is loaded (out is unused otherwise).
template <bool copy>
EvenOddLevels levels_sse2(const float* s, uint64_t n, uint8_t* out) {
    const __m128 magnitude = _mm_castsi128_ps(_mm_set1_epi32(0x7fffffff));
    __m128 p0 = _mm_setzero_ps(), p1 = p0, p2 = p0, p3 = p0;
    EvenOddLevels r;
    for (uint64_t i = 0; i < n;) {
        const uint64_t end = std::min(n, i + kRunFloats);
        __m128 a0 = _mm_setzero_ps(), a1 = a0, a2 = a0, a3 = a0;
        for (; i + 16 <= end; i += 16) {
            const __m128 x0 = _mm_loadu_ps(s + i), x1 = _mm_loadu_ps(s + i + 4);
            const __m128 x2 = _mm_loadu_ps(s + i + 8), x3 = _mm_loadu_ps(s + i + 12);
            if constexpr (copy) {
                float* o = reinterpret_cast<float*>(out + 4 * i);
                _mm_storeu_ps(o, x0);
                _mm_storeu_ps(o + 4, x1);
                _mm_storeu_ps(o + 8, x2);
                _mm_storeu_ps(o + 12, x3);
            }
            a0 = _mm_add_ps(a0, _mm_mul_ps(x0, x0));
            a1 = _mm_add_ps(a1, _mm_mul_ps(x1, x1));
            a2 = _mm_add_ps(a2, _mm_mul_ps(x2, x2));
            a3 = _mm_add_ps(a3, _mm_mul_ps(x3, x3));
            p0 = _mm_max_ps(_mm_and_ps(x0, magnitude), p0);
            p1 = _mm_max_ps(_mm_and_ps(x1, magnitude), p1);
            p2 = _mm_max_ps(_mm_and_ps(x2, magnitude), p2);
            p3 = _mm_max_ps(_mm_and_ps(x3, magnitude), p3);
        }
        alignas(16) float lanes[4];
        _mm_store_ps(lanes, _mm_add_ps(_mm_add_ps(a0, a1), _mm_add_ps(a2, a3)));
        float run[2] = {lanes[0] + lanes[2], lanes[1] + lanes[3]};
        if constexpr (copy) std::memcpy(out + 4 * i, s + i, 4 * (end - i));
        measure_floats(s, i, end, r.peak, run);
        i = end;
        r.sum_squares[0] += run[0];
        r.sum_squares[1] += run[1];
    }
    alignas(16) float lanes[4];
    _mm_store_ps(lanes, _mm_max_ps(_mm_max_ps(p0, p1), _mm_max_ps(p2, p3)));
    r.peak[0] = std::max({r.peak[0], lanes[0], lanes[2]});
    r.peak[1] = std::max({r.peak[1], lanes[1], lanes[3]});
    return r;
}

// 32-byte lanes: the same loops for processors with AVX2.

__attribute__((target("avx2"))) void copy_block_avx2(uint8_t* d, const uint8_t* s, uint64_t bytes) {
    const uint64_t steps = bytes / kCopyStepBytes;
    for (uint64_t k = 0; k < steps; ++k, d += kCopyStepBytes, s += kCopyStepBytes) {
        __m256i x[4];
        for (int j = 0; j < 4; ++j) x[j] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + 32 * j));
        for (int j = 0; j < 4; ++j) _mm256_storeu_si256(reinterpret_cast<__m256i*>(d + 32 * j), x[j]);
    }
    std::memcpy(d, s, bytes % kCopyStepBytes);
}

__attribute__((target("avx2"))) bool copy_inside_unit_avx2(const float* in, uint64_t n, float* out) {
    const __m256 magnitude = _mm256_castsi256_ps(_mm256_set1_epi32(0x7fffffff));
    const __m256 one = _mm256_set1_ps(1.0f);
    __m256 inside0 = _mm256_castsi256_ps(_mm256_set1_epi32(-1)), inside1 = inside0;
    uint64_t i = 0;
    for (; i + 16 <= n; i += 16) {
        const __m256 x0 = _mm256_loadu_ps(in + i), x1 = _mm256_loadu_ps(in + i + 8);
        _mm256_storeu_ps(out + i, x0);
        _mm256_storeu_ps(out + i + 8, x1);
        inside0 = _mm256_and_ps(inside0, _mm256_cmp_ps(_mm256_and_ps(x0, magnitude), one, _CMP_LT_OQ));
        inside1 = _mm256_and_ps(inside1, _mm256_cmp_ps(_mm256_and_ps(x1, magnitude), one, _CMP_LT_OQ));
    }
    const bool head = _mm256_movemask_ps(_mm256_and_ps(inside0, inside1)) == 0xff;
    return copy_inside_unit_plain(in + i, n - i, out + i) && head;
}

__attribute__((target("avx2"))) ClipTally clamp_pairs_counting_avx2(const float* in, uint64_t pairs, float* out) {
    const __m256 magnitude = _mm256_castsi256_ps(_mm256_set1_epi32(0x7fffffff));
    const __m256 one = _mm256_set1_ps(1.0f), minus_one = _mm256_set1_ps(-1.0f);
    const uint64_t n = 2 * pairs;
    ClipTally t;
    uint64_t i = 0;
    while (i + 8 <= n) {
        __m256i sides = _mm256_setzero_si256(), either = _mm256_setzero_si256();
        for (uint64_t steps = 0; steps < kCountRunSteps && i + 8 <= n; ++steps, i += 8) {
            const __m256 x = _mm256_loadu_ps(in + i);
            const __m256 clip = _mm256_cmp_ps(_mm256_and_ps(x, magnitude), one, _CMP_GE_OQ);
            const __m256 pair = _mm256_or_ps(clip, _mm256_permute_ps(clip, _MM_SHUFFLE(2, 3, 0, 1)));
            sides = _mm256_sub_epi32(sides, _mm256_castps_si256(clip));
            either = _mm256_sub_epi32(either, _mm256_castps_si256(pair));
            const __m256 limited = _mm256_min_ps(_mm256_max_ps(x, minus_one), one);  // NaN gives -1 here
            _mm256_storeu_ps(out + i, _mm256_and_ps(limited, _mm256_cmp_ps(x, x, _CMP_ORD_Q)));
        }
        alignas(32) uint32_t s[8], e[8];
        _mm256_store_si256(reinterpret_cast<__m256i*>(s), sides);
        _mm256_store_si256(reinterpret_cast<__m256i*>(e), either);
        for (int j = 0; j < 8; j += 2) {
            t.even += s[j];
            t.odd += s[j + 1];
            t.pairs += e[j];
        }
    }
    const ClipTally rest = clamp_pairs_counting_plain(in + i, (n - i) / 2, out + i);
    t.even += rest.even;
    t.odd += rest.odd;
    t.pairs += rest.pairs;
    return t;
}

template <bool copy>
__attribute__((target("avx2"))) EvenOddLevels levels_avx2(const float* s, uint64_t n, uint8_t* out) {
    const __m256 magnitude = _mm256_castsi256_ps(_mm256_set1_epi32(0x7fffffff));
    __m256 p0 = _mm256_setzero_ps(), p1 = p0, p2 = p0, p3 = p0;
    EvenOddLevels r;
    for (uint64_t i = 0; i < n;) {
        const uint64_t end = std::min(n, i + kRunFloats);
        __m256 a0 = _mm256_setzero_ps(), a1 = a0, a2 = a0, a3 = a0;
        for (; i + 32 <= end; i += 32) {
            const __m256 x0 = _mm256_loadu_ps(s + i), x1 = _mm256_loadu_ps(s + i + 8);
            const __m256 x2 = _mm256_loadu_ps(s + i + 16), x3 = _mm256_loadu_ps(s + i + 24);
            if constexpr (copy) {
                float* o = reinterpret_cast<float*>(out + 4 * i);
                _mm256_storeu_ps(o, x0);
                _mm256_storeu_ps(o + 8, x1);
                _mm256_storeu_ps(o + 16, x2);
                _mm256_storeu_ps(o + 24, x3);
            }
            a0 = _mm256_add_ps(a0, _mm256_mul_ps(x0, x0));
            a1 = _mm256_add_ps(a1, _mm256_mul_ps(x1, x1));
            a2 = _mm256_add_ps(a2, _mm256_mul_ps(x2, x2));
            a3 = _mm256_add_ps(a3, _mm256_mul_ps(x3, x3));
            p0 = _mm256_max_ps(_mm256_and_ps(x0, magnitude), p0);
            p1 = _mm256_max_ps(_mm256_and_ps(x1, magnitude), p1);
            p2 = _mm256_max_ps(_mm256_and_ps(x2, magnitude), p2);
            p3 = _mm256_max_ps(_mm256_and_ps(x3, magnitude), p3);
        }
        alignas(32) float lanes[8];
        _mm256_store_ps(lanes, _mm256_add_ps(_mm256_add_ps(a0, a1), _mm256_add_ps(a2, a3)));
        float run[2] = {(lanes[0] + lanes[2]) + (lanes[4] + lanes[6]), (lanes[1] + lanes[3]) + (lanes[5] + lanes[7])};
        if constexpr (copy) std::memcpy(out + 4 * i, s + i, 4 * (end - i));
        measure_floats(s, i, end, r.peak, run);
        i = end;
        r.sum_squares[0] += run[0];
        r.sum_squares[1] += run[1];
    }
    alignas(32) float lanes[8];
    _mm256_store_ps(lanes, _mm256_max_ps(_mm256_max_ps(p0, p1), _mm256_max_ps(p2, p3)));
    r.peak[0] = std::max({r.peak[0], lanes[0], lanes[2], lanes[4], lanes[6]});
    r.peak[1] = std::max({r.peak[1], lanes[1], lanes[3], lanes[5], lanes[7]});
    return r;
}
#endif  // RER_X86_VECTORS

}  // namespace

bool vector_form_runs(VectorForm form) noexcept {
    switch (form) {
    case VectorForm::Plain: return true;
#ifdef RER_X86_VECTORS
    case VectorForm::Sse2: return true;
    case VectorForm::Avx2: return __builtin_cpu_supports("avx2");
#else
    case VectorForm::Sse2: return false;
    case VectorForm::Avx2: return false;
#endif
    }
    return false;
}

VectorForm best_vector_form() noexcept {
    if (vector_form_runs(VectorForm::Avx2)) return VectorForm::Avx2;
    if (vector_form_runs(VectorForm::Sse2)) return VectorForm::Sse2;
    return VectorForm::Plain;
}

// A form the processor does not run falls back to the plain one (only tests name a form).
void copy_block(VectorForm form, void* destination, const void* source, uint64_t bytes) noexcept {
#ifdef RER_X86_VECTORS
    if (bytes >= kCopyLoopMinBytes && form != VectorForm::Plain && vector_form_runs(form)) {
        auto* d = static_cast<uint8_t*>(destination);
        const auto* s = static_cast<const uint8_t*>(source);
        if (form == VectorForm::Avx2) {
            copy_block_avx2(d, s, bytes);
        } else {
            copy_block_sse2(d, s, bytes);
        }
        return;
    }
#endif
    std::memcpy(destination, source, bytes);
}

bool copy_inside_unit(VectorForm form, const float* in, uint64_t n, float* out) noexcept {
#ifdef RER_X86_VECTORS
    if (form == VectorForm::Avx2 && vector_form_runs(form)) return copy_inside_unit_avx2(in, n, out);
    if (form == VectorForm::Sse2) return copy_inside_unit_sse2(in, n, out);
#endif
    return copy_inside_unit_plain(in, n, out);
}

ClipTally clamp_pairs_counting(VectorForm form, const float* in, uint64_t pairs, float* out) noexcept {
#ifdef RER_X86_VECTORS
    if (form == VectorForm::Avx2 && vector_form_runs(form)) return clamp_pairs_counting_avx2(in, pairs, out);
    if (form == VectorForm::Sse2) return clamp_pairs_counting_sse2(in, pairs, out);
#endif
    return clamp_pairs_counting_plain(in, pairs, out);
}

EvenOddLevels measure_even_odd(VectorForm form, const float* s, uint64_t n) noexcept {
#ifdef RER_X86_VECTORS
    if (form == VectorForm::Avx2 && vector_form_runs(form)) return levels_avx2<false>(s, n, nullptr);
    if (form == VectorForm::Sse2) return levels_sse2<false>(s, n, nullptr);
#endif
    return measure_even_odd_plain(s, n);
}

EvenOddLevels copy_measuring_even_odd(VectorForm form, const float* in, uint64_t n, void* out) noexcept {
    auto* o = static_cast<uint8_t*>(out);
#ifdef RER_X86_VECTORS
    if (form == VectorForm::Avx2 && vector_form_runs(form)) return levels_avx2<true>(in, n, o);
    if (form == VectorForm::Sse2) return levels_sse2<true>(in, n, o);
#endif
    if (n != 0) std::memcpy(o, in, 4 * n);
    return measure_even_odd_plain(in, n);
}

void copy_block(void* destination, const void* source, uint64_t bytes) noexcept {
    const uint64_t distance = (reinterpret_cast<uintptr_t>(destination) - reinterpret_cast<uintptr_t>(source)) % 4096;
    if (bytes >= kCopyLoopMinBytes && distance != 0 && distance < kShortDistance) {
        copy_block(best_vector_form(), destination, source, bytes);
        return;
    }
    std::memcpy(destination, source, bytes);
}

bool copy_inside_unit(const float* in, uint64_t n, float* out) noexcept {
    return copy_inside_unit(best_vector_form(), in, n, out);
}

ClipTally clamp_pairs_counting(const float* in, uint64_t pairs, float* out) noexcept {
    return clamp_pairs_counting(best_vector_form(), in, pairs, out);
}

EvenOddLevels measure_even_odd(const float* s, uint64_t n) noexcept {
    return measure_even_odd(best_vector_form(), s, n);
}

EvenOddLevels copy_measuring_even_odd(const float* in, uint64_t n, void* out) noexcept {
    return copy_measuring_even_odd(best_vector_form(), in, n, out);
}

}  // namespace rer
