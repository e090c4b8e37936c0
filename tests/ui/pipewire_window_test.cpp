// The real main window over a private PulseAudio server and over a private PipeWire stack: its
// sound-server lists and its endpoint list follow the server on the status tick alone, each
// "Create PW Loopback" mode makes loopback sources the user can pick as capture endpoints, and
// nothing of ours stays loaded once the catalogue is gone.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <set>
#include <sstream>
#include <thread>

#include <dirent.h>

#include "tests/support/pipewire_stack.h"
#include "tests/support/sound_servers.h"
#include "tests/support/temp_dir.h"
#include "tests/ui/ui_fixture.h"
#include "ui/record_controls.h"
#include "ui/source_lists.h"
#include "ui/status.h"

namespace rer::test {
namespace {

// Matches whole strings, so a caller looking for a list entry passes it with its prefix:
// "rer_sink_a.monitor" alone does not match "Monitor | rer_sink_a.monitor".
bool contains(const std::vector<std::string>& v, const std::string& s) {
    return std::find(v.begin(), v.end(), s) != v.end();
}

// Server is the type under test. It has to offer the calls made through `pulse` below: start,
// load_null_sink, set_default_sink, play_tone and pactl. The tests' own code is the same for each
// server.
template <typename Server>
class PipeWireWindowTest : public MainWindowTest {
protected:
    // The server runs and has both sinks and its default before the base fixture's SetUp, so the
    // window never starts against an empty server. A failed ASSERT here skips the test body, but
    // googletest still runs TearDown.
    void SetUp() override {
        std::string error;
        ASSERT_TRUE(pulse.start(&error)) << error;
        ASSERT_GE(pulse.load_null_sink("rer_sink_a"), 0);
        ASSERT_GE(pulse.load_null_sink("rer_sink_b"), 0);
        ASSERT_TRUE(pulse.set_default_sink("rer_sink_a"));
        MainWindowTest::SetUp();
        sources->refresh_pipewire_lists();
        tick();
    }

    // The server is a member of the fixture and outlives this method, so it can still be asked
    // about its modules after the window is gone. Because the check sits here, it covers every
    // test in the suite, and none of them has to unload its own loopbacks.
    void TearDown() override {
        MainWindowTest::TearDown();  // destroys the session and the catalogue
        EXPECT_EQ(pulse.pactl("list short modules").find("rer.loopback_owner"), std::string::npos)
            << pulse.pactl("list short modules");
    }

    // Calls the timer's handler directly instead of waiting for the timer, then pumps so that GTK
    // work it queued is done before a test looks at the widgets.
    void tick() {
        on_timer_tick(*mw);
        pump();
    }

    // Ticks every 33 ms until `done` holds or `seconds` have passed.
    bool tick_until(const std::function<bool()>& done, int seconds = 15) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        while (std::chrono::steady_clock::now() < end) {
            tick();
            if (done()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(33));
        }
        // One last look after the deadline, without another tick: a condition that came true
        // during the final sleep still counts.
        return done();
    }

    std::vector<std::string> sources_shown() { return this->combo_entries(mw->pw_source_combo); }

    // The tests rely on these positions: 0 takes the default output, 1 the sink chosen in
    // target_combo, 2 the application chosen in app_combo. Reordering the combo's entries means
    // changing the callers.
    void choose_mode(int index) { gtk_combo_box_set_active(GTK_COMBO_BOX(mw->loopback_mode_combo), index); }

    bool listed_as_capture_endpoint(const std::string& name) const {
        // begin and end come from two separate calls, which is valid only while devices() returns
        // a reference to one and the same list. The `!d.is_loopback` part makes sure the source is
        // offered as an ordinary capture device.
        return std::any_of(sources->devices(kBackendWasapi).begin(), sources->devices(kBackendWasapi).end(),
                           [&](const AudioDeviceInfo& d) { return d.id == name && !d.is_loopback; });
    }

    // The module that provides the source `name`, unloaded behind the program's back.
    void unload_module_of(const std::string& name) {
        std::istringstream modules(pulse.pactl("list short modules"));
        std::string line;
        while (std::getline(modules, line)) {
            // The closing quote is part of the search, so a name ending in "1" does not also match
            // one ending in "10". The fields of a line are separated by tabs and the module's
            // index comes first: a line starting "23", tab, gives "unload-module 23". The text was
            // fetched once before the loop, so unloading does not disturb the reading.
            if (line.find("source_name='" + name + "'") != std::string::npos) {
                pulse.pactl("unload-module " + line.substr(0, line.find('\t')));
            }
        }
    }

