// The real main window on a private PipeWire stack, which keeps any name and description a
// client gives its node: a node made with `pw-cli create-node` whose description is thousands
// of characters long neither widens the window nor kills it (the X server refuses windows
// wider than 32767 pixels), also with the drop-down list open; a source that copies another
// entry's label is listed beside it, told apart by its server name.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <thread>

#include "tests/support/pipewire_stack.h"
#include "tests/support/sound_servers.h"
#include "tests/ui/ui_fixture.h"
#include "ui/source_lists.h"
#include "ui/status.h"

namespace rer::test {
namespace {

class HostileWindowTest : public MainWindowTest {
protected:
    void SetUp() override {
        std::string error;
        ASSERT_TRUE(stack.start(&error)) << error;
        ASSERT_GE(stack.load_null_sink("rer_null", 48000, 2, "Null Output"), 0);
        MainWindowTest::SetUp();
        gtk_combo_box_set_active(GTK_COMBO_BOX(mw->backend_combo), 2);  // the endpoints
        gtk_widget_show_all(mw->window);
        tick();
    }

    void tick() {
        on_timer_tick(*mw);
        pump();
    }

    bool tick_until(const std::function<bool()>& done, int seconds = 20) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        while (std::chrono::steady_clock::now() < end) {
            tick();
            if (done()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(33));
        }
        return done();
    }

    // A capture node that outlives pw-cli (object.linger), with the given name and description.
    bool create_source(const std::string& name, const std::string& description) {
        const std::string props = "{ factory.name=support.null-audio-sink node.name=" + name +
                                  " media.class=Audio/Source/Virtual audio.position=[ FL FR ] object.linger=true"
                                  " node.description=\"" + description + "\" }";
        std::string out;
        return run_command(stack.env_prefix() + "pw-cli create-node adapter " + shell_quote(props), &out, true) == 0;
    }

    bool device_entry_containing(const std::string& text) {
        const std::vector<std::string> entries = combo_entries(mw->device_combo);
        return std::any_of(entries.begin(), entries.end(),
                           [&](const std::string& e) { return e.find(text) != std::string::npos; });
    }

    static int combo_width(GtkWidget* combo) {
        int width = 0;
        gtk_widget_get_preferred_width(combo, nullptr, &width);
        return width;
    }

    PipeWireStack stack;
};

TEST_F(HostileWindowTest, LongNodeDescriptionNeitherWidensNorKillsTheWindow) {
    const int plain = combo_width(mw->device_combo);
    for (const size_t length : {200u, 3000u}) {
        SCOPED_TRACE(length);
        const std::string description(length, 'W');
        ASSERT_TRUE(create_source("rer_long_" + std::to_string(length), description));
        ASSERT_TRUE(tick_until([&] { return device_entry_containing(std::string(kMaxEntryChars, 'W')); }))
            << "the node was not listed";
        EXPECT_LE(combo_width(mw->device_combo), plain + 200);
        // The controls right of the list stay inside the window.
        int window_width = 0, window_height = 0;
        gtk_window_get_size(GTK_WINDOW(mw->window), &window_width, &window_height);
        for (GtkWidget* right : {mw->backend_combo, mw->pw_source_combo, mw->fft_size_combo, mw->wave_amp_combo}) {
            GtkAllocation a{};
            gtk_widget_get_allocation(right, &a);
            int x = 0, y = 0;
            gtk_widget_translate_coordinates(right, mw->window, 0, 0, &x, &y);
            EXPECT_LE(x + a.width, window_width) << "a control is pushed off the window";
        }

        // The drop-down list shows every entry at once: it too stays bounded.
        gtk_combo_box_popup(GTK_COMBO_BOX(mw->device_combo));
        gboolean shown = FALSE;
        for (int i = 0; i < 200 && !shown; ++i) {
            pump();
            g_object_get(mw->device_combo, "popup-shown", &shown, nullptr);
            if (!shown) g_usleep(10000);
        }
        EXPECT_TRUE(shown);
        tick();
        gtk_combo_box_popdown(GTK_COMBO_BOX(mw->device_combo));
        pump();
    }
    EXPECT_TRUE(gtk_widget_get_realized(mw->window));
}

TEST_F(HostileWindowTest, LookAlikeSourceIsToldApartByItsServerName) {
    ASSERT_TRUE(tick_until([&] { return device_entry_containing("[Loopback] Null Output"); }));
    ASSERT_TRUE(create_source("ev5", "[Loopback] Null Output"));
    ASSERT_TRUE(tick_until([&] { return device_entry_containing("[ev5]"); })) << "the look-alike was not listed";
    const std::vector<std::string> entries = combo_entries(mw->device_combo);
    std::vector<std::string> sorted = entries;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(std::adjacent_find(sorted.begin(), sorted.end()), sorted.end()) << "two entries read the same";
    EXPECT_EQ(std::count_if(entries.begin(), entries.end(),
                            [](const std::string& e) { return e.rfind("[Loopback] Null Output [", 0) == 0; }),
              2);
}

}  // namespace
}  // namespace rer::test
