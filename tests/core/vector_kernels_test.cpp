// Every form of the capture path's vector loops that this processor runs, against what the
// loops must do, worked out here one value at a time: exact bytes for the copies, the clamp and
// the clip counts for every kind of value at the places the vector loops treat differently (the
// first lane, inside a vector, the tail behind the last whole vector), and the level sums
// against a double-precision sum.
#include "core/vector_kernels.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace rer {
namespace {

std::vector<VectorForm> forms_that_run() {
    std::vector<VectorForm> forms;
    for (VectorForm f : {VectorForm::Plain, VectorForm::Sse2, VectorForm::Avx2})
        if (vector_form_runs(f)) forms.push_back(f);
    return forms;
}

std::string form_name(VectorForm f) {
    switch (f) {
    case VectorForm::Plain: return "plain";
    case VectorForm::Sse2: return "sse2";
    case VectorForm::Avx2: return "avx2";
    }
    return "?";
}

uint32_t bits(float v) {
    uint32_t u;
    std::memcpy(&u, &v, sizeof u);
    return u;
}

// In-range samples that differ from one another, so a misplaced or repeated float shows.
std::vector<float> tone(uint64_t n, uint32_t seed) {
    std::vector<float> v(n);
    for (uint64_t i = 0; i < n; ++i) v[i] = static_cast<float>(0.9 * std::sin(0.37 * static_cast<double>(i + seed)));
    return v;
}

TEST(VectorKernels, TheBestFormRuns) {
    EXPECT_TRUE(vector_form_runs(VectorForm::Plain));
    EXPECT_TRUE(vector_form_runs(best_vector_form()));
#if defined(__x86_64__)
    EXPECT_TRUE(vector_form_runs(VectorForm::Sse2));
    EXPECT_NE(best_vector_form(), VectorForm::Plain);
#endif
}

// Sizes below, at and above the vector loop's threshold and step, at every offset of source and
// destination against each other; the bytes around the destination stay untouched.
TEST(VectorKernels, CopyBlockCopiesExactlyTheBytes) {
    std::vector<uint8_t> source(20000);
    for (size_t i = 0; i < source.size(); ++i) source[i] = static_cast<uint8_t>(i * 131 + 7);
    for (VectorForm form : forms_that_run()) {
        for (uint64_t bytes : {0u, 1u, 127u, 2047u, 2048u, 2049u, 4096u, 4096u + 77u, 12345u}) {
            for (uint64_t from : {0u, 1u, 8u, 13u}) {
                for (uint64_t to : {0u, 3u, 8u, 32u}) {
                    SCOPED_TRACE(form_name(form) + " bytes " + std::to_string(bytes) + " from +" + std::to_string(from) +
                                 " to +" + std::to_string(to));
                    std::vector<uint8_t> destination(bytes + 128, 0xEE);
                    copy_block(form, destination.data() + to, source.data() + from, bytes);
                    ASSERT_EQ(std::memcmp(destination.data() + to, source.data() + from, bytes), 0);
                    for (uint64_t i = 0; i < to; ++i) ASSERT_EQ(destination[i], 0xEE) << "before, byte " << i;
                    for (uint64_t i = to + bytes; i < destination.size(); ++i) ASSERT_EQ(destination[i], 0xEE) << "after, byte " << i;
                }
            }
        }
    }
}

// The call without a form picks memcpy or a vector loop by the distance of destination and source
// modulo 4 KiB: either way the same bytes.
TEST(VectorKernels, CopyBlockCopiesAtEveryDistance) {
    std::vector<uint8_t> buffer(5 * 4096 + 256);
    for (uint64_t bytes : {100u, 4096u, 4196u}) {
        for (uint64_t distance : {0u, 1u, 8u, 24u, 63u, 64u, 200u}) {
            SCOPED_TRACE("bytes " + std::to_string(bytes) + " distance " + std::to_string(distance));
            for (size_t i = 0; i < buffer.size(); ++i) buffer[i] = static_cast<uint8_t>(i * 7 + bytes + distance);
            const uint8_t* source = buffer.data() + 16;
            uint8_t* destination = buffer.data() + 16 + 2 * 4096 + distance;
            const std::vector<uint8_t> expected(source, source + bytes);
            copy_block(destination, source, bytes);
            ASSERT_EQ(std::memcmp(destination, expected.data(), bytes), 0);
        }
    }
}

struct Special {
    const char* name;
    float value;
    bool inside;     // strictly inside (-1, 1)
    float clamped;   // what the clamp makes of it
    bool clip;       // at or beyond full scale before the clamp
};

// One value out of the ordinary in a block of in-range samples, at each of the places the vector
// loops handle differently, in blocks of sizes around the vector widths, also misaligned by one
// float: the test and copy, and the clamp with its counts, give what the rule says.
TEST(VectorKernels, FloatTestClampAndClipCountsFollowTheRule) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    const std::vector<Special> specials = {
        {"just inside", 0.99999994f, true, 0.99999994f, false},
        {"negative zero", -0.0f, true, -0.0f, false},
        {"full scale", 1.0f, false, 1.0f, true},
        {"negative full scale", -1.0f, false, -1.0f, true},
        {"beyond", 1.5f, false, 1.0f, true},
        {"far below", -2.0f, false, -1.0f, true},
        {"NaN", nan, false, 0.0f, false},
        {"infinity", inf, false, 1.0f, true},
        {"negative infinity", -inf, false, -1.0f, true},
    };
    for (VectorForm form : forms_that_run()) {
        for (uint64_t pairs : {1u, 3u, 4u, 5u, 8u, 9u, 17u, 512u}) {
            const uint64_t n = 2 * pairs;
            for (uint64_t shift : {0u, 1u}) {
                for (uint64_t at : {uint64_t{0}, uint64_t{1}, n / 2, n - 2, n - 1}) {
                    for (const Special& sp : specials) {
                        SCOPED_TRACE(form_name(form) + " " + std::to_string(pairs) + " pairs, shift " + std::to_string(shift) +
                                     ", " + sp.name + " at " + std::to_string(at));
                        std::vector<float> storage = tone(n + 1, static_cast<uint32_t>(at));
                        float* in = storage.data() + shift;
                        in[at] = sp.value;

                        std::vector<float> copied(n + 1, 7.0f);
                        EXPECT_EQ(copy_inside_unit(form, in, n, copied.data()), sp.inside);
                        for (uint64_t i = 0; i < n; ++i) ASSERT_EQ(bits(copied[i]), bits(in[i])) << "float " << i;
                        EXPECT_EQ(copied[n], 7.0f) << "written past the block";

                        std::vector<float> clamped(n + 1, 7.0f);
                        const ClipTally t = clamp_pairs_counting(form, in, pairs, clamped.data());
                        for (uint64_t i = 0; i < n; ++i) {
                            const float expected = i == at ? sp.clamped : in[i];
                            ASSERT_EQ(bits(clamped[i]), bits(expected)) << "float " << i;
                        }
                        EXPECT_EQ(clamped[n], 7.0f) << "written past the block";
                        EXPECT_EQ(t.even, sp.clip && at % 2 == 0 ? 1u : 0u);
                        EXPECT_EQ(t.odd, sp.clip && at % 2 == 1 ? 1u : 0u);
                        EXPECT_EQ(t.pairs, sp.clip ? 1u : 0u);
                    }
                }
            }
        }
    }
}

