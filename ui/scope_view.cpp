#include "ui/scope_view.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <iterator>

#include "ui/image_paint.h"
#include "ui/main_window.h"
#include "ui/status.h"

namespace rer {

namespace {

constexpr double kPlotLeft = 74.0;
constexpr double kWaveTop = 18.0;
constexpr float kMinFreq = 31.25f;
constexpr double kMinDb = -140.0;
constexpr double kMaxDb = 40.0;
constexpr double kDbGridStep = 20.0;

struct Rgb {
    double r, g, b;
};
constexpr Rgb kBackground{96, 96, 96};
constexpr Rgb kPanel{0, 0, 0};
constexpr Rgb kGrid{0, 200, 0};
constexpr Rgb kTimeGrid{0, 90, 0};
constexpr Rgb kFrame{0, 255, 0};
constexpr Rgb kText{140, 255, 140};
constexpr Rgb kWaveTrace{255, 48, 48};
constexpr Rgb kSpectrumTrace{0, 180, 180};

void set_colour(cairo_t* cr, Rgb c) { cairo_set_source_rgb(cr, c.r / 255.0, c.g / 255.0, c.b / 255.0); }

void fill_rect(cairo_t* cr, Rgb c, double x, double y, double w, double h) {
    set_colour(cr, c);
    cairo_rectangle(cr, x, y, w, h);
    cairo_fill(cr);
}

void line(cairo_t* cr, Rgb c, double x0, double y0, double x1, double y1) {
    set_colour(cr, c);
    cairo_move_to(cr, x0, y0);
    cairo_line_to(cr, x1, y1);
    cairo_stroke(cr);
}

void frame_rect(cairo_t* cr, double x, double y, double w, double h) {
    set_colour(cr, kFrame);
    cairo_rectangle(cr, x, y, w, h);
    cairo_stroke(cr);
}

// Label priorities: the ends of an axis stay; the others give way where space is short.
constexpr int kEndLabel = 0;
constexpr int kTitleLabel = 1;
constexpr int kInnerLabel = 2;
constexpr int kMinorLabel = 3;

double db_to_y(const ScopeGeometry& g, double d) {
    const double clamped = std::clamp(d, kMinDb, kMaxDb);
    return g.spectrum_plot_bottom - ((clamped - kMinDb) / (kMaxDb - kMinDb)) * g.spectrum_plot_height;
}

// The waveform panel without its trace: panels, grid, frame; its labels go to `labels`.
void draw_waveform_panel(cairo_t* cr, const ScopeGeometry& g, const ScopeData& data, LabelLayout& labels) {
    fill_rect(cr, kPanel, 10, 10, g.panel_width, g.wave_panel_height);
    fill_rect(cr, kPanel, kPlotLeft, kWaveTop, g.plot_width, g.wave_plot_height);
    cairo_set_line_width(cr, 1.0);

    static const double values[] = {1.0, 0.5, 0.0, -0.5, -1.0};
    static const char* const texts[] = {"+1.0", "+0.5", "0", "-0.5", "-1.0"};
    for (int i = 0; i < 5; ++i) {
        const double y = g.wave_centre_y - values[i] * g.wave_plot_height * 0.5;
        line(cr, kGrid, kPlotLeft, y, kPlotLeft + g.plot_width, y);
        labels.add(texts[i], 14, y - 2, i == 0 || i == 4 ? kEndLabel : kInnerLabel);
    }
    for (int j = 0; j <= 8; ++j) {
        const double x = kPlotLeft + j * g.plot_width * 0.125;
        line(cr, kTimeGrid, x, kWaveTop, x, kWaveTop + g.wave_plot_height);
    }
    frame_rect(cr, kPlotLeft, kWaveTop, g.plot_width, g.wave_plot_height);

    char title[64];
    std::snprintf(title, sizeof title, "Waveform (%gx)", static_cast<double>(data.amp_factor));
    // Inside the plot, right of the amplitude labels ("+1.0" sits at the top left).
    labels.add(title, kPlotLeft + 6, 32, kTitleLabel);
    labels.add("time", kPlotLeft + g.plot_width - 42, 24, kMinorLabel);
}

// A trace drawn left to right in the current source that looks like the plain 1-wide stroke of
// its polyline, at a fraction of the cost. A tall zig-zag (a loud waveform, a noisy spectrum)
// makes cairo rasterise stroke outlines hundreds of pixels high and a pixel or two wide: one
// stroke of a loud 1024-point waveform takes about 15 ms at 1320 x 720, still 6 ms in runs of
// eight segments. A segment that rises or falls more than a pixel per pixel column covers at
// least half, in each column it crosses, about the rows its centre line spans there, and puts
// as much colour into the column as that span grown by the line's vertical thickness beyond it.
// Such a segment is drawn as exactly that: one whole-pixel bar per column, merged with the other
// steep pieces in the same column, the bars filled once the line is done. Flatter segments are
// stroked, so a quiet trace stays an anti-aliased line with its joins.
class ColumnTrace {
public:
    explicit ColumnTrace(cairo_t* cr) : cr_(cr) {}
    ColumnTrace(const ColumnTrace&) = delete;
    ColumnTrace& operator=(const ColumnTrace&) = delete;

