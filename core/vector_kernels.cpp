#include "core/vector_kernels.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#if defined(__x86_64__) && defined(__GNUC__)
#define RER_X86_VECTORS 1
// The kernels below pass 32-byte vectors by value only between one another, always inlined into
// a function built for AVX2: no call crosses the ABI this warning is about. (The compiler
// reports it at the end of the file, so it is off for the whole file.)
#pragma GCC diagnostic ignored "-Wpsabi"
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
// ---- Vector forms. Each loop is written once over GCC's vector types of W floats and built
// twice: with 16-byte vectors for every x86-64 processor (SSE2) and, inlined into functions
// compiled for AVX2, with 32-byte ones. Several independent running values per loop, so that
// it runs at the machine's rate of operations rather than at the latency of one. A comparison
// gives -1 in a lane where it holds, 0 elsewhere (false for NaN); max(a, p) is written
// a > p ? a : p, which keeps p when the sample is NaN, as the processor's max does.

typedef float Floats4 __attribute__((vector_size(16)));
typedef int32_t Ints4 __attribute__((vector_size(16)));
typedef float Floats8 __attribute__((vector_size(32)));
typedef int32_t Ints8 __attribute__((vector_size(32)));

#define RER_KERNEL [[gnu::always_inline]] inline

template <typename V>
RER_KERNEL V load(const void* p) {
    V v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

template <typename V>
RER_KERNEL void store(void* p, const V& v) {
    std::memcpy(p, &v, sizeof v);
}

template <typename F, typename I>
RER_KERNEL F magnitude(const F& x) {
    return reinterpret_cast<F>(reinterpret_cast<I>(x) & 0x7fffffff);
}

template <typename F>
RER_KERNEL void copy_block_v(uint8_t* d, const uint8_t* s, uint64_t bytes) {
    constexpr int kVectors = kCopyStepBytes / sizeof(F);
    const uint64_t steps = bytes / kCopyStepBytes;
    for (uint64_t k = 0; k < steps; ++k, d += kCopyStepBytes, s += kCopyStepBytes) {
        F x[kVectors];
        for (int j = 0; j < kVectors; ++j) x[j] = load<F>(s + sizeof(F) * j);
        for (int j = 0; j < kVectors; ++j) store(d + sizeof(F) * j, x[j]);
    }
    std::memcpy(d, s, bytes % kCopyStepBytes);
}

template <typename F, typename I>
RER_KERNEL bool copy_inside_unit_v(const float* in, uint64_t n, float* out) {
    constexpr uint64_t kW = sizeof(F) / sizeof(float);
    I inside0 = I{} - 1, inside1 = inside0;
    uint64_t i = 0;
    for (; i + 2 * kW <= n; i += 2 * kW) {
        const F x0 = load<F>(in + i), x1 = load<F>(in + i + kW);
        store(out + i, x0);
        store(out + i + kW, x1);
        inside0 &= magnitude<F, I>(x0) < 1.0f;
        inside1 &= magnitude<F, I>(x1) < 1.0f;
    }
    const I inside = inside0 & inside1;
    bool head = true;
    for (uint64_t j = 0; j < kW; ++j) head = head && inside[j] != 0;
    return copy_inside_unit_plain(in + i, n - i, out + i) && head;
}

// kW / 2 pairs per vector. A lane's clip flag is all ones, so subtracting it counts; or-ing
// each flag with its partner's (lanes swapped within each pair) gives the pair's flag in both.
template <typename F, typename I>
RER_KERNEL ClipTally clamp_pairs_counting_v(const float* in, uint64_t pairs, float* out) {
    constexpr uint64_t kW = sizeof(F) / sizeof(float);
    I partner;
    for (uint64_t j = 0; j < kW; ++j) partner[j] = static_cast<int32_t>(j ^ 1);
    const uint64_t n = 2 * pairs;
    ClipTally t;
    uint64_t i = 0;
    while (i + kW <= n) {
        I sides = I{}, either = I{};
        for (uint64_t steps = 0; steps < kCountRunSteps && i + kW <= n; ++steps, i += kW) {
            const F x = load<F>(in + i);
            const I clip = magnitude<F, I>(x) >= 1.0f;
            sides -= clip;
            either -= clip | __builtin_shuffle(clip, partner);
            const F above = x > -1.0f ? x : F{} - 1.0f;  // NaN gives -1 here
            const F limited = above < 1.0f ? above : F{} + 1.0f;
            store(out + i, reinterpret_cast<F>(reinterpret_cast<I>(limited) & (x == x)));
        }
        for (uint64_t j = 0; j < kW; j += 2) {
            t.even += static_cast<uint32_t>(sides[j]);
            t.odd += static_cast<uint32_t>(sides[j + 1]);
            t.pairs += static_cast<uint32_t>(either[j]);
        }
    }
    const ClipTally rest = clamp_pairs_counting_plain(in + i, (n - i) / 2, out + i);
    t.even += rest.even;
    t.odd += rest.odd;
    t.pairs += rest.pairs;
    return t;
}

// Even (odd) lanes of a vector summed pairwise from the left: lanes 0 + 2, then + (4 + 6).
template <typename F>
RER_KERNEL float sum_of_lanes(const F& v, int parity) {
    constexpr int kW = sizeof(F) / sizeof(float);
    float sum = v[parity] + v[parity + 2];
    if constexpr (kW == 8) sum += v[parity + 4] + v[parity + 6];
    return sum;
}

// Every float also goes to the first `copies` of `out` and `also` as it is loaded.
template <int copies, typename F>
RER_KERNEL void store_copies(uint8_t* out, uint8_t* also, uint64_t at, const F& x) {
    if constexpr (copies >= 1) store(out + at, x);
    if constexpr (copies >= 2) store(also + at, x);
}

template <typename F, typename I, int copies>
RER_KERNEL EvenOddLevels levels_v(const float* s, uint64_t n, uint8_t* out, uint8_t* also) {
    constexpr uint64_t kW = sizeof(F) / sizeof(float);
    F p0 = F{}, p1 = p0, p2 = p0, p3 = p0;
    EvenOddLevels r;
    for (uint64_t i = 0; i < n;) {
        const uint64_t end = std::min(n, i + kRunFloats);
        F a0 = F{}, a1 = a0, a2 = a0, a3 = a0;
        for (; i + 4 * kW <= end; i += 4 * kW) {
            const F x0 = load<F>(s + i), x1 = load<F>(s + i + kW);
            const F x2 = load<F>(s + i + 2 * kW), x3 = load<F>(s + i + 3 * kW);
            store_copies<copies>(out, also, 4 * i, x0);
            store_copies<copies>(out, also, 4 * (i + kW), x1);
            store_copies<copies>(out, also, 4 * (i + 2 * kW), x2);
            store_copies<copies>(out, also, 4 * (i + 3 * kW), x3);
            a0 += x0 * x0;
            a1 += x1 * x1;
            a2 += x2 * x2;
            a3 += x3 * x3;
            const F m0 = magnitude<F, I>(x0), m1 = magnitude<F, I>(x1);
            const F m2 = magnitude<F, I>(x2), m3 = magnitude<F, I>(x3);
            p0 = m0 > p0 ? m0 : p0;
            p1 = m1 > p1 ? m1 : p1;
            p2 = m2 > p2 ? m2 : p2;
            p3 = m3 > p3 ? m3 : p3;
        }
        const F a = (a0 + a1) + (a2 + a3);
        float run[2] = {sum_of_lanes(a, 0), sum_of_lanes(a, 1)};
        if constexpr (copies >= 1) std::memcpy(out + 4 * i, s + i, 4 * (end - i));
        if constexpr (copies >= 2) std::memcpy(also + 4 * i, s + i, 4 * (end - i));
        measure_floats(s, i, end, r.peak, run);
        i = end;
        r.sum_squares[0] += run[0];
        r.sum_squares[1] += run[1];
    }
    const F q0 = p0 > p1 ? p0 : p1, q1 = p2 > p3 ? p2 : p3;
    const F p = q0 > q1 ? q0 : q1;
    for (uint64_t j = 0; j < kW; ++j) r.peak[j % 2] = std::max(r.peak[j % 2], p[j]);
    return r;
}

#undef RER_KERNEL

// The two builds of each loop.

void copy_block_sse2(uint8_t* d, const uint8_t* s, uint64_t bytes) { copy_block_v<Floats4>(d, s, bytes); }
bool copy_inside_unit_sse2(const float* in, uint64_t n, float* out) {
    return copy_inside_unit_v<Floats4, Ints4>(in, n, out);
}
ClipTally clamp_pairs_counting_sse2(const float* in, uint64_t pairs, float* out) {
    return clamp_pairs_counting_v<Floats4, Ints4>(in, pairs, out);
}
template <int copies>
EvenOddLevels levels_sse2(const float* s, uint64_t n, uint8_t* out, uint8_t* also) {
    return levels_v<Floats4, Ints4, copies>(s, n, out, also);
}

__attribute__((target("avx2"))) void copy_block_avx2(uint8_t* d, const uint8_t* s, uint64_t bytes) {
    copy_block_v<Floats8>(d, s, bytes);
}
__attribute__((target("avx2"))) bool copy_inside_unit_avx2(const float* in, uint64_t n, float* out) {
    return copy_inside_unit_v<Floats8, Ints8>(in, n, out);
}
__attribute__((target("avx2"))) ClipTally clamp_pairs_counting_avx2(const float* in, uint64_t pairs, float* out) {
    return clamp_pairs_counting_v<Floats8, Ints8>(in, pairs, out);
}
template <int copies>
__attribute__((target("avx2"))) EvenOddLevels levels_avx2(const float* s, uint64_t n, uint8_t* out, uint8_t* also) {
    return levels_v<Floats8, Ints8, copies>(s, n, out, also);
}
#endif  // RER_X86_VECTORS

// The meter's levels of n floats in the given form, copied on the way to the first `copies` of
// `out` and `also`.
template <int copies>
EvenOddLevels levels_in_form(VectorForm form, const float* in, uint64_t n, void* out, void* also) {
    auto* o = static_cast<uint8_t*>(out);
    auto* a = static_cast<uint8_t*>(also);
#ifdef RER_X86_VECTORS
    if (form == VectorForm::Avx2 && vector_form_runs(form)) return levels_avx2<copies>(in, n, o, a);
    if (form == VectorForm::Sse2) return levels_sse2<copies>(in, n, o, a);
#endif
    if (n != 0) {
        if constexpr (copies >= 1) std::memcpy(o, in, 4 * n);
        if constexpr (copies >= 2) std::memcpy(a, in, 4 * n);
    }
    return measure_even_odd_plain(in, n);
}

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
    return levels_in_form<0>(form, s, n, nullptr, nullptr);
}

EvenOddLevels copy_measuring_even_odd(VectorForm form, const float* in, uint64_t n, void* out) noexcept {
    return levels_in_form<1>(form, in, n, out, nullptr);
}

EvenOddLevels copy_measuring_even_odd(VectorForm form, const float* in, uint64_t n, void* out, void* also) noexcept {
    return levels_in_form<2>(form, in, n, out, also);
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

EvenOddLevels copy_measuring_even_odd(const float* in, uint64_t n, void* out, void* also) noexcept {
    return copy_measuring_even_odd(best_vector_form(), in, n, out, also);
}

}  // namespace rer