// A block full of clips, NaNs and pairs clipped on both sides: the counts add up over every lane
// and every vector, each pair counted once.
TEST(VectorKernels, ClipCountsAddUpOverABlockOfManyClips) {
    std::mt19937 rng(5);
    std::uniform_real_distribution<float> wide(-2.0f, 2.0f);
    const uint64_t pairs = 1001;
    std::vector<float> in(2 * pairs);
    for (float& v : in) v = wide(rng);
    for (uint64_t i = 0; i < in.size(); i += 37) in[i] = std::numeric_limits<float>::quiet_NaN();
    uint64_t even = 0, odd = 0, both = 0;
    for (uint64_t k = 0; k < pairs; ++k) {
        const bool a = std::fabs(in[2 * k]) >= 1.0f, b = std::fabs(in[2 * k + 1]) >= 1.0f;
        even += a;
        odd += b;
        both += a || b;
    }
    ASSERT_GT(even + odd, both) << "the block must hold pairs clipped on both sides";
    for (VectorForm form : forms_that_run()) {
        SCOPED_TRACE(form_name(form));
        std::vector<float> out(in.size());
        const ClipTally t = clamp_pairs_counting(form, in.data(), pairs, out.data());
        EXPECT_EQ(t.even, even);
        EXPECT_EQ(t.odd, odd);
        EXPECT_EQ(t.pairs, both);
        for (float v : out) ASSERT_TRUE(v >= -1.0f && v <= 1.0f) << v;
    }
}