    Server pulse;
};

using Servers = ::testing::Types<PulseServer, PipeWireStack>;
// Each TYPED_TEST below is built and run once per server. Its body belongs to a class template
// derived from the fixture, which is why fixture members need `this->`.
TYPED_TEST_SUITE(PipeWireWindowTest, Servers);

TYPED_TEST(PipeWireWindowTest, ListsFollowTheServerWithoutRefreshSources) {
    EXPECT_TRUE(contains(this->sources_shown(), "Monitor | rer_sink_a.monitor"));
    EXPECT_EQ(this->active_text(this->mw->target_combo), "rer_sink_a");

    // Nothing between here and the end of the test asks for a refresh; each change on the server
    // has to arrive through the ticks. Sinks, playing applications and the default sink are
    // changed in turn, since each shows up in a different list or combo.
    ASSERT_GE(this->pulse.load_null_sink("rer_sink_new"), 0);
    EXPECT_TRUE(this->tick_until([&] { return contains(this->sources_shown(), "Monitor | rer_sink_new.monitor"); }));
    EXPECT_TRUE(std::any_of(this->sources->server_lists().sinks.begin(), this->sources->server_lists().sinks.end(),
                            [](const PwSink& s) { return s.name == "rer_sink_new"; }));

    const pid_t player = this->pulse.play_tone("rer_sink_b", 440.0, -20.0, 48000, 2, 20.0, "ListedApp");
    ASSERT_GT(player, 0);
    EXPECT_TRUE(this->tick_until([&] { return !this->combo_entries(this->mw->app_combo).empty(); }));
    EXPECT_TRUE(std::any_of(this->sources->server_lists().sink_inputs.begin(), this->sources->server_lists().sink_inputs.end(),
                            [](const PwSinkInput& i) { return i.application_name == "ListedApp"; }));
    PulseServer::stop_player(player);

    ASSERT_TRUE(this->pulse.set_default_sink("rer_sink_b"));
    EXPECT_TRUE(this->tick_until([&] { return this->active_text(this->mw->target_combo) == "rer_sink_b"; }))
        << "the server's default: " << this->pulse.pactl("get-default-sink")
        << " the catalogue's: " << this->sources->server_lists().default_sink;
}

TYPED_TEST(PipeWireWindowTest, BackendDeviceListFollowsTheServerAndKeepsTheChoice) {
    gtk_combo_box_set_active(GTK_COMBO_BOX(this->mw->backend_combo), 2);  // WASAPI
    this->pump();
    // Ids in the order of the device list. The test treats a position in device_combo as a
    // position in this list, so the two must stay parallel.
    const auto shown_ids = [this] {
        std::vector<std::string> ids;
        for (const AudioDeviceInfo& d : this->sources->devices(kBackendWasapi)) ids.push_back(d.id);
        return ids;
    };
    // Turns the combo's position into an id. Nothing selected (-1) or a position past the end of
    // the list gives "", so the comparison fails cleanly instead of reading out of range.
    const auto chosen_id = [this]() -> std::string {
        const int i = gtk_combo_box_get_active(GTK_COMBO_BOX(this->mw->device_combo));
        if (i < 0 || static_cast<size_t>(i) >= this->sources->devices(kBackendWasapi).size()) return "";
        return this->sources->devices(kBackendWasapi)[static_cast<size_t>(i)].id;
    };
    const std::vector<std::string> before = shown_ids();
    const auto b = std::find(before.begin(), before.end(), "rer_sink_b");
    ASSERT_NE(b, before.end());
    gtk_combo_box_set_active(GTK_COMBO_BOX(this->mw->device_combo), static_cast<int>(b - before.begin()));
    this->pump();

    // A sink added while the window is open: listed on the ticks alone, the choice kept.
    const int module = this->pulse.load_null_sink("rer_sink_late");
    ASSERT_GE(module, 0);
    // Both conditions matter: the id shows that the list was read again, and the equal sizes show
    // that the combo was refilled to match. With only the first, chosen_id() could apply an old
    // position to the new list.
    EXPECT_TRUE(this->tick_until([&] {
        return this->combo_entries(this->mw->device_combo).size() == shown_ids().size() && contains(shown_ids(), "rer_sink_late");
    }));
    // Compared by id because the position may move: if the new sink were listed ahead of
    // rer_sink_b, position 1 would become 2 while the choice stays the same.
    EXPECT_EQ(chosen_id(), "rer_sink_b");
    // And gone again on the ticks alone.
    this->pulse.pactl("unload-module " + std::to_string(module));
    EXPECT_TRUE(this->tick_until([&] {
        return !contains(shown_ids(), "rer_sink_late") && this->combo_entries(this->mw->device_combo).size() == shown_ids().size();
    }));
    EXPECT_EQ(chosen_id(), "rer_sink_b");
}

TYPED_TEST(PipeWireWindowTest, SelectedTargetLoopbackCarriesThatSink) {
    const std::vector<std::string> targets = this->combo_entries(this->mw->target_combo);
    const auto b = std::find(targets.begin(), targets.end(), "rer_sink_b");
    ASSERT_NE(b, targets.end()) << "every sink is a target";
    gtk_combo_box_set_active(GTK_COMBO_BOX(this->mw->target_combo), static_cast<int>(b - targets.begin()));
    this->choose_mode(1);
    on_create_loopback_clicked(*this->mw);
    ASSERT_EQ(this->dialogs.size(), 1u);
    EXPECT_EQ(this->dialogs[0].type, GTK_MESSAGE_INFO) << this->dialogs[0].text;
    ASSERT_EQ(this->sources->server().loopback_sources().size(), 1u);
    const std::string name = this->sources->server().loopback_sources()[0];
    EXPECT_NE(name.find("rer_sink_b"), std::string::npos) << name;
    EXPECT_TRUE(this->listed_as_capture_endpoint(name));
    // A second loopback of the same sink: another source with another description.
    on_create_loopback_clicked(*this->mw);
    ASSERT_EQ(this->sources->server().loopback_sources().size(), 2u);
    // A set keeps equal labels once, so two sources with the same label would leave a size of 1.
    // So would a source that is not in the device list at all.
    std::set<std::string> labels;
    for (const AudioDeviceInfo& d : this->sources->devices(kBackendWasapi)) {
        for (const std::string& n : this->sources->server().loopback_sources()) {
            if (d.id == n) labels.insert(d.label);
        }
    }
    EXPECT_EQ(labels.size(), 2u) << "two loopbacks of one sink are told apart";
}

TYPED_TEST(PipeWireWindowTest, DefaultOutputLoopbackIsListedAndItsLossIsNoticed) {
    this->choose_mode(0);
    on_create_loopback_clicked(*this->mw);
    ASSERT_EQ(this->dialogs.size(), 1u);
    EXPECT_EQ(this->dialogs[0].type, GTK_MESSAGE_INFO) << this->dialogs[0].text;
    ASSERT_EQ(this->sources->server().loopback_sources().size(), 1u);
    const std::string name = this->sources->server().loopback_sources()[0];
    EXPECT_NE(name.find("loopback"), std::string::npos);
    // The dialog has to name the source, as that name is what the user then looks for in the
    // lists.
    EXPECT_NE(this->dialogs[0].text.find(name), std::string::npos);
    EXPECT_TRUE(this->listed_as_capture_endpoint(name));
    EXPECT_TRUE(this->tick_until([&] { return contains(this->sources_shown(), "Loopback | " + name); }));
    // The new source is the chosen one, in the list and for the next take.
    EXPECT_TRUE(this->tick_until([&] {
        const int chosen = this->active(this->mw->pw_source_combo);
        const std::vector<std::string> shown = this->sources_shown();
        return chosen >= 0 && static_cast<size_t>(chosen) < shown.size() && shown[chosen] == "Loopback | " + name;
    }));
    // The combo's position and the index held by `sources` are separate state; a list that shows
    // the right entry while the index points elsewhere would fail here.
    EXPECT_EQ(this->sources->pw_source_index(), this->active(this->mw->pw_source_combo));

    // Unloaded behind our back: the next ticks drop it from the list and from the registry.
    this->unload_module_of(name);
    EXPECT_TRUE(this->tick_until([&] { return !contains(this->sources_shown(), "Loopback | " + name); }));
    // The health check of a later tick finds it missing from the re-read list.
    EXPECT_TRUE(this->tick_until([&] { return this->sources->server().loopback_sources().empty(); }));
}

// The only file in `dir` ending in `suffix`, or "".
std::string only_file_ending(const std::string& dir, const std::string& suffix) {
    std::vector<std::string> found;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d)) {
            const std::string name = e->d_name;
            // The size test comes first because the subtraction would wrap around for a name
            // shorter than the suffix. It also leaves out a file named just ".wav".
            if (name.size() > suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0) {
                found.push_back(dir + "/" + name);
            }
        }
        closedir(d);
    }
    // None and several both give "", so a take that leaves an extra .wav file fails the test
    // instead of having one picked at random. A directory that cannot be opened ends up here too.
    return found.size() == 1 ? found[0] : "";
}