    // Starts the line anew at (x, y), drawing nothing.
    void move_to(double x, double y) {
        end_subpath();
        last_x_ = x;
        last_y_ = y;
        has_point_ = true;
    }

    // Extends the line to (x, y); x is never left of the previous point.
    void line_to(double x, double y) {
        if (!has_point_) {
            move_to(x, y);
            return;
        }
        const double dx = x - last_x_;
        const double dy = y - last_y_;
        if (std::abs(dy) > dx) {
            end_subpath();
            steep_segment(last_x_, last_y_, x, y);
        } else {
            flat_segment(x, y);
        }
        last_x_ = x;
        last_y_ = y;
    }

    bool has_point() const { return has_point_; }
    double last_y() const { return last_y_; }

    // Covers rows top..bottom of the pixel column [column, column + 1) solidly.
    void span(long column, double top, double bottom) {
        if (has_pending_ && column == pending_.column) {
            pending_.top = std::min(pending_.top, top);
            pending_.bottom = std::max(pending_.bottom, bottom);
            return;
        }
        if (has_pending_) bars_.push_back(pending_);
        pending_ = Bar{column, top, bottom};
        has_pending_ = true;
    }

    // Draws what is still pending; the trace is complete after this.
    void finish() {
        stroke();
        if (has_pending_) bars_.push_back(pending_);
        has_pending_ = false;
        // Into an image surface the bars are written as pixels; elsewhere one fill per bar (a
        // fill of many tall bars at once costs more than the bars alone, because every scan
        // line of it crosses all of their edges).
        if (!blend_bars_into_image()) {
            for (const Bar& b : bars_) {
                cairo_rectangle(cr_, static_cast<double>(b.column), b.top, 1.0, b.bottom - b.top);
                cairo_fill(cr_);
            }
        }
        bars_.clear();
    }

private:
    struct Bar {
        long column;
        double top, bottom;
    };

    // Flat segments are stroked a few at a time: one stroke of many of them costs more than
    // short strokes of the same segments. Each new stroke begins with the last segment of the
    // one before, so every point keeps its line join; only the anti-aliased edge of that shared
    // segment is blended twice.
    static constexpr int kSegmentsPerStroke = 8;

