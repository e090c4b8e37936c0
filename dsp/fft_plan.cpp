#include "dsp/fft_plan.h"

#include <cmath>
#include <cstring>

#include "dsp/avx2_clones.h"

namespace rer {

namespace {

constexpr double kTwoPi = 6.283185307179586;

bool is_power_of_two(size_t n) { return n != 0 && (n & (n - 1)) == 0; }

typedef float Floats8 __attribute__((vector_size(32)));
typedef int32_t Ints8 __attribute__((vector_size(32)));

// The butterflies of every stage of an m-point transform, m >= 4, on interleaved (re, im)
// floats in bit-reversed order. Those of length 8 ... m four at a time: u = x[k],
// v = x[k + h] * w, x[k] = u + v, x[k + h] = u - v, the complex product as
// b * re(w) + swap(b) * (-im(w), im(w)), the same roundings as the scalar form.
RER_AVX2_CLONES
void fft_stages(float* x, size_t m, const std::complex<float>* twiddles) {
    // Stages of length 2 and 4 in one pass, one vector per four values q0 ... q3: their
    // twiddles are 1 and -i, exact. First a = (q0 + q1, q0 - q1, q2 + q3, q2 - q3), then
    // (a0 + a2, a1 + (-i) a3, a0 - a2, a1 - (-i) a3), -i applied by swapping the parts. The
    // differences are sums with a sign flipped, which rounds the same, so the results are
    // those of the scalar butterflies.
    const Floats8 pair_sign = {1.0f, 1.0f, -1.0f, -1.0f, 1.0f, 1.0f, -1.0f, -1.0f};
    const Floats8 quad_sign = {1.0f, 1.0f, 1.0f, -1.0f, -1.0f, -1.0f, -1.0f, 1.0f};
    for (size_t s = 0; s < m; s += 4) {
        Floats8 q;
        std::memcpy(&q, x + 2 * s, sizeof q);
        const Floats8 a = __builtin_shuffle(q, Ints8{0, 1, 0, 1, 4, 5, 4, 5}) +
                          __builtin_shuffle(q, Ints8{2, 3, 2, 3, 6, 7, 6, 7}) * pair_sign;
        const Floats8 out = __builtin_shuffle(a, Ints8{0, 1, 2, 3, 0, 1, 2, 3}) +
                            __builtin_shuffle(a, Ints8{4, 5, 7, 6, 4, 5, 7, 6}) * quad_sign;
        std::memcpy(x + 2 * s, &out, sizeof out);
    }

    // The stages of length 8 ... m.
    const Floats8 sign = {-1.0f, 1.0f, -1.0f, 1.0f, -1.0f, 1.0f, -1.0f, 1.0f};
    for (size_t half = 4; half < m; half <<= 1) {
        const size_t len = 2 * half;
        const float* w = reinterpret_cast<const float*>(twiddles + half);
        for (size_t s = 0; s < m; s += len) {
            float* a = x + 2 * s;
            float* b = x + 2 * (s + half);
            for (size_t k = 0; k < half; k += 4) {
                Floats8 wv, u, bv;
                std::memcpy(&wv, w + 2 * k, sizeof wv);
                std::memcpy(&u, a + 2 * k, sizeof u);
                std::memcpy(&bv, b + 2 * k, sizeof bv);
                const Floats8 w_re = __builtin_shuffle(wv, Ints8{0, 0, 2, 2, 4, 4, 6, 6});
                const Floats8 w_im = __builtin_shuffle(wv, Ints8{1, 1, 3, 3, 5, 5, 7, 7}) * sign;
                const Floats8 v = bv * w_re + __builtin_shuffle(bv, Ints8{1, 0, 3, 2, 5, 4, 7, 6}) * w_im;
                const Floats8 sum = u + v;
                const Floats8 diff = u - v;
                std::memcpy(a + 2 * k, &sum, sizeof sum);
                std::memcpy(b + 2 * k, &diff, sizeof diff);
            }
        }
    }
}

}  // namespace

std::complex<float> fft_twiddle(size_t k, size_t n) {
    const double angle = -kTwoPi * static_cast<double>(k) / static_cast<double>(n);
    return {static_cast<float>(std::cos(angle)), static_cast<float>(std::sin(angle))};
}

FftPlan::FftPlan(size_t n) : size_(n), valid_(is_power_of_two(n) && n <= (size_t{1} << 31)) {
    // Sizes 1 and 2 need no tables (see transform).
    if (!valid_ || n < 4) return;
    twiddles_.resize(n);
    for (size_t half = 1; half < n; half <<= 1) {
        for (size_t k = 0; k < half; ++k) twiddles_[half + k] = fft_twiddle(k, 2 * half);
    }
    swaps_.reserve(n);
    size_t j = 0;
    for (size_t i = 1; i < n; ++i) {
        size_t bit = n >> 1;
        while (j & bit) {
            j &= ~bit;
            bit >>= 1;
        }
        j |= bit;
        if (i < j) {
            swaps_.push_back(static_cast<uint32_t>(i));
            swaps_.push_back(static_cast<uint32_t>(j));
        }
    }
}

void FftPlan::transform(std::complex<float>* data) const {
    if (data == nullptr || !valid_ || size_ < 2) return;
    float* x = reinterpret_cast<float*>(data);
    if (size_ == 2) {
        const float ar = x[0], ai = x[1], br = x[2], bi = x[3];
        x[0] = ar + br;
        x[1] = ai + bi;
        x[2] = ar - br;
        x[3] = ai - bi;
        return;
    }

    // Bit-reversal permutation, as the pairs the reversed counter would swap; each element
    // moved as one 8-byte word rather than as two floats.
    const uint32_t* swaps = swaps_.data();
    for (size_t p = 0; p < swaps_.size(); p += 2) {
        float* a = x + 2 * size_t{swaps[p]};
        float* b = x + 2 * size_t{swaps[p + 1]};
        uint64_t va, vb;
        std::memcpy(&va, a, sizeof va);
        std::memcpy(&vb, b, sizeof vb);
        std::memcpy(a, &vb, sizeof vb);
        std::memcpy(b, &va, sizeof va);
    }

    fft_stages(x, size_, twiddles_.data());
}

}  // namespace rer