TYPED_TEST(PipeWireWindowTest, DefaultOutputLoopbackRecordedWithStart) {
    // Plays into rer_sink_a, the default sink set in SetUp, which is the one that mode 0 loops
    // back.
    const pid_t player = this->pulse.play_tone("rer_sink_a", 1000.0, -6.0, 48000, 2, 30.0, "DefaultApp");
    ASSERT_GT(player, 0);
    this->choose_mode(0);
    on_create_loopback_clicked(*this->mw);
    ASSERT_EQ(this->sources->server().loopback_sources().size(), 1u);
    const std::string name = this->sources->server().loopback_sources()[0];

    // "WASAPI" in "Backend:", then the loopback source's entry in "Backend Device:".
    gtk_combo_box_set_active(GTK_COMBO_BOX(this->mw->backend_combo), 2);
    this->pump();
    const auto entry = std::find_if(this->sources->devices(kBackendWasapi).begin(), this->sources->devices(kBackendWasapi).end(),
                                    [&](const AudioDeviceInfo& d) { return d.id == name; });
    ASSERT_NE(entry, this->sources->devices(kBackendWasapi).end());
    gtk_combo_box_set_active(GTK_COMBO_BOX(this->mw->device_combo), static_cast<int>(entry - this->sources->devices(kBackendWasapi).begin()));
    this->pump();

    // `out` is declared before `cwd` so that it is destroyed after it: the working directory is
    // given up before the temporary directory goes. The recording is looked for in this directory.
    TempDir out;
    ScopedCwd cwd(out.path());
    on_start_clicked(*this->mw);
    ASSERT_TRUE(this->model->recording.load()) << (this->dialogs.empty() ? "" : this->dialogs.back().text);
    this->tick_until([] { return false; }, 5);  // five seconds of ticks
    on_stop_clicked(*this->mw);
    // The stop and the conversion run on the recording session's thread.
    ASSERT_TRUE(this->tick_until([&] { return this->mw->session.idle(); }, 60));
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
    // The player was asked for -6.0, so this bound leaves 6 dB for gaps in the tone while still
    // failing on silence or a very faint signal.
    EXPECT_GT(tone_level_dbfs(left, f.rate, 1000.0, 0.5), -12.0);
}

