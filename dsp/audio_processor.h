// The analysis engine of a recording: settings, the six FFT windows, and the per-chunk analysis
// (level, waveform, spectrum, voice activity). The engine owns the FFT plan of its block size
// (dsp/fft_plan.h) and builds a new one when a rebuild changes that size.
//
// Threads: config()/configure() from any thread (guarded by the engine's mutex); process() only
// on the analysis worker thread. One engine per program run, shared by the model and the worker.
#pragma once

#include <array>
#include <atomic>
#include <complex>
#include <cstdint>
#include <iterator>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "dsp/fft_plan.h"

namespace rer {

// Window kinds, in the order of the window's "FFT Window:" choices.
using FftWindowType = int32_t;
inline constexpr FftWindowType kWindowUniform = 0;
inline constexpr FftWindowType kWindowHann = 1;
inline constexpr FftWindowType kWindowBlackman = 2;
inline constexpr FftWindowType kWindowBlackmanHarris = 3;
inline constexpr FftWindowType kWindowFlatTop = 4;
inline constexpr FftWindowType kWindowKaiser = 5;

// Each window kind's name on the command line and its label among the window's choices,
// indexed by FftWindowType.
struct FftWindowName {
    const char* name;
    const char* label;
};
inline constexpr FftWindowName kFftWindowNames[] = {
    {"uniform", "Uniform"},   {"hann", "Hann"},          {"blackman", "Blackman"},
    {"blackman-harris", "Blackman-Harris"}, {"flat-top", "Flat Top"}, {"kaiser", "Kaiser"},
};
inline constexpr int kFftWindowCount = static_cast<int>(std::size(kFftWindowNames));

// The names matched without regard to case; flat-top is also accepted as flattop and
// "flat top".
std::optional<FftWindowType> window_type_from_name(std::string_view name);
// The name of a window type as the tools print it ("flat-top" for Flat Top); "unknown" else.
const char* window_type_name(FftWindowType type);
inline constexpr const char* kWindowNameList = "uniform, hann, blackman, blackman-harris, flat-top or kaiser";

struct AnalysisConfig {
    uint32_t sample_rate = 48000;
    uint16_t channels = 2;
    uint32_t fft_size = 4096;
    FftWindowType window = kWindowHann;
    float kaiser_beta = 8.6f;
    float vad_threshold_db = -40.0f;
    bool vad_enabled = false;
    uint32_t vad_episode_ms = 2000;
    // An episode's audio begins vad_pre_roll_ms before the chunk that opened it, and the
    // episode lasts at least vad_hangover_ms past every chunk at or above the threshold
    // (beyond vad_episode_ms from its start when that is later). 0 and 0: episodes of
    // exactly vad_episode_ms from the opening chunk.
    uint32_t vad_pre_roll_ms = 0;
    uint32_t vad_hangover_ms = 0;
    // The stream's positions as a wave channel mask, for the loudness's channel weights
    // (nullopt: the channel count's usual layout).
    std::optional<uint32_t> channel_mask;
    // What the waveform and the spectrum show: a channel (0-based; one the stream does not
    // have reads as channel 0) or kViewMix, the mean of all the stream's channels.
    int view_channel = 0;
    // Whether the waveform and the spectrum are made at all: a consumer that shows neither
    // (the command-line recorder) turns them off and the chunk's level, the gate and the
    // meters are all that is computed.
    bool views = true;
};
inline constexpr uint32_t kMaxVadPreRollMs = 10000;
inline constexpr uint32_t kMaxVadHangoverMs = 60000;

inline constexpr int kViewMix = -1;

inline constexpr size_t kWaveformSamples = 1024;

struct AnalysisResult {
    std::array<float, kWaveformSamples> waveform{};  // last 1024 samples of the view channel or mix, oldest first
    std::vector<float> spectrum;                     // fft_size/2 + 1 linear amplitudes
    uint64_t spectrum_blocks = 0;                    // FFT blocks completed so far: a new spectrum when it grows
    float rms_dbfs = -120.0f;                        // within -120 ... 0
    bool vad_active = false;
    bool vad_continuing = false;
    uint64_t vad_remaining_bytes = 0;
    // Bytes of the stream the gate has decided on (every chunk processed with the gate on or
    // off), and where the open episode's audio begins in that count: the opening chunk's
    // first byte less the pre-roll, never below 0.
    uint64_t vad_stream_bytes = 0;
    uint64_t vad_onset_bytes = 0;
};

class AudioProcessor {
public:
    AudioProcessor();

    // A copy of the current settings, taken under the engine's mutex. Any thread.
    AnalysisConfig config() const;
    // The voice-activity gate's switch of the current settings without the mutex (which a
    // rebuild holds while it allocates): what the capture sink reads for every block.
    bool vad_enabled() const { return vad_enabled_.load(std::memory_order_acquire); }

