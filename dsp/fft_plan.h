// The plan of one radix-2 FFT size: in-place, iterative, decimation in time, forward
// (X[k] = sum_j x[j] e^(-2 pi i jk/n)), unscaled, single precision.
//
// A plan holds the twiddle factors and the bit-reversal swaps of its size, built once by the
// constructor; transforming allocates nothing and takes no lock. The owner builds one plan per
// size it uses and builds a new one when its size changes.
//
// The twiddles are computed in double precision from their index and rounded once to float, so
// the error stays near single-precision rounding at every size (about 1e-7 of the input's norm
// per bin at 1,048,576 points).
//
// Threads: construction and assignment by the owner only; transform() and the accessors only
// read the plan, so any number of threads may run them on one plan at the same time, each on
// its own data.
#pragma once

#include <complex>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace rer {

// e^(-2 pi i k / n), computed in double precision and rounded once to float.
std::complex<float> fft_twiddle(size_t k, size_t n);

class FftPlan {
public:
    // The plan of size 0: transform() does nothing.
    FftPlan() = default;
    // The plan of an n-point transform. n must be a power of two below 2^32; a plan of any
    // other n (0 included) leaves every input untouched. Allocates about 16 bytes per point.
    explicit FftPlan(size_t n);

    size_t size() const { return size_; }

    // Transforms data[0 ... size() - 1] in place. Does nothing for a null pointer or a plan
    // whose size is not a power of two.
    void transform(std::complex<float>* data) const;
    // The same on a vector; a vector whose length is not size() is left untouched.
    void transform(std::vector<std::complex<float>>& data) const {
        if (data.size() == size_) transform(data.data());
    }

private:
    size_t size_ = 0;
    bool valid_ = false;  // size_ is a power of two
    // The twiddles of the stage with half-length h (h = 1, 2, 4, ... size/2) at h ... 2h-1:
    // e^(-i pi k / h) for k = 0 ... h-1.
    std::vector<std::complex<float>> twiddles_;
    // Index pairs (i, j), i < j, j the bit reversal of i: the swaps of the permutation.
    std::vector<uint32_t> swaps_;
};

}  // namespace rer