    // The bars blended straight into the pixels of an image surface, each row of a bar covered
    // by the part of the row it spans, as cairo covers an unaligned rectangle; a cairo fill per
    // bar costs microseconds each, a thousand times a paint. Only for the plain case: an RGB24
    // or ARGB32 image without device offset or transformation, an opaque colour drawn OVER,
    // a clip of whole-pixel rectangles. False (nothing drawn) otherwise.
    bool blend_bars_into_image() {
        cairo_surface_t* target = cairo_get_target(cr_);
        if (cairo_surface_get_type(target) != CAIRO_SURFACE_TYPE_IMAGE) return false;
        const cairo_format_t format = cairo_image_surface_get_format(target);
        if (format != CAIRO_FORMAT_RGB24 && format != CAIRO_FORMAT_ARGB32) return false;
        double ox = 0.0, oy = 0.0;
        cairo_surface_get_device_offset(target, &ox, &oy);
        cairo_matrix_t m;
        cairo_get_matrix(cr_, &m);
        if (ox != 0.0 || oy != 0.0 || m.xx != 1.0 || m.yy != 1.0 || m.xy != 0.0 || m.yx != 0.0 || m.x0 != 0.0 ||
            m.y0 != 0.0 || cairo_get_operator(cr_) != CAIRO_OPERATOR_OVER) {
            return false;
        }
        double r = 0, g = 0, b = 0, a = 0;
        if (cairo_pattern_get_rgba(cairo_get_source(cr_), &r, &g, &b, &a) != CAIRO_STATUS_SUCCESS || a != 1.0) {
            return false;
        }
        cairo_rectangle_list_t* clip = cairo_copy_clip_rectangle_list(cr_);
        const auto whole_pixels = [](const cairo_rectangle_t& c) {
            return c.x == std::floor(c.x) && c.y == std::floor(c.y) && c.width == std::floor(c.width) &&
                   c.height == std::floor(c.height);
        };
        const bool plain_clip = clip->status == CAIRO_STATUS_SUCCESS &&
                                std::all_of(clip->rectangles, clip->rectangles + clip->num_rectangles, whole_pixels);
        if (!plain_clip) {
            cairo_rectangle_list_destroy(clip);
            return false;
        }
        cairo_surface_flush(target);
        unsigned char* data = cairo_image_surface_get_data(target);
        const int stride = cairo_image_surface_get_stride(target);
        const long width = cairo_image_surface_get_width(target);
        const long height = cairo_image_surface_get_height(target);
        const auto channel = [](double v) { return static_cast<uint32_t>(std::lround(v * 255.0)); };
        const uint32_t src[3] = {channel(r), channel(g), channel(b)};
        for (const Bar& bar : bars_) {
            if (bar.column < 0 || bar.column >= width || !(bar.bottom > bar.top)) continue;
            const long first = std::max(0L, static_cast<long>(std::floor(bar.top)));
            const long last = std::min(height - 1, static_cast<long>(std::ceil(bar.bottom)) - 1);
            for (long y = first; y <= last; ++y) {
                bool inside = false;
                for (int i = 0; i < clip->num_rectangles && !inside; ++i) {
                    const cairo_rectangle_t& c = clip->rectangles[i];
                    inside = bar.column >= c.x && bar.column < c.x + c.width && y >= c.y && y < c.y + c.height;
                }
                if (!inside) continue;
                const double cover = std::min(bar.bottom, y + 1.0) - std::max(bar.top, static_cast<double>(y));
                const uint32_t alpha = static_cast<uint32_t>(std::lround(std::clamp(cover, 0.0, 1.0) * 255.0));
                if (alpha == 0) continue;
                uint32_t* pixel = reinterpret_cast<uint32_t*>(data + y * stride) + bar.column;
                const uint32_t old = *pixel;
                uint32_t out = 0xff000000u;
                for (int k = 0; k < 3; ++k) {
                    const int shift = 16 - 8 * k;
                    const uint32_t d = (old >> shift) & 0xffu;
                    const uint32_t t = src[k] * alpha + d * (255u - alpha) + 128u;
                    out |= (((t + (t >> 8)) >> 8) & 0xffu) << shift;
                }
                *pixel = out;
            }
        }
        cairo_rectangle_list_destroy(clip);
        cairo_surface_mark_dirty(target);
        return true;
    }

    void flat_segment(double x, double y) {
        if (!in_subpath_) {
            cairo_move_to(cr_, last_x_, last_y_);
            in_subpath_ = true;
        }
        cairo_line_to(cr_, x, y);
        if (++segments_ >= kSegmentsPerStroke) {
            stroke();
            cairo_move_to(cr_, last_x_, last_y_);
            cairo_line_to(cr_, x, y);
            in_subpath_ = true;
            segments_ = 1;
        }
    }

    // The segment's centre line, column by column, each piece thickened by the line's vertical
    // half-thickness beyond its span: a 1-wide line of slope m is sqrt(1 + m^2) tall.
    void steep_segment(double x0, double y0, double x1, double y1) {
        const double dx = x1 - x0;
        const double slope = dx > 0.0 ? std::abs(y1 - y0) / dx : 0.0;
        const double extra = dx > 0.0 ? 0.5 / (std::sqrt(1.0 + slope * slope) + slope) : 0.0;
        const long first = static_cast<long>(std::floor(x0));
        const long last = dx > 0.0 ? static_cast<long>(std::ceil(x1)) - 1 : first;
        for (long c = first; c <= last; ++c) {
            const double a = std::max(x0, static_cast<double>(c));
            const double b = std::min(x1, static_cast<double>(c + 1));
            const double ya = dx > 0.0 ? y0 + (y1 - y0) * (a - x0) / dx : y0;
            const double yb = dx > 0.0 ? y0 + (y1 - y0) * (b - x0) / dx : y1;
            span(c, std::min(ya, yb) - extra, std::max(ya, yb) + extra);
        }
    }

