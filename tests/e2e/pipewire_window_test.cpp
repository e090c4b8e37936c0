// The real main window over a private PulseAudio server: its sound-server lists follow the
// server on the status tick alone, "Create PW Loopback" makes loopback sources the user can
// pick as capture endpoints, and nothing of ours stays loaded once the model is gone.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <sstream>
#include <thread>

#include <dirent.h>

#include "tests/support/sound_servers.h"
#include "tests/support/temp_dir.h"
#include "tests/ui/ui_fixture.h"
#include "ui/record_controls.h"
#include "ui/source_lists.h"
#include "ui/status.h"

namespace rer::test {
namespace {

bool contains(const std::vector<std::string>& v, const std::string& s) {
    return std::find(v.begin(), v.end(), s) != v.end();
}

class PipeWireWindowTest : public MainWindowTest {
protected:
    void SetUp() override {
        std::string error;
        ASSERT_TRUE(pulse.start(&error)) << error;
        ASSERT_GE(pulse.load_null_sink("rer_sink_a"), 0);
        ASSERT_GE(pulse.load_null_sink("rer_sink_b"), 0);
        ASSERT_TRUE(pulse.set_default_sink("rer_sink_a"));
        MainWindowTest::SetUp();
        model->refresh_pipewire_lists();
        tick();
    }

    void TearDown() override {
        MainWindowTest::TearDown();  // destroys the model
        EXPECT_EQ(pulse.pactl("list short modules").find("rer.loopback_owner"), std::string::npos)
            << pulse.pactl("list short modules");
    }

    void tick() {
        on_timer_tick(*mw);
        pump();
    }

    // Ticks every 33 ms until `done` holds or five seconds have passed.
    bool tick_until(const std::function<bool()>& done) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (std::chrono::steady_clock::now() < end) {
            tick();
            if (done()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(33));
        }
        return done();
    }

    std::vector<std::string> sources_shown() { return combo_entries(mw->pw_source_combo); }

    void choose_mode(int index) { gtk_combo_box_set_active(GTK_COMBO_BOX(mw->loopback_mode_combo), index); }

    bool listed_as_capture_endpoint(const std::string& name) const {
        return std::any_of(model->wasapi_devices.begin(), model->wasapi_devices.end(),
                           [&](const AudioDeviceInfo& d) { return d.id == name && !d.is_loopback; });
    }

    PulseServer pulse;
};

TEST_F(PipeWireWindowTest, ListsFollowTheServerWithoutRefreshSources) {
    EXPECT_TRUE(contains(sources_shown(), "Monitor | rer_sink_a.monitor"));
    EXPECT_EQ(active_text(mw->target_combo), "rer_sink_a");

    ASSERT_GE(pulse.load_null_sink("rer_sink_new"), 0);
    EXPECT_TRUE(tick_until([&] { return contains(sources_shown(), "Monitor | rer_sink_new.monitor"); }));
    EXPECT_TRUE(std::any_of(model->pw_sinks.begin(), model->pw_sinks.end(),
                            [](const PwSink& s) { return s.name == "rer_sink_new"; }));

    const pid_t player = pulse.play_tone("rer_sink_b", 440.0, -20.0, 48000, 2, 20.0, "ListedApp");
    ASSERT_GT(player, 0);
    EXPECT_TRUE(tick_until([&] { return !combo_entries(mw->app_combo).empty(); }));
    EXPECT_TRUE(std::any_of(model->pw_sink_inputs.begin(), model->pw_sink_inputs.end(),
                            [](const PwSinkInput& i) { return i.application_name == "ListedApp"; }));
    PulseServer::stop_player(player);

    ASSERT_TRUE(pulse.set_default_sink("rer_sink_b"));
    EXPECT_TRUE(tick_until([&] { return active_text(mw->target_combo) == "rer_sink_b"; }));
}

TEST_F(PipeWireWindowTest, DefaultOutputLoopbackIsListedAndItsLossIsNoticed) {
    choose_mode(0);
    on_create_loopback_clicked(*mw);
    ASSERT_EQ(dialogs.size(), 1u);
    EXPECT_EQ(dialogs[0].type, GTK_MESSAGE_INFO) << dialogs[0].text;
    ASSERT_EQ(model->pw_loopbacks.source_names().size(), 1u);
    const std::string name = model->pw_loopbacks.source_names()[0];
    EXPECT_NE(name.find("loopback"), std::string::npos);
    EXPECT_NE(dialogs[0].text.find(name), std::string::npos);
    EXPECT_TRUE(listed_as_capture_endpoint(name));
    EXPECT_TRUE(tick_until([&] { return contains(sources_shown(), "Loopback | " + name); }));

    // Unloaded behind our back: the next ticks drop it from the list and from the registry.
    std::istringstream modules(pulse.pactl("list short modules"));
    std::string line;
    while (std::getline(modules, line)) {
        if (line.find("source_name=" + name + " ") != std::string::npos) {
            pulse.pactl("unload-module " + line.substr(0, line.find('\t')));
        }
    }
    EXPECT_TRUE(tick_until([&] { return !contains(sources_shown(), "Loopback | " + name); }));
    // The health check of a later tick finds it missing from the re-read list.
    EXPECT_TRUE(tick_until([&] { return model->pw_loopbacks.source_names().empty(); }));
}

// The only file in `dir` ending in `suffix`, or "".
std::string only_file_ending(const std::string& dir, const std::string& suffix) {
    std::vector<std::string> found;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d)) {
            const std::string name = e->d_name;
            if (name.size() > suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0) {
                found.push_back(dir + "/" + name);
            }
        }
        closedir(d);
    }
    return found.size() == 1 ? found[0] : "";
}

