// The waveform and spectrum painter, drawn onto image surfaces and checked at computed pixels.
#include <gtest/gtest.h>

#include <cairo.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "ui/image_paint.h"
#include "ui/scope_view.h"

namespace rer::test {
namespace {

struct Pixel {
    int r, g, b;
};

class Canvas {
public:
    Canvas(int w, int h)
        : surface_(cairo_image_surface_create(CAIRO_FORMAT_RGB24, w, h), cairo_surface_destroy),
          cr_(cairo_create(surface_.get()), cairo_destroy), w_(w), h_(h) {}

    cairo_t* cr() { return cr_.get(); }
    Pixel at(int x, int y) {
        if (!flushed_) cairo_surface_flush(surface_.get());
        flushed_ = true;  // every test reads only after it has drawn
        const unsigned char* data = cairo_image_surface_get_data(surface_.get());
        const int stride = cairo_image_surface_get_stride(surface_.get());
        const uint32_t v = *reinterpret_cast<const uint32_t*>(data + y * stride + x * 4);
        return Pixel{static_cast<int>((v >> 16) & 0xff), static_cast<int>((v >> 8) & 0xff), static_cast<int>(v & 0xff)};
    }
    // Pixels in the rectangle that carry the text colour (green with some red).
    int text_pixels(int x0, int y0, int x1, int y1) {
        int n = 0;
        for (int y = y0; y < y1; ++y) {
            for (int x = x0; x < x1; ++x) {
                const Pixel p = at(x, y);
                if (p.r > 20 && p.g > p.r && p.b > 20) ++n;
            }
        }
        return n;
    }
    int width() const { return w_; }
    int height() const { return h_; }

private:
    std::unique_ptr<cairo_surface_t, decltype(&cairo_surface_destroy)> surface_;
    std::unique_ptr<cairo_t, decltype(&cairo_destroy)> cr_;
    int w_, h_;
    bool flushed_ = false;
};

bool is(Pixel p, int r, int g, int b) { return p.r == r && p.g == g && p.b == b; }

struct Scene {
    std::array<float, kWaveformSamples> waveform{};
    std::vector<float> spectrum;
    ScopeData data(uint32_t rate = 48000, uint32_t fft = 4096, float amp = 1.0f) const {
        ScopeData d;
        d.waveform = &waveform;
        d.spectrum = &spectrum;
        d.sample_rate = rate;
        d.fft_size = fft;
        d.amp_factor = amp;
        return d;
    }
};

TEST(ScopeView, GeometryAtTheRequestedSizeAndTheMinimums) {
    const ScopeGeometry g = scope_geometry(1320, 720);
    EXPECT_EQ(g.panel_width, 1300);
    EXPECT_EQ(g.wave_panel_height, 345);
    EXPECT_EQ(g.plot_width, 1226);
    EXPECT_EQ(g.wave_plot_height, 329);
    EXPECT_EQ(g.spectrum_panel_top, 365);
    EXPECT_EQ(g.spectrum_panel_height, 345);
    EXPECT_EQ(g.spectrum_plot_top, 373);
    EXPECT_EQ(g.spectrum_plot_height, 311);
    EXPECT_EQ(g.spectrum_plot_bottom, 684);
    const ScopeGeometry small = scope_geometry(50, 100);
    EXPECT_EQ(small.panel_width, 100);
    EXPECT_EQ(small.wave_panel_height, 105);
}

TEST(ScopeView, LogPositionAndAmplification) {
    EXPECT_EQ(log_position(31.25f, 24000), 0.0f);
    EXPECT_EQ(log_position(10.0f, 24000), 0.0f);
    EXPECT_EQ(log_position(24000, 24000), 1.0f);
    EXPECT_EQ(log_position(30000, 24000), 1.0f);
    EXPECT_NEAR(log_position(1000, 32000), 0.5f, 1e-6);  // 31.25 * 32 = 1000, 1000 * 32 = 32000
    EXPECT_EQ(log_position(100, 31.25f), 0.0f);
    const float factors[] = {1, 2, 3, 10, 20, 50, 100, 200, 1000};
    for (int i = 0; i < 9; ++i) EXPECT_EQ(wave_amp_factor(i), factors[i]);
    EXPECT_EQ(wave_amp_factor(-1), 1.0f);
}

TEST(ScopeView, IdleViewAt1320x720) {
    Canvas c(1320, 720);
    Scene scene;  // all-zero waveform, empty spectrum
    draw_scope(c.cr(), 1320, 720, scene.data());
    const ScopeGeometry g = scope_geometry(1320, 720);

    EXPECT_TRUE(is(c.at(5, 5), 96, 96, 96));      // background
    EXPECT_TRUE(is(c.at(1315, 400), 96, 96, 96));  // right of the panels
    EXPECT_TRUE(is(c.at(60, 120), 0, 0, 0));       // waveform panel, left of the plot
    EXPECT_TRUE(is(c.at(60, 500), 0, 0, 0));       // spectrum panel
    // The red trace lies on the centre line y = 182.5, covering row 182 fully.
    ASSERT_EQ(g.wave_centre_y, 182.5);
    EXPECT_TRUE(is(c.at(300, 182), 255, 48, 48));
    EXPECT_TRUE(is(c.at(300, 150), 0, 0, 0));
    // Amplitude grid +0.5 at y = 100.25 (row 100 three-quarters covered), in grid green.
    const Pixel grid = c.at(300, 100);
    EXPECT_EQ(grid.r, 0);
    EXPECT_NEAR(grid.g, 150, 2);
    // Time grid line j = 1 at x = 74 + 1226 / 8 = 227.25, dark green.
    const Pixel time = c.at(227, 150);
    EXPECT_EQ(time.r, 0);
    EXPECT_NEAR(time.g, 67, 2);
    // dB grid: -60 dB at y = 684 - 80/180 * 311 = 545.78.
    const Pixel db = c.at(600, 545);
    EXPECT_EQ(db.r, 0);
    EXPECT_GT(db.g, 100);
    // No spectrum trace anywhere in the plot.
    int cyan = 0;
    for (int y = 374; y < 684; ++y) {
        for (int x = 75; x < 1300; x += 3) {
            const Pixel p = c.at(x, y);
            if (p.b > 0 && p.r == 0) ++cyan;
        }
    }
    EXPECT_EQ(cyan, 0);
    // Captions and labels are drawn.
    EXPECT_GT(c.text_pixels(80, 376, 110, 390), 0);  // "FFT", inside the spectrum plot
    EXPECT_GT(c.text_pixels(80, 22, 180, 36), 0);    // "Waveform (1x)", inside the waveform plot
}

TEST(ScopeView, TopFrequencyLabelDependsOnTheSampleRate) {
    // The 24k label sits at x = 74 + 1226 - 28 = 1272, baseline 698.
    for (uint32_t rate : {48000u, 44100u}) {
        Canvas c(1320, 720);
        Scene scene;
        draw_scope(c.cr(), 1320, 720, scene.data(rate));
        const int top = c.text_pixels(1272, 686, 1300, 702);
        if (rate == 48000) {
            EXPECT_GT(top, 10) << rate;
        } else {
            EXPECT_EQ(top, 0) << rate;
        }
    }
    // At 8 kHz the last tick is 4k, on the right edge of the axis.
    Canvas c(1320, 720);
    Scene scene;
    draw_scope(c.cr(), 1320, 720, scene.data(8000));
    EXPECT_GT(c.text_pixels(1272, 686, 1300, 702), 0);
}

TEST(ScopeView, AmplifiedSampleIsClippedToFullScale) {
    Canvas c(1320, 720);
    Scene scene;
    scene.waveform.fill(0.5f);
    draw_scope(c.cr(), 1320, 720, scene.data(48000, 4096, 3.0f));
    // 0.48 x 329 = 157.92 above the centre: y = 24.58, row 24 mostly red.
    const Pixel p = c.at(600, 24);
    EXPECT_GT(p.r, 200);
    EXPECT_TRUE(is(c.at(600, 182), 0, 0, 0) || c.at(600, 182).g > 0);  // no trace on the centre
    EXPECT_NE(c.at(600, 182).r, 255);
}

TEST(ScopeView, SpectrumBinOfZeroLiesOnTheBottomEdge) {
    Canvas c(1320, 720);
    Scene scene;
    scene.spectrum.assign(2049, 0.0f);
    draw_scope(c.cr(), 1320, 720, scene.data());
    // -240 dB clamps to -140: the bottom edge y = 684, over the frame.
    const Pixel p = c.at(700, 684);
    EXPECT_EQ(p.r, 0);
    EXPECT_GT(p.b, 80);
}

// Every bin as one point, as the trace would be without the column reduction.
void draw_reference_trace(cairo_t* cr, const std::vector<float>& spectrum, uint32_t rate, uint32_t fft) {
    const ScopeGeometry g = scope_geometry(1320, 720);
    const float fmax = std::max(62.5f, 0.5f * rate);
    cairo_set_source_rgb(cr, 0, 180 / 255.0, 180 / 255.0);
    cairo_set_line_width(cr, 1.0);
    bool started = false;
    for (size_t k = 1; k < spectrum.size(); ++k) {
        const float f = static_cast<float>(k) * static_cast<float>(rate) / static_cast<float>(fft);
        if (f < 31.25f) continue;
        if (f > fmax) break;
        const double x = 74 + log_position(f, fmax) * (g.plot_width - 1);
        const double d = std::clamp(20.0 * std::log10(std::max(spectrum[k], 1e-12f)), -140.0, 40.0);
        const double y = g.spectrum_plot_bottom - ((d + 140) / 180) * g.spectrum_plot_height;
        if (!started) cairo_move_to(cr, x, y), started = true;
        else cairo_line_to(cr, x, y);
    }
    cairo_stroke(cr);
}

TEST(ScopeView, ReducedSpectrumTraceDrawsTheSamePicture) {
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> noise(0.0f, 1.0f);
    for (uint32_t fft : {4096u, 16384u}) {
        Scene scene;
        scene.spectrum.resize(fft / 2 + 1);
        for (float& a : scene.spectrum) a = std::pow(10.0f, -6.0f * noise(rng));  // -120 .. 0 dB
        Canvas reduced(1320, 720), reference(1320, 720);
        draw_scope(reduced.cr(), 1320, 720, scene.data(48000, fft));
        Scene empty;
        draw_scope(reference.cr(), 1320, 720, empty.data(48000, fft));
        draw_reference_trace(reference.cr(), scene.spectrum, 48000, fft);
        // Per pixel column of the plot: the rows the trace covers at least half, top and bottom,
        // taken over the column and its two neighbours (a bar ends flat where the stroked
        // zigzag ends in a join, and may sit a fraction of a pixel beside the bins' points).
        int top[2][1320], bottom[2][1320];
        Canvas* canvases[2] = {&reduced, &reference};
        for (int i = 0; i < 2; ++i) {
            for (int x = 74; x <= 1300; ++x) {
                top[i][x] = 10000;
                bottom[i][x] = -1;
                for (int y = 374; y < 684; ++y) {
                    const Pixel p = canvases[i]->at(x, y);
                    if (p.r == 0 && p.b > 90) {
                        top[i][x] = std::min(top[i][x], y);
                        bottom[i][x] = y;
                    }
                }
            }
        }
        int columns = 0, matching = 0;
        for (int x = 75; x < 1300; ++x) {
            int t[2], b[2];
            for (int i = 0; i < 2; ++i) {
                t[i] = std::min({top[i][x - 1], top[i][x], top[i][x + 1]});
                b[i] = std::max({bottom[i][x - 1], bottom[i][x], bottom[i][x + 1]});
            }
            if (b[1] < 0) continue;
            ++columns;
            if (std::abs(t[0] - t[1]) <= 2 && std::abs(b[0] - b[1]) <= 2) ++matching;
        }
        EXPECT_GT(columns, 1000) << fft;
        EXPECT_GE(matching, columns * 98 / 100) << fft << ": " << matching << " of " << columns;
    }
}

// The plain stroke of the whole waveform polyline onto a black canvas: the trace as it would be
// drawn without the column reduction.
void draw_reference_waveform(cairo_t* cr, const ScopeGeometry& g, const std::array<float, kWaveformSamples>& waveform) {
    cairo_set_source_rgb(cr, 0, 0, 0);
    cairo_paint(cr);
    cairo_set_source_rgb(cr, 1, 48 / 255.0, 48 / 255.0);
    cairo_set_line_width(cr, 1.0);
    for (size_t i = 0; i < kWaveformSamples; ++i) {
        const double x = 74 + static_cast<double>(i) * (g.plot_width - 1) / (kWaveformSamples - 1);
        const double y = g.wave_centre_y - std::clamp(waveform[i], -1.0f, 1.0f) * g.wave_plot_height * 0.48;
        if (i == 0) cairo_move_to(cr, x, y);
        else cairo_line_to(cr, x, y);
    }
    cairo_stroke(cr);
}

// What the red trace puts into one pixel column of the waveform plot: the rows it covers at
// least half (top and bottom, -1 when none) and its coverage summed over the column. Nothing
// else in the plot carries red, and the titles lie above the rows read.
struct TraceColumn {
    int top = -1, bottom = -1;
    double ink = 0.0;
};
TraceColumn trace_column(Canvas& c, const ScopeGeometry& g, int x) {
    TraceColumn t;
    for (int y = 40; y < 18 + static_cast<int>(g.wave_plot_height); ++y) {
        const int r = c.at(x, y).r;
        t.ink += r / 255.0;
        if (r >= 128) {
            if (t.top < 0) t.top = y;
            t.bottom = y;
        }
    }
    return t;
}

// The drawn waveform trace against the plain stroke of its polyline, column by column of the
// plot. The plain stroke spreads a steep segment over a pixel and a half of width, so where the
// centre line leaves a column its half-covered rows there may end a few rows off: extents are
// taken over each column and its two neighbours.
struct TraceComparison {
    int covered = 0;             // columns the plain stroke covers at least half somewhere
    int missing = 0;             // of those, columns the drawn trace covers less than half everywhere
    int matching = 0;            // of those, columns whose extents agree to a row
    double top_lean = 0.0;       // mean signed offset of the drawn extents' tops, in rows
    double bottom_lean = 0.0;    // and of their bottoms
    double colour_error = 0.0;   // summed difference of each column's colour, over all of it
};

TraceComparison compare_with_plain_stroke(int w, int h, const Scene& scene) {
    const ScopeGeometry g = scope_geometry(w, h);
    Canvas drawn(w, h), reference(w, h);
    draw_scope(drawn.cr(), w, h, scene.data());
    draw_reference_waveform(reference.cr(), g, scene.waveform);
    std::vector<TraceColumn> d, r;
    for (int x = 74; x < 74 + static_cast<int>(g.plot_width); ++x) {
        d.push_back(trace_column(drawn, g, x));
        r.push_back(trace_column(reference, g, x));
    }
    const auto extent = [](const std::vector<TraceColumn>& columns, size_t i) {
        TraceColumn e;
        for (size_t j = i == 0 ? 0 : i - 1; j <= std::min(i + 1, columns.size() - 1); ++j) {
            if (columns[j].top < 0) continue;
            e.top = e.top < 0 ? columns[j].top : std::min(e.top, columns[j].top);
            e.bottom = std::max(e.bottom, columns[j].bottom);
        }
        return e;
    };
    TraceComparison c;
    double ink = 0.0;
    for (size_t i = 0; i < r.size(); ++i) {
        ink += r[i].ink;
        c.colour_error += std::abs(d[i].ink - r[i].ink);
        if (r[i].top < 0) continue;
        ++c.covered;
        if (d[i].top < 0) {
            ++c.missing;
            continue;
        }
        const TraceColumn de = extent(d, i), re = extent(r, i);
        if (std::abs(de.top - re.top) <= 1 && std::abs(de.bottom - re.bottom) <= 1) ++c.matching;
        c.top_lean += de.top - re.top;
        c.bottom_lean += de.bottom - re.bottom;
    }
    c.top_lean /= std::max(c.covered, 1);
    c.bottom_lean /= std::max(c.covered, 1);
    c.colour_error /= std::max(ink, 1.0);
    return c;
}

TEST(ScopeView, WaveformTraceDrawsThePictureOfItsPlainStroke) {
    struct Signal {
        const char* name;
        float (*sample)(size_t i, std::mt19937& rng);
    };
    const Signal signals[] = {
        {"loud noise", [](size_t, std::mt19937& rng) { return std::uniform_real_distribution<float>(-0.5f, 0.5f)(rng); }},
        {"full-scale zig-zag", [](size_t i, std::mt19937&) { return i % 2 == 0 ? 0.8f : -0.8f; }},
        {"sine", [](size_t i, std::mt19937&) { return 0.6f * std::sin(static_cast<float>(i) * 0.05f); }},
        {"quiet noise", [](size_t, std::mt19937& rng) { return std::uniform_real_distribution<float>(-0.02f, 0.02f)(rng); }},
    };
    // At 900 x 500 the plot is narrower than the waveform is long: several points per column.
    for (const auto& [w, h] : {std::pair{1320, 720}, std::pair{900, 500}}) {
        for (const Signal& signal : signals) {
            const std::string where = std::string(signal.name) + " at " + std::to_string(w) + "x" + std::to_string(h);
            std::mt19937 rng(3);
            Scene scene;
            for (size_t i = 0; i < kWaveformSamples; ++i) scene.waveform[i] = signal.sample(i, rng);
            const TraceComparison c = compare_with_plain_stroke(w, h, scene);
            ASSERT_GE(c.covered, static_cast<int>(scope_geometry(w, h).plot_width) - 2) << where;
            EXPECT_EQ(c.missing, 0) << where;
            EXPECT_GE(c.matching, c.covered * 95 / 100) << where << ": " << c.matching << " of " << c.covered;
            // A sharp peak of the plain stroke ends across a pixel's width, split over two
            // columns, where the drawn trace puts it into one: its extents lean out by about a
            // third of a row where every column holds a peak. A trace drawn half a row off, or
            // a row short or long, leans by more.
            EXPECT_LT(std::abs(c.top_lean), 0.4) << where;
            EXPECT_LT(std::abs(c.bottom_lean), 0.4) << where;
            // A trace drawn a column aside (noise) or a row thicker (where it is flat) misplaces
            // half its colour or more.
            EXPECT_LT(c.colour_error, 0.2) << where;
        }
    }
}

// White noise of the given peak in the waveform, and a noisy spectrum.
Scene noisy_scene(float peak, uint32_t fft, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> noise(-1.0f, 1.0f);
    Scene scene;
    for (float& v : scene.waveform) v = peak * noise(rng);
    scene.spectrum.resize(fft / 2 + 1);
    for (float& a : scene.spectrum) a = std::pow(10.0f, -3.0f * (noise(rng) + 1.0f));
    return scene;
}

TEST(ScopeView, CachedLayersPaintWhatDrawScopePaintsAndRebuildOnlyForSizeRateOrAmplification) {
    ScopeLayers layers;
    struct Case {
        int w, h;
        uint32_t rate;
        float amp;
        float peak;
        uint64_t rebuilds;  // after this paint
    };
    const Case cases[] = {
        {1320, 720, 48000, 1.0f, 0.02f, 1}, {1320, 720, 48000, 1.0f, 0.5f, 1},  {1320, 720, 48000, 10.0f, 0.02f, 2},
        {1320, 720, 44100, 10.0f, 0.5f, 3}, {900, 500, 44100, 10.0f, 0.5f, 4},  {900, 500, 44100, 10.0f, 0.1f, 4},
    };
    unsigned seed = 1;
    for (const Case& c : cases) {
        const Scene scene = noisy_scene(c.peak, 4096, seed++);
        Canvas layered(c.w, c.h), direct(c.w, c.h);
        layers.paint(layered.cr(), c.w, c.h, scene.data(c.rate, 4096, c.amp));
        draw_scope(direct.cr(), c.w, c.h, scene.data(c.rate, 4096, c.amp));
        EXPECT_EQ(layers.rebuilds(), c.rebuilds) << c.w << "x" << c.h << " " << c.rate << " " << c.amp;
        int differing = 0;
        for (int y = 0; y < c.h; ++y) {
            for (int x = 0; x < c.w; ++x) {
                const Pixel a = layered.at(x, y), b = direct.at(x, y);
                if (std::abs(a.r - b.r) > 2 || std::abs(a.g - b.g) > 2 || std::abs(a.b - b.b) > 2) ++differing;
            }
        }
        EXPECT_EQ(differing, 0) << c.w << "x" << c.h << " " << c.rate << " amp " << c.amp << " peak " << c.peak;
    }
}

// The window repaints only the two plots when a new result arrives, through an image it keeps:
// the old traces must be gone and nothing around the plots may depend on them.
TEST(ScopeView, RepaintingOnlyTheChangingRegionsThroughTheImageGivesTheWholePicture) {
    const std::pair<int, int> sizes[] = {{1320, 720}, {900, 500}, {601, 333}};
    for (const auto& [w, h] : sizes) {
        ScopeLayers layers;
        ImagePainter painter;
        // Before: traces from one end of each axis to the other (full scale, 40 dB and the floor).
        Scene before = noisy_scene(1.0f, 4096, 7);
        for (size_t i = 0; i < kWaveformSamples; ++i) before.waveform[i] = i % 2 == 0 ? 4.0f : -4.0f;
        for (size_t k = 0; k < before.spectrum.size(); ++k) before.spectrum[k] = k % 2 == 0 ? 1000.0f : 0.0f;
        const Scene after = noisy_scene(0.05f, 4096, 8);
        Canvas window(w, h), direct(w, h);
        painter.paint(window.cr(), w, h, [&](cairo_t* cr) { layers.paint(cr, w, h, before.data(48000, 4096)); });
        const ScopeGeometry g = scope_geometry(w, h);
        const ScopeRegions r = scope_changing_regions(g);
        for (const ScopeRegion& box : {r.waveform, r.spectrum}) cairo_rectangle(window.cr(), box.x, box.y, box.width, box.height);
        cairo_clip(window.cr());
        painter.paint(window.cr(), w, h, [&](cairo_t* cr) { layers.paint(cr, w, h, after.data(48000, 4096)); });
        draw_scope(direct.cr(), w, h, after.data(48000, 4096));
        int differing = 0;
        for (int y = 0; y < h; ++y) {
            for (int x = 0; x < w; ++x) {
                const Pixel a = window.at(x, y), b = direct.at(x, y);
                if (std::abs(a.r - b.r) > 2 || std::abs(a.g - b.g) > 2 || std::abs(a.b - b.b) > 2) ++differing;
            }
        }
        EXPECT_EQ(differing, 0) << w << "x" << h;
        // The regions leave the axis labels left of the plots and below the spectrum alone.
        EXPECT_GE(r.waveform.x, 70);
        EXPECT_LE(r.spectrum.y + r.spectrum.height, g.spectrum_plot_bottom + 3);
    }
}

// Into a plain image the steep parts of the traces are blended as pixels; through a moved
// context cairo fills them. Both must give the same picture.
TEST(ScopeView, BarsBlendedIntoTheImageMatchCairosFills) {
    const int w = 1320, h = 720, dx = 5, dy = 7;
    for (const float peak : {1.0f, 0.3f}) {
        const Scene scene = noisy_scene(peak, 65536, 11);
        Canvas direct(w, h), moved(w + dx, h + dy);
        draw_scope(direct.cr(), w, h, scene.data(48000, 65536));
        cairo_translate(moved.cr(), dx, dy);  // not a plain image any more: cairo's own fills
        draw_scope(moved.cr(), w, h, scene.data(48000, 65536));
        int differing = 0;
        for (int y = 0; y < h; ++y) {
            for (int x = 0; x < w; ++x) {
                const Pixel a = direct.at(x, y), b = moved.at(x + dx, y + dy);
                if (std::abs(a.r - b.r) > 2 || std::abs(a.g - b.g) > 2 || std::abs(a.b - b.b) > 2) ++differing;
            }
        }
        EXPECT_EQ(differing, 0) << "peak " << peak;
    }
}

bool has_label(const std::vector<LabelBox>& boxes, const std::string& text) {
    for (const LabelBox& b : boxes) {
        if (b.text == text) return true;
    }
    return false;
}

TEST(ScopeView, NoTwoLabelsTouchAtAnySizeOrRate) {
    struct Size {
        int w, h;
    };
    const Size sizes[] = {{100, 200}, {300, 260}, {640, 400}, {1180, 480}, {1320, 720}, {2560, 1400}};
    for (const Size size : sizes) {
        for (uint32_t rate : {8000u, 44100u, 48000u}) {
            for (float amp : {1.0f, 1000.0f}) {
                Canvas c(size.w, size.h);
                Scene scene;
                std::vector<LabelBox> boxes;
                draw_scope(c.cr(), size.w, size.h, scene.data(rate, 4096, amp), &boxes);
                const std::string where = std::to_string(size.w) + "x" + std::to_string(size.h) + " at " +
                                          std::to_string(rate) + " Hz, amp " + std::to_string(amp);
                ASSERT_FALSE(boxes.empty()) << where;
                for (size_t i = 0; i < boxes.size(); ++i) {
                    for (size_t j = i + 1; j < boxes.size(); ++j) {
                        EXPECT_FALSE(labels_touch(boxes[i], boxes[j]))
                            << where << ": \"" << boxes[i].text << "\" and \"" << boxes[j].text << "\"";
                    }
                }
                // The ends of every axis are kept wherever the view has room for them.
                if (size.w >= 640 && size.h >= 400) {
                    const std::string top = rate == 8000 ? "4k" : rate == 44100 ? "16k" : "24k";
                    for (const std::string& text : {std::string("+1.0"), std::string("-1.0"), std::string("40"),
                                                    std::string("-140"), std::string("31"), top}) {
                        EXPECT_TRUE(has_label(boxes, text)) << where << ": " << text;
                    }
                    EXPECT_TRUE(has_label(boxes, amp == 1.0f ? "Waveform (1x)" : "Waveform (1000x)")) << where;
                    EXPECT_TRUE(has_label(boxes, "FFT")) << where;
                }
            }
        }
    }
}

TEST(ScopeView, LabelsAreDrawnInsideTheirBoxes) {
    Canvas c(1320, 720);
    Scene scene;
    std::vector<LabelBox> boxes;
    draw_scope(c.cr(), 1320, 720, scene.data(), &boxes);
    EXPECT_EQ(boxes.size(), 5u + 10u + 11u + 5u);  // amplitudes, dB, frequencies, titles: all fit
    for (const LabelBox& b : boxes) {
        EXPECT_GT(c.text_pixels(static_cast<int>(b.x0), static_cast<int>(b.y0), static_cast<int>(b.x1) + 1,
                                static_cast<int>(b.y1) + 1),
                  0)
            << b.text;
    }
}

TEST(ScopeView, PanelsFollowTheSizeGiven) {
    // The plot frames end 20 px (waveform) and 20 px (spectrum) from the right edge and the
    // spectrum frame 36 px above the bottom, whatever the size.
    for (const auto& [w, h] : {std::pair{800, 400}, std::pair{1600, 900}}) {
        Canvas c(w, h);
        Scene scene;
        draw_scope(c.cr(), w, h, scene.data());
        const ScopeGeometry g = scope_geometry(w, h);
        EXPECT_EQ(g.plot_width, w - 94.0);
        const Pixel right = c.at(static_cast<int>(74 + g.plot_width), static_cast<int>(g.wave_centre_y) + 7);
        EXPECT_GT(right.g, 100) << w;
        EXPECT_TRUE(is(c.at(w - 5, h / 2), 96, 96, 96)) << w;  // background right of the panels
        const Pixel bottom = c.at(w / 2 + 3, static_cast<int>(g.spectrum_plot_bottom));
        EXPECT_GT(bottom.g, 100) << h;
    }
}

}  // namespace
}  // namespace rer::test
