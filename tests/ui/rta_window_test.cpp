/*
 * Runs the real GTK window of Rta and checks its controls, pointer and draw handlers, repaint
 * requests and teardown. A fixture creates a new Rta per test, feeds it constant spectra and
 * destroys window and object in that order. Settings are changed through the widgets, whose
 * signals run the handlers at once, and are read back through the getters or take_view. Drawing
 * goes to off-screen images, while tests that need real window events show the window and run the
 * main loop themselves. An X display is required.
 */
#include "ui/rta.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "ui/rta_plot.h"

namespace rer {
namespace {

// Handles what is queued and then returns; FALSE keeps each iteration from blocking when there is
// nothing to do.
void run_pending_events() {
    while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
}

// GTK returns a newly allocated string, or null when no entry is active. Null becomes an empty
// string here, and g_free accepts it as well.
std::string active_text(GtkWidget* combo) {
    gchar* text = gtk_combo_box_text_get_active_text(GTK_COMBO_BOX_TEXT(combo));
    std::string s = text != nullptr ? text : "";
    g_free(text);
    return s;
}

// Walks the combo's model and reads column 0, where a text combo keeps its visible text. Each text
// is a copy that must be freed, and an empty model ends the loop before its first step.
std::vector<std::string> entries(GtkWidget* combo) {
    std::vector<std::string> out;
    GtkTreeModel* model = gtk_combo_box_get_model(GTK_COMBO_BOX(combo));
    GtkTreeIter it;
    for (gboolean ok = gtk_tree_model_get_iter_first(model, &it); ok; ok = gtk_tree_model_iter_next(model, &it)) {
        gchar* text = nullptr;
        gtk_tree_model_get(model, &it, 0, &text, -1);
        out.emplace_back(text != nullptr ? text : "");
        g_free(text);
    }
    return out;
}

class RtaWindow : public testing::Test {
protected:
    // GTK must be initialised before the first widget is made. The check variant returns FALSE
    // without a display instead of ending the process, so the suite can report the cause.
    static void SetUpTestSuite() { ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "needs an X display"; }

    void SetUp() override { rta = std::make_unique<Rta>(); }
    // The window goes first, while the object that its handlers point to still exists. A test may
    // have destroyed the window already, which leaves the handle null. The object itself must not
    // be null here. Draining the events afterwards keeps leftovers out of the next test.
    void TearDown() override {
        if (rta->rta_window != nullptr) gtk_widget_destroy(rta->rta_window);
        rta.reset();
        run_pending_events();
    }

    // Each update adds one frame to the averaging history, so the tests can read the number of
    // updates back from history_size as long as it stays below the averaging length.
    void feed(int updates) {
        const std::vector<float> spectrum(2049, 0.01f);
        for (int i = 0; i < updates; ++i) rta->update(spectrum, 4096, 48000);
    }

