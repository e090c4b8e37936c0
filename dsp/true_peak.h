// The true peak of a stream: the highest magnitude of the signal oversampled four times, as
// ITU-R BS.1770 measures it. The interpolator is a 49-tap Hann-windowed sinc at four phases;
// the phase that falls on the input samples is the samples themselves, so the true peak is
// never below the sample peak. The oversampling brings the signal to at least 192 kHz: a
// stream of 192 kHz or more is not oversampled (its true peak is its sample peak, as
// libebur128 reads it), which spares the interpolation's cost where it would find nothing
// the samples do not show to the standard's accuracy.
//
// One thread at a time. Input is interleaved 32-bit float; the caller gives only finite
// samples. Allocates only when a block is longer than any before.
#pragma once

#include <cstdint>
#include <vector>

namespace rer {

class TruePeakMeter {
public:
    // Forgets everything measured and starts a stream of `channels` channels at `sample_rate`.
    void reset(uint16_t channels, uint32_t sample_rate = 48000);
    void add(const float* samples, uint64_t frames);
    // Highest true peak of each channel so far (linear, full scale 1.0); 0.0 before any audio.
    double peak(uint16_t channel) const;
    uint16_t channels() const { return channels_; }
    // False when the stream is not oversampled (192 kHz and more): its true peak of each
    // channel is then exactly its sample peak, which a caller that measures that already may
    // use instead of add().
    bool oversamples() const { return oversample_; }

    // Taps per phase, and the input samples each phase looks back over.
    static constexpr int kPhaseTaps = 12;

private:
    // Below this rate the stream is oversampled.
    static constexpr uint32_t kPlainRate = 192000;

    uint16_t channels_ = 0;
    bool oversample_ = true;
    std::vector<float> history_;  // per channel: the last kPhaseTaps samples, oldest first
    std::vector<float> peaks_;
    std::vector<float> line_;     // one channel's history followed by the block
};

}  // namespace rer
