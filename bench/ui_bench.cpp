// One status refresh plus one paint of the waveform and spectrum view, at FFT sizes 4096,
// 65,536 and 1,048,576 with a noisy spectrum, against a plain cairo fill of the same image
// surface measured in the same run. The refresh includes the analyzer's band update. The
// input is white noise at two levels: quiet (peak 0.02, a noise floor: noisy spectrum, nearly
// flat waveform) and loud (peak 0.5: the 1024-point waveform itself zigzags over a third of
// the panel). The summary prints each figure in milliseconds and as a multiple of the fill, and
// the slowest as a share of the 33 ms status tick.
// Needs $DISPLAY.
#include <benchmark/benchmark.h>
#include <cairo.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "app/session_internals.h"
#include "app/source_catalogue.h"
#include "bench/bench_support.h"
#include "ui/main_window.h"
#include "ui/scope_view.h"
#include "ui/status.h"

namespace {

constexpr int kWidth = 1320;
constexpr int kHeight = 720;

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

// A session whose worker has published the spectrum of `fft_size` frames of white noise.
void publish_noise(rer::RecordingSession& session, uint32_t fft_size, float peak = 0.02f) {
    rer::RecordingCore* model = &rer::SessionInternals::core(session);
    rer::AnalysisConfig config = model->processor->config();
    config.fft_size = fft_size;
    model->processor->configure(config);
    std::mt19937 rng(1);
    std::uniform_real_distribution<float> noise(-peak, peak);
    std::vector<float> samples(2 * static_cast<size_t>(fft_size));
    for (float& v : samples) v = noise(rng);
    model->analysis_ring.reset(samples.size() * sizeof(float) * 2);
    model->analysis_ring.write(reinterpret_cast<const uint8_t*>(samples.data()), samples.size() * sizeof(float));
    model->worker.start(&model->analysis_ring);
    model->worker.stop();
}

void BM_RefreshAndDraw(benchmark::State& state) {
    const uint32_t fft_size = static_cast<uint32_t>(state.range(0));
    rer::SourceCatalogue sources;
    rer::RecordingSession session(sources);
    publish_noise(session, fft_size, state.range(1) != 0 ? 0.5f : 0.02f);
    if (rer::SessionInternals::core(session).worker.snapshot().spectrum.size() != fft_size / 2 + 1) {
        state.SkipWithError("no spectrum published");
        return;
    }
    rer::MainWindow mw(sources, session);
    rer::build_main_window(mw);
    Surface s;
    for (auto _ : state) {
        // Every tick of a recording brings a new result: the analyzer is fed each time.
        mw.fed_generation = UINT64_MAX;
        rer::refresh_status(mw);
        const rer::UiSnapshot& snap = mw.shown;
        rer::ScopeData data;
        data.waveform = &snap.waveform;
        data.spectrum = snap.spectrum.get();
        data.fft_size = snap.analysis.fft_size;
        data.sample_rate = snap.analysis.sample_rate;
        mw.scope_layers.paint(s.cr.get(), kWidth, kHeight, data);  // as the window paints
        cairo_surface_flush(s.surface.get());
    }
    gtk_widget_destroy(mw.window);
}

BENCHMARK(BM_CairoFill)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RefreshAndDraw)
    ->Args({4096, 0})->Args({65536, 0})->Args({1048576, 0})
    ->Args({4096, 1})->Args({65536, 1})->Args({1048576, 1})
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    if (!gtk_init_check(&argc, &argv)) {
        std::fprintf(stderr, "bench_ui needs a display ($DISPLAY)\n");
        return 1;
    }
    benchmark::Initialize(&argc, argv);
    rer::bench::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const double fill = reporter.seconds("BM_CairoFill") * 1e3;
    double slowest = 0.0;
    for (const char* loud : {"0", "1"}) {
        for (const char* n : {"4096", "65536", "1048576"}) {
            const double t = reporter.seconds(std::string("BM_RefreshAndDraw/") + n + "/" + loud) * 1e3;
            if (fill > 0 && t > 0) {
                std::printf("refresh + paint, %s noise, FFT %s: %.3f ms, %.1f x a plain fill of the surface (%.3f ms)\n",
                            loud[0] == '1' ? "loud" : "quiet", n, t, t / fill, fill);
                slowest = std::max(slowest, t);
            }
        }
    }
    if (fill > 0 && slowest > 0) {
        std::printf("slowest refresh + paint: %.1f x a plain fill, %.0f %% of the 33 ms status tick\n", slowest / fill,
                    100.0 * slowest / 33.0);
    }
    return 0;
}