    std::unique_ptr<Rta> rta;
};

TEST_F(RtaWindow, BuildsControlsWithTheDefaultsAndChangesNoSetting) {
    ASSERT_NE(rta->plot_area, nullptr);
    EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(rta->rta_window)), "RTA - Fractional Octave Response");
    EXPECT_EQ(entries(rta->avg_combo), (std::vector<std::string>{"1", "3", "5", "8", "16", "32"}));
    EXPECT_EQ(entries(rta->resolution_combo), (std::vector<std::string>{"1/1 octave", "1/3 octave", "1/6 octave",
                                                                        "1/8 octave", "1/12 octave", "1/24 octave"}));
    EXPECT_EQ(entries(rta->weighting_combo), (std::vector<std::string>{"Z", "A", "C"}));
    EXPECT_EQ(entries(rta->cal_combo), (std::vector<std::string>{"Off", "1000 Hz = 0 dB", "240 Hz = 0 dB"}));
    EXPECT_EQ(entries(rta->smoothing_combo),
              (std::vector<std::string>{"Off", "1/24 oct", "1/12 oct", "1/6 oct", "1/3 oct"}));
    EXPECT_EQ(entries(rta->y_range_combo),
              (std::vector<std::string>{"-140 to +40 dB", "-40 to +40 dB", "-20 to +20 dB", "-10 to +10 dB"}));
    EXPECT_EQ(active_text(rta->avg_combo), "8");
    EXPECT_EQ(active_text(rta->resolution_combo), "1/8 octave");
    EXPECT_EQ(active_text(rta->weighting_combo), "Z");
    EXPECT_EQ(active_text(rta->cal_combo), "Off");
    EXPECT_EQ(active_text(rta->smoothing_combo), "1/12 oct");
    EXPECT_EQ(active_text(rta->y_range_combo), "-140 to +40 dB");
    EXPECT_TRUE(gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(rta->bars_check)));
    EXPECT_DOUBLE_EQ(gtk_range_get_value(GTK_RANGE(rta->alpha_scale)), 0.45);
    EXPECT_FALSE(gtk_scale_get_draw_value(GTK_SCALE(rta->alpha_scale)));

    // The children of the control row, in order: 6 label/combo pairs, the check, a label, the
    // scale and the caption. The export buttons have a row of their own.
    GList* children = gtk_container_get_children(GTK_CONTAINER(rta->control_row));
    // Six pairs make 12 children and the last four bring them to 16. Labels therefore sit at even
    // indices and combos at odd ones up to 11, followed by the check at 12 and the alpha label at
    // 13.
    EXPECT_EQ(g_list_length(children), 16u);
    GtkWidget* export_row = gtk_widget_get_parent(rta->csv_button);
    EXPECT_EQ(gtk_widget_get_parent(rta->png_button), export_row);
    EXPECT_EQ(gtk_widget_get_parent(export_row), rta->vbox);
    EXPECT_STREQ(gtk_label_get_text(GTK_LABEL(g_list_nth_data(children, 0))), "Avg FFT:");
    EXPECT_EQ(g_list_nth_data(children, 11), rta->y_range_combo);
    EXPECT_EQ(g_list_nth_data(children, 9), rta->smoothing_combo);
    EXPECT_STREQ(gtk_label_get_text(GTK_LABEL(g_list_nth_data(children, 13))), "Bar \xCE\xB1:");
    // The list belongs to the caller but the widgets in it do not, so the list alone is freed.
    g_list_free(children);

    // Each handler is connected exactly once, with the object as its data.
    const std::pair<GtkWidget*, guint> handler_counts[] = {
        {rta->rta_window, 2u},      {rta->avg_combo, 1u}, {rta->resolution_combo, 1u}, {rta->weighting_combo, 1u},
        {rta->cal_combo, 1u},       {rta->smoothing_combo, 1u}, {rta->y_range_combo, 1u}, {rta->bars_check, 1u},
        {rta->alpha_scale, 1u},     {rta->plot_area, 3u},       {rta->csv_button, 1u},       {rta->png_button, 1u}};
    for (const auto& [widget, count] : handler_counts) {
        // Blocking is used as a way to count: the call returns how many handlers have this object
        // as data. They are unblocked straight away, as a blocked handler would no longer react to
        // its signal.
        const guint found = g_signal_handlers_block_matched(widget, G_SIGNAL_MATCH_DATA, 0, 0, nullptr, nullptr, rta.get());
        g_signal_handlers_unblock_matched(widget, G_SIGNAL_MATCH_DATA, 0, 0, nullptr, nullptr, rta.get());
        EXPECT_EQ(found, count) << G_OBJECT_TYPE_NAME(widget);
    }

    EXPECT_EQ(rta->avg_frames(), 8);
    EXPECT_EQ(rta->bands_per_octave(), 8);
    EXPECT_EQ(rta->weighting(), kWeightingZ);
    EXPECT_EQ(rta->cal_mode(), kCalOff);
    // The smoothing setting is the index of its combo entry, and 2 is "1/12 oct".
    EXPECT_EQ(rta->smoothing(), 2);
    EXPECT_EQ(rta->y_min_db(), -140.0);
    EXPECT_EQ(rta->y_max_db(), 40.0);
    EXPECT_TRUE(rta->show_bars());
    const RtaView v = rta->take_view();
    // The bands are laid out from the settings alone, so they exist before any data has arrived.
    EXPECT_EQ(v.bands.size(), 80u);
    EXPECT_FALSE(v.has_data);
    EXPECT_EQ(v.sample_rate, 48000u);
    EXPECT_TRUE(rta->is_visible());
}

