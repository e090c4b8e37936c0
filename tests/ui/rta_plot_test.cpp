#include "ui/rta_plot.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

namespace rer {
namespace {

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
    std::unique_ptr<cairo_surface_t, decltype(&cairo_surface_destroy)> surface_;
    std::unique_ptr<cairo_t, decltype(&cairo_destroy)> cr_;
    int width_;
    int height_;
};

// 1090 x 458 gives the plot rectangle (72, 18, 1000, 400).
constexpr int kW = 1090;
constexpr int kH = 458;

RtaView default_view() {
    RtaBandAnalysis a;
    a.set_sample_rate(48000);
    return a.take_view();
}

RtaView view_after_update(int32_t bands_per_octave) {
    RtaBandAnalysis a;
    a.set_bands_per_octave(bands_per_octave);
    a.set_sample_rate(48000);
    std::vector<float> s(2049);
    for (size_t j = 0; j < s.size(); ++j) s[j] = 0.01f / static_cast<float>(1 + j % 5);
    a.update(s, 4096, 48000);
    return a.take_view();
}

bool is_bar_colour(Rgb p) { return p.r < 60 && p.g > 150 && p.b > 200; }

TEST(RtaPlotGeometry, RectAndAxes) {
    const PlotRect r = plot_rect(kW, kH);
    EXPECT_EQ(r.x, 72.0);
    EXPECT_EQ(r.y, 18.0);
    EXPECT_EQ(r.width, 1000.0);
    EXPECT_EQ(r.height, 400.0);
    const PlotRect small = plot_rect(100, 100);
    EXPECT_EQ(small.width, 200.0);
    EXPECT_EQ(small.height, 180.0);

    EXPECT_DOUBLE_EQ(freq_to_x(r, 20.0), 72.0);
    EXPECT_DOUBLE_EQ(freq_to_x(r, 15.625), 72.0);  // clamped to the axis
    EXPECT_NEAR(freq_to_x(r, 632.456), 572.0, 1e-3);  // geometric middle of the axis
    EXPECT_DOUBLE_EQ(freq_to_x(r, 40000.0), 1072.0);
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
    EXPECT_EQ(db_grid_values(-3, 9), (std::vector<double>{-2, 0, 2, 4, 6, 8}));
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
        const int y = static_cast<int>(db_to_y(plot_rect(kW, kH), level, -10, 10));
        EXPECT_GT(std::max(canvas.at(100, y).g, canvas.at(100, y - 1).g), 60) << level << " dB line";
    }
    const int between = static_cast<int>(db_to_y(plot_rect(kW, kH), 2.5, -10, 10));
    EXPECT_EQ(canvas.at(100, between).g, 0);
    EXPECT_NEAR(canvas.at(5, 5).r, 25.5, 1.0);  // whole-area background 0.1
}

TEST(RtaPlotText, StatusLineAndReadoutTexts) {
    EXPECT_EQ(status_text(default_view()),
              "1/8 octave | Z-weighted | uncal | smooth=1/12 | Avg=8 | SR=48000 | FFT=4096 | "
              "Y[-140, 40] dB | offset=+0.00 dB | bars=on \xCE\xB1=0.45");
    RtaView v = default_view();
    v.bands_per_octave = 5;
    v.weighting = kWeightingA;
    v.cal_mode = kCal240;
    v.smoothing = 0;
    v.cal_offset_db = -12.345;
    v.show_bars = false;
    EXPECT_EQ(status_text(v),
              "Unknown | A-weighted | cal@240 | smooth=off | Avg=8 | SR=48000 | FFT=4096 | "
              "Y[-140, 40] dB | offset=-12.35 dB | bars=off \xCE\xB1=0.45");
    EXPECT_EQ(hover_text(1000.0, -3.456), "1.000k   -3.46 dB");
    EXPECT_EQ(hover_text(19027.3, 0.0), "19.027k   0.00 dB");
    EXPECT_EQ(hover_text(250.0, -12.3), "250.0 Hz   -12.30 dB");
}

TEST(RtaPlotHover, ReadoutForTheBandNearestThePointerInsideTheFrame) {
    const RtaView view = view_after_update(3);
    const PlotRect r = plot_rect(kW, kH);
    const double mid_y = r.y + r.height / 2;

    const auto at_1k = find_hover_band(view, RtaHover{true, freq_to_x(r, 1000.0) + 3.0, mid_y}, r);
    ASSERT_TRUE(at_1k.has_value());
    EXPECT_EQ(view.bands[at_1k->index].centre_hz, 1000.0f);
    EXPECT_EQ(at_1k->level_db, view.smoothed_db[at_1k->index]);
    EXPECT_EQ(hover_text(at_1k->centre_hz, at_1k->level_db).rfind("1.000k   ", 0), 0u);
    EXPECT_DOUBLE_EQ(at_1k->y, db_to_y(r, at_1k->level_db, -140, 40));

    struct Case {
        double x, y;
        bool shown;
    };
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
    twice.draw(view, RtaHover{true, x, r.y + 50});
    twice.draw(view);
    EXPECT_EQ(twice.rows(0, kH), plain.rows(0, kH));
}

TEST(RtaPlotDraw, NothingButGridAndTextBeforeTheFirstUpdate) {
    Canvas canvas(kW, kH);
    canvas.draw(default_view(), RtaHover{true, 500, 200});
    int coloured = 0;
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
            if (canvas.at(x, y).r > 60) ++text;
        }
    }
    EXPECT_GT(text, 200);
}

TEST(RtaPlotDraw, BarBelowTheRangeHasZeroHeight) {
    RtaView view = default_view();
    view.has_data = true;
    view.bar_alpha = 1.0;
    view.bands = {RtaBand{25.0f, 22.0f, 28.0f, -200.0f}, RtaBand{250.0f, 230.0f, 270.0f, -50.0f}};
    view.smoothed_db.clear();  // bars only
    const PlotRect r = plot_rect(kW, kH);
    Canvas canvas(kW, kH);
    canvas.draw(view);
    const int row = static_cast<int>(r.bottom()) - 3;
    EXPECT_FALSE(is_bar_colour(canvas.at(static_cast<int>(freq_to_x(r, 25.0)), row)));
    EXPECT_TRUE(is_bar_colour(canvas.at(static_cast<int>(freq_to_x(r, 250.0)), row)));
    const int top = static_cast<int>(db_to_y(r, -50.0, -140, 40));
    EXPECT_TRUE(is_bar_colour(canvas.at(static_cast<int>(freq_to_x(r, 250.0)), top + 2)));
    EXPECT_FALSE(is_bar_colour(canvas.at(static_cast<int>(freq_to_x(r, 250.0)), top - 2)));

    view.show_bars = false;
    Canvas off(kW, kH);
    off.draw(view);
    EXPECT_FALSE(is_bar_colour(off.at(static_cast<int>(freq_to_x(r, 250.0)), row)));
}

}  // namespace
}  // namespace rer
