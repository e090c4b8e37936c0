// The normalizer's real-time path allocates nothing once configure() has run: this binary
// counts every malloc, calloc and realloc of the process (the resampler library's included)
// while blocks of changing sizes are pushed. Sanitizer builds replace the allocator
// themselves, so there the test is skipped.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "capture/sample_normalizer.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define RER_COUNTS_ALLOCATIONS 0
#else
#define RER_COUNTS_ALLOCATIONS 1
#endif

namespace {
bool g_counting = false;
long g_allocations = 0;
}  // namespace

#if RER_COUNTS_ALLOCATIONS
extern "C" {
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void* malloc(size_t n) {
    if (g_counting) ++g_allocations;
    return __libc_malloc(n);
}
void* calloc(size_t count, size_t size) {
    if (g_counting) ++g_allocations;
    return __libc_calloc(count, size);
}
void* realloc(void* p, size_t n) {
    if (g_counting) ++g_allocations;
    return __libc_realloc(p, n);
}
}
#endif

namespace rer {
namespace {

TEST(SampleNormalizerAllocation, PushAllocatesNothingAfterConfigure) {
    if (!RER_COUNTS_ALLOCATIONS) GTEST_SKIP() << "the sanitizer owns the allocator";
    std::vector<float> block(2 * 8192);
    for (size_t i = 0; i < block.size(); ++i) block[i] = 0.3f * static_cast<float>(std::sin(0.01 * double(i)));
    for (uint32_t rate : {44100u, 48000u, 8000u, 96000u, 22050u}) {
        SCOPED_TRACE(rate);
        SampleNormalizer n;
        NormalizerConfig c;
        c.in_sample_rate = rate;
        ASSERT_TRUE(n.configure(c));
        uint64_t delivered = 0;
        n.set_output([&](const uint8_t*, uint64_t bytes, uint32_t, uint16_t) { delivered += bytes; });
        uint32_t seed = 99;
        g_allocations = 0;
        g_counting = true;
        for (int k = 0; k < 2000; ++k) {
            seed = seed * 1664525u + 1013904223u;
            const uint64_t frames = 1 + (seed >> 8) % 8192;  // 1 ... 8192 frames
            n.push(block.data(), frames * 2 * sizeof(float));
        }
        g_counting = false;
        EXPECT_EQ(g_allocations, 0);
        EXPECT_GT(delivered, 0u);
        EXPECT_EQ(n.norm_in_drop_bytes(), 0u);
        EXPECT_EQ(n.norm_out_drop_bytes(), 0u);
    }
}

}  // namespace
}  // namespace rer
