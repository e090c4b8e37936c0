// Per-chunk analysis: level, waveform, spectrum scaling and voice-activity episodes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "dsp/audio_processor.h"

namespace rer {
namespace {

constexpr double kPi = 3.14159265358979323846;

// Interleaved frames with every channel carrying f(frame).
template <typename F>
std::vector<float> frames(size_t count, uint16_t channels, F f) {
    std::vector<float> out(count * channels);
    for (size_t i = 0; i < count; ++i)
        for (uint16_t c = 0; c < channels; ++c) out[i * channels + c] = static_cast<float>(f(i));
    return out;
}

uint64_t bytes_of(const std::vector<float>& v) { return v.size() * sizeof(float); }

AnalysisConfig with(uint32_t fft_size, FftWindowType window, uint16_t channels = 2) {
    AnalysisConfig c;
    c.fft_size = fft_size;
    c.window = window;
    c.channels = channels;
    return c;
}

// The single-sided amplitudes of a windowed block by direct summation in double precision,
// scaled as process() scales them: |X[k]| / (gain n), doubled between DC and Nyquist.
std::vector<double> direct_amplitudes(const std::vector<double>& windowed, double gain) {
    const size_t n = windowed.size();
    std::vector<double> cosine(n), sine(n);
    for (size_t r = 0; r < n; ++r) {
        cosine[r] = std::cos(2.0 * kPi * double(r) / n);
        sine[r] = std::sin(2.0 * kPi * double(r) / n);
    }
    std::vector<double> out(n / 2 + 1);
    for (size_t k = 0; k <= n / 2; ++k) {
        double re = 0.0, im = 0.0;
        for (size_t l = 0; l < n; ++l) {
            re += windowed[l] * cosine[k * l % n];
            im -= windowed[l] * sine[k * l % n];
        }
        out[k] = std::hypot(re, im) / (gain * n) * (k == 0 || k == n / 2 ? 1.0 : 2.0);
    }
    return out;
}

// How far a bin of process() may lie from direct_amplitudes(): the single-precision FFT is good
// to 2^-24 (2 log2 n + 1) of the block's norm per bin (the FFT tests), scaled by 2 / (gain n);
// twice that, for the rounding of the amplitudes and of a transform of the real block through
// one of half its size.
double amplitude_tolerance(const std::vector<double>& windowed, double gain) {
    const double n = static_cast<double>(windowed.size());
    double norm = 0.0;
    for (double v : windowed) norm += v * v;
    return 2.0 * std::ldexp(1.0, -24) * (2.0 * std::log2(n) + 1.0) * std::sqrt(norm) * 2.0 / (gain * n);
}

double mean(const std::vector<float>& v) {
    double sum = 0.0;
    for (float x : v) sum += x;
    return sum / static_cast<double>(v.size());
}

TEST(Level, SilenceSquareAndSine) {
    struct Case {
        const char* what;
        double (*signal)(size_t);
        float dbfs;
    };
    const Case cases[] = {
        {"silence", [](size_t) { return 0.0; }, -120.0f},
        {"full-scale square", [](size_t i) { return (i / 24) % 2 ? 1.0 : -1.0; }, 0.0f},
        {"louder than full scale", [](size_t i) { return (i / 24) % 2 ? 2.0 : -2.0; }, 0.0f},
        // 20 log10(0.5 / sqrt 2); 4800 frames hold 100 whole periods of 1 kHz at 48 kHz
        {"sine 0.5", [](size_t i) { return 0.5 * std::sin(2 * kPi * 1000.0 * i / 48000.0); },
         static_cast<float>(20.0 * std::log10(0.5 / std::sqrt(2.0)))},
        {"below -120", [](size_t) { return 1e-7; }, -120.0f},
    };
    for (const Case& c : cases) {
        AudioProcessor p;
        AnalysisResult r;
        const auto block = frames(4800, 2, c.signal);
        p.process(block.data(), bytes_of(block), r);
        EXPECT_NEAR(r.rms_dbfs, c.dbfs, 1e-3) << c.what;
    }
    EXPECT_NEAR(20.0 * std::log10(0.5 / std::sqrt(2.0)), -9.03, 0.005);
}

TEST(Level, NullOrEmptyChunkChangesNothing) {
    AudioProcessor p;
    AnalysisResult r;
    r.rms_dbfs = -33.0f;
    const float one = 1.0f;
    p.process(nullptr, 64, r);
    p.process(&one, 0, r);
    EXPECT_EQ(r.rms_dbfs, -33.0f);
    EXPECT_FALSE(r.vad_active);
}

TEST(Waveform, LastSamplesOfChannelZeroOldestFirst) {
    AudioProcessor p;
    AnalysisResult r;
    // Left carries the frame number, right its negative, so a mixed or shifted waveform shows.
    std::vector<float> block;
    for (int i = 0; i < 1500; ++i) block.insert(block.end(), {float(i), float(-i)});
    p.process(block.data(), bytes_of(block), r);
    for (size_t k = 0; k < kWaveformSamples; ++k) ASSERT_EQ(r.waveform[k], float(1500 - 1024 + k)) << k;

    // A 6-byte stereo chunk is one sample and no frame: the waveform does not move.
    const auto before = r.waveform;
    const float partial[2] = {7777.0f, 0.0f};
    p.process(partial, 6, r);
    EXPECT_EQ(r.waveform, before);
}

// The view channel: an 8-channel stream whose channel c carries an on-bin sine at bin 40 (c + 1)
// of amplitude 0.1 (c + 1) and, in its waveform, the frame number times (c + 1). Each channel
// shows only its own tone and samples; the mix shows every tone at its amplitude / 8 and the
// mean of the samples; a channel the stream does not have reads as channel 0. A stereo stream
// takes its second channel through the same path.
TEST(ViewChannel, WaveformAndSpectrumOfTheChosenChannelOrTheMix) {
    const uint32_t n = 4096;
    for (uint16_t channels : {8, 2}) {
        std::vector<float> block(n * channels), ramp(n * channels);
        for (size_t i = 0; i < n; ++i)
            for (uint16_t c = 0; c < channels; ++c) {
                block[i * channels + c] = static_cast<float>(0.1 * (c + 1) * std::sin(2 * kPi * 40.0 * (c + 1) * i / n));
                ramp[i * channels + c] = static_cast<float>((c + 1) * i);
            }
        std::vector<int> views = {kViewMix, channels};  // the mix, and a channel out of range
        for (int c = 0; c < channels; ++c) views.push_back(c);
        for (int view : views) {
            SCOPED_TRACE(testing::Message() << channels << " channels, view " << view);
            AnalysisConfig config = with(n, kWindowUniform, channels);
            config.view_channel = view;
            AudioProcessor p;
            p.configure(config);
            AnalysisResult r;
            p.process(block.data(), bytes_of(block), r);
            ASSERT_EQ(r.spectrum.size(), n / 2 + 1);
            const int shown = view >= channels ? 0 : view;
            for (int c = 0; c < channels; ++c) {
                const size_t bin = 40 * static_cast<size_t>(c + 1);
                const double own = 0.1 * (c + 1);
                const double expected = shown == kViewMix ? own / channels : shown == c ? own : 0.0;
                EXPECT_NEAR(r.spectrum[bin], expected, 1e-5) << "bin " << bin;
            }
            p.process(ramp.data(), bytes_of(ramp), r);
            const double factor = shown == kViewMix ? (channels + 1) / 2.0 : shown + 1;
            for (size_t k = 0; k < kWaveformSamples; k += 97)
                ASSERT_NEAR(r.waveform[k], factor * static_cast<double>(n - kWaveformSamples + k), 1e-3 * n) << k;
        }
    }
}

// Without views (a consumer that shows neither) the chunk's level and the gate are still
// measured, and no waveform or spectrum is made, for any view channel.
TEST(ViewChannel, ViewsOffMakeNeitherWaveformNorSpectrum) {
    const uint32_t n = 1024;
    for (int view : {0, 1, kViewMix}) {
        SCOPED_TRACE(view);
        AnalysisConfig config = with(n, kWindowHann, 4);
        config.view_channel = view;
        config.views = false;
        config.vad_enabled = true;
        AudioProcessor p;
        p.configure(config);
        AnalysisResult r;
        const std::vector<float> square = frames(4 * n, 4, [](size_t i) { return i % 2 ? 0.5 : -0.5; });
        p.process(square.data(), bytes_of(square), r);
        EXPECT_NEAR(r.rms_dbfs, 20.0 * std::log10(0.5), 1e-4);
        EXPECT_TRUE(r.vad_active);
        EXPECT_EQ(r.spectrum_blocks, 0u);
        EXPECT_TRUE(r.spectrum.empty());
        EXPECT_TRUE(std::all_of(r.waveform.begin(), r.waveform.end(), [](float v) { return v == 0.0f; }));
    }
}

TEST(Spectrum, OnBinSineGivesItsAmplitudeWithEveryWindow) {
    const uint32_t n = 4096;
    const size_t bin = 100;
    // Within full scale, and near both ends of the float range, where squaring a bin in single
    // precision would overflow to infinity or fall to 0.
    for (double amplitude : {0.8, 1e30, 1e-20}) {
        for (FftWindowType w = kWindowUniform; w <= kWindowKaiser; ++w) {
            SCOPED_TRACE(testing::Message() << "amplitude " << amplitude << ", window " << w);
            AudioProcessor p;
            p.configure(with(n, w));
            AnalysisResult r;
            const auto block = frames(n, 2, [&](size_t i) { return amplitude * std::sin(2 * kPi * bin * i / n); });
            p.process(block.data(), bytes_of(block), r);
            ASSERT_EQ(r.spectrum.size(), n / 2 + 1);
            // The windows are symmetric (period n - 1), so a trace of the peak leaks away; 2e-5
            // leaves room for that and for single-precision rounding, and is far below any
            // scaling fault (a factor of 2, or of the coherent gain).
            EXPECT_NEAR(r.spectrum[bin], amplitude, amplitude * 2e-5);
            EXPECT_LT(r.spectrum[bin + 40], amplitude * 1e-4);
        }
    }
}

TEST(Spectrum, ConstantGivesItsValueAtDc) {
    for (FftWindowType w = kWindowUniform; w <= kWindowKaiser; ++w) {
        AudioProcessor p;
        p.configure(with(1024, w, 1));
        AnalysisResult r;
        const auto block = frames(1024, 1, [](size_t) { return 0.5; });
        p.process(block.data(), bytes_of(block), r);
        ASSERT_EQ(r.spectrum.size(), 513u);
        EXPECT_NEAR(r.spectrum[0], 0.5f, 1e-5) << "window " << w;
        if (w == kWindowUniform) {
            for (size_t k = 1; k < r.spectrum.size(); ++k) ASSERT_LT(r.spectrum[k], 1e-6) << k;
        }
    }
}

// The sizes below the usual ones, down to 1, where the transform of the real block has few
// or no bins between DC and Nyquist, against direct sums.
TEST(Spectrum, SmallSizesMatchTheDirectSums) {
    for (uint32_t n = 1; n <= 128; n *= 2) {
        for (FftWindowType w : {kWindowUniform, kWindowFlatTop}) {
            SCOPED_TRACE(testing::Message() << "n " << n << ", window " << w);
            AudioProcessor p;
            p.configure(with(n, w));
            AnalysisResult r;
            const auto block = frames(n, 2, [](size_t i) { return std::sin(0.7 * double(i * i)) * 0.9; });
            p.process(block.data(), bytes_of(block), r);
            const std::vector<float> window = p.window_table();
            std::vector<double> x(n);
            for (size_t l = 0; l < n; ++l) x[l] = window[l] * block[2 * l];
            const std::vector<double> want = direct_amplitudes(x, mean(window));
            const double tolerance = amplitude_tolerance(x, mean(window));
            ASSERT_EQ(r.spectrum.size(), n / 2 + 1);
            for (size_t k = 0; k <= n / 2; ++k) EXPECT_NEAR(r.spectrum[k], want[k], tolerance) << "bin " << k;
        }
    }
}

TEST(Spectrum, BlocksCompleteAcrossChunksWithoutOverlap) {
    AudioProcessor p;  // 4096 points
    AnalysisResult r;
    const auto chunk = frames(1000, 2, [](size_t i) { return std::sin(0.01 * i); });
    for (int c = 1; c <= 4; ++c) {
        p.process(chunk.data(), bytes_of(chunk), r);
        EXPECT_TRUE(r.spectrum.empty()) << "chunk " << c;
    }
    p.process(chunk.data(), bytes_of(chunk), r);
    EXPECT_EQ(r.spectrum.size(), 2049u);
    EXPECT_EQ(p.fill(), 5000u - 4096u);
}

// A stream cut into chunks of any size reads, after every chunk, like the stream so far: the
// level of that chunk, the last 1024 samples of channel 0, and the spectrum of the last
// complete block (also when one chunk completes several), against direct sums in double
// precision. Channel 0 is noise, so a block or waveform shifted by one frame shows; the other
// channels carry other values, so a mixed channel shows; and non-finite samples sit at places
// of every alignment, in channel 0 and beside it.
TEST(Stream, AnyChunkingReadsLikeTheStreamSoFar) {
    constexpr uint32_t n = 256;
    constexpr size_t total = 6000;
    const float bad[] = {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                         -std::numeric_limits<float>::infinity()};
    const std::vector<float> window = AudioProcessor::make_window(kWindowHann, n, 8.6f);
    const double gain = mean(window);

    for (uint16_t channels : {1, 2, 3}) {
        std::vector<float> stream(total * channels);
        uint32_t lcg = 12345;
        for (size_t i = 0; i < stream.size(); ++i) {
            lcg = lcg * 1664525u + 1013904223u;
            const float noise = static_cast<float>(lcg >> 8) / 16777216.0f - 0.5f;
            stream[i] = i % channels == 0 ? noise : 0.9f;
        }
        size_t spoilt = 0;
        for (size_t i = 5; i < stream.size(); i += 997) stream[i] = bad[spoilt++ % 3];
        auto clean = [&](size_t i) { return std::isfinite(stream[i]) ? static_cast<double>(stream[i]) : 0.0; };

        for (size_t chunk : {size_t{1}, size_t{3}, size_t{255}, size_t{1024}, size_t{1025}, size_t{2600}}) {
            SCOPED_TRACE(testing::Message() << channels << " channels, chunks of " << chunk << " frames");
            AudioProcessor p;
            p.configure(with(n, kWindowHann, channels));
            AnalysisResult r;
            uint64_t blocks_checked = 0;
            for (size_t done = 0; done < total;) {
                const size_t len = std::min(chunk, total - done);
                p.process(stream.data() + done * channels, len * channels * sizeof(float), r);
                double sum = 0.0;
                for (size_t i = done * channels; i < (done + len) * channels; ++i) sum += clean(i) * clean(i);
                done += len;

                // The implementation rounds 20 log10 in single precision: about 1e-6 dB.
                const double rms = std::sqrt(sum / double(len * channels));
                ASSERT_NEAR(r.rms_dbfs, rms > 1e-12 ? std::clamp(20.0 * std::log10(rms), -120.0, 0.0) : -120.0, 1e-4);
                for (size_t k = 0; k < kWaveformSamples; ++k) {
                    const double want = done + k >= kWaveformSamples ? clean((done + k - kWaveformSamples) * channels) : 0.0;
                    ASSERT_EQ(r.waveform[k], want) << "waveform " << k << " after " << done << " frames";
                }
                ASSERT_EQ(r.spectrum_blocks, done / n);
                ASSERT_EQ(p.fill(), done % n);
                if (r.spectrum_blocks == blocks_checked) continue;
                blocks_checked = r.spectrum_blocks;

                // The last complete block; one a frame off misses by about the amplitudes
                // themselves, some 0.03, where the tolerance is about 1e-7.
                const size_t first = (blocks_checked - 1) * n;
                std::vector<double> x(n);
                for (size_t l = 0; l < n; ++l) x[l] = window[l] * clean((first + l) * channels);
                const std::vector<double> want = direct_amplitudes(x, gain);
                const double tolerance = amplitude_tolerance(x, gain);
                ASSERT_EQ(r.spectrum.size(), n / 2 + 1);
                for (size_t k = 0; k <= n / 2; ++k)
                    ASSERT_NEAR(r.spectrum[k], want[k], tolerance) << "bin " << k << " after " << done << " frames";
            }
            EXPECT_EQ(p.non_finite_samples(), spoilt);
        }
    }
}

// Gating on, threshold -40 dBFS, 2000 ms at 48 kHz stereo, chunks of 3840 bytes (480 frames).
class VoiceActivity : public ::testing::Test {
protected:
    void SetUp() override {
        AnalysisConfig c;
        c.vad_enabled = true;
        c.vad_threshold_db = -40.0f;
        c.vad_episode_ms = 2000;
        p.configure(c);
    }
    void feed(const std::vector<float>& chunk) { p.process(chunk.data(), bytes_of(chunk), r); }

