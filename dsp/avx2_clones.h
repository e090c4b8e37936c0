// RER_AVX2_CLONES before a function builds it for AVX2 and for the baseline instruction set;
// the loader picks the one the processor runs. For the vector kernels of dsp/ only.
// (Not in sanitizer builds: ThreadSanitizer crashes in the loader's resolver, which runs before
// its runtime is set up.)
#pragma once

#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__) && !defined(__SANITIZE_THREAD__) && \
    !defined(__SANITIZE_ADDRESS__)
#define RER_AVX2_CLONES __attribute__((target_clones("avx2", "default")))
#else
#define RER_AVX2_CLONES
#endif
