// The loops of the capture path that neither the compiler nor the C library makes fast by
// itself: the copy into a ring, the normalizer's test and clamp of a float block, and the level
// meter's peak and sum of squares (also fused with one or two copies). Each comes in three
// forms: plain C++ (any processor, and the reference the others are checked against), SSE2
// (every x86-64) and AVX2 (taken at run time where the processor has it). The forms give
// identical bytes, counts and peaks; the sums of squares differ only in the order of their
// additions.
//
// Real-time safe: no allocation, no lock, no system call, nothing thrown; any thread. Sources and
// destinations never overlap. Floats are read and written where they lie (4-byte aligned).
#pragma once

#include <cstdint>

namespace rer {

enum class VectorForm { Plain, Sse2, Avx2 };

// True when this processor runs `form` (Plain always).
bool vector_form_runs(VectorForm form) noexcept;
// The form the calls without a form argument take on this processor.
VectorForm best_vector_form() noexcept;

// memcpy for the producer side of a ring. glibc copies blocks of a few KiB and more with
// `rep movsb`, which on some processors (measured on AMD Zen 3) takes twice its usual time when
// the destination lies a little ahead of the source modulo 4 KiB (by 1 to 63 bytes), as a
// ring's write position can for a whole take when the blocks keep one size. Only then a plain
// loop of vector loads and stores, which does not mind, copies instead; it is slower than
// `rep movsb` elsewhere. The form overload takes the loop of the given vector form whatever the
// distance (memcpy for the plain form), so that tests reach it.
void copy_block(void* destination, const void* source, uint64_t bytes) noexcept;
void copy_block(VectorForm form, void* destination, const void* source, uint64_t bytes) noexcept;

// Copies n floats and tells whether every one lies strictly inside (-1, 1) (NaN does not).
bool copy_inside_unit(const float* in, uint64_t n, float* out) noexcept;
bool copy_inside_unit(VectorForm form, const float* in, uint64_t n, float* out) noexcept;

// Samples at or beyond full scale before the clamp: at even and at odd positions (left and
// right of a stereo block), and pairs (frames) with either.
struct ClipTally {
    uint64_t even = 0;
    uint64_t odd = 0;
    uint64_t pairs = 0;
};

// Clamps 2 * pairs floats into `out`: NaN becomes 0, below -1 becomes -1, above 1 becomes 1,
// everything else (-0 included) is copied; and counts what reached full scale before.
ClipTally clamp_pairs_counting(const float* in, uint64_t pairs, float* out) noexcept;
ClipTally clamp_pairs_counting(VectorForm form, const float* in, uint64_t pairs, float* out) noexcept;

// Highest magnitude and sum of squares of the even-indexed and of the odd-indexed floats of n.
// Sums run in single precision over 512 floats at a time, each run then added in double: short
// runs keep the float sum exact to well below a meter's resolution. A NaN leaves the peak as it
// was (and makes the sum NaN).
struct EvenOddLevels {
    float peak[2] = {0.0f, 0.0f};
    double sum_squares[2] = {0.0, 0.0};
};

EvenOddLevels measure_even_odd(const float* s, uint64_t n) noexcept;
EvenOddLevels measure_even_odd(VectorForm form, const float* s, uint64_t n) noexcept;

// measure_even_odd() of n floats that also copies them to `out` (4 * n bytes, any alignment),
// with the same figures as measure_even_odd() of the same form. For a copy into memory out of
// every cache (a ring write), which leaves the arithmetic idle while it waits for memory: the
// measurement then comes almost free, where a pass of its own over the block would not.
EvenOddLevels copy_measuring_even_odd(const float* in, uint64_t n, void* out) noexcept;
EvenOddLevels copy_measuring_even_odd(VectorForm form, const float* in, uint64_t n, void* out) noexcept;

// The same with two copies, to `out` and to `also`: each float is loaded once and stored twice.
// Into two rings out of every cache, the stores to both are in flight at once, where one copy
// after the other waits for the memory of each in turn.
EvenOddLevels copy_measuring_even_odd(const float* in, uint64_t n, void* out, void* also) noexcept;
EvenOddLevels copy_measuring_even_odd(VectorForm form, const float* in, uint64_t n, void* out, void* also) noexcept;

}  // namespace rer
