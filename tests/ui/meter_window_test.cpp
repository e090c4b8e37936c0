// The meters in the real window over the real recording path: a scripted driver stands in for a
// sound card and plays a sine, then a full-scale square; the status tick moves the meters, the
// square lights the clip indicators, a click on the meters clears them and the next Start
// starts dark.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "platform/asio/scripted_asio_driver.h"
#include "tests/support/temp_dir.h"
#include "tests/ui/ui_fixture.h"
#include "ui/meter_view.h"
#include "ui/status.h"

namespace rer::test {
namespace {

class MeterWindowTest : public MainWindowTest {
protected:
    void SetUp() override {
        cwd = std::make_unique<ScopedCwd>(dir.path());
        ScriptedAsioScript script;
        script.inputs = inputs;
        script.run_thread = true;
        script.period = std::chrono::microseconds(5333);  // 256 frames at 48 kHz
        driver = std::make_shared<ScriptedAsio>(script);
        driver->fill = [this](ScriptedAsio& d, int32_t half) {
            const int32_t frames = d.created_frames();
            std::vector<float> block(static_cast<size_t>(frames));
            const bool sq = square.load();
            for (float& s : block) {
                const double x = std::sin(2.0 * M_PI * 1000.0 * static_cast<double>(phase++) / 48000.0);
                s = sq ? (x >= 0.0 ? 1.0f : -1.0f) : static_cast<float>(0.5 * x);
            }
            const uint64_t first = phase - block.size();
            for (size_t slot = 0; slot < d.created_channels().size(); ++slot) {
                if (inputs > 2) {
                    // Many inputs: each its own tone, at its own level.
                    for (size_t i = 0; i < block.size(); ++i)
                        block[i] = static_cast<float>(wide_amplitude(slot) *
                                                      std::sin(2.0 * M_PI * wide_hz(slot) * static_cast<double>(first + i) / 48000.0));
                }
                d.write_samples(static_cast<int32_t>(slot), half, block.data(), block.size() * sizeof(float));
            }
        };
        register_scripted_asio_driver("Scripted Meter Box", driver);
        MainWindowTest::SetUp();
        gtk_widget_show_all(mw->window);
        pump();
    }
    void TearDown() override {
        MainWindowTest::TearDown();
        asio_driver_list().remove_current_driver();
        cwd.reset();
    }

    static double wide_amplitude(size_t slot) { return 0.1 * static_cast<double>(slot + 1); }
    static double wide_hz(size_t slot) { return 750.0 * static_cast<double>(slot + 1); }

    void start() {
        gtk_combo_box_set_active(GTK_COMBO_BOX(mw->backend_combo), 3);
        if (inputs > 2) {
            // The driver list names no channel count but JACK's: the box's as the list would.
            std::vector<AudioDeviceInfo> devices = sources->devices(kBackendAsio);
            for (AudioDeviceInfo& d : devices)
                if (d.id == "Scripted Meter Box") d.channels = static_cast<uint16_t>(inputs);
            sources->set_devices(kBackendAsio, std::move(devices));
        }
        int index = -1;
        for (size_t i = 0; i < sources->devices(kBackendAsio).size(); ++i) {
            if (sources->devices(kBackendAsio)[i].id == "Scripted Meter Box") index = static_cast<int>(i);
        }
        ASSERT_GE(index, 0);
        gtk_combo_box_set_active(GTK_COMBO_BOX(mw->device_combo), index);
        advance_ms(2000);  // past the guard against repeated Start clicks
        on_start_clicked(*mw);
        ASSERT_TRUE(model->recording) << model->audio_backend.last_error();
    }

    // Runs status ticks (refresh and paint) every 33 ms until `done` holds, at most 20 s.
    // Stop, then run the window's ticks until the session has finished the stop and the
    // conversion on its own thread.
    void stop_and_finish() {
        on_stop_clicked(*mw);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!mw->session.idle() && std::chrono::steady_clock::now() < deadline) {
            on_timer_tick(*mw);
            pump();
            g_usleep(2000);
        }
        on_timer_tick(*mw);
    }
    bool tick_until(const std::function<bool()>& done) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (std::chrono::steady_clock::now() < deadline) {
            refresh_status(*mw);
            pump();
            if (done()) return true;
            g_usleep(33000);
        }
        return false;
    }

    const MeterSnapshot& shown() const { return mw->meters.snapshot(); }
    std::string take_line() const { return label_text(mw->take_label); }