    // Ends the stroked line at the current point and strokes it: a stroke is rasterised over
    // the box around its whole path, so flat runs far apart (the tops and bottoms of a loud
    // sine) stroked together cost the rows between them as well.
    void end_subpath() { stroke(); }

    void stroke() {
        if (segments_ > 0) cairo_stroke(cr_);
        cairo_new_path(cr_);
        segments_ = 0;
        in_subpath_ = false;
    }

    cairo_t* cr_;
    bool has_point_ = false;
    double last_x_ = 0.0;
    double last_y_ = 0.0;
    bool in_subpath_ = false;
    int segments_ = 0;
    bool has_pending_ = false;
    Bar pending_{};
    std::vector<Bar> bars_;
};

// The waveform trace: the polyline of its 1024 points.
void draw_waveform_trace(cairo_t* cr, const ScopeGeometry& g, const ScopeData& data) {
    cairo_set_line_width(cr, 1.0);
    set_colour(cr, kWaveTrace);
    const size_t n = kWaveformSamples;
    ColumnTrace trace(cr);
    for (size_t i = 0; i < n; ++i) {
        const float sample = data.waveform != nullptr ? (*data.waveform)[i] : 0.0f;
        const float v = std::clamp(sample * data.amp_factor, -1.0f, 1.0f);
        const double x = kPlotLeft + static_cast<double>(i) * (g.plot_width - 1.0) / static_cast<double>(n - 1);
        const double y = g.wave_centre_y - v * g.wave_plot_height * 0.48;
        trace.line_to(x, y);
    }
    trace.finish();
}

// The spectrum trace: one point per bin from 31.25 Hz to fmax. Where a pixel column holds
// more than three bins, the polyline through them zigzags up and down inside that column and
// paints it solid from its lowest to its highest point (and to where the line came in from
// the column before). Such a column is drawn as exactly that: a one-pixel bar. Stroking every
// bin instead puts up to half a million points into one path and takes seconds at large FFT
// sizes; stroking the extremes alone still costs a tall stroke segment per column.
class SpectrumTrace {
public:
    // Up to this many bins in one pixel column are drawn one point each.
    static constexpr size_t kExactBinsPerColumn = 3;

    SpectrumTrace(cairo_t* cr, const ScopeGeometry& g, const ScopeData& data, float fmax)
        : g_(g), spectrum_(*data.spectrum), fmax_(fmax), rate_(static_cast<float>(data.sample_rate)),
          size_(static_cast<float>(data.fft_size)), trace_(cr) {
        set_colour(cr, kSpectrumTrace);
    }

    void draw() {
        const size_t count = spectrum_.size();
        size_t k = first_bin_where(1, count, [&](size_t b) { return bin_freq(b) >= kMinFreq; });
        const size_t end = first_bin_where(k, count, [&](size_t b) { return bin_freq(b) > fmax_; });
        while (k < end) {
            const long column = column_of(k);
            const size_t next = first_bin_after_column(k, column, end);
            if (next - k <= kExactBinsPerColumn) {
                for (size_t b = k; b < next; ++b) trace_.line_to(x_of(b), y_of(b));
            } else {
                bar(column, k, next);
            }
            k = next;
        }
        trace_.finish();
    }

private:
    float bin_freq(size_t k) const { return static_cast<float>(k) * rate_ / size_; }

    double x_of(size_t k) const { return kPlotLeft + log_position(bin_freq(k), fmax_) * (g_.plot_width - 1.0); }

    double y_of(size_t k) const { return y_of_amplitude(spectrum_[k]); }

    double y_of_amplitude(float a) const {
        const double d = 20.0 * std::log10(std::max(a, 1e-12f));
        return db_to_y(g_, d);
    }

    long column_of(size_t k) const { return static_cast<long>(std::floor(x_of(k))); }

    // The first bin in [from, to) for which `reached` holds (to when none); `reached` must be
    // false up to some bin and true from there on, as it is for a bin frequency threshold.
    template <typename Pred>
    static size_t first_bin_where(size_t from, size_t to, Pred reached) {
        size_t lo = from, hi = to;
        while (lo < hi) {
            const size_t mid = lo + (hi - lo) / 2;
            if (reached(mid)) {
                hi = mid;
            } else {
                lo = mid + 1;
            }
        }
        return lo;
    }

