/*
 * Draws the analyser plot into in-memory cairo images and checks the result by pixel, by text and
 * by label box. The helpers build an RtaView through RtaBandAnalysis, either untouched or after
 * one spectrum; a test may then overwrite fields of its copy before handing it to the drawing
 * code. Canvas owns the image, flushes it after each drawing and hands out pixels or whole rows.
 * Expected positions come from plot_rect, freq_to_x and db_to_y, so the geometry tests underpin
 * the pixel tests that sample at those positions.
 */
#include "ui/rta_plot.h"

#include "ui/image_paint.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <memory>
#include <vector>

namespace rer {
namespace {

// Channels run from 0 to 255 and are plain ints, so that two colours can be subtracted without
// wrapping below zero.
struct Rgb {
    int r, g, b;
};

// An ARGB32 image surface with its context, released together.
class Canvas {
public:
    Canvas(int width, int height)
        : surface_(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height), cairo_surface_destroy),
          cr_(cairo_create(surface_.get()), cairo_destroy), width_(width), height_(height) {}

    void draw(const RtaView& view, const RtaHover& hover = {}) {
        draw_plot(cr_.get(), width_, height_, view, hover);
        cairo_surface_flush(surface_.get());
    }

    // Draws the plot and collects the boxes of the labels it drew.
    void draw_labels(const RtaView& view, std::vector<LabelBox>* boxes) {
        draw_plot(cr_.get(), width_, height_, view, RtaHover{}, boxes);
        cairo_surface_flush(surface_.get());
    }

    // Reads one pixel as a 32-bit word in the machine's byte order, which is how cairo stores
    // ARGB32, so the shifts hold on either endianness. Alpha is dropped. There is no range check:
    // x and y must lie inside the image. The drawing methods flush beforehand, so the memory is up
    // to date.
    Rgb at(int x, int y) const {
        const unsigned char* data = cairo_image_surface_get_data(surface_.get());
        const int stride = cairo_image_surface_get_stride(surface_.get());
        uint32_t p;
        std::memcpy(&p, data + y * stride + x * 4, sizeof p);
        return Rgb{int((p >> 16) & 255), int((p >> 8) & 255), int(p & 255)};
    }