    // Stores new settings. A change of fft_size or window, or of kaiser_beta by more than 1e-6,
    // rebuilds the buffers and the window (allocates; only while the worker is stopped). Rate,
    // channels and the voice-activity fields never rebuild, so the capture thread may change
    // them at any time. Any thread.
    void configure(const AnalysisConfig& config);
    // Changes only the view channel (never rebuilds), at any time. Any thread.
    void set_view_channel(int view_channel);

    // Analyses one chunk of interleaved floats (`bytes` bytes; whole samples are bytes / 4 and
    // whole frames that / channels, the rest is ignored) into `result`, in place: level,
    // waveform and spectrum (of the last completed block) of the view channel or the mix,
    // voice-activity state. A sample that is
    // NaN or infinite counts as silence (0) everywhere and is counted in
    // non_finite_samples(). A null pointer or 0 bytes leaves `result` unchanged. Worker thread
    // only; allocates only when the spectrum grows or, viewing another channel than the first
    // or the mix, a chunk is longer than any before.
    void process(const float* samples, uint64_t bytes, AnalysisResult& result);

    // Samples that process() took as silence because they were NaN or infinite, since
    // construction. Any thread.
    uint64_t non_finite_samples() const { return non_finite_samples_.load(std::memory_order_relaxed); }

    // Modified Bessel function of the first kind, order zero.
    static double bessel_i0(double x);

    // Mean of the current window table.
    float coherent_gain() const;

    // Copy of the current window table; for tests and tools.
    std::vector<float> window_table() const;

    // Frames collected towards the next FFT block (0 ... fft_size - 1). Reset by a rebuild, so
    // a test can tell whether a configure rebuilt. Not while the worker runs.
    uint64_t fill() const;

    // The symmetric window of `type` and length n (computed in double, stored as float) into
    // out[0 ... n-1]. Returns false, writing nothing, for a type outside 0 ... 5.
    static bool compute_window(FftWindowType type, uint32_t n, float kaiser_beta, float* out);
    // The same as a new vector; an unknown type gives n zeros.
    static std::vector<float> make_window(FftWindowType type, uint32_t n, float kaiser_beta);

private:
    // Resizes the buffers to settings_.fft_size (to nothing without views), recomputes the
    // window and its coherent gain and restarts block collection. Under mutex_; may allocate.
    void rebuild();

    // The analyses of process(), on the worker thread. `count` samples, `frames` frames
    // of `channels` interleaved samples.
    // RMS in dBFS over every sample (-120 ... 0); counts the non-finite ones.
    float level_dbfs(const float* samples, uint64_t count);
    // update_waveform and update_spectrum of the view channel `view` (or the mix).
    void update_views(const float* samples, uint64_t frames, uint64_t channels, int view, AnalysisResult& result);
    // Appends channel 0 to the history and copies the last 1024 samples, oldest first.
    void update_waveform(const float* samples, uint64_t frames, uint64_t channels, AnalysisResult& result);
    // Collects channel 0 into blocks of fft_size; each completed block's amplitudes replace
    // the spectrum.
    void update_spectrum(const float* samples, uint64_t frames, uint64_t channels, AnalysisResult& result);
    // The fft_size/2 + 1 amplitudes of the complete block in fft_work_ into `spectrum`
    // (overwrites fft_work_).
    void amplitudes(float* spectrum);
    // Episodes counted in bytes of the analysed stream, opened by a chunk whose `level` (dBFS)
    // is at or above the threshold; see AnalysisConfig for their length.
    static void update_voice_activity(const AnalysisConfig& cfg, uint64_t bytes, float level, AnalysisResult& result);
    // The level the gate compares: the chunk's RMS over all its samples for one or two
    // channels, the loudest channel's RMS beyond (non-finite samples as silence).
    static float gate_level_dbfs(const float* samples, uint64_t frames, uint64_t channels, float overall);

    mutable std::mutex mutex_;
    AnalysisConfig settings_;
    std::array<float, kWaveformSamples> history_{};
    std::vector<float> view_;  // the chunk's view channel or mix, when not channel 0
    uint64_t history_pos_ = 0;
    // The block being collected, fft_size real samples windowed as they arrive; once complete,
    // transformed in place as fft_size/2 complex values.
    std::vector<std::complex<float>> fft_work_;
    std::vector<float> window_table_;
    // The transform of a block: its fft_size/2-point plan and e^(-2 pi i k / fft_size) for
    // k = 0 ... fft_size/2 - 1, which turn that transform into the block's bins. Built by a
    // rebuild that changes the size.
    FftPlan half_plan_;
    std::vector<std::complex<float>> bin_twiddles_;
    uint64_t fill_ = 0;
    float coherent_gain_ = 1.0f;
    std::atomic<uint64_t> non_finite_samples_{0};
    std::atomic<bool> vad_enabled_{false};  // settings_.vad_enabled
};

}  // namespace rer