    // The meters' widget painted through its own draw handler onto an image surface.
    MeterColour clip_pixel(int channel) {
        GtkAllocation a;
        gtk_widget_get_allocation(mw->meter_area, &a);
        cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, a.width, a.height);
        cairo_t* cr = cairo_create(surface);
        on_meter_draw_signal(mw->meter_area, cr, mw.get());
        cairo_surface_flush(surface);
        const MeterGeometry g = meter_geometry(a.width, a.height, 2);
        const int x = static_cast<int>(g.clip_left + g.clip_width / 2);
        const int y = static_cast<int>(g.row_top[channel] + g.row_height / 2);
        const uint32_t v = *reinterpret_cast<const uint32_t*>(cairo_image_surface_get_data(surface) +
                                                              y * cairo_image_surface_get_stride(surface) + x * 4);
        cairo_destroy(cr);
        cairo_surface_destroy(surface);
        return MeterColour{static_cast<int>((v >> 16) & 0xff), static_cast<int>((v >> 8) & 0xff),
                           static_cast<int>(v & 0xff)};
    }

    void click_meters() {
        GdkWindow* window = gtk_widget_get_window(mw->meter_area);
        ASSERT_NE(window, nullptr);
        GdkEvent* event = gdk_event_new(GDK_BUTTON_PRESS);
        event->button.window = GDK_WINDOW(g_object_ref(window));
        event->button.send_event = TRUE;
        event->button.button = 1;
        event->button.x = kMeterWidth - 10;
        event->button.y = 5;
        event->button.time = GDK_CURRENT_TIME;
        gdk_event_set_device(event, gdk_seat_get_pointer(gdk_display_get_default_seat(gdk_display_get_default())));
        gtk_widget_event(mw->meter_area, event);
        gdk_event_free(event);
    }

    static bool same(MeterColour a, MeterColour b) { return a.r == b.r && a.g == b.g && a.b == b.b; }

    TempDir dir;
    std::unique_ptr<ScopedCwd> cwd;
    std::shared_ptr<ScriptedAsio> driver;
    std::atomic<uint64_t> phase{0};
    std::atomic<bool> square{false};
    int inputs = 2;
};

// Eight inputs, each its own tone and level, taken whole: a bar per channel at the channel's
// own peak; the View choice moves the spectrum to the chosen channel's tone or to the mix.
class WideMeterWindowTest : public MeterWindowTest {
protected:
    WideMeterWindowTest() { inputs = 8; }

    // The frequency of the spectrum's highest bin above DC.
    double spectrum_peak_hz() {
        const UiSnapshot s = mw->session.snapshot();
        const std::vector<float>& bins = *s.spectrum;
        if (bins.size() < 16 || s.analysis.fft_size == 0) return 0.0;
        const auto top = std::max_element(bins.begin() + 4, bins.end());
        return static_cast<double>(top - bins.begin()) * s.analysis.sample_rate / s.analysis.fft_size;
    }
};

TEST_F(WideMeterWindowTest, ABarPerChannelAndTheViewFollowsTheChosenChannel) {
    gtk_entry_set_text(GTK_ENTRY(mw->take_channels_entry), "all");
    start();
    ASSERT_TRUE(tick_until([&] {
        if (shown().channels != 8) return false;
        for (size_t c = 0; c < 8; ++c)
            if (std::fabs(shown().peak_dbfs[c] - 20.0f * std::log10(static_cast<float>(wide_amplitude(c)))) > 0.3f) return false;
        return true;
    })) << "channels " << shown().channels << ", channel 8 at " << shown().peak_dbfs[7];
    for (size_t c = 0; c < 8; ++c) EXPECT_FALSE(shown().clip_lit[c]) << c;
    // The taller meter is laid out at a later frame than the reading that asked for it.
    GtkAllocation a;
    tick_until([&] {
        gtk_widget_get_allocation(mw->meter_area, &a);
        return a.height >= meter_height_for(8);
    });
    EXPECT_GE(a.height, meter_height_for(8));

    // The combo lists the mix and every channel; each choice moves the spectrum's peak.
    EXPECT_EQ(combo_entries(mw->view_choice.combo),
              (std::vector<std::string>{"Mix", "1", "2", "3", "4", "5", "6", "7", "8"}));
    const struct {
        int index;
        double hz;
    } views[] = {{3, wide_hz(2)}, {0, wide_hz(7)}, {7, wide_hz(6)}, {1, wide_hz(0)}};
    for (const auto& v : views) {
        SCOPED_TRACE(v.index);
        gtk_combo_box_set_active(GTK_COMBO_BOX(mw->view_choice.combo), v.index);
        ASSERT_TRUE(tick_until([&] { return std::fabs(spectrum_peak_hz() - v.hz) < 30.0; })) << spectrum_peak_hz();
    }
    stop_and_finish();
}