    // The rows [top, bottom) as raw bytes, to compare two drawings.
    std::vector<unsigned char> rows(int top, int bottom) const {
        const unsigned char* data = cairo_image_surface_get_data(surface_.get());
        const int stride = cairo_image_surface_get_stride(surface_.get());
        return std::vector<unsigned char>(data + top * stride, data + bottom * stride);
    }

private:
    // The order of these two members matters: the context is created from the surface, so the
    // surface must be initialised first, and reverse destruction releases the context before the
    // surface.
    std::unique_ptr<cairo_surface_t, decltype(&cairo_surface_destroy)> surface_;
    std::unique_ptr<cairo_t, decltype(&cairo_destroy)> cr_;
    int width_;
    int height_;
};

// 1090 x 458 gives the plot rectangle (72, 18, 1000, 400).
constexpr int kW = 1090;
// The margins are 72 left, 18 right, 18 above and 40 below: 1090 - 72 - 18 = 1000 and 458 - 18 -
// 40 = 400. Three decades over 1000 pixels and 180 dB over 400 keep the expected positions easy to
// work out by hand.
constexpr int kH = 458;

// No update is made, so the view carries the default settings and no measured levels.
RtaView default_view() {
    RtaBandAnalysis a;
    a.set_sample_rate(48000);
    return a.take_view();
}

// A 4096-point FFT has 4096 / 2 + 1 = 2049 bins, hence the vector's size. The values cycle through
// 0.01 divided by 1 to 5, which makes the spectrum uneven instead of flat. The bands per octave
// are set before the update so that the levels belong to that resolution.
RtaView view_after_update(int32_t bands_per_octave) {
    RtaBandAnalysis a;
    a.set_bands_per_octave(bands_per_octave);
    a.set_sample_rate(48000);
    std::vector<float> s(2049);
    for (size_t j = 0; j < s.size(); ++j) s[j] = 0.01f / static_cast<float>(1 + j % 5);
    a.update(s, 4096, 48000);
    return a.take_view();
}

// Low red with high green and blue. The blue bound rejects the pure green grid and the red bound
// rejects white or grey, so a hit means a bar even where lines cross the plot.
bool is_bar_colour(Rgb p) { return p.r < 60 && p.g > 150 && p.b > 200; }

// The window keeps the panel, grid and labels while the size, dB range and status line stay,
// and paints the rest over a copy: the picture must be draw_plot's, and the background redrawn
// exactly when what it shows changes.
TEST(RtaPlotLayers, KeptBackgroundPlusForegroundPaintsWhatDrawPlotPaints) {
    struct Case {
        RtaView view;
        double y_min, y_max;
        double hover_x;
        uint64_t redraws;  // of the background after this paint
    };
    const RtaView third = view_after_update(3), twelfth = view_after_update(12);
    // The expected redraw count is cumulative. The first paint makes 1, another resolution 2, a
    // moved pointer leaves it at 2, the range -40..40 makes 3, twelve bands per octave 4, a
    // pointer moved by one pixel leaves 4, and the last case changes resolution and range together
    // for a single redraw, 5.
    std::vector<Case> cases = {{default_view(), -140, 40, 500, 1}, {third, -140, 40, 500, 2},
                               {third, -140, 40, 800, 2},          {third, -40, 40, 800, 3},
                               {twelfth, -40, 40, 300, 4},         {twelfth, -40, 40, 301, 4},
                               {third, -10, 10, 600, 5}};
    // One painter serves every case in turn, because the kept background and its counter must
    // survive from one paint to the next; the order of the cases is therefore part of the test.
    ImagePainter painter;
    for (Case& c : cases) {
        c.view.y_min_db = c.y_min;
        c.view.y_max_db = c.y_max;
        const RtaHover hover{true, c.hover_x, 200.0};
        Canvas direct(kW, kH);
        // This target has no alpha channel, unlike the Canvas it is compared with, so just the
        // three colour channels are compared below.
        cairo_surface_t* target = cairo_image_surface_create(CAIRO_FORMAT_RGB24, kW, kH);
        cairo_t* cr = cairo_create(target);
        painter.paint_over(
            cr, kW, kH, plot_background_key(c.view), [&](cairo_t* bg) { draw_plot_background(bg, kW, kH, c.view); },
            [&](cairo_t* fg) { draw_plot_foreground(fg, kW, kH, c.view, hover); });
        cairo_destroy(cr);
        cairo_surface_flush(target);
        direct.draw(c.view, hover);
        EXPECT_EQ(painter.background_redraws(), c.redraws) << c.y_min << ".." << c.y_max;
        const unsigned char* data = cairo_image_surface_get_data(target);
        const int stride = cairo_image_surface_get_stride(target);
        int differing = 0;
        for (int y = 0; y < kH; ++y) {
            for (int x = 0; x < kW; ++x) {
                uint32_t p;
                std::memcpy(&p, data + y * stride + x * 4, sizeof p);
                const Rgb a{int((p >> 16) & 255), int((p >> 8) & 255), int(p & 255)};
                const Rgb b = direct.at(x, y);
                // A difference of one step per channel is accepted, since blending onto a stored
                // copy may round differently from blending in one pass.
                if (std::abs(a.r - b.r) > 1 || std::abs(a.g - b.g) > 1 || std::abs(a.b - b.b) > 1) ++differing;
            }
        }
        cairo_surface_destroy(target);
        EXPECT_EQ(differing, 0) << c.y_min << ".." << c.y_max << " " << c.view.bands.size() << " bands";
    }
}

TEST(RtaPlotGeometry, RectAndAxes) {
    const PlotRect r = plot_rect(kW, kH);
    EXPECT_EQ(r.x, 72.0);
    EXPECT_EQ(r.y, 18.0);
    EXPECT_EQ(r.width, 1000.0);
    EXPECT_EQ(r.height, 400.0);
    // After the margins a 100 x 100 area would leave 10 x 42, so the minimum of 200 x 180 applies
    // and the rectangle reaches beyond the area.
    const PlotRect small = plot_rect(100, 100);
    EXPECT_EQ(small.width, 200.0);
    EXPECT_EQ(small.height, 180.0);

    EXPECT_DOUBLE_EQ(freq_to_x(r, 20.0), 72.0);
    EXPECT_DOUBLE_EQ(freq_to_x(r, 15.625), 72.0);  // clamped to the axis
    // The frequency axis is logarithmic from 20 Hz to 20 kHz: the square root of 20 * 20000 is
    // 632.456, which lands halfway, at 72 + 500.
    EXPECT_NEAR(freq_to_x(r, 632.456), 572.0, 1e-3);  // geometric middle of the axis
    EXPECT_DOUBLE_EQ(freq_to_x(r, 40000.0), 1072.0);
    // Levels grow upwards while y grows downwards, so the minimum maps to the bottom, 18 + 400 =
    // 418, and the maximum to the top, 18. Levels outside the range stick to the nearer edge.
    EXPECT_DOUBLE_EQ(db_to_y(r, -140.0, -140.0, 40.0), 418.0);
    EXPECT_DOUBLE_EQ(db_to_y(r, -500.0, -140.0, 40.0), 418.0);
    EXPECT_DOUBLE_EQ(db_to_y(r, 40.0, -140.0, 40.0), 18.0);
    EXPECT_DOUBLE_EQ(db_to_y(r, 99.0, -140.0, 40.0), 18.0);
    EXPECT_DOUBLE_EQ(db_to_y(r, 0.0, -10.0, 10.0), 218.0);
}

TEST(RtaPlotGrid, StepFollowsTheSpan) {
    const std::vector<double> ten_db = {-140, -130, -120, -110, -100, -90, -80, -70, -60, -50,
                                        -40,  -30,  -20,  -10,  0,    10,  20,  30,  40};
    EXPECT_EQ(db_grid_values(-140, 40), ten_db);
    EXPECT_EQ(db_grid_values(-40, 40), (std::vector<double>{-40, -30, -20, -10, 0, 10, 20, 30, 40}));
    EXPECT_EQ(db_grid_values(-20, 20), (std::vector<double>{-20, -10, 0, 10, 20}));
    EXPECT_EQ(db_grid_values(-10, 10), (std::vector<double>{-10, -5, 0, 5, 10}));
    // Grid values are multiples of the step and are not counted from the minimum: a span of 12
    // gives step 2, and the first multiple inside -3..9 is -2.
    EXPECT_EQ(db_grid_values(-3, 9), (std::vector<double>{-2, 0, 2, 4, 6, 8}));
    // A span of exactly 25 still gets the 5 dB step; anything just over it moves on to 10.
    EXPECT_EQ(db_grid_step(0, 25), 5.0);
    EXPECT_EQ(db_grid_step(0, 25.5), 10.0);
}

TEST(RtaPlotGrid, FiveDecibelLinesAreDrawnForTheTenDecibelRange) {
    RtaView view = default_view();
    view.y_min_db = -10.0;
    view.y_max_db = 10.0;
    Canvas canvas(kW, kH);
    canvas.draw(view);
    // Column x = 100 (about 24 Hz) lies between the 20 Hz and 30 Hz lines.
    for (double level : {-5.0, 5.0}) {
        // With the range -10..10, -5 dB lies at y = 318 and 5 dB at y = 118. A thin stroke centred
        // on a whole coordinate spreads over the two pixel rows beside it, so the brighter of the
        // two is tested.
        const int y = static_cast<int>(db_to_y(plot_rect(kW, kH), level, -10, 10));
        EXPECT_GT(std::max(canvas.at(100, y).g, canvas.at(100, y - 1).g), 60) << level << " dB line";
    }
    // 2.5 dB falls at y = 168, between the lines at 0 and 5 dB, where the plot background has no
    // green at all.
    const int between = static_cast<int>(db_to_y(plot_rect(kW, kH), 2.5, -10, 10));
    EXPECT_EQ(canvas.at(100, between).g, 0);
    EXPECT_NEAR(canvas.at(5, 5).r, 25.5, 1.0);  // whole-area background 0.1
}

TEST(RtaPlotText, StatusLineAndReadoutTexts) {
    EXPECT_EQ(status_text(default_view()),
              "1/8 octave | Z-weighted | uncal | smooth=1/12 | Avg=8 | SR=48000 | FFT=4096 | "
              "Y[-140, 40] dB | offset=+0.00 dB | bars=on \xCE\xB1=0.45 | uncalibrated: dBFS");
    RtaView spl = default_view();
    spl.spl = true;
    // The suffix is nine characters long, so the last nine of the text are compared and the part
    // before them is left to the first check.
    EXPECT_EQ(status_text(spl).substr(status_text(spl).size() - 9), " | dB SPL");
    RtaView v = default_view();
    // Five bands per octave is not one of the named resolutions, which gives "Unknown". With a
    // calibration mode chosen, the closing dBFS note is absent as well.
    v.bands_per_octave = 5;
    v.weighting = kWeightingA;
    v.cal_mode = kCal240;
    v.smoothing = 0;
    v.cal_offset_db = -12.345;
    v.show_bars = false;
    EXPECT_EQ(status_text(v),
              "Unknown | A-weighted | cal@240 | smooth=off | Avg=8 | SR=48000 | FFT=4096 | "
              "Y[-140, 40] dB | offset=-12.35 dB | bars=off \xCE\xB1=0.45");
    // From 1000 Hz up the frequency is shown in thousands with three decimals, below that in Hz
    // with one; the level has two decimals in both forms.
    EXPECT_EQ(hover_text(1000.0, -3.456), "1.000k   -3.46 dB");
    EXPECT_EQ(hover_text(19027.3, 0.0), "19.027k   0.00 dB");
    EXPECT_EQ(hover_text(250.0, -12.3), "250.0 Hz   -12.30 dB");
}

TEST(RtaPlotHover, ReadoutForTheBandNearestThePointerInsideTheFrame) {
    const RtaView view = view_after_update(3);
    const PlotRect r = plot_rect(kW, kH);
    const double mid_y = r.y + r.height / 2;

    // Third-octave bands are about 33 pixels apart on this axis, so a pointer 3 pixels off the 1
    // kHz position is still nearest to that band.
    const auto at_1k = find_hover_band(view, RtaHover{true, freq_to_x(r, 1000.0) + 3.0, mid_y}, r);
    ASSERT_TRUE(at_1k.has_value());
    EXPECT_EQ(view.bands[at_1k->index].centre_hz, 1000.0f);
    // The readout reports the smoothed curve's level, not the raw level of the band.
    EXPECT_EQ(at_1k->level_db, view.smoothed_db[at_1k->index]);
    EXPECT_EQ(hover_text(at_1k->centre_hz, at_1k->level_db).rfind("1.000k   ", 0), 0u);
    EXPECT_DOUBLE_EQ(at_1k->y, db_to_y(r, at_1k->level_db, -140, 40));

    struct Case {
        double x, y;
        bool shown;
    };
    // Points exactly on the frame count as inside; one pixel beyond any of the four sides does
    // not.
    const Case cases[] = {{r.x, r.y, true},           {r.right(), r.bottom(), true}, {r.x - 1, mid_y, false},
                          {r.right() + 1, mid_y, false}, {500, r.y - 1, false},       {500, r.bottom() + 1, false}};
    for (const Case& c : cases) {
        EXPECT_EQ(find_hover_band(view, RtaHover{true, c.x, c.y}, r).has_value(), c.shown) << c.x << "," << c.y;
    }
    EXPECT_FALSE(find_hover_band(view, RtaHover{false, 500, mid_y}, r).has_value());
    // The 15.625 Hz octave band sits at the 20 Hz position: the left edge picks it.
    const RtaView octave = view_after_update(1);
    const auto left = find_hover_band(octave, RtaHover{true, r.x, mid_y}, r);
    ASSERT_TRUE(left.has_value());
    // The 15.625 Hz centre is clamped to x = 72, right under the pointer, while the next octave
    // band, near 31 Hz, is some 65 pixels further right.
    EXPECT_EQ(left->index, 0u);
    EXPECT_DOUBLE_EQ(left->x, r.x);
}

TEST(RtaPlotDraw, ReadoutIsDrawnAndLabelsDoNotDependOnIt) {
    const RtaView view = view_after_update(3);
    const PlotRect r = plot_rect(kW, kH);
    const double x = freq_to_x(r, 1000.0);
    Canvas plain(kW, kH);
    plain.draw(view);
    Canvas hovered(kW, kH);
    hovered.draw(view, RtaHover{true, x, r.y + 50});
    // The white cursor line through the band's x, near the top where no bar reaches.
    const Rgb cursor = hovered.at(static_cast<int>(x), static_cast<int>(r.y) + 3);
    EXPECT_GT(cursor.r, 120);
    EXPECT_GT(cursor.b, 120);
    EXPECT_LT(plain.at(static_cast<int>(x), static_cast<int>(r.y) + 3).r, 60);
    // The status line above the plot reads the same with and without the readout.
    EXPECT_EQ(hovered.rows(0, static_cast<int>(r.y)), plain.rows(0, static_cast<int>(r.y)));
    EXPECT_EQ(hovered.rows(static_cast<int>(r.bottom()) + 6, kH), plain.rows(static_cast<int>(r.bottom()) + 6, kH));
    // Drawing again on the same context after a readout gives the same picture.
    Canvas twice(kW, kH);
    // The second drawing must cover the whole first one, and the first must leave no changed
    // drawing state on the shared context.
    twice.draw(view, RtaHover{true, x, r.y + 50});
    twice.draw(view);
    EXPECT_EQ(twice.rows(0, kH), plain.rows(0, kH));
}

TEST(RtaPlotDraw, NothingButGridAndTextBeforeTheFirstUpdate) {
    Canvas canvas(kW, kH);
    canvas.draw(default_view(), RtaHover{true, 500, 200});
    int coloured = 0;
    // The frame lies at 72, 18, 1072 and 418, so the scan stays one pixel inside it and the
    // frame's own colour is not counted. The pointer is active and inside the plot, yet without
    // data there must be no readout.
    for (int y = 19; y < 417; ++y) {
        for (int x = 73; x < 1071; ++x) {
            const Rgb p = canvas.at(x, y);
            if (p.r > 30 || p.b > 30) ++coloured;  // bars, curve, readout; the grid is pure green
        }
    }
    EXPECT_EQ(coloured, 0);
    int text = 0;  // the status line is drawn in the text colour
    for (int x = 80; x < 1000; ++x) {
        for (int y = 0; y < 17; ++y) {
            // The area's background has a red value of about 25, so the threshold of 60 picks out
            // text pixels alone in this strip above the frame.
            if (canvas.at(x, y).r > 60) ++text;
        }
    }
    EXPECT_GT(text, 200);
}

TEST(RtaPlotDraw, BarBelowTheRangeHasZeroHeight) {
    RtaView view = default_view();
    view.has_data = true;
    view.bar_alpha = 1.0;
    // One band lies below the -140 dB floor and one inside the range. At the full opacity set
    // above, the bar colour is not mixed with the background, which is_bar_colour relies on.
    view.bands = {RtaBand{25.0f, 22.0f, 28.0f, -200.0f}, RtaBand{250.0f, 230.0f, 270.0f, -50.0f}};
    view.smoothed_db.clear();  // bars only
    const PlotRect r = plot_rect(kW, kH);
    Canvas canvas(kW, kH);
    canvas.draw(view);
    // Three rows above the bottom edge a bar of any real height would be visible, while a level
    // clamped to the floor has nothing there.
    const int row = static_cast<int>(r.bottom()) - 3;
    EXPECT_FALSE(is_bar_colour(canvas.at(static_cast<int>(freq_to_x(r, 25.0)), row)));
    EXPECT_TRUE(is_bar_colour(canvas.at(static_cast<int>(freq_to_x(r, 250.0)), row)));
    // -50 dB is halfway between -140 and 40, so the bar's top is at y = 218; the two-pixel offsets
    // keep the samples clear of the softened edge.
    const int top = static_cast<int>(db_to_y(r, -50.0, -140, 40));
    EXPECT_TRUE(is_bar_colour(canvas.at(static_cast<int>(freq_to_x(r, 250.0)), top + 2)));
    EXPECT_FALSE(is_bar_colour(canvas.at(static_cast<int>(freq_to_x(r, 250.0)), top - 2)));

    view.show_bars = false;
    Canvas off(kW, kH);
    off.draw(view);
    EXPECT_FALSE(is_bar_colour(off.at(static_cast<int>(freq_to_x(r, 250.0)), row)));
}

// The flat spectrum keeps the levels simple, as the callers look at labels. The same rate goes to
// the setting and to the update, so the status line and the band data agree.
RtaView view_at(int32_t bands_per_octave, uint32_t rate, double y_min, double y_max) {
    RtaBandAnalysis a;
    a.set_bands_per_octave(bands_per_octave);
    a.set_sample_rate(rate);
    a.set_y_range(y_min, y_max);
    std::vector<float> s(2049, 0.01f);
    a.update(s, 4096, rate);
    return a.take_view();
}

// The whole text must match: "dB" is not found in "dB SPL", which the calibrated axis test depends
// on.
bool has_label(const std::vector<LabelBox>& boxes, const std::string& text) {
    for (const LabelBox& b : boxes) {
        if (b.text == text) return true;
    }
    return false;
}

TEST(RtaPlotLabels, HigherPriorityWinsAndTouchingLabelsAreLeftOut) {
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 200, 60);
    cairo_t* cr = cairo_create(surface);
    cairo_set_font_size(cr, 12);
    // Adding a label just queues it; place_and_draw decides which survive. A lower number means a
    // higher priority, so "end" with 0 beats "minor" with 3. The boxes come back by priority and,
    // within the same priority, in the order of adding.
    LabelLayout layout(cr);
    layout.add("minor", 10, 30, 3);
    layout.add("end", 14, 30, 0);    // on top of "minor": "minor" gives way though added first
    layout.add("apart", 120, 30, 3);
    layout.add("below", 10, 50, 3);  // the next line down does not touch
    std::vector<LabelBox> drawn;
    layout.place_and_draw(&drawn);
    std::vector<std::string> texts;
    for (const LabelBox& b : drawn) texts.push_back(b.text);
    EXPECT_EQ(texts, (std::vector<std::string>{"end", "apart", "below"}));
    cairo_destroy(cr);
    cairo_surface_destroy(surface);

