// One paint of the analyzer plot (1/24 octave with data, bars and curve) and one idle paint of
// the waveform and spectrum view, both with every label placed so that none overprints another,
// against a plain cairo fill of the same image surface measured in the same run. The summary
// prints each figure in milliseconds and as a multiple of the fill.
#include <benchmark/benchmark.h>
#include <cairo.h>

#include <array>
#include <cstdio>
#include <memory>
#include <vector>

#include "bench/bench_support.h"
#include "dsp/audio_processor.h"
#include "ui/rta_plot.h"
#include "ui/scope_view.h"

namespace {

constexpr int kWidth = 1364;
constexpr int kHeight = 554;

struct Surface {
    Surface()
        : surface(cairo_image_surface_create(CAIRO_FORMAT_RGB24, kWidth, kHeight), cairo_surface_destroy),
          cr(cairo_create(surface.get()), cairo_destroy) {}
    std::unique_ptr<cairo_surface_t, decltype(&cairo_surface_destroy)> surface;
    std::unique_ptr<cairo_t, decltype(&cairo_destroy)> cr;
};

void BM_CairoFill(benchmark::State& state) {
    Surface s;
    for (auto _ : state) {
        cairo_set_source_rgb(s.cr.get(), 0.4, 0.4, 0.4);
        cairo_paint(s.cr.get());
        cairo_surface_flush(s.surface.get());
    }
}

void BM_DrawPlot(benchmark::State& state) {
    rer::RtaBandAnalysis analysis;
    analysis.set_bands_per_octave(static_cast<int32_t>(state.range(0)));
    analysis.set_sample_rate(48000);
    std::vector<float> spectrum(2049);
    for (size_t k = 0; k < spectrum.size(); ++k) spectrum[k] = 0.01f / static_cast<float>(1 + k % 7);
    analysis.update(spectrum, 4096, 48000);
    const rer::RtaView view = analysis.take_view();
    Surface s;
    for (auto _ : state) {
        rer::draw_plot(s.cr.get(), kWidth, kHeight, view, rer::RtaHover{});
        cairo_surface_flush(s.surface.get());
    }
}

void BM_DrawScopeIdle(benchmark::State& state) {
    const std::array<float, rer::kWaveformSamples> waveform{};
    const std::vector<float> spectrum;
    rer::ScopeData data;
    data.waveform = &waveform;
    data.spectrum = &spectrum;
    Surface s;
    for (auto _ : state) {
        rer::draw_scope(s.cr.get(), kWidth, kHeight, data);
        cairo_surface_flush(s.surface.get());
    }
}

BENCHMARK(BM_CairoFill)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DrawPlot)->Arg(8)->Arg(24)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DrawScopeIdle)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    rer::bench::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const double fill = reporter.seconds("BM_CairoFill") * 1e3;
    const struct {
        const char* name;
        const char* what;
    } rows[] = {{"BM_DrawPlot/8", "analyzer plot, 1/8 octave"},
                {"BM_DrawPlot/24", "analyzer plot, 1/24 octave"},
                {"BM_DrawScopeIdle", "waveform and spectrum view, idle"}};
    for (const auto& row : rows) {
        const double t = reporter.seconds(row.name) * 1e3;
        if (fill > 0 && t > 0) {
            std::printf("%s at %dx%d: %.3f ms, %.1f x a plain fill of the surface (%.3f ms)\n", row.what, kWidth,
                        kHeight, t, t / fill, fill);
        }
    }
    return 0;
}