    // The first bin in (k, end] whose column lies right of `column`: estimated by inverting
    // the axis, then corrected against the exact mapping the points use.
    size_t first_bin_after_column(size_t k, long column, size_t end) const {
        const double t = (static_cast<double>(column + 1) - kPlotLeft) / (g_.plot_width - 1.0);
        const double span = std::log2(static_cast<double>(fmax_) / kMinFreq);
        const double f = kMinFreq * std::exp2(t * span);
        const double estimate = std::ceil(f * size_ / rate_);
        size_t e = k + 1;
        if (estimate > static_cast<double>(e)) e = estimate >= static_cast<double>(end) ? end : static_cast<size_t>(estimate);
        while (e > k + 1 && column_of(e - 1) > column) --e;
        while (e < end && column_of(e) <= column) ++e;
        return e;
    }

    // Bins [from, to) of one column: a bar over the span of their points and of the point the
    // line arrives from, as wide as the line; the line goes on from the column's last bin.
    void bar(long column, size_t from, size_t to) {
        float hi = spectrum_[from], lo = spectrum_[from];  // largest amplitude is the highest point
        for (size_t k = from + 1; k < to; ++k) {
            hi = std::max(hi, spectrum_[k]);
            lo = std::min(lo, spectrum_[k]);
        }
        double top = y_of_amplitude(hi);
        double bottom = y_of_amplitude(lo);
        if (trace_.has_point()) {
            top = std::min(top, trace_.last_y());
            bottom = std::max(bottom, trace_.last_y());
        }
        trace_.span(column, top - 0.5, bottom + 0.5);
        trace_.move_to(x_of(to - 1), y_of(to - 1));
    }