    struct Case {
        LabelBox a, b;
        bool touch;
    };
    // Side by side, boxes need clearance: 10 pixels apart is enough, 1 pixel is not. Stacked boxes
    // may share an edge, here at y = 10, because lines of text need no extra gap.
    const Case cases[] = {
        {{"", 0, 0, 10, 10}, {"", 20, 0, 30, 10}, false},
        {{"", 0, 0, 10, 10}, {"", 11, 0, 30, 10}, true},  // closer than the gap
        {{"", 0, 0, 10, 10}, {"", 0, 10, 10, 20}, false},  // stacked lines
        {{"", 0, 0, 10, 10}, {"", 5, 5, 15, 15}, true},
    };
    for (const Case& c : cases) EXPECT_EQ(labels_touch(c.a, c.b), c.touch) << c.b.x0 << "," << c.b.y0;
}

TEST(RtaPlotLabels, NoTwoLabelsTouchAtAnyResolutionSizeOrRate) {
    struct Size {
        int w, h;
    };
    const Size sizes[] = {{200, 150}, {500, 300}, {800, 400}, {kW, kH}, {1380, 620}, {2560, 1400}};
    const std::pair<double, double> ranges[] = {{-140, 40}, {-40, 40}, {-20, 20}, {-10, 10}};
    for (int32_t bpo : {1, 3, 6, 8, 12, 24}) {
        for (uint32_t rate : {44100u, 48000u}) {
            for (const Size size : sizes) {
                for (const auto& [y_min, y_max] : ranges) {
                    const RtaView view = view_at(bpo, rate, y_min, y_max);
                    Canvas canvas(size.w, size.h);
                    std::vector<LabelBox> boxes;
                    canvas.draw_labels(view, &boxes);
                    const std::string where = "1/" + std::to_string(bpo) + " at " + std::to_string(rate) + " Hz, " +
                                              std::to_string(size.w) + "x" + std::to_string(size.h) + ", range " +
                                              std::to_string(y_min);
                    // Each pair is tested once. The 6 resolutions, 2 rates, 6 sizes and 4 ranges
                    // make 288 drawings, so the message has to name the combination that failed.
                    for (size_t i = 0; i < boxes.size(); ++i) {
                        for (size_t j = i + 1; j < boxes.size(); ++j) {
                            EXPECT_FALSE(labels_touch(boxes[i], boxes[j]))
                                << where << ": \"" << boxes[i].text << "\" and \"" << boxes[j].text << "\"";
                        }
                    }
                    // Narrower plots must still keep their labels apart, but may drop even
                    // important ones, so the presence checks are skipped for them.
                    if (size.w < 800) continue;
                    // The ends and the decades of the frequency axis, the ends of the dB axis
                    // and the captions stay wherever there is room.
                    char top[16], bottom[16];
                    std::snprintf(top, sizeof top, "%.0f", y_max);
                    std::snprintf(bottom, sizeof bottom, "%.0f", y_min);
                    // The casts are needed because a braced list must have one element type: the
                    // literals decay to const char* but the buffers to char*.
                    for (const char* text : {"20", "100", "1k", "10k", "20k", "RTA", "dB", "Hz",
                                             static_cast<const char*>(top), static_cast<const char*>(bottom)}) {
                        EXPECT_TRUE(has_label(boxes, text)) << where << ": " << text;
                    }
                    EXPECT_TRUE(has_label(boxes, status_text(view))) << where;
                }
            }
        }
    }
}