    AudioProcessor p;
    AnalysisResult r;
    // A square at amplitude 10^(-30/20) has an RMS of exactly -30 dBFS.
    const std::vector<float> loud = frames(480, 2, [](size_t i) { return (i % 2 ? 1 : -1) * std::pow(10.0, -1.5); });
    const std::vector<float> quiet = frames(480, 2, [](size_t) { return 0.0; });
};

TEST_F(VoiceActivity, OneLoudChunkOpensAnEpisodeOf768000Bytes) {
    feed(loud);
    EXPECT_TRUE(r.vad_active);
    EXPECT_TRUE(r.vad_continuing);
    EXPECT_EQ(r.vad_remaining_bytes, 768000u - 3840u);
    for (int chunk = 2; chunk <= 200; ++chunk) {
        feed(quiet);
        ASSERT_TRUE(r.vad_active) << "chunk " << chunk;
    }
    EXPECT_EQ(r.vad_remaining_bytes, 0u);
    feed(quiet);  // the 201st tests the level again
    EXPECT_FALSE(r.vad_active);
    EXPECT_FALSE(r.vad_continuing);
    // A loud chunk now starts a new episode that already counts this chunk.
    feed(loud);
    EXPECT_TRUE(r.vad_active);
    EXPECT_EQ(r.vad_remaining_bytes, 768000u - 3840u);
}

TEST_F(VoiceActivity, ChunkLongerThanTheRestEndsTheEpisode) {
    AnalysisConfig c = p.config();
    c.vad_episode_ms = 0;  // two frames: 16 bytes
    p.configure(c);
    feed(loud);
    EXPECT_TRUE(r.vad_active);
    EXPECT_FALSE(r.vad_continuing);
    EXPECT_EQ(r.vad_remaining_bytes, 0u);
    feed(quiet);
    EXPECT_FALSE(r.vad_active);
}

TEST_F(VoiceActivity, GatingOffIsAlwaysActive) {
    AnalysisConfig c = p.config();
    c.vad_enabled = false;
    p.configure(c);
    for (const auto* chunk : {&quiet, &loud, &quiet}) {
        feed(*chunk);
        EXPECT_TRUE(r.vad_active);
        EXPECT_FALSE(r.vad_continuing);
        EXPECT_EQ(r.vad_remaining_bytes, 0u);
    }
}

// Hangover and pre-roll, chunk by chunk (10 ms each): which chunks are in an episode, and where
// the open episode's audio begins.
TEST_F(VoiceActivity, HangoverKeepsTheEpisodeOpenPastTheLastLoudChunk) {
    struct Case {
        const char* name;
        uint32_t episode_ms;
        uint32_t hangover_ms;
        std::vector<int> loud;  // the loud chunks among 0 ... 59
        int last_active;        // the last chunk of the episode
    };
    const Case cases[] = {
        {"no hangover: the episode's length alone", 100, 0, {0, 5, 8}, 9},
        {"hangover past the last loud chunk", 100, 200, {0, 5, 8}, 28},
        {"an episode longer than the hangover stays", 500, 50, {0, 5}, 49},
        {"each loud chunk restarts the hangover", 10, 100, {0, 9, 18, 27}, 37},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AudioProcessor q;
        AnalysisConfig cfg = p.config();
        cfg.vad_episode_ms = c.episode_ms;
        cfg.vad_hangover_ms = c.hangover_ms;
        q.configure(cfg);
        AnalysisResult res;
        int last_active = -1;
        for (int chunk = 0; chunk < 60; ++chunk) {
            const bool is_loud = std::find(c.loud.begin(), c.loud.end(), chunk) != c.loud.end();
            const std::vector<float>& v = is_loud ? loud : quiet;
            q.process(v.data(), bytes_of(v), res);
            if (res.vad_active) {
                EXPECT_EQ(last_active, chunk - 1) << "a gap in the episode at chunk " << chunk;
                last_active = chunk;
            }
        }
        EXPECT_EQ(last_active, c.last_active);
    }
}

TEST_F(VoiceActivity, PreRollPlacesTheOnsetBeforeTheOpeningChunk) {
    for (const uint32_t pre_roll_ms : {0u, 30u, 1000u}) {
        SCOPED_TRACE(pre_roll_ms);
        AudioProcessor q;
        AnalysisConfig cfg = p.config();
        cfg.vad_episode_ms = 20;
        cfg.vad_pre_roll_ms = pre_roll_ms;
        q.configure(cfg);
        AnalysisResult res;
        for (int chunk = 0; chunk < 50; ++chunk) q.process(quiet.data(), bytes_of(quiet), res);
        q.process(loud.data(), bytes_of(loud), res);
        ASSERT_TRUE(res.vad_active);
        const uint64_t onset = 50 * 3840;
        const uint64_t pre_roll = 48 * pre_roll_ms * 8;
        EXPECT_EQ(res.vad_onset_bytes, pre_roll < onset ? onset - pre_roll : 0);
        // An episode straight after this one continues its audio: the onset stays.
        q.process(loud.data(), bytes_of(loud), res);
        q.process(loud.data(), bytes_of(loud), res);
        EXPECT_EQ(res.vad_onset_bytes, pre_roll < onset ? onset - pre_roll : 0);
        EXPECT_EQ(res.vad_stream_bytes, 53u * 3840);
    }
}

// Up to two channels the gate compares the RMS over all samples, as ever; beyond, the loudest
// channel's: one channel at -30 dBFS among four silent ones opens a gate at -33 dBFS, which
// the mean of all (-36 dBFS) would not.
TEST(VoiceActivityChannels, MoreThanTwoChannelsOpenOnTheLoudestChannel) {
    struct Case {
        uint16_t channels;
        float threshold;
        bool opens;
    };
    const double a = std::pow(10.0, -1.5);
    for (const Case c : {Case{4, -33.0f, true}, Case{4, -29.0f, false}, Case{2, -32.0f, false}, Case{2, -34.0f, true}}) {
        SCOPED_TRACE(std::to_string(c.channels) + " channels at " + std::to_string(c.threshold));
        AudioProcessor q;
        AnalysisConfig cfg;
        cfg.channels = c.channels;
        cfg.vad_enabled = true;
        cfg.vad_threshold_db = c.threshold;
        q.configure(cfg);
        std::vector<float> v(480 * c.channels, 0.0f);
        for (size_t f = 0; f < 480; ++f) v[f * c.channels + 1] = static_cast<float>((f % 2 ? 1 : -1) * a);
        AnalysisResult res;
        q.process(v.data(), v.size() * 4, res);
        EXPECT_EQ(res.vad_active, c.opens);
    }
}

// NaN and infinities count as silence in the level, the waveform and the spectrum, and are
// counted: a chunk with them reads exactly like the same chunk with zeros in their place.
TEST(NonFinite, SamplesCountAsSilenceAndAreCounted) {
    const float values[] = {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                            -std::numeric_limits<float>::infinity()};
    for (float bad : values) {
        SCOPED_TRACE(bad);
        const auto clean = frames(4096, 2, [](size_t i) { return 0.5 * std::sin(2.0 * kPi * 100.0 * double(i) / 4096.0); });
        std::vector<float> spoilt = clean;
        std::vector<float> zeroed = clean;
        for (size_t i : {size_t{0}, size_t{1}, size_t{777}, size_t{4000}, size_t{8191}}) {
            spoilt[i] = bad;
            zeroed[i] = 0.0f;
        }
        AudioProcessor engine, reference;
        engine.configure(with(4096, kWindowHann));
        reference.configure(with(4096, kWindowHann));
        AnalysisResult got, want;
        engine.process(spoilt.data(), bytes_of(spoilt), got);
        reference.process(zeroed.data(), bytes_of(zeroed), want);
        EXPECT_EQ(engine.non_finite_samples(), 5u);
        EXPECT_EQ(reference.non_finite_samples(), 0u);
        EXPECT_EQ(got.rms_dbfs, want.rms_dbfs);
        EXPECT_EQ(got.waveform, want.waveform);
        ASSERT_EQ(got.spectrum.size(), 2049u);
        EXPECT_EQ(got.spectrum, want.spectrum);
        EXPECT_NEAR(got.spectrum[100], 0.5f, 0.01f);

        // The next chunk is clean and unaffected: nothing of the bad samples stays behind.
        engine.process(clean.data(), bytes_of(clean), got);
        reference.process(clean.data(), bytes_of(clean), want);
        EXPECT_EQ(got.spectrum, want.spectrum);
        EXPECT_EQ(engine.non_finite_samples(), 5u);
    }
}

}  // namespace
}  // namespace rer