    const ScopeGeometry& g_;
    const std::vector<float>& spectrum_;
    float fmax_;
    float rate_;
    float size_;
    ColumnTrace trace_;
};

float spectrum_fmax(const ScopeData& data) { return std::max(62.5f, 0.5f * static_cast<float>(data.sample_rate)); }

// The spectrum panel without its trace: panels, grid, frame; its labels go to `labels`.
void draw_spectrum_panel(cairo_t* cr, const ScopeGeometry& g, const ScopeData& data, LabelLayout& labels) {
    fill_rect(cr, kPanel, 10, g.spectrum_panel_top, g.panel_width, g.spectrum_panel_height);
    fill_rect(cr, kPanel, kPlotLeft, g.spectrum_plot_top, g.plot_width, g.spectrum_plot_height);

    char label[32];
    for (double d = kMinDb; d <= kMaxDb; d += kDbGridStep) {
        const double y = db_to_y(g, d);
        line(cr, kGrid, kPlotLeft, y, kPlotLeft + g.plot_width, y);
        std::snprintf(label, sizeof label, "%.0f", d);
        labels.add(label, 14, y - 2, d == kMinDb || d == kMaxDb ? kEndLabel : kInnerLabel);
    }

    const float fmax = spectrum_fmax(data);
    static const float ticks[] = {31.25f, 62.5f, 125, 250, 500, 1000, 2000, 4000, 8000, 16000, 24000};
    float last_tick = kMinFreq;
    for (float f : ticks) {
        if (f >= kMinFreq && f <= fmax) last_tick = f;
    }
    for (size_t t = 0; t < std::size(ticks); ++t) {
        const float f = ticks[t];
        if (f < kMinFreq || f > fmax) continue;
        const double x = kPlotLeft + log_position(f, fmax) * g.plot_width;
        line(cr, kGrid, x, g.spectrum_plot_top, x, g.spectrum_plot_bottom);
        if (f >= 1000.0f) {
            std::snprintf(label, sizeof label, "%.0fk", static_cast<double>(f / 1000.0f));
        } else {
            std::snprintf(label, sizeof label, "%.0f", static_cast<double>(f));
        }
        // The two ends stay, then every other octave (62.5, 250, 1k, 4k, 16k), then the rest.
        const int priority = f == kMinFreq || f == last_tick ? kEndLabel : t % 2 == 1 ? kInnerLabel : kMinorLabel;
        labels.add(label, std::min(kPlotLeft + g.plot_width - 28, std::max(kPlotLeft, x - 14)), g.spectrum_plot_bottom + 14, priority);
    }
    frame_rect(cr, kPlotLeft, g.spectrum_plot_top, g.plot_width, g.spectrum_plot_height);

    // Inside the plot, right of the dB labels ("40" sits at the top left).
    labels.add("FFT", kPlotLeft + 6, g.spectrum_panel_top + 22, kTitleLabel);
    labels.add("dB", kPlotLeft + 6, g.spectrum_panel_top + 38, kTitleLabel);
    labels.add("log freq", kPlotLeft + g.plot_width - 72, g.spectrum_panel_top + 14, kMinorLabel);
}

void draw_spectrum_trace(cairo_t* cr, const ScopeGeometry& g, const ScopeData& data) {
    cairo_set_line_width(cr, 1.0);
    if (data.spectrum != nullptr && data.spectrum->size() >= 2) SpectrumTrace(cr, g, data, spectrum_fmax(data)).draw();
}

// Everything but the traces and the labels' drawing: background, panels, grids, frames.
void draw_static(cairo_t* cr, const ScopeGeometry& g, const ScopeData& data, LabelLayout& labels) {
    set_colour(cr, kBackground);
    cairo_paint(cr);
    draw_waveform_panel(cr, g, data, labels);
    draw_spectrum_panel(cr, g, data, labels);
}

// Whether any rectangle of the clip overlaps `r` (true for a clip cairo cannot list).
bool clip_meets(cairo_t* cr, const ScopeRegion& r) {
    cairo_rectangle_list_t* clip = cairo_copy_clip_rectangle_list(cr);
    bool meets = clip->status != CAIRO_STATUS_SUCCESS;
    for (int i = 0; i < clip->num_rectangles && !meets; ++i) {
        const cairo_rectangle_t& c = clip->rectangles[i];
        meets = c.x < r.x + r.width && r.x < c.x + c.width && c.y < r.y + r.height && r.y < c.y + c.height;
    }
    cairo_rectangle_list_destroy(clip);
    return meets;
}

void draw_traces(cairo_t* cr, const ScopeGeometry& g, const ScopeData& data) {
    draw_waveform_trace(cr, g, data);
    draw_spectrum_trace(cr, g, data);
}

}  // namespace

float wave_amp_factor(int index) {
    if (index < 0 || index >= static_cast<int>(std::size(kWaveAmplifications))) return 1.0f;
    return kWaveAmplifications[index].factor;
}

float log_position(float f, float fmax) {
    f = std::max(std::min(f, fmax), kMinFreq);
    const float span = std::log2(fmax / kMinFreq);
    if (!(span > 0.0f)) return 0.0f;
    const float t = std::log2(f / kMinFreq) / span;
    return std::clamp(t, 0.0f, 1.0f);
}

ScopeGeometry scope_geometry(double width, double height) {
    ScopeGeometry g{};
    g.panel_width = std::max(width - 20.0, 100.0);
    g.wave_panel_height = std::max((std::max(height - 20.0, 220.0) - 10.0) * 0.5, 100.0);
    g.plot_width = std::max(g.panel_width - kPlotLeft, 10.0);
    g.wave_plot_height = std::max(g.wave_panel_height - 16.0, 10.0);
    g.wave_centre_y = kWaveTop + g.wave_plot_height * 0.5;
    g.spectrum_panel_top = g.wave_panel_height + 20.0;
    g.spectrum_panel_height = std::max(height - 10.0, g.spectrum_panel_top + 100.0) - g.spectrum_panel_top;
    g.spectrum_plot_top = g.spectrum_panel_top + 8.0;
    g.spectrum_plot_height = std::max(g.spectrum_panel_height - 34.0, 10.0);
    g.spectrum_plot_bottom = g.spectrum_plot_top + g.spectrum_plot_height;
    return g;
}

ScopeRegions scope_changing_regions(const ScopeGeometry& g) {
    const auto around = [](double x, double y, double w, double h) {
        const double x0 = std::floor(x) - 2, y0 = std::floor(y) - 2;
        return ScopeRegion{static_cast<int>(x0), static_cast<int>(y0), static_cast<int>(std::ceil(x + w) + 2 - x0),
                           static_cast<int>(std::ceil(y + h) + 2 - y0)};
    };
    return ScopeRegions{around(kPlotLeft, kWaveTop, g.plot_width, g.wave_plot_height),
                        around(kPlotLeft, g.spectrum_plot_top, g.plot_width, g.spectrum_plot_height)};
}

void draw_scope(cairo_t* cr, double width, double height, const ScopeData& data, std::vector<LabelBox>* labels) {
    const ScopeGeometry g = scope_geometry(width, height);
    const CairoSaveGuard guard(cr);
    LabelLayout layout(cr);
    draw_static(cr, g, data, layout);
    draw_traces(cr, g, data);
    set_colour(cr, kText);
    layout.place_and_draw(labels);
}

ScopeLayers::~ScopeLayers() { clear(); }

void ScopeLayers::clear() {
    base_.reset();
    labels_.reset();
    boxes_.clear();
}

void ScopeLayers::rebuild(cairo_t* target, int width, int height, const ScopeData& data) {
    clear();
    cairo_surface_t* like = cairo_get_target(target);
    base_.reset(cairo_surface_create_similar(like, CAIRO_CONTENT_COLOR, width, height));
    labels_.reset(cairo_surface_create_similar(like, CAIRO_CONTENT_COLOR_ALPHA, width, height));
    const ScopeGeometry g = scope_geometry(width, height);
    {
        const CairoContext base_cr(base_.get());
        const CairoContext labels_cr(labels_.get());
        LabelLayout layout(labels_cr.get());
        draw_static(base_cr.get(), g, data, layout);
        set_colour(labels_cr.get(), kText);
        layout.place_and_draw(&boxes_);
    }
    width_ = width;
    height_ = height;
    sample_rate_ = data.sample_rate;
    amp_factor_ = data.amp_factor;
    ++rebuilds_;
}

void ScopeLayers::paint(cairo_t* cr, int width, int height, const ScopeData& data) {
    if (!base_ || width != width_ || height != height_ || data.sample_rate != sample_rate_ ||
        data.amp_factor != amp_factor_) {
        rebuild(cr, width, height, data);
    }
    const ScopeGeometry g = scope_geometry(width, height);
    const CairoSaveGuard guard(cr);
    cairo_set_source_surface(cr, base_.get(), 0, 0);
    cairo_paint(cr);
    // A trace outside the clip would only be clipped away, after its per-point work (a pass over
    // every bin of the spectrum, half a million at the largest FFT size).
    const ScopeRegions regions = scope_changing_regions(g);
    if (clip_meets(cr, regions.waveform)) draw_waveform_trace(cr, g, data);
    if (clip_meets(cr, regions.spectrum)) draw_spectrum_trace(cr, g, data);
    // The labels over the traces, as draw_scope draws them: only their boxes are composited.
    for (const LabelBox& b : boxes_) {
        cairo_rectangle(cr, std::floor(b.x0) - 1, std::floor(b.y0) - 1, std::ceil(b.x1 - b.x0) + 3,
                        std::ceil(b.y1 - b.y0) + 3);
    }
    cairo_clip(cr);
    cairo_set_source_surface(cr, labels_.get(), 0, 0);
    cairo_paint(cr);
}

gboolean on_scope_draw(GtkWidget* widget, cairo_t* cr, MainWindow& mw) {
    GtkAllocation allocation;
    gtk_widget_get_allocation(widget, &allocation);
    // The snapshot of the last status refresh: a paint takes no snapshot of its own.
    const UiSnapshot& s = mw.shown;
    ScopeData data;
    data.waveform = &s.waveform;
    // Corrected by the input's microphone file, when it has one.
    data.spectrum = &mic_corrected_spectrum(mw.slm_panel, *s.spectrum, s.analysis.fft_size, s.analysis.sample_rate);
    data.fft_size = s.analysis.fft_size;
    data.sample_rate = s.analysis.sample_rate;
    data.amp_factor = wave_amp_factor(gtk_combo_box_get_active(GTK_COMBO_BOX(mw.wave_amp_combo)));
    image_painter_of(widget).paint(cr, allocation.width, allocation.height,
                         [&](cairo_t* image) { mw.scope_layers.paint(image, allocation.width, allocation.height, data); });
    return FALSE;
}

gboolean on_scope_draw_signal(GtkWidget* widget, cairo_t* cr, gpointer mw) {
    return on_scope_draw(widget, cr, *static_cast<MainWindow*>(mw));
}

}  // namespace rer