TEST_F(PipeWireWindowTest, DefaultOutputLoopbackRecordedWithStart) {
    const pid_t player = pulse.play_tone("rer_sink_a", 1000.0, -6.0, 48000, 2, 30.0, "DefaultApp");
    ASSERT_GT(player, 0);
    choose_mode(0);
    on_create_loopback_clicked(*mw);
    ASSERT_EQ(model->pw_loopbacks.source_names().size(), 1u);
    const std::string name = model->pw_loopbacks.source_names()[0];

    // "WASAPI" in "Backend:", then the loopback source's entry in "Backend Device:".
    gtk_combo_box_set_active(GTK_COMBO_BOX(mw->backend_combo), 2);
    pump();
    const auto entry = std::find_if(model->wasapi_devices.begin(), model->wasapi_devices.end(),
                                    [&](const AudioDeviceInfo& d) { return d.id == name; });
    ASSERT_NE(entry, model->wasapi_devices.end());
    gtk_combo_box_set_active(GTK_COMBO_BOX(mw->device_combo), static_cast<int>(entry - model->wasapi_devices.begin()));
    pump();

    TempDir out;
    ScopedCwd cwd(out.path());
    on_start_clicked(*mw);
    ASSERT_TRUE(model->recording.load()) << (dialogs.empty() ? "" : dialogs.back().text);
    tick_until([] { return false; });  // five seconds of ticks
    on_stop_clicked(*mw);
    // The stop and the conversion run on the recording session's thread.
    ASSERT_TRUE(tick_until([&] { return mw->session.idle(); }));
    PulseServer::stop_player(player);

    const std::string wav = only_file_ending(out.path(), ".wav");
    ASSERT_FALSE(wav.empty());
    const SoundFile f = read_sound_file(wav);
    ASSERT_TRUE(f.ok) << f.error;
    ASSERT_EQ(f.channels, 2u);
    // The server delivers a fresh virtual source's first reader only after about 1.5 s.
    ASSERT_GT(f.frames, 2u * f.rate);
    const std::vector<float> left = channel(f.samples, 2, 0);
    // Checks robust to the player skipping now and then on a loaded machine.
    EXPECT_NEAR(dominant_frequency(left, f.rate, 0.5), 1000.0, 2.0);
    EXPECT_GT(tone_level_dbfs(left, f.rate, 1000.0, 0.5), -12.0);
}

TEST_F(PipeWireWindowTest, SpecificAppLoopbackFromTheChosenApp) {
    const pid_t other = pulse.play_tone("rer_sink_b", 440.0, -20.0, 48000, 2, 30.0, "OtherApp");
    const pid_t chosen = pulse.play_tone("rer_sink_b", 1500.0, -20.0, 48000, 2, 30.0, "ChosenApp");
    ASSERT_GT(other, 0);
    ASSERT_GT(chosen, 0);
    ASSERT_TRUE(tick_until([&] { return model->pw_apps.size() == 2; }));
    // The entry of ChosenApp, by its sink-input index.
    std::string chosen_index;
    for (const PwSinkInput& i : model->pw_sink_inputs) {
        if (i.application_name == "ChosenApp") chosen_index = i.index;
    }
    const auto entry = std::find_if(model->pw_apps.begin(), model->pw_apps.end(),
                                    [&](const PwApp& a) { return a.id == chosen_index; });
    ASSERT_NE(entry, model->pw_apps.end());
    gtk_combo_box_set_active(GTK_COMBO_BOX(mw->app_combo), static_cast<int>(entry - model->pw_apps.begin()));
    choose_mode(2);

    on_create_loopback_clicked(*mw);
    ASSERT_EQ(dialogs.size(), 1u);
    EXPECT_EQ(dialogs[0].type, GTK_MESSAGE_INFO) << dialogs[0].text;
    ASSERT_EQ(model->pw_loopbacks.source_names().size(), 1u);
    const std::string name = model->pw_loopbacks.source_names()[0];
    EXPECT_NE(name.find("ChosenApp"), std::string::npos);
    EXPECT_TRUE(listed_as_capture_endpoint(name));
    EXPECT_TRUE(tick_until([&] { return contains(sources_shown(), "Loopback | " + name); }));
    PulseServer::stop_player(other);
    PulseServer::stop_player(chosen);
}

TEST_F(PipeWireWindowTest, RefusalShowsAnErrorDialog) {
    choose_mode(2);  // no application plays, so there is none to choose
    on_create_loopback_clicked(*mw);
    ASSERT_EQ(dialogs.size(), 1u);
    EXPECT_EQ(dialogs[0].type, GTK_MESSAGE_ERROR);
    EXPECT_EQ(dialogs[0].text, "Creating the loopback failed: No application is selected.");
    EXPECT_TRUE(model->pw_loopbacks.source_names().empty());
}

}  // namespace
}  // namespace rer::test