TYPED_TEST(PipeWireWindowTest, SpecificAppLoopbackFromTheChosenApp) {
    // Both players use the same sink, so the sink alone cannot tell them apart and the choice has
    // to be made by application.
    const pid_t other = this->pulse.play_tone("rer_sink_b", 440.0, -20.0, 48000, 2, 30.0, "OtherApp");
    const pid_t chosen = this->pulse.play_tone("rer_sink_b", 1500.0, -20.0, 48000, 2, 30.0, "ChosenApp");
    ASSERT_GT(other, 0);
    ASSERT_GT(chosen, 0);
    ASSERT_TRUE(this->tick_until([&] { return this->sources->server_lists().apps.size() == 2; }));
    // The entry of ChosenApp, by its sink-input index.
    std::string chosen_index;
    // The application's name is read from the sink inputs and the combo's position from `apps`;
    // the sink-input index, which is the app's id, joins the two.
    for (const PwSinkInput& i : this->sources->server_lists().sink_inputs) {
        if (i.application_name == "ChosenApp") chosen_index = i.index;
    }
    const auto entry = std::find_if(this->sources->server_lists().apps.begin(), this->sources->server_lists().apps.end(),
                                    [&](const PwApp& a) { return a.id == chosen_index; });
    ASSERT_NE(entry, this->sources->server_lists().apps.end());
    gtk_combo_box_set_active(GTK_COMBO_BOX(this->mw->app_combo), static_cast<int>(entry - this->sources->server_lists().apps.begin()));
    this->choose_mode(2);

    on_create_loopback_clicked(*this->mw);
    ASSERT_EQ(this->dialogs.size(), 1u);
    EXPECT_EQ(this->dialogs[0].type, GTK_MESSAGE_INFO) << this->dialogs[0].text;
    ASSERT_EQ(this->sources->server().loopback_sources().size(), 1u);
    const std::string name = this->sources->server().loopback_sources()[0];
    EXPECT_NE(name.find("ChosenApp"), std::string::npos);
    EXPECT_TRUE(this->listed_as_capture_endpoint(name));
    EXPECT_TRUE(this->tick_until([&] { return contains(this->sources_shown(), "Loopback | " + name); }));
    PulseServer::stop_player(other);
    PulseServer::stop_player(chosen);
}

TYPED_TEST(PipeWireWindowTest, RefusalShowsAnErrorDialog) {
    this->choose_mode(2);  // no application plays, so there is none to choose
    on_create_loopback_clicked(*this->mw);
    ASSERT_EQ(this->dialogs.size(), 1u);
    EXPECT_EQ(this->dialogs[0].type, GTK_MESSAGE_ERROR);
    EXPECT_EQ(this->dialogs[0].text, "Creating the loopback failed: No application is selected.");
    // A refused request must leave nothing in the registry, as a leftover name would stand for a
    // source that was never made.
    EXPECT_TRUE(this->sources->server().loopback_sources().empty());
}

}  // namespace
}  // namespace rer::test