TEST_F(RtaWindow, ControlsApplyTheirSettings) {
    feed(3);
    // The history must hold something before each change, or a later count of zero would not show
    // that the change cleared it. That is why spectra are fed again between the steps below.
    ASSERT_EQ(rta->history_size(), 3u);

    // Setting the active entry emits the changed signal before the call returns, so the getters
    // can be checked without running the main loop.
    gtk_combo_box_set_active(GTK_COMBO_BOX(rta->cal_combo), 2);
    gtk_combo_box_set_active(GTK_COMBO_BOX(rta->smoothing_combo), 4);
    EXPECT_EQ(rta->cal_mode(), kCal240);
    EXPECT_EQ(rta->smoothing(), 4);
    EXPECT_EQ(rta->history_size(), 3u);  // calibration and smoothing keep the average

    gtk_combo_box_set_active(GTK_COMBO_BOX(rta->weighting_combo), 1);
    EXPECT_EQ(rta->weighting(), kWeightingA);
    EXPECT_EQ(rta->history_size(), 0u);

    feed(2);
    // Entry 5 is 1/24 octave. A new resolution replaces the band layout, so the old averages no
    // longer fit: both the history and the data flag are reset.
    gtk_combo_box_set_active(GTK_COMBO_BOX(rta->resolution_combo), 5);
    EXPECT_EQ(rta->bands_per_octave(), 24);
    EXPECT_EQ(rta->take_view().bands.size(), 239u);
    EXPECT_EQ(rta->history_size(), 0u);
    EXPECT_FALSE(rta->take_view().has_data);

    feed(2);
    gtk_combo_box_set_active(GTK_COMBO_BOX(rta->avg_combo), 5);
    EXPECT_EQ(rta->avg_frames(), 32);
    EXPECT_EQ(rta->history_size(), 0u);

    // Index 0 comes last because it is already active at the start; choosing the active entry
    // again emits no signal and would test nothing.
    const std::pair<int, std::pair<double, double>> ranges[] = {
        {1, {-40, 40}}, {2, {-20, 20}}, {3, {-10, 10}}, {0, {-140, 40}}};
    for (const auto& [index, range] : ranges) {
        gtk_combo_box_set_active(GTK_COMBO_BOX(rta->y_range_combo), index);
        EXPECT_EQ(rta->y_min_db(), range.first);
        EXPECT_EQ(rta->y_max_db(), range.second);
    }

    gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(rta->bars_check), FALSE);
    EXPECT_FALSE(rta->show_bars());
    gtk_range_set_value(GTK_RANGE(rta->alpha_scale), 0.8);
    EXPECT_DOUBLE_EQ(rta->bar_alpha(), 0.8);
    EXPECT_DOUBLE_EQ(rta->take_view().bar_alpha, 0.8);
}

TEST_F(RtaWindow, AvgEntryWithoutAPositiveNumberSetsEight) {
    // Moving to 1 first makes the later 8 meaningful, since 8 is also the default.
    gtk_combo_box_set_active(GTK_COMBO_BOX(rta->avg_combo), 0);
    EXPECT_EQ(rta->avg_frames(), 1);
    gtk_combo_box_text_append_text(GTK_COMBO_BOX_TEXT(rta->avg_combo), "none");
    // The combo starts with six entries, 0 to 5, so the appended one has index 6.
    gtk_combo_box_set_active(GTK_COMBO_BOX(rta->avg_combo), 6);
    EXPECT_EQ(rta->avg_frames(), 8);
}