TEST_F(MeterWindowTest, MetersFollowAToneAndTheClipLightLatchesUntilClicked) {
    ASSERT_TRUE(gtk_widget_get_visible(mw->meter_area));
    EXPECT_EQ(gtk_widget_get_parent(mw->meter_area), gtk_widget_get_parent(mw->rms_label));
    start();

    // A sine of amplitude 0.5 in both channels: peak -6.0 dBFS, RMS -9.0 dBFS, loudness -6 LUFS.
    ASSERT_TRUE(tick_until([&] {
        return std::fabs(shown().peak_dbfs[0] + 6.02f) < 0.3f && std::fabs(shown().rms_dbfs[1] + 9.03f) < 0.3f &&
               model->worker.loudness().short_term_lufs > -6.3;
    })) << "peak " << shown().peak_dbfs[0] << " rms " << shown().rms_dbfs[1] << " " << take_line();
    EXPECT_NEAR(shown().peak_dbfs[1], -6.02f, 0.3f);
    EXPECT_NEAR(shown().hold_dbfs[0], -6.02f, 0.3f);
    EXPECT_NEAR(model->worker.loudness().short_term_lufs, -6.0, 0.3);
    EXPECT_FALSE(shown().clip_lit[0] || shown().clip_lit[1]);
    EXPECT_TRUE(same(clip_pixel(0), kClipDark));
    EXPECT_EQ(take_line().rfind("Take: peak \u22126.0 dBFS  0 clips  M ", 0), 0u) << take_line();

    // A full-scale square: both lights come on, the take counts its clips.
    square = true;
    ASSERT_TRUE(tick_until([&] { return shown().clip_lit[0] && shown().clip_lit[1]; })) << take_line();
    EXPECT_TRUE(same(clip_pixel(0), kClipLit));
    EXPECT_TRUE(same(clip_pixel(1), kClipLit));
    EXPECT_NE(take_line().find("Take: peak 0.0 dBFS  "), std::string::npos) << take_line();
    EXPECT_EQ(take_line().find("  0 clips"), std::string::npos) << take_line();

    // Back to the sine: the lights stay lit until the click.
    square = false;
    ASSERT_TRUE(tick_until([&] { return shown().peak_dbfs[0] < -3.0f; })) << shown().peak_dbfs[0];
    const uint64_t clips = model->level_meter.totals().total_clips();
    ASSERT_TRUE(tick_until([&] { return model->level_meter.totals().total_clips() == clips; }));
    EXPECT_TRUE(shown().clip_lit[0] && shown().clip_lit[1]);
    click_meters();
    EXPECT_FALSE(shown().clip_lit[0] || shown().clip_lit[1]);
    // Ten ticks that each follow newly delivered periods of the sine keep them dark.
    const uint64_t at_click = driver->thread_switches();
    int ticks = 0;
    ASSERT_TRUE(tick_until([&] { return ++ticks >= 10 && driver->thread_switches() >= at_click + 20; }));
    EXPECT_FALSE(shown().clip_lit[0] || shown().clip_lit[1]);
    EXPECT_TRUE(same(clip_pixel(0), kClipDark));
    EXPECT_EQ(take_line().find("  0 clips"), std::string::npos) << "the take keeps its count: " << take_line();

    // Clipped again, then the next Start: dark, silent and counting from 0.
    square = true;
    ASSERT_TRUE(tick_until([&] { return shown().clip_lit[0]; }));
    stop_and_finish();
    ASSERT_FALSE(model->recording);
    square = false;
    start();
    refresh_status(*mw);
    EXPECT_FALSE(shown().clip_lit[0] || shown().clip_lit[1]);
    ASSERT_TRUE(tick_until([&] { return std::fabs(shown().peak_dbfs[0] + 6.02f) < 0.3f; }));
    EXPECT_FALSE(shown().clip_lit[0] || shown().clip_lit[1]);
    EXPECT_EQ(take_line().rfind("Take: peak \u22126.0 dBFS  0 clips  M ", 0), 0u) << take_line();
    stop_and_finish();
}

}  // namespace
}  // namespace rer::test
