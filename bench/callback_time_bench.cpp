// Time of the capture callback of a scripted driver at 256-frame periods, through
// the whole capture path (buffer switch, adapter, normalizer, capture sink, both rings), while
// the analysis worker runs at FFT 1,048,576 and a window-like thread takes one snapshot every
// 33 ms and reads the spectrum it got, as the window's tick and paint do. Prints the median,
// 99.9th percentile and maximum, each against the period and against its goal (p99.9 under
// 200 us, maximum under 1 ms).
//
// The take is of every input at the driver's rate: 2 inputs at 48 kHz unless
// RER_BENCH_CHANNELS (1 to 64) and RER_BENCH_RATE say otherwise; each input plays its own tone.
// The rings are sized for the take's byte rate, as a recording start sizes them.
//
//   bench_callback_time                  10 s
//   RER_BENCH_SECONDS=60 bench_callback_time
//   RER_BENCH_SECONDS=60 RER_BENCH_CHANNELS=64 RER_BENCH_RATE=192000 taskset -c 2,3 bench_callback_time
#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>
#include <vector>

#include "app/recording_core.h"
#include "platform/asio/scripted_asio_driver.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr char kDriver[] = "Scripted Timing Driver";
constexpr int32_t kPeriodFrames = 256;
constexpr uint32_t kFftSize = 1048576;
constexpr auto kTick = std::chrono::milliseconds(33);

double seconds_to_run() {
    const char* text = std::getenv("RER_BENCH_SECONDS");
    const double s = text ? std::atof(text) : 10.0;
    return s > 0.0 ? s : 10.0;
}

// A whole number from the environment within [low, high], else `fallback`.
long env_number(const char* name, long fallback, long low, long high) {
    const char* text = std::getenv(name);
    const long v = text ? std::atol(text) : fallback;
    return v >= low && v <= high ? v : fallback;
}

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0.0;
    std::sort(v.begin(), v.end());
    const size_t i = std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5));
    return v[i];
}

}  // namespace