// Peaks exactly, sums of squares to single-precision accuracy, for blocks ending anywhere in a
// vector or a run; a NaN leaves the peak alone.
TEST(VectorKernels, EvenAndOddLevelsMatchADirectSum) {
    std::mt19937 rng(11);
    std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
    for (VectorForm form : forms_that_run()) {
        for (uint64_t n : {0u, 1u, 2u, 15u, 16u, 17u, 33u, 511u, 512u, 513u, 1024u, 5001u}) {
            SCOPED_TRACE(form_name(form) + " " + std::to_string(n) + " floats");
            std::vector<float> s(n);
            for (float& v : s) v = unit(rng);
            float peak[2] = {0.0f, 0.0f};
            double sum[2] = {0.0, 0.0};
            for (uint64_t i = 0; i < n; ++i) {
                peak[i % 2] = std::max(peak[i % 2], std::fabs(s[i]));
                sum[i % 2] += static_cast<double>(s[i]) * s[i];
            }
            const EvenOddLevels l = measure_even_odd(form, s.data(), n);
            for (int lane = 0; lane < 2; ++lane) {
                EXPECT_EQ(l.peak[lane], peak[lane]) << "lane " << lane;
                EXPECT_NEAR(l.sum_squares[lane], sum[lane], 1e-6 * sum[lane] + 1e-12) << "lane " << lane;
            }
        }
        // A NaN at each place in turn: in every lane of every running peak, and in the last vector.
        for (uint64_t at = 0; at < 100; ++at) {
            SCOPED_TRACE(form_name(form) + " with a NaN at " + std::to_string(at));
            std::vector<float> s = tone(100, 0);
            s[at] = std::numeric_limits<float>::quiet_NaN();
            float peak[2] = {0.0f, 0.0f};
            for (uint64_t i = 0; i < s.size(); ++i)
                if (i != at) peak[i % 2] = std::max(peak[i % 2], std::fabs(s[i]));
            const EvenOddLevels l = measure_even_odd(form, s.data(), s.size());
            EXPECT_EQ(l.peak[0], peak[0]);
            EXPECT_EQ(l.peak[1], peak[1]);
            EXPECT_TRUE(std::isnan(l.sum_squares[at % 2]));
            EXPECT_FALSE(std::isnan(l.sum_squares[1 - at % 2]));
        }
    }
}

// The copy that measures on the way, to one destination or two: the bytes of the copy in each, at
// any alignment of the destinations and with their neighbours untouched, and the very figures
// measure_even_odd() of the same form gives.
TEST(VectorKernels, CopyingWhileMeasuringGivesTheBytesAndTheSameFigures) {
    for (VectorForm form : forms_that_run()) {
        for (int copies : {1, 2}) {
            for (uint64_t n : {0u, 1u, 15u, 16u, 33u, 511u, 512u, 513u, 1024u, 5001u}) {
                for (uint64_t to : {0u, 1u, 4u, 8u}) {
                    SCOPED_TRACE(form_name(form) + " " + std::to_string(copies) + " copies of " + std::to_string(n) +
                                 " floats to +" + std::to_string(to));
                    std::vector<float> s = tone(n, static_cast<uint32_t>(n + to));
                    if (n > 7) s[n / 2] = std::numeric_limits<float>::quiet_NaN();
                    // The second destination lies 12 bytes further off the vector grid.
                    std::vector<uint8_t> first(4 * n + 64, 0xEE), second(4 * n + 64, 0xEE);
                    const uint64_t to_second = to + 12;
                    const EvenOddLevels copied =
                        copies == 1 ? copy_measuring_even_odd(form, s.data(), n, first.data() + to)
                                    : copy_measuring_even_odd(form, s.data(), n, first.data() + to,
                                                              second.data() + to_second);
                    const EvenOddLevels measured = measure_even_odd(form, s.data(), n);
                    const auto* bytes = reinterpret_cast<const uint8_t*>(s.data());
                    const std::pair<std::vector<uint8_t>*, uint64_t> destinations[] = {{&first, to},
                                                                                      {&second, to_second}};
                    for (int k = 0; k < 2; ++k) {
                        const std::vector<uint8_t>& d = *destinations[k].first;
                        const uint64_t at = destinations[k].second;
                        SCOPED_TRACE("destination " + std::to_string(k));
                        if (k < copies) {
                            ASSERT_TRUE(std::equal(bytes, bytes + 4 * n, d.data() + at));
                        }
                        for (uint64_t i = 0; i < d.size(); ++i) {
                            if (k < copies && i >= at && i < at + 4 * n) continue;
                            ASSERT_EQ(d[i], 0xEE) << "byte " << i;
                        }
                    }
                    for (int lane = 0; lane < 2; ++lane) {
                        EXPECT_EQ(bits(copied.peak[lane]), bits(measured.peak[lane])) << "lane " << lane;
                        double a = copied.sum_squares[lane], b = measured.sum_squares[lane];
                        EXPECT_EQ(std::memcmp(&a, &b, sizeof a), 0) << "lane " << lane << ": " << a << " and " << b;
                    }
                }
            }
        }
    }
}

}  // namespace
}  // namespace rer