TEST_F(RtaWindow, PointerHandlersAndDrawGoThroughGtk) {
    rta->show();
    gtk_window_move(GTK_WINDOW(rta->rta_window), 0, 0);
    run_pending_events();
    feed(1);

    GdkEvent* motion = gdk_event_new(GDK_MOTION_NOTIFY);
    motion->motion.x = 300.0;
    motion->motion.y = 120.0;
    gboolean handled = FALSE;
    // The signal is emitted directly, so no real pointer is needed. The last argument receives the
    // handler's return value, and the coordinates are stored as given, relative to the plot area.
    g_signal_emit_by_name(rta->plot_area, "motion-notify-event", motion, &handled);
    EXPECT_TRUE(handled);
    EXPECT_TRUE(rta->hover_active);
    EXPECT_EQ(rta->hover_x, 300.0);
    EXPECT_EQ(rta->hover_y, 120.0);
    gdk_event_free(motion);

    // The "draw" handler paints the plot: background grey in the corner, black plot inside.
    const int w = gtk_widget_get_allocated_width(rta->plot_area);
    const int h = gtk_widget_get_allocated_height(rta->plot_area);
    // The image and the sampled points below depend on the allocated size, so the test stops here
    // if the window did not reach it.
    ASSERT_GE(w, 1180);
    ASSERT_GE(h, 500);
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, w, h);
    cairo_t* cr = cairo_create(surface);
    gtk_widget_draw(rta->plot_area, cr);
    cairo_destroy(cr);
    cairo_surface_flush(surface);
    const auto pixel = [&](int x, int y) {
        // On a little-endian machine the bytes of a pixel lie in memory as blue, green, red and
        // unused, so reading them backwards gives red, green, blue.
        const unsigned char* p = cairo_image_surface_get_data(surface) + y * cairo_image_surface_get_stride(surface) + x * 4;
        return std::vector<int>{p[2], p[1], p[0]};
    };
    for (int c : pixel(3, 3)) EXPECT_NEAR(c, 25.5, 1.0);       // whole-area background
    EXPECT_EQ(pixel(100, 20), (std::vector<int>{0, 0, 0}));    // plot background, above every bar
    cairo_surface_destroy(surface);

    GdkEvent* leave = gdk_event_new(GDK_LEAVE_NOTIFY);
    g_signal_emit_by_name(rta->plot_area, "leave-notify-event", leave, &handled);
    gdk_event_free(leave);
    EXPECT_TRUE(handled);
    EXPECT_FALSE(rta->hover_active);
}

// The region a new frame of data asks to repaint, taken from the plot's window (which leaves
// nothing pending); empty when none.
cairo_rectangle_int_t take_update_extents(GtkWidget* area) {
    cairo_rectangle_int_t box{0, 0, 0, 0};
    cairo_region_t* region = gdk_window_get_update_area(gtk_widget_get_window(area));
    if (region != nullptr) {
        cairo_region_get_extents(region, &box);
        cairo_region_destroy(region);
    }
    return box;
}

// New data repaints the plot's rectangle alone while the kept background (grid, labels, status
// line) still holds; with the pointer readout shown, or a background that changed, the whole area.
TEST_F(RtaWindow, NewDataRepaintsOnlyThePlotWhileItsBackgroundHolds) {
    rta->show();
    gtk_window_move(GTK_WINDOW(rta->rta_window), 0, 0);
    // Mapping depends on the X server and may take several rounds; the loop gives up after 500
    // waits of 10 ms, about 5 seconds.
    for (int i = 0; i < 500 && !gtk_widget_get_mapped(rta->plot_area); ++i) {
        run_pending_events();
        g_usleep(10000);
    }
    ASSERT_TRUE(gtk_widget_get_mapped(rta->plot_area));
    const int w = gtk_widget_get_allocated_width(rta->plot_area);
    const int h = gtk_widget_get_allocated_height(rta->plot_area);
    const PlotRect r = plot_rect(w, h);
    // Painting lets the object keep a background that matches its present settings. Emptying the
    // pending region afterwards ensures that the next extents stem from what follows.
    const auto paint = [&] {
        cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, w, h);
        cairo_t* cr = cairo_create(surface);
        gtk_widget_draw(rta->plot_area, cr);
        cairo_destroy(cr);
        cairo_surface_destroy(surface);
        take_update_extents(rta->plot_area);
    };
    const auto whole = [&](const cairo_rectangle_int_t& b) { return b.x <= 0 && b.y <= 0 && b.width >= w && b.height >= h; };

    feed(1);
    paint();
    // The first update and paint set up the kept background; this second update changes the data
    // alone, so its request is the one to measure.
    feed(1);
    const cairo_rectangle_int_t plot = take_update_extents(rta->plot_area);
    EXPECT_GT(plot.width, 0);
    // The box must contain the whole plot rectangle, and may exceed it slightly, though not as far
    // as the label strips.
    EXPECT_LE(plot.x, r.x);
    EXPECT_LE(plot.y, r.y);
    EXPECT_GE(plot.x + plot.width, r.right());
    EXPECT_GE(plot.y + plot.height, r.bottom());
    // The axis labels left of and below the plot are not repainted.
    EXPECT_GT(plot.x, 10);
    EXPECT_LT(plot.y + plot.height, r.bottom() + 12);

    rta->set_y_range(-100.0, 0.0);  // another dB range: another grid and labels
    feed(1);
    EXPECT_TRUE(whole(take_update_extents(rta->plot_area)));
    // Brings the kept background up to date with the new range, so that the readout is the one
    // remaining reason for a full repaint below.
    paint();

    // The fields are set directly instead of through a motion event, so no pointer handler runs
    // and the repaint measured comes from the new data.
    rta->hover_active = true;
    rta->hover_x = r.x + 20.0;
    rta->hover_y = r.y + 20.0;
    feed(1);
    EXPECT_TRUE(whole(take_update_extents(rta->plot_area)));
}

