// The analysis engine of a recording: settings, the six FFT windows, the radix-2 FFT, and the
// per-chunk analysis (level, waveform, spectrum, voice activity).
//
// Threads: config()/configure() from any thread (guarded by the engine's mutex); process() only
// on the analysis worker thread. One engine per program run, shared by the model and the worker.
#pragma once

#include <array>
#include <complex>
#include <cstdint>
#include <mutex>
#include <vector>

namespace rer {

// Window kinds, in the order of the window's "FFT Window:" choices.
using FftWindowType = int32_t;
inline constexpr FftWindowType kWindowUniform = 0;
inline constexpr FftWindowType kWindowHann = 1;
inline constexpr FftWindowType kWindowBlackman = 2;
inline constexpr FftWindowType kWindowBlackmanHarris = 3;
inline constexpr FftWindowType kWindowFlatTop = 4;
inline constexpr FftWindowType kWindowKaiser = 5;

struct AnalysisConfig {
    uint32_t sample_rate = 48000;
    uint16_t channels = 2;
    uint32_t fft_size = 4096;
    FftWindowType window = kWindowHann;
    float kaiser_beta = 8.6f;
    float vad_threshold_db = -40.0f;
    bool vad_enabled = false;
    uint32_t vad_episode_ms = 2000;
};

inline constexpr size_t kWaveformSamples = 1024;

struct AnalysisResult {
    std::array<float, kWaveformSamples> waveform{};  // last 1024 samples of channel 0, oldest first
    std::vector<float> spectrum;                     // fft_size/2 + 1 linear amplitudes
    float rms_dbfs = -120.0f;                        // within -120 ... 0
    bool vad_active = false;
    bool vad_continuing = false;
    uint64_t vad_remaining_bytes = 0;
};

class AudioProcessor {
public:
    AudioProcessor();

    AnalysisConfig config() const;
    void configure(const AnalysisConfig& config);

    // Analyses one chunk of interleaved floats (`bytes` bytes) into `result`, in place.
    void process(const float* samples, uint64_t bytes, AnalysisResult& result);

    // Modified Bessel function of the first kind, order zero.
    static double bessel_i0(double x);

    // Mean of the current window table.
    float coherent_gain() const;

    // Copy of the current window table; for tests and tools.
    std::vector<float> window_table() const;

    // In-place iterative radix-2 FFT of n = data.size() points (a power of two).
    static void fft(std::vector<std::complex<float>>& data);

    // The window of `type` and length n, computed in double precision and stored as float.
    static std::vector<float> make_window(FftWindowType type, uint32_t n, float kaiser_beta);

private:
    void rebuild();  // under mutex_

    mutable std::mutex mutex_;
    AnalysisConfig settings_;
    std::array<float, kWaveformSamples> history_{};
    uint64_t history_pos_ = 0;
    std::vector<float> fft_input_;
    std::vector<std::complex<float>> fft_work_;
    std::vector<float> window_table_;
    uint64_t fill_ = 0;
    float coherent_gain_ = 1.0f;
};

}  // namespace rer
