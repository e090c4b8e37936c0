// The meters' costs: level detection of one 512-frame stereo block on the capture path against
// a memcpy of the same block, the normalizer's decode with and without its clip count, loudness
// of one second of 48 kHz stereo on the worker as a fraction of real time, the sound level meter
// on the same second beside it, and one paint of the meters against a plain cairo fill of the
// same area. Wider streams: detection of a 512-frame block of 8 channels against its memcpy;
// a whole paint of 2 and 8 channels' meters and the widget's paint (the kept background copied,
// the bars over it), each against a fill of its own area.
#include <benchmark/benchmark.h>
#include <cairo.h>
#include <ebur128.h>

#include <cmath>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "capture/sample_normalizer.h"
#include "core/level_meter.h"
#include "dsp/loudness.h"
#include "dsp/sound_level_meter.h"
#include "ui/image_paint.h"
#include "ui/meter_view.h"

namespace {

constexpr uint64_t kFrames = 512;

std::vector<float> tone(uint64_t frames, double amp) {
    std::vector<float> v(frames * 2);
    for (uint64_t f = 0; f < frames; ++f) {
        v[2 * f] = static_cast<float>(amp * std::sin(0.1309 * static_cast<double>(f)));
        v[2 * f + 1] = static_cast<float>(amp * std::cos(0.0871 * static_cast<double>(f)));
    }
    return v;
}

void BM_Memcpy512Stereo(benchmark::State& state) {
    const std::vector<float> block = tone(kFrames, 0.5);
    rer::bench::memcpy_baseline(state, block.data(), block.size() * sizeof(float));
}

void BM_MeterDetect512Stereo(benchmark::State& state) {
    const std::vector<float> block = tone(kFrames, 0.5);
    rer::LevelMeter meter;
    for (auto _ : state) {
        meter.process(block.data(), kFrames, 2);
        benchmark::ClobberMemory();
    }
    benchmark::DoNotOptimize(meter.take_interval());
}

// The normalizer's whole push of a float block, with the clip count going to a meter (arg 1) or
// nowhere (arg 0): what the clip detection adds to the capture path.
void BM_NormalizerPush512Stereo(benchmark::State& state) {
    const std::vector<float> block = tone(kFrames, 1.2);  // some samples beyond full scale
    rer::SampleNormalizer normalizer;
    normalizer.configure(rer::NormalizerConfig{});
    normalizer.set_output([](const uint8_t* data, uint64_t, uint32_t, uint16_t) { benchmark::DoNotOptimize(data); });
    rer::LevelMeter meter;
    if (state.range(0) != 0) normalizer.set_clip_meter(&meter);
    for (auto _ : state) normalizer.push(block.data(), block.size() * sizeof(float));
}

// One second of audio through the live loudness meter as the analysis worker feeds it: chunks
// of 1200 frames (the sound server's 25 ms packets), the reading at each 100 ms mark.
constexpr uint64_t kLoudnessChunk = 1200;

void BM_LoudnessOneSecond(benchmark::State& state) {
    const std::vector<float> second = tone(48000, 0.3);
    rer::LoudnessMeter meter(rer::LoudnessMeter::Memory::Bounded);
    meter.reset(48000, 2);
    uint64_t marks = 0;
    for (auto _ : state) {
        for (uint64_t f = 0; f < 48000; f += kLoudnessChunk) {
            meter.add(second.data() + 2 * f, kLoudnessChunk);
            if (meter.marks() == marks) continue;
            marks = meter.marks();
            benchmark::DoNotOptimize(meter.mark_reading());
        }
    }
}

// The same measurement by libebur128 (momentary, short-term, integrated from its histogram,
// sample and true peak), read at each mark: the library the meter is held to in the tests.
void BM_LoudnessLibebur128OneSecond(benchmark::State& state) {
    const std::vector<float> second = tone(48000, 0.3);
    ebur128_state* st = ebur128_init(2, 48000,
                                     EBUR128_MODE_M | EBUR128_MODE_S | EBUR128_MODE_I | EBUR128_MODE_HISTOGRAM |
                                         EBUR128_MODE_SAMPLE_PEAK | EBUR128_MODE_TRUE_PEAK);
    uint64_t frames = 0;
    for (auto _ : state) {
        for (uint64_t f = 0; f < 48000; f += kLoudnessChunk) {
            ebur128_add_frames_float(st, second.data() + 2 * f, kLoudnessChunk);
            const uint64_t before = frames / 4800;
            frames += kLoudnessChunk;
            if (frames / 4800 == before) continue;
            double v = 0.0;
            ebur128_loudness_momentary(st, &v);
            ebur128_loudness_shortterm(st, &v);
            ebur128_loudness_global(st, &v);
            for (unsigned c = 0; c < 2; ++c) {
                ebur128_sample_peak(st, c, &v);
                ebur128_true_peak(st, c, &v);
            }
            benchmark::DoNotOptimize(v);
        }
    }
    ebur128_destroy(&st);
}

// The sound level meter on the same second in the same chunks, its reading (every figure,
// percentiles included) taken every 100 ms as a live display would.
void BM_SoundLevelMeterOneSecond(benchmark::State& state) {
    const std::vector<float> second = tone(48000, 0.3);
    rer::SoundLevelMeter meter;
    meter.reset(48000, 2);
    for (auto _ : state) {
        for (uint64_t f = 0; f < 48000; f += kLoudnessChunk) {
            meter.add(second.data() + 2 * f, kLoudnessChunk);
            if ((f / kLoudnessChunk) % 4 == 3) benchmark::DoNotOptimize(meter.reading());
        }
    }
}

struct Surface {
    std::unique_ptr<cairo_surface_t, decltype(&cairo_surface_destroy)> surface{
        cairo_image_surface_create(CAIRO_FORMAT_RGB24, rer::kMeterWidth, rer::kMeterHeight), cairo_surface_destroy};
    std::unique_ptr<cairo_t, decltype(&cairo_destroy)> cr{cairo_create(surface.get()), cairo_destroy};
};

void BM_CairoFillMeterArea(benchmark::State& state) {
    Surface s;
    for (auto _ : state) {
        cairo_set_source_rgb(s.cr.get(), 0.1, 0.1, 0.1);
        cairo_paint(s.cr.get());
        cairo_surface_flush(s.surface.get());
    }
}

void BM_DrawMeters(benchmark::State& state) {
    Surface s;
    rer::MeterSnapshot snap;
    snap.peak_dbfs = {-2.0f, -8.0f};
    snap.rms_dbfs = {-9.0f, -14.0f};
    snap.hold_dbfs = {-1.0f, -5.0f};
    snap.clip_lit = {true, false};
    for (auto _ : state) {
        rer::draw_meters(s.cr.get(), rer::kMeterWidth, rer::kMeterHeight, snap);
        cairo_surface_flush(s.surface.get());
    }
}

std::vector<float> wide_tone(uint64_t frames, uint16_t channels) {
    std::vector<float> v(frames * channels);
    for (uint64_t f = 0; f < frames; ++f)
        for (uint16_t c = 0; c < channels; ++c) v[f * channels + c] = static_cast<float>(0.5 * std::sin(0.01 * (c + 1) * f));
    return v;
}

void BM_Memcpy512x8(benchmark::State& state) {
    const std::vector<float> block = wide_tone(kFrames, 8);
    rer::bench::memcpy_baseline(state, block.data(), block.size() * sizeof(float));
}

void BM_MeterDetect512x8(benchmark::State& state) {
    const std::vector<float> block = wide_tone(kFrames, 8);
    rer::LevelMeter meter;
    for (auto _ : state) {
        meter.process(block.data(), kFrames, 8);
        benchmark::ClobberMemory();
    }
    benchmark::DoNotOptimize(meter.take_interval());
}

constexpr int kWideWidth = rer::kMeterWidth;  // the size the meters ask for; they grow with the window

rer::MeterSnapshot moving_snapshot(uint16_t channels, int i) {
    rer::MeterSnapshot snap;
    snap.channels = channels;
    for (uint16_t c = 0; c < channels; ++c) {
        snap.peak_dbfs[c] = -2.0f - 3.0f * c - static_cast<float>(i % 7);
        snap.rms_dbfs[c] = snap.peak_dbfs[c] - 6.0f;
        snap.hold_dbfs[c] = -1.0f - 3.0f * c;
    }
    snap.clip_lit[0] = true;
    return snap;
}

void BM_FillMetersArea(benchmark::State& state) {
    const int h = rer::meter_height_for(static_cast<uint16_t>(state.range(0)));
    std::unique_ptr<cairo_surface_t, decltype(&cairo_surface_destroy)> surface{
        cairo_image_surface_create(CAIRO_FORMAT_RGB24, kWideWidth, h), cairo_surface_destroy};
    std::unique_ptr<cairo_t, decltype(&cairo_destroy)> cr{cairo_create(surface.get()), cairo_destroy};
    for (auto _ : state) {
        cairo_set_source_rgb(cr.get(), 0.1, 0.1, 0.1);
        cairo_paint(cr.get());
        cairo_surface_flush(surface.get());
    }
}

void BM_DrawMetersWhole(benchmark::State& state) {
    const auto channels = static_cast<uint16_t>(state.range(0));
    const int h = rer::meter_height_for(channels);
    std::unique_ptr<cairo_surface_t, decltype(&cairo_surface_destroy)> surface{
        cairo_image_surface_create(CAIRO_FORMAT_RGB24, kWideWidth, h), cairo_surface_destroy};
    std::unique_ptr<cairo_t, decltype(&cairo_destroy)> cr{cairo_create(surface.get()), cairo_destroy};
    int i = 0;
    for (auto _ : state) {
        rer::draw_meters(cr.get(), kWideWidth, h, moving_snapshot(channels, i++));
        cairo_surface_flush(surface.get());
    }
}

// The widget's way: the background kept, each paint a copy of it and the bars.
void BM_PaintMetersKeptBackground(benchmark::State& state) {
    const auto channels = static_cast<uint16_t>(state.range(0));
    const int h = rer::meter_height_for(channels);
    std::unique_ptr<cairo_surface_t, decltype(&cairo_surface_destroy)> surface{
        cairo_image_surface_create(CAIRO_FORMAT_RGB24, kWideWidth, h), cairo_surface_destroy};
    std::unique_ptr<cairo_t, decltype(&cairo_destroy)> cr{cairo_create(surface.get()), cairo_destroy};
    rer::ImagePainter painter;
    int i = 0;
    for (auto _ : state) {
        const rer::MeterSnapshot snap = moving_snapshot(channels, i++);
        painter.paint_over(
            cr.get(), kWideWidth, h, rer::meter_background_key(snap),
            [&](cairo_t* image) { rer::draw_meter_background(image, kWideWidth, h, snap); },
            [&](cairo_t* image) { rer::draw_meter_bars(image, kWideWidth, h, snap); });
        cairo_surface_flush(surface.get());
    }
}

BENCHMARK(BM_Memcpy512Stereo);
BENCHMARK(BM_MeterDetect512Stereo);
BENCHMARK(BM_NormalizerPush512Stereo)->Arg(0)->Arg(1);
BENCHMARK(BM_LoudnessOneSecond)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoudnessLibebur128OneSecond)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SoundLevelMeterOneSecond)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CairoFillMeterArea)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DrawMeters)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Memcpy512x8);
BENCHMARK(BM_MeterDetect512x8);
BENCHMARK(BM_FillMetersArea)->Arg(2)->Arg(8)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DrawMetersWhole)->Arg(2)->Arg(8)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PaintMetersKeptBackground)->Arg(2)->Arg(8)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    rer::bench::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const double copy = reporter.seconds("BM_Memcpy512Stereo");
    const double detect = reporter.seconds("BM_MeterDetect512Stereo");
    if (copy > 0 && detect > 0)
        std::printf("meter detection, 512 stereo frames: %.0f ns, %.2f x memcpy of the block (%.0f ns)\n", detect * 1e9,
                    detect / copy, copy * 1e9);
    const double plain = reporter.seconds("BM_NormalizerPush512Stereo/0");
    const double clipped = reporter.seconds("BM_NormalizerPush512Stereo/1");
    if (plain > 0 && clipped > 0)
        std::printf("normalizer push, 512 stereo frames: %.0f ns with the clip count, %.0f ns without (%.3f x)\n",
                    clipped * 1e9, plain * 1e9, clipped / plain);
    const double loud = reporter.seconds("BM_LoudnessOneSecond");
    const double library = reporter.seconds("BM_LoudnessLibebur128OneSecond");
    if (loud > 0 && library > 0)
        std::printf("loudness of 1 s of 48 kHz stereo: %.2f ms, %.4f of real time, %.2f x libebur128's time (%.2f ms)\n",
                    loud * 1e3, loud, loud / library, library * 1e3);
    const double slm = reporter.seconds("BM_SoundLevelMeterOneSecond");
    if (slm > 0 && loud > 0)
        std::printf("sound level meter of 1 s of 48 kHz stereo: %.2f ms, %.4f of real time, %.2f x the loudness "
                    "meter's time\n",
                    slm * 1e3, slm, slm / loud);
    const double fill = reporter.seconds("BM_CairoFillMeterArea");
    const double paint = reporter.seconds("BM_DrawMeters");
    if (fill > 0 && paint > 0)
        std::printf("meter paint %dx%d: %.1f us (%.3f ms), %.1f x a plain fill of the area (%.1f us)\n", rer::kMeterWidth,
                    rer::kMeterHeight, paint * 1e6, paint * 1e3, paint / fill, fill * 1e6);
    const double copy8 = reporter.seconds("BM_Memcpy512x8");
    const double detect8 = reporter.seconds("BM_MeterDetect512x8");
    if (copy8 > 0 && detect8 > 0)
        std::printf("meter detection, 512 frames of 8 channels: %.0f ns, %.2f x memcpy of the block (%.0f ns)\n",
                    detect8 * 1e9, detect8 / copy8, copy8 * 1e9);
    for (int channels : {2, 8}) {
        const std::string arg = "/" + std::to_string(channels);
        const double area = reporter.seconds("BM_FillMetersArea" + arg);
        const double whole = reporter.seconds("BM_DrawMetersWhole" + arg);
        const double kept = reporter.seconds("BM_PaintMetersKeptBackground" + arg);
        if (area > 0 && whole > 0 && kept > 0)
            std::printf("meters of %d channels, %dx%d: whole paint %.1f us (%.1f x a fill), with the kept background "
                        "%.1f us (%.1f x a fill)\n",
                        channels, kWideWidth, rer::meter_height_for(static_cast<uint16_t>(channels)), whole * 1e6,
                        whole / area, kept * 1e6, kept / area);
    }
    return 0;
}
