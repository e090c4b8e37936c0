// The real window over the real PortAudio backend, reaching a private PulseAudio server through
// the ALSA pulse plugin, whose stream stop can take one to two seconds: Stop must not freeze
// the window. The window's main loop runs for real while the stop and the conversion go on; the
// test measures how long after the Stop click the window paints again and how long the longest
// pause between its paints was, and reports both (the figures are also in the benchmarks).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include "tests/support/sound_servers.h"
#include "tests/support/temp_dir.h"
#include "tests/ui/ui_fixture.h"
#include "ui/status.h"

namespace rer::test {
namespace {

using Clock = std::chrono::steady_clock;

class StopAnswerTest : public MainWindowTest {
protected:
    void SetUp() override {
        std::string error;
        ASSERT_TRUE(pulse.start(&error)) << error;  // before the session: PortAudio reads PULSE_SERVER
        ASSERT_GE(pulse.load_null_sink("rer_stop_sink", 48000, 2), 0);
        ASSERT_TRUE(pulse.set_default_sink("rer_stop_sink"));
        ASSERT_TRUE(pulse.set_default_source("rer_stop_sink.monitor"));
        player = pulse.play_tone("rer_stop_sink", 1000.0, -6.0, 48000, 2, 60.0);
        ASSERT_GT(player, 0);
        MainWindowTest::SetUp();
        model->audio_backend.ensure_portaudio();
        ASSERT_TRUE(sources->refresh_devices().ok);
        gtk_widget_show_all(mw->window);
        g_signal_connect_after(mw->scope_area, "draw", G_CALLBACK(+[](GtkWidget*, cairo_t*, gpointer self) -> gboolean {
                                   static_cast<StopAnswerTest*>(self)->paints.push_back(Clock::now());
                                   return FALSE;
                               }),
                               this);
    }
    void TearDown() override {
        MainWindowTest::TearDown();
        PulseServer::stop_player(player);
        pulse.stop();
    }

    // Runs the real main loop until `done` holds or `seconds` have passed.
    bool run_until(const std::function<bool()>& done, double seconds) {
        const auto end = Clock::now() + std::chrono::duration<double>(seconds);
        while (!done() && Clock::now() < end) gtk_main_iteration_do(FALSE), g_usleep(1000);
        return done();
    }

    PulseServer pulse;
    pid_t player = -1;
    TempDir out;
    std::vector<Clock::time_point> paints;
};

TEST_F(StopAnswerTest, WindowPaintsOnWhileThePortAudioStreamStops) {
    int index = -1;
    for (size_t i = 0; i < sources->devices(kBackendPortAudio).size(); ++i) {
        const std::string& label = sources->devices(kBackendPortAudio)[i].label;
        if (label.size() >= 7 && label.compare(label.size() - 7, 7, "| pulse") == 0) index = static_cast<int>(i);
    }
    if (index < 0) GTEST_SKIP() << "PortAudio lists no device of the ALSA pulse plugin";
    gtk_combo_box_set_active(GTK_COMBO_BOX(mw->backend_combo), 1);  // PortAudio
    pump();
    gtk_combo_box_set_active(GTK_COMBO_BOX(mw->device_combo), index);
    pump();
    on_output_dir_chosen(*mw, out.path());
    gtk_button_clicked(GTK_BUTTON(mw->start_button));
    ASSERT_TRUE(model->recording.load()) << (dialogs.empty() ? "" : dialogs.back().text);
    ASSERT_TRUE(run_until([&] { return model->disk_writer.bytes_written() >= 48000u * 8; }, 30.0))
        << "no audio arrived";

    // The view repaints only for something new, and a stopping take brings little that is: the
    // test asks for a repaint right after the click and on every tick itself, so that each
    // paint shows the main loop answering.
    const guint ask_paint = g_timeout_add(kStatusTickMs, +[](gpointer area) -> gboolean {
        gtk_widget_queue_draw(static_cast<GtkWidget*>(area));
        return TRUE;
    }, mw->scope_area);
    const auto clicked = Clock::now();
    gtk_button_clicked(GTK_BUTTON(mw->stop_button));
    const auto returned = Clock::now();
    paints.clear();
    gtk_widget_queue_draw(mw->scope_area);
    const bool idle = run_until([&] { return mw->session.idle(); }, 30.0);
    g_source_remove(ask_paint);
    ASSERT_TRUE(idle);
    const auto finished = Clock::now();

    ASSERT_FALSE(paints.empty()) << "the window never painted after Stop";
    const auto ms = [](Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); };
    double longest_pause = ms(paints.front() - clicked);
    for (size_t i = 1; i < paints.size(); ++i) longest_pause = std::max(longest_pause, ms(paints[i] - paints[i - 1]));
    const double answer = ms(paints.front() - clicked);
    std::printf("Stop handler %.1f ms, first paint %.1f ms after Stop, longest pause %.1f ms, "
                "stop and conversion %.1f ms, %zu paints\n",
                ms(returned - clicked), answer, longest_pause, ms(finished - clicked), paints.size());
    RecordProperty("stop_to_first_paint_ms", static_cast<int>(answer));
    RecordProperty("longest_paint_pause_ms", static_cast<int>(longest_pause));

    // That the handler never waits for the stream is checked deterministically with a driver
    // held inside its callback (tests/app/recording_session_test.cpp); here the real stream
    // stops and the take is whole.
    EXPECT_TRUE(dialogs.empty()) << dialogs.front().text;
    EXPECT_TRUE(gtk_widget_get_sensitive(mw->start_button));
    const SoundFile f = read_sound_file(model->wav_path);
    ASSERT_TRUE(f.ok) << f.error;
    EXPECT_GE(f.frames, 48000u);
}

}  // namespace
}  // namespace rer::test