// Calibrated, the dB axis is labelled in dB SPL, its ends at the moved range.
TEST(RtaPlotLabels, CalibratedAxisReadsInDecibelsSpl) {
    RtaBandAnalysis a;
    a.set_sample_rate(48000);
    a.set_level_calibration(LevelCalibration{true, -26.0});
    std::vector<float> s(2049, 0.01f);
    a.update(s, 4096, 48000);
    const RtaView view = a.take_view();
    ASSERT_TRUE(view.spl);
    Canvas canvas(kW, kH);
    std::vector<LabelBox> boxes;
    canvas.draw_labels(view, &boxes);
    EXPECT_TRUE(has_label(boxes, "dB SPL"));
    EXPECT_FALSE(has_label(boxes, "dB"));
    // Both ends move by the same 120 dB: 40 becomes 160 and -140 becomes -20, so the span of 180
    // dB and its grid step stay as they were.
    EXPECT_TRUE(has_label(boxes, "160"));  // -140 .. 40 moved by 117 dB, rounded to 120
    EXPECT_TRUE(has_label(boxes, "-20"));
    EXPECT_TRUE(has_label(boxes, status_text(view)));
}

TEST(RtaPlotLabels, MinorLabelsThinOutInsteadOfRunningTogether) {
    // At the analyzer's default size the 110..190 labels cannot all stand side by side; some are
    // left out, the decades stay, and every kept label is drawn inside its box.
    Canvas canvas(1380 - 16, 620 - 50);
    std::vector<LabelBox> boxes;
    canvas.draw_labels(view_at(8, 48000, -140, 40), &boxes);
    int fine = 0;
    // Each hit adds one, so the count runs from 0 to 9; the two bounds demand that some of the
    // nine labels survive and some give way.
    for (const char* text : {"110", "120", "130", "140", "150", "160", "170", "180", "190"}) fine += has_label(boxes, text);
    EXPECT_GT(fine, 0);
    EXPECT_LT(fine, 9);
    for (const LabelBox& b : boxes) {
        int lit = 0;
        for (int y = std::max(0, static_cast<int>(b.y0)); y <= static_cast<int>(b.y1); ++y) {
            for (int x = std::max(0, static_cast<int>(b.x0)); x <= static_cast<int>(b.x1) && x < 1364; ++x) {
                const Rgb p = canvas.at(x, y);
                // Text is bright in both red and green. The red bound excludes the pure green grid
                // and the green bound the grey background, so a lit pixel shows that the text was
                // really drawn there.
                if (p.r > 60 && p.g > 120) ++lit;
            }
        }
        EXPECT_GT(lit, 0) << b.text;
    }
}

TEST(RtaPlotDraw, PlotFollowsTheSizeGiven) {
    // The frame's right and bottom edges lie 18 and 40 px inside the area at any size.
    for (const auto& [w, h] : {std::pair{600, 300}, std::pair{kW, kH}, std::pair{1900, 1000}}) {
        Canvas canvas(w, h);
        canvas.draw(default_view());
        const PlotRect r = plot_rect(w, h);
        // For 1090 x 458 this means 1072 and 418. The sizes here are all above the minimum plot
        // size, below which these distances would no longer hold.
        EXPECT_EQ(r.right(), w - 18.0);
        EXPECT_EQ(r.bottom(), h - 40.0);
        const int mid_y = static_cast<int>(r.y + r.height / 3);
        EXPECT_GT(canvas.at(w - 18, mid_y).g, 150) << w;  // frame
        EXPECT_LT(canvas.at(w - 10, mid_y).g, 60) << w;   // background beyond it
        // Row h - 41 is the last one above the frame's bottom edge, so the green there comes from
        // the vertical line and not from the frame.
        EXPECT_GT(canvas.at(static_cast<int>(freq_to_x(r, 1000.0)), h - 41).g, 100) << h;  // 1k line reaches the bottom
    }
}

}  // namespace
}  // namespace rer
