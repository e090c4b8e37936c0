// The four source lists: combo rewrites, selection handlers, refresh, and the ASIO report.
#include <gtest/gtest.h>

#include <chrono>

#include <cstdlib>

#include "tests/ui/ui_fixture.h"
#include "ui/source_lists.h"
#include "ui/status.h"

namespace rer::test {
namespace {

// Tests drive the window's source lists by writing device or sound-server lists straight into the
// catalogue, calling refresh_status to carry them into the combo boxes, and comparing the entries
// and selections that result. In the other direction they set a combo's active row or call a click
// handler, then read the catalogue or the recorded dialogs. Nothing reaches a combo until
// refresh_status runs, so the order of store, refresh and check matters. A few tests need no
// window and check the text-shaping functions alone. The callback here adds one to the int behind
// its user data for each inserted row, which lets a test tell a rebuilt list from one left alone.
void count_insert(GtkTreeModel*, GtkTreePath*, GtkTreeIter*, gpointer n) { ++*static_cast<int*>(n); }

TEST_F(MainWindowTest, UnchangedDeviceListIsNotRebuilt) {
    sources->set_devices(kBackendPortAudio, {device("a"), device("b"), device("c")});
    refresh_status(*mw);
    int inserted = 0;
    GtkTreeModel* rows = gtk_combo_box_get_model(GTK_COMBO_BOX(mw->device_combo));
    // Connected after the first refresh, so the three rows already inserted for a, b and c are not
    // counted.
    const gulong id = g_signal_connect(rows, "row-inserted", G_CALLBACK(count_insert), &inserted);
    gtk_combo_box_set_active(GTK_COMBO_BOX(mw->device_combo), 2);  // the user's choice
    for (int i = 0; i < 5; ++i) refresh_status(*mw);
    EXPECT_EQ(inserted, 0);
    EXPECT_EQ(active(mw->device_combo), 2);

    add_device(kBackendPortAudio, device("d"));
    refresh_status(*mw);
    // Four insertions for one new device: a changed list is filled again from the start (a, b, c,
    // d) rather than appended to. The selection must therefore be put back on row 2 afterwards.
    EXPECT_EQ(inserted, 4);
    EXPECT_EQ(active(mw->device_combo), 2);
    // The handler holds the address of the local counter, and the combo lives on until TearDown,
    // so it has to be disconnected before this function returns.
    g_signal_handler_disconnect(rows, id);
}

TEST(ShownEntries, OutsideTextsAreBoundedAndToldApart) {
    // The first two entries are 3000 and 3001 characters long and differ only in the last one.
    // Cutting removes that difference, so the second needs a number to stay distinguishable.
    const std::string long_name(3000, 'x');
    const std::vector<std::string> shown =
        shown_entries({long_name, long_name + "y", "a\nb\tc", "same", "same", std::string("bad\xff\xfe utf8")});
    ASSERT_EQ(shown.size(), 6u);
    EXPECT_EQ(shown[0], std::string(kMaxEntryChars, 'x') + "\u2026");
    EXPECT_EQ(shown[1], std::string(kMaxEntryChars, 'x') + "\u2026 (2)");  // cut to the same text
    EXPECT_EQ(shown[2], "a b c");
    EXPECT_EQ(shown[3], "same");
    EXPECT_EQ(shown[4], "same (2)");
    // The bytes 0xff and 0xfe never occur in UTF-8, and GTK expects UTF-8 text. Only validity is
    // checked, so the replacement text may change freely.
    EXPECT_TRUE(g_utf8_validate(shown[5].c_str(), -1, nullptr)) << shown[5];

    // In a message only the overlong run is cut: the words after it survive and the line break
    // stays, whereas in a list entry a line break becomes a space.
    EXPECT_EQ(shown_message_text("Loopback of " + long_name + " created.\nIt is listed."),
              "Loopback of " + std::string(kMaxEntryChars, 'x') + "\u2026 created.\nIt is listed.");
}

// A look-alike of a device (same label, another server name) is shown with the server's
// identifier beside it; a label of any length leaves the window's width alone.
TEST_F(MainWindowTest, LookAlikeAndLongDeviceNames) {
    // device() uses the label as the id as well, so the id is overwritten to get two endpoints
    // that share a label and differ only by id.
    auto endpoint = [](const std::string& id, const std::string& label) {
        AudioDeviceInfo d = device(label, kBackendWasapi);
        d.id = id;
        return d;
    };
    sources->select_backend(kBackendWasapi);
    sources->set_devices(kBackendWasapi,
                         {endpoint("ev5", "[Loopback] Null Output"), endpoint("null.monitor", "[Loopback] Null Output")});
    refresh_status(*mw);
    EXPECT_EQ(combo_entries(mw->device_combo),
              (std::vector<std::string>{"[Loopback] Null Output [ev5]", "[Loopback] Null Output [null.monitor]"}));

    gtk_widget_show_all(mw->window);
    pump();
    int plain_width = 0;
    // The natural width with short names is the baseline for both lengths below. The 200 pixels of
    // slack are the same for 200 and 3000 characters, so a width that followed the text would
    // exceed them.
    gtk_widget_get_preferred_width(mw->window, nullptr, &plain_width);
    for (const size_t length : {200u, 3000u}) {
        SCOPED_TRACE(length);
        sources->set_devices(kBackendWasapi, {endpoint("long", std::string(length, 'W'))});
        PipeWireLists lists;
        // The sound-server source list gets an equally long name, so two combos are put under
        // strain in the same measurement.
        lists.sources = {PwSource{"1", std::string(length, 'S'), false, false}};
        sources->server().store_lists(lists);
        refresh_status(*mw);
        pump();
        int width = 0;
        gtk_widget_get_preferred_width(mw->window, nullptr, &width);
        EXPECT_LE(width, plain_width + 200) << "natural width grew from " << plain_width;
    }
}

TEST_F(MainWindowTest, OpenPopupIsNotTouched) {
    sources->set_devices(kBackendPortAudio, {device("a"), device("b")});
    refresh_status(*mw);
    gtk_widget_show_all(mw->window);
    pump();
    gtk_combo_box_popup(GTK_COMBO_BOX(mw->device_combo));
    gboolean shown = FALSE;
    // The popup may take several main-loop rounds to appear, so its state is polled up to 100
    // times with 10 ms sleeps, about a second plus the time spent pumping.
    for (int i = 0; i < 100 && !shown; ++i) {
        pump();
        g_object_get(mw->device_combo, "popup-shown", &shown, nullptr);
        if (!shown) g_usleep(10000);
    }
    ASSERT_TRUE(shown);
    // The catalogue already holds x while the popup is open, but the combo must keep a and b. The
    // change is only put off: the first refresh after the popup closes shows it.
    sources->set_devices(kBackendPortAudio, {device("x")});
    refresh_status(*mw);
    EXPECT_EQ(combo_entries(mw->device_combo), (std::vector<std::string>{"a", "b"}));
    gtk_combo_box_popdown(GTK_COMBO_BOX(mw->device_combo));
    // Lets the main loop finish closing the popup before the next refresh looks at it.
    pump();
    refresh_status(*mw);
    EXPECT_EQ(combo_entries(mw->device_combo), std::vector<std::string>{"x"});
}

TEST_F(MainWindowTest, KeptIndexOutOfRangeShowsEntryZero) {
    sources->set_devices(kBackendPortAudio, {device("p0"), device("p1"), device("p2"), device("p3"), device("p4")});
    sources->set_devices(kBackendAsio, {device("d0 [ASIO]", kBackendAsio), device("d1 [ASIO]", kBackendAsio)});
    sources->select_backend(kBackendPortAudio);
    // Index 3 is valid among the five PortAudio devices but not among the two ASIO ones. The combo
    // then falls back to row 0 without writing that back to the catalogue.
    sources->select_device(3);
    refresh_status(*mw);
    EXPECT_EQ(active(mw->device_combo), 3);
    sources->select_backend(kBackendAsio);
    refresh_status(*mw);
    EXPECT_EQ(combo_entries(mw->device_combo), (std::vector<std::string>{"d0 [ASIO]", "d1 [ASIO]"}));
    EXPECT_EQ(active(mw->device_combo), 0);
    EXPECT_EQ(sources->device_index(), 3);  // the catalogue keeps its index
}

// No backend is chosen here, so the list comes from the automatic choice: PortAudio devices while
// there are no endpoints, then the endpoints in their place as soon as one exists.
TEST_F(MainWindowTest, AutoShowsEndpointsWhenThereAreAny) {
    sources->set_devices(kBackendPortAudio, {device("pa")});
    refresh_status(*mw);
    EXPECT_EQ(combo_entries(mw->device_combo), std::vector<std::string>{"pa"});
    sources->set_devices(kBackendWasapi, {device("[Loopback] out", kBackendWasapi)});
    refresh_status(*mw);
    EXPECT_EQ(combo_entries(mw->device_combo), std::vector<std::string>{"[Loopback] out"});
}

TEST_F(MainWindowTest, SoundServerListsAndTheirSelections) {
    PipeWireLists lists;
    // The first flag gives an entry the "Monitor" prefix and the second the "Loopback" prefix;
    // with neither set it reads "Source".
    lists.sources = {PwSource{"1", "mic", false, false}, PwSource{"2", "out.monitor", true, false},
                     PwSource{"3", "rer_loopback", false, true}};
    lists.sinks = {PwSink{"2", "speakers"}, PwSink{"3", "headphones"}};
    lists.sink_inputs = {PwSinkInput{"7", "Firefox", "Video"}};
    // App 7 matches sink input 7 and sink 2, giving "Firefox → speakers". App 8 has no sink input
    // and sink 9 is not listed, so both parts fall back to their numbers.
    lists.apps = {PwApp{"7", "2"}, PwApp{"8", "9"}};
    lists.default_sink = "headphones";
    // Captures by reference, so each call stores the lists as edited since the last one.
    const auto store_and_refresh = [&] {
        sources->server().store_lists(lists);
        refresh_status(*mw);
    };
    store_and_refresh();
    EXPECT_EQ(combo_entries(mw->pw_source_combo),
              (std::vector<std::string>{"Source | mic", "Monitor | out.monitor", "Loopback | rer_loopback"}));
    EXPECT_EQ(sources->pw_source_index(), 0);
    // Applications by name and the sink they play to; one the server did not name keeps its index.
    EXPECT_EQ(combo_entries(mw->app_combo), (std::vector<std::string>{"Firefox \u2192 speakers", "App #8 \u2192 sink 9"}));
    EXPECT_EQ(sources->app_index(), 0);
    // Every sink is a target; the default one is selected until a person chooses another.
    EXPECT_EQ(combo_entries(mw->target_combo), (std::vector<std::string>{"speakers", "headphones"}));
    EXPECT_EQ(active(mw->target_combo), 1);
    gtk_combo_box_set_active(GTK_COMBO_BOX(mw->target_combo), 0);
    // The default moves to speakers and back to headphones. A selection that followed the default
    // would end on row 1, while the chosen speakers stay on row 0.
    lists.default_sink = "speakers";
    store_and_refresh();
    lists.default_sink = "headphones";
    store_and_refresh();
    EXPECT_EQ(active(mw->target_combo), 0) << "the chosen target stays chosen while it is listed";
    // Speakers disappears and headphones moves up from row 1 to row 0, so the 0 expected below now
    // means the default sink and not the earlier choice.
    lists.sinks = {PwSink{"3", "headphones"}, PwSink{"4", "hdmi"}};
    store_and_refresh();
    EXPECT_EQ(combo_entries(mw->target_combo), (std::vector<std::string>{"headphones", "hdmi"}));
    EXPECT_EQ(active(mw->target_combo), 0) << "a chosen target that is gone gives way to the default";
    lists.sinks.clear();
    store_and_refresh();
    EXPECT_EQ(combo_entries(mw->target_combo), std::vector<std::string>{"(refresh sinks)"});

    gtk_combo_box_set_active(GTK_COMBO_BOX(mw->pw_source_combo), 2);
    EXPECT_EQ(sources->pw_source_index(), 2);
    // Row -1 clears the selection, and the handler passes that on to the catalogue as it is.
    gtk_combo_box_set_active(GTK_COMBO_BOX(mw->app_combo), -1);
    EXPECT_EQ(sources->app_index(), -1);
}

TEST(AppLabelsTest, EqualLabelsAreToldApartByTheirIndex) {
    const std::vector<PwSink> sinks = {PwSink{"1", "Speakers"}};
    const std::vector<PwSinkInput> inputs = {PwSinkInput{"5", "Firefox", "a"}, PwSinkInput{"6", "Firefox", "b"},
                                             PwSinkInput{"7", "mpv", "c"}};
    // Apps 5 and 6 would both read "Firefox → Speakers", so each gets its index appended. App 7 is
    // already unique and gets no suffix.
    const std::vector<PwApp> apps = {PwApp{"5", "1"}, PwApp{"6", "1"}, PwApp{"7", "1"}};
    EXPECT_EQ(pw_app_labels(apps, inputs, sinks),
              (std::vector<std::string>{"Firefox \u2192 Speakers #5", "Firefox \u2192 Speakers #6", "mpv \u2192 Speakers"}));
}

TEST_F(MainWindowTest, RefreshSourcesReenumeratesOncePerSecond) {
    freeze_clock();  // an enumeration or a start may take seconds on a loaded machine
    // A sentinel entry survives only when no re-enumeration happened.
    const AudioDeviceInfo sentinel = device("sentinel");
    sources->set_devices(kBackendPortAudio, {sentinel});
    on_refresh_clicked(*mw);
    auto has_sentinel = [&] {
        for (const AudioDeviceInfo& d : sources->devices(kBackendPortAudio)) {
            if (d.label == "sentinel") return true;
        }
        return false;
    };
    EXPECT_FALSE(has_sentinel());
    add_device(kBackendPortAudio, sentinel);
    advance_ms(500);
    on_refresh_clicked(*mw);
    EXPECT_TRUE(has_sentinel());
    // Now 1000 ms after the first click, which is enough for a new enumeration. The ignored click
    // at 500 ms did not restart the second, or this one would be ignored too.
    advance_ms(500);
    on_refresh_clicked(*mw);
    EXPECT_FALSE(has_sentinel());
    EXPECT_TRUE(dialogs.empty());  // "Auto" chosen: no driver report
}

// An accepted refresh shows that it ran: the button pauses for the debounce second and then
// comes back, and its tooltip says when it ran and what it found.
TEST_F(MainWindowTest, RefreshSourcesShowsThatItRan) {
    ASSERT_TRUE(gtk_widget_get_sensitive(mw->refresh_button));
    on_refresh_clicked(*mw);
    EXPECT_FALSE(gtk_widget_get_sensitive(mw->refresh_button));
    // GTK returns a newly allocated string, so it is copied and freed before the checks that use
    // it.
    gchar* tip = gtk_widget_get_tooltip_text(mw->refresh_button);
    ASSERT_NE(tip, nullptr);
    const std::string text = tip;
    g_free(tip);
    // rfind with position 0 matches only at the start of the text, which makes this a prefix
    // check.
    EXPECT_EQ(text.rfind("Sources refreshed at ", 0), 0u) << text;
    const size_t devices = session->snapshot().devices.size();
    EXPECT_NE(text.find(": " + std::to_string(devices) + (devices == 1 ? " device, " : " devices, ")), std::string::npos)
        << text;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // The clock is not frozen in this test, so the pause passes in real time. The main loop has to
    // be pumped for the button to come back, and the deadline keeps a failure from hanging the
    // run.
    while (!gtk_widget_get_sensitive(mw->refresh_button) && std::chrono::steady_clock::now() < deadline) {
        pump();
        g_usleep(10000);
    }
    EXPECT_TRUE(gtk_widget_get_sensitive(mw->refresh_button));
}

TEST_F(MainWindowTest, ChoosingAsioReportsTheDriverList) {
    gtk_combo_box_set_active(GTK_COMBO_BOX(mw->backend_combo), 1);  // PortAudio
    EXPECT_EQ(sources->backend(), kBackendPortAudio);
    EXPECT_TRUE(dialogs.empty());

    gtk_combo_box_set_active(GTK_COMBO_BOX(mw->backend_combo), 3);  // ASIO
    EXPECT_EQ(sources->backend(), kBackendAsio);
    ASSERT_EQ(dialogs.size(), 1u);
    EXPECT_EQ(dialogs[0].title, "ASIO Debug");
    // The number of drivers depends on the machine, so the expected text and dialog type are
    // worked out from the catalogue instead of being fixed.
    EXPECT_EQ(dialogs[0].text, asio_diagnostics_text(sources->devices(kBackendAsio)));
    EXPECT_EQ(dialogs[0].type, sources->devices(kBackendAsio).empty() ? GTK_MESSAGE_WARNING : GTK_MESSAGE_INFO);
    EXPECT_EQ(dialogs[0].flags, GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT);
    EXPECT_EQ(dialogs[0].parent, GTK_WINDOW(mw->window));
    std::vector<std::string> labels;
    for (const AudioDeviceInfo& d : sources->devices(kBackendAsio)) labels.push_back(d.label);
    EXPECT_EQ(combo_entries(mw->device_combo), labels);

    on_refresh_clicked(*mw);  // every accepted refresh with ASIO chosen reports again
    EXPECT_EQ(dialogs.size(), 2u);
    gtk_combo_box_set_active(GTK_COMBO_BOX(mw->backend_combo), 0);
    EXPECT_EQ(sources->backend(), kBackendNone);
    EXPECT_EQ(dialogs.size(), 2u);
}

TEST_F(MainWindowTest, AsioReportTextsWithAndWithoutDrivers) {
    sources->select_backend(kBackendAsio);
    sources->set_devices(kBackendAsio, {});
    show_asio_diagnostics(*mw);
    // The percent sign shows that names reach the dialog as plain text: used as a printf-style
    // format, "100% Box" would come out garbled.
    std::vector<AudioDeviceInfo> drivers = {device("JACK [ASIO]", kBackendAsio), device("100% Box [ASIO]", kBackendAsio)};
    drivers[0].id = "JACK";
    drivers[1].id = "100% Box";
    sources->set_devices(kBackendAsio, drivers);
    show_asio_diagnostics(*mw);
    ASSERT_EQ(dialogs.size(), 2u);
    EXPECT_EQ(dialogs[0].type, GTK_MESSAGE_WARNING);
    EXPECT_EQ(dialogs[0].text,
              "ASIO debug enumeration result\n\nDetected source count: 0\n\nNo ASIO sources were enumerated.\n"
              "Possible causes:\n1. Steinberg registry enumeration returned zero drivers.\n"
              "2. Driver names were found but backend probing discarded them.\n"
              "3. UI source list refreshed but stayed empty.\n");
    EXPECT_EQ(dialogs[1].type, GTK_MESSAGE_INFO);
    EXPECT_EQ(dialogs[1].text,
              "ASIO debug enumeration result\n\nDetected source count: 2\n\nDetected ASIO sources:\n"
              "  [0] JACK [ASIO] | id=JACK\n  [1] 100% Box [ASIO] | id=100% Box\n");
    EXPECT_EQ(dialogs[1].title, "ASIO Debug");
}

TEST_F(MainWindowTest, CreateLoopbackWithoutASoundServerSaysSo) {
    const char* saved = std::getenv("PULSE_SERVER");
    // Copied at once, because the pointer from getenv may no longer hold the old value after
    // setenv changes the variable.
    const std::string keep = saved ? saved : "";
    setenv("PULSE_SERVER", "unix:/nonexistent/rer-no-server", 1);
    on_create_loopback_clicked(*mw);
    // Restored before any assertion, since a failing ASSERT returns from the function and would
    // leave later tests in this process with the unreachable server address.
    if (saved) {
        setenv("PULSE_SERVER", keep.c_str(), 1);
    } else {
        unsetenv("PULSE_SERVER");
    }
    ASSERT_EQ(dialogs.size(), 1u);
    EXPECT_EQ(dialogs[0].type, GTK_MESSAGE_INFO);
    EXPECT_EQ(dialogs[0].flags, GTK_DIALOG_MODAL);
    EXPECT_EQ(dialogs[0].text, "No sound server is running.");
}

}  // namespace
}  // namespace rer::test