TEST_F(RtaWindow, ClosingHidesAndDestroyingNullsTheHandles) {
    rta->show();
    run_pending_events();
    ASSERT_TRUE(gtk_widget_get_visible(rta->rta_window));

    gtk_window_close(GTK_WINDOW(rta->rta_window));
    // Closing is carried out later from the main loop, so the test polls for up to 100 rounds with
    // a short sleep in each.
    for (int i = 0; i < 100 && gtk_widget_get_visible(rta->rta_window); ++i) {
        gtk_main_iteration_do(FALSE);
        g_usleep(1000);
    }
    // Closing hides the window and keeps it alive, so it can be shown again; the handle is still
    // needed for the calls below.
    ASSERT_NE(rta->rta_window, nullptr);
    EXPECT_FALSE(gtk_widget_get_visible(rta->rta_window));
    EXPECT_FALSE(rta->is_visible());

    rta->set_visible(true);
    EXPECT_TRUE(rta->is_visible());
    rta->set_title("Other title");
    EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(rta->rta_window)), "Other title");
    // A null title is ignored and the previous one stays.
    rta->set_title(nullptr);
    EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(rta->rta_window)), "Other title");

    // Destroying the window from outside runs the object's handler, which nulls its widget
    // pointers; the object then has to work without a window.
    gtk_widget_destroy(rta->rta_window);
    EXPECT_EQ(rta->rta_window, nullptr);
    EXPECT_EQ(rta->plot_area, nullptr);
    EXPECT_EQ(rta->avg_combo, nullptr);
    EXPECT_FALSE(rta->is_visible());
    rta->show();  // no window: nothing happens
    EXPECT_FALSE(rta->is_visible());
    feed(2);  // updates still compute
    EXPECT_EQ(rta->history_size(), 2u);
    EXPECT_TRUE(rta->take_view().has_data);
}

TEST_F(RtaWindow, DestroyingTheObjectFirstLeavesNoHandlerBehind) {
    // These pointers are copied out because the members that hold them disappear with the object.
    GtkWidget* window = rta->rta_window;
    GtkWidget* combo = rta->resolution_combo;
    // After the reset this is used as an address to compare handler data with, and is never
    // dereferenced.
    gpointer const object = rta.get();
    // Every widget the object connects a handler to, with the object as the handler's data.
    const std::vector<GtkWidget*> widgets = {
        rta->rta_window, rta->avg_combo,     rta->resolution_combo, rta->weighting_combo,
        rta->cal_combo,  rta->smoothing_combo, rta->y_range_combo, rta->bars_check,
        rta->alpha_scale, rta->plot_area,    rta->csv_button,       rta->png_button};
    const auto has_handler_of_the_object = [object](GtkWidget* w) {
        return g_signal_handler_find(w, G_SIGNAL_MATCH_DATA, 0, 0, nullptr, nullptr, object) != 0;
    };
    // Confirms that each widget really has a handler now; otherwise finding none after the reset
    // would prove nothing.
    for (size_t i = 0; i < widgets.size(); ++i) ASSERT_TRUE(has_handler_of_the_object(widgets[i])) << "widget " << i;
    // The extra reference keeps the window's memory valid until the matching unref at the end,
    // even after it has been destroyed.
    g_object_ref(window);
    rta.reset();
    // The window outlives the object: none of its widgets keeps a handler that would reach
    // the freed object, and using them reaches nothing.
    for (size_t i = 0; i < widgets.size(); ++i) EXPECT_FALSE(has_handler_of_the_object(widgets[i])) << "widget " << i;
    // The active entry was "1/8 octave", so choosing index 0 is a real change and emits the
    // signal, which would call a handler that had been left connected.
    gtk_combo_box_set_active(GTK_COMBO_BOX(combo), 0);
    gtk_widget_destroy(window);
    g_object_unref(window);
    // TearDown reads the window through rta without testing the pointer, so the fixture needs an
    // object again.
    rta = std::make_unique<Rta>();
}

}  // namespace
}  // namespace rer