int main() {
    const double run_seconds = seconds_to_run();
    const auto channels = static_cast<int32_t>(env_number("RER_BENCH_CHANNELS", 2, 1, 64));
    const auto rate = static_cast<int32_t>(env_number("RER_BENCH_RATE", 48000, 8000, 384000));
    const auto period = std::chrono::nanoseconds(1000000000LL * kPeriodFrames / rate);

    auto driver = std::make_shared<rer::ScriptedAsio>();
    driver->script.min_size = driver->script.max_size = driver->script.preferred_size = kPeriodFrames;
    driver->script.rate = rate;
    driver->script.inputs = channels;
    driver->script.run_thread = true;
    driver->script.period = std::chrono::duration_cast<std::chrono::microseconds>(period);
    // A tone at -6 dBFS on each input (997 Hz on the first, 100 Hz apart after it); the fill
    // runs on the driver's thread right before each buffer switch, so its clock reading starts
    // the callback's time.
    std::atomic<int64_t> switch_start_ns{0};
    // One rotating phasor per input: 64 inputs at 192 kHz would spend more on std::sin than
    // the path under test takes.
    struct Oscillator {
        double re = 1.0, im = 0.0, step_re = 1.0, step_im = 0.0;
    };
    std::vector<Oscillator> oscillators(static_cast<size_t>(channels));
    for (int32_t c = 0; c < channels; ++c) {
        const double w = 2.0 * 3.141592653589793 * (997.0 + 100.0 * c) / rate;
        oscillators[static_cast<size_t>(c)].step_re = std::cos(w);
        oscillators[static_cast<size_t>(c)].step_im = std::sin(w);
    }
    // A driver's thread runs at real-time priority, as JACK's does; where that is refused the
    // figures include the scheduler's delays, and the summary says so.
    std::atomic<int> realtime{-1};
    driver->fill = [&](rer::ScriptedAsio& d, int32_t half) {
        if (realtime.load(std::memory_order_relaxed) < 0) {
            sched_param param{};
            param.sched_priority = 70;
            realtime.store(pthread_setschedparam(pthread_self(), SCHED_FIFO, &param) == 0 ? 1 : 0);
        }
        float samples[kPeriodFrames];
        for (int32_t c = 0; c < channels; ++c) {
            Oscillator& o = oscillators[static_cast<size_t>(c)];
            for (int32_t k = 0; k < kPeriodFrames; ++k) {
                samples[k] = static_cast<float>(0.5 * o.im);
                const double re = o.re * o.step_re - o.im * o.step_im;
                o.im = o.re * o.step_im + o.im * o.step_re;
                o.re = re;
            }
            d.write_samples(c, half, samples, sizeof samples);
        }
        switch_start_ns.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
    };
    rer::register_scripted_asio_driver(kDriver, driver);

    rer::RecordingCore model;
    model.create_processor();
    rer::AnalysisConfig analysis = model.processor->config();
    analysis.fft_size = kFftSize;
    analysis.sample_rate = static_cast<uint32_t>(rate);
    analysis.channels = static_cast<uint16_t>(channels);
    model.processor->configure(analysis);
    const bool plain_stereo = channels == 2 && rate == 48000;
    const uint64_t byte_rate = static_cast<uint64_t>(rate) * static_cast<uint64_t>(channels) * sizeof(float);
    model.disk_ring.reset(plain_stereo ? rer::kDiskRingBytes : rer::disk_ring_bytes_for(byte_rate, 0));
    model.analysis_ring.reset(plain_stereo ? rer::kAnalysisRingBytes : rer::analysis_ring_bytes_for(byte_rate));
    if (!model.worker.start(&model.analysis_ring)) {
        std::fprintf(stderr, "the analysis worker did not start\n");
        return 1;
    }

    // One entry per period, sized before the start: the callback only stores into it.
    const size_t capacity = static_cast<size_t>(run_seconds * rate / kPeriodFrames) + 1024;
    std::vector<double> micros(capacity);
    std::atomic<size_t> count{0};
    std::atomic<bool> measuring{true};
    std::atomic<uint64_t> disk_drained{0};

    rer::RerAudioBackend::StartRequest request;
    request.backend = rer::kBackendAsio;
    request.device_id = kDriver;
    request.sample_rate = rate;
    request.frames_per_buffer = kPeriodFrames;
    if (!plain_stereo) {
        // Every input, in order, at the driver's own rate.
        request.channels = static_cast<uint16_t>(channels);
        request.source_rate = static_cast<uint32_t>(rate);
        for (int32_t c = 0; c < channels; ++c) request.channel_select.push_back(static_cast<uint16_t>(c));
    }
    const bool started = model.audio_backend.start(request, [&](const uint8_t* data, uint64_t bytes, uint32_t rate, uint16_t channels) {
        model.on_captured_audio(data, bytes, rate, channels);
        const int64_t end = Clock::now().time_since_epoch().count();
        const size_t i = count.load(std::memory_order_relaxed);
        // Not after the run: the stop's flush delivers the last frames on the control thread.
        if (i < micros.size() && measuring.load(std::memory_order_relaxed)) {
            micros[i] = static_cast<double>(end - switch_start_ns.load(std::memory_order_relaxed)) / 1000.0;
            count.store(i + 1, std::memory_order_release);
        }
    });
    if (!started) {
        std::fprintf(stderr, "start failed: %s\n", model.audio_backend.last_error().c_str());
        return 1;
    }

    // The window: one snapshot per tick, its spectrum read once (the paint's pass over it); and
    // a disk writer's part, emptying the disk ring.
    std::atomic<bool> quit{false};
    uint64_t snapshots = 0;
    std::thread window([&] {
        std::vector<uint8_t> drain(1 << 20);
        auto next = Clock::now();
        float checksum = 0.0f;
        while (!quit.load()) {
            const auto shared = model.worker.shared_snapshot();
            for (const float v : *shared.spectrum) checksum = std::max(checksum, v);
            ++snapshots;
            while (model.disk_ring.available() != 0) disk_drained += model.disk_ring.read(drain.data(), drain.size());
            next += kTick;
            std::this_thread::sleep_until(next);
        }
        if (checksum < 0.0f) std::printf("impossible\n");
    });

    const auto deadline = Clock::now() + std::chrono::duration<double>(run_seconds);
    while (Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    measuring.store(false);
    model.audio_backend.stop();
    quit.store(true);
    window.join();
    model.worker.stop();

    const size_t n = count.load(std::memory_order_acquire);
    std::vector<double> got(micros.begin(), micros.begin() + static_cast<std::ptrdiff_t>(n));
    // The first periods include the analysis's first allocations and cold caches.
    if (got.size() > 16) got.erase(got.begin(), got.begin() + 16);
    const double period_us = std::chrono::duration<double, std::micro>(period).count();
    const double median = percentile(got, 0.5);
    const double p999 = percentile(got, 0.999);
    const double max = got.empty() ? 0.0 : *std::max_element(got.begin(), got.end());
    std::printf("capture callback, scripted driver %d inputs at %d Hz / %d frames, FFT %u, window snapshot every %lld ms, "
                "%.0f s:\n",
                channels, rate, kPeriodFrames, kFftSize, static_cast<long long>(kTick.count()), run_seconds);
    std::printf("  driver thread: %s\n", realtime.load() == 1 ? "SCHED_FIFO 70" : "ordinary scheduling (real-time refused)");
    const uint64_t expected_bytes = static_cast<uint64_t>(n) * kPeriodFrames * byte_rate / static_cast<uint64_t>(rate);
    std::printf("  %zu periods, %llu snapshots, worker results %llu, analysis drops %llu bytes, disk drops %llu bytes, "
                "%llu of %llu bytes captured\n",
                got.size(), static_cast<unsigned long long>(snapshots),
                static_cast<unsigned long long>(model.worker.generation()),
                static_cast<unsigned long long>(model.proc_drop_bytes.load()),
                static_cast<unsigned long long>(model.disk_drop_bytes.load()),
                static_cast<unsigned long long>(model.captured_bytes.load()), static_cast<unsigned long long>(expected_bytes));
    // Where the slowest periods fell (seconds into the run): one early outlier is warm-up, a
    // regular one follows something periodic.
    std::vector<size_t> order(got.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    const size_t shown = std::min<size_t>(5, order.size());
    std::partial_sort(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(shown), order.end(),
                      [&](size_t a, size_t b) { return got[a] > got[b]; });
    std::printf("  slowest:");
    for (size_t k = 0; k < shown; ++k) {
        std::printf(" %.0f us at %.2f s", got[order[k]], static_cast<double>(order[k] + 16) * period_us / 1e6);
    }
    std::printf("\n");
    std::printf("  median %.1f us (%.4f of the period)\n", median, median / period_us);
    std::printf("  p99.9  %.1f us (%.4f of the period, %.2fx the 200 us goal)\n", p999, p999 / period_us, p999 / 200.0);
    std::printf("  max    %.1f us (%.4f of the period, %.2fx the 1 ms goal)\n", max, max / period_us, max / 1000.0);
    return 0;
}
