// The main window's layout from a small laptop window to a large screen, and at scale 2: every
// label as wide as its text (a caption on one line, no word broken), nothing overlapping,
// nothing outside the window, the views taking the room the controls leave.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "tests/support/sound_servers.h"
#include "tests/ui/ui_fixture.h"
#include "ui/field_flow.h"
#include "ui/status.h"

namespace rer::test {
namespace {

struct Box {
    GtkWidget* widget;
    GdkRectangle r;  // in the window's coordinates
    bool scrolled;   // inside the controls' scrolled window
};

// Widgets drawn as one piece: the walk does not look inside them.
bool is_leaf(GtkWidget* w) {
    return GTK_IS_LABEL(w) || GTK_IS_BUTTON(w) || GTK_IS_COMBO_BOX(w) || GTK_IS_ENTRY(w) ||
           GTK_IS_DRAWING_AREA(w) || GTK_IS_PROGRESS_BAR(w) || GTK_IS_FILE_CHOOSER_BUTTON(w) || GTK_IS_SCALE(w);
}

void collect(GtkWidget* w, GtkWidget* window, GtkWidget* scroller, bool scrolled, std::vector<Box>* out) {
    if (!gtk_widget_get_visible(w)) return;
    scrolled = scrolled || w == scroller;
    if (is_leaf(w)) {
        GtkAllocation a;
        gtk_widget_get_allocation(w, &a);
        int x = 0;
        int y = 0;
        if (a.width > 1 && gtk_widget_translate_coordinates(w, window, 0, 0, &x, &y))
            out->push_back({w, {x, y, a.width, a.height}, scrolled});
        return;
    }
    if (!GTK_IS_CONTAINER(w)) return;
    GList* children = gtk_container_get_children(GTK_CONTAINER(w));
    for (GList* l = children; l != nullptr; l = l->next) collect(GTK_WIDGET(l->data), window, scroller, scrolled, out);
    g_list_free(children);
}

std::string describe(GtkWidget* w) {
    std::string name = G_OBJECT_TYPE_NAME(w);
    if (GTK_IS_LABEL(w)) name += " \"" + std::string(gtk_label_get_text(GTK_LABEL(w))) + "\"";
    if (GTK_IS_BUTTON(w) && gtk_button_get_label(GTK_BUTTON(w)) != nullptr)
        name += " \"" + std::string(gtk_button_get_label(GTK_BUTTON(w))) + "\"";
    return name;
}

bool overlap(const GdkRectangle& a, const GdkRectangle& b) {
    return a.x < b.x + b.width && b.x < a.x + a.width && a.y < b.y + b.height && b.y < a.y + a.height;
}

// A label's text as laid out at its allocation: never clipped, a caption (a label that does
// not wrap) on one line, a wrapping label broken only between words (paths aside, which wrap
// anywhere by design).
void expect_label_holds_its_text(GtkWidget* label) {
    SCOPED_TRACE(describe(label));
    const char* text = gtk_label_get_text(GTK_LABEL(label));
    if (text == nullptr || *text == '\0') return;
    PangoLayout* layout = gtk_label_get_layout(GTK_LABEL(label));
    int text_width = 0;
    pango_layout_get_pixel_size(layout, &text_width, nullptr);
    const bool ellipsizes = gtk_label_get_ellipsize(GTK_LABEL(label)) != PANGO_ELLIPSIZE_NONE;
    if (!ellipsizes) {
        EXPECT_GE(gtk_widget_get_allocated_width(label), text_width);
    }
    if (!gtk_label_get_line_wrap(GTK_LABEL(label))) {
        EXPECT_EQ(pango_layout_get_line_count(layout), 1);
        return;
    }
    const std::string s = text;
    if (s.find('/') != std::string::npos) return;
    for (GSList* l = pango_layout_get_lines_readonly(layout); l != nullptr; l = l->next) {
        const int start = static_cast<PangoLayoutLine*>(l->data)->start_index;
        if (start == 0) continue;
        EXPECT_TRUE(g_ascii_isspace(s[start - 1]) || g_ascii_isspace(s[start])) << "broken inside a word at " << start;
    }
}

class WindowLayoutTest : public MainWindowTest {
protected:
    // Shows the window at width x height and runs the main loop until it has that size and the
    // views' row has been given the window's width.
    bool show_at(int width, int height) {
        gtk_widget_show_all(mw->window);
        gtk_window_resize(GTK_WINDOW(mw->window), width, height);
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < end) {
            pump();
            int w = 0;
            int h = 0;
            gtk_window_get_size(GTK_WINDOW(mw->window), &w, &h);
            if (w == width && h == height &&
                gtk_widget_get_allocated_width(gtk_widget_get_parent(mw->scope_area)) == width - 20)
                return true;
            g_usleep(10000);
        }
        return false;
    }

    void expect_layout_holds(int width, int height) {
        SCOPED_TRACE(std::to_string(width) + "x" + std::to_string(height));
        ASSERT_TRUE(show_at(width, height));
        pump();
        std::vector<Box> boxes;
        collect(mw->window, mw->window, mw->scroller, false, &boxes);
        ASSERT_GT(boxes.size(), 40u);
        // Nothing scrolls sideways; the controls' area scrolls up and down only when the window
        // is too low for them and the views.
        GtkAdjustment* ha = gtk_scrolled_window_get_hadjustment(GTK_SCROLLED_WINDOW(mw->scroller));
        EXPECT_LE(gtk_adjustment_get_upper(ha), gtk_adjustment_get_page_size(ha));
        GtkAllocation scroller;
        gtk_widget_get_allocation(mw->scroller, &scroller);
        for (const Box& b : boxes) {
            SCOPED_TRACE(describe(b.widget));
            EXPECT_GE(b.r.x, 0);
            EXPECT_LE(b.r.x + b.r.width, width);
            if (!b.scrolled) {
                EXPECT_GE(b.r.y, scroller.y + scroller.height);
                EXPECT_LE(b.r.y + b.r.height, height);
            }
            if (GTK_IS_LABEL(b.widget)) expect_label_holds_its_text(b.widget);
        }
        // The controls' area and the views' row are apart (a box holds them); a control
        // scrolled out of sight has window coordinates over the views, so each is checked
        // within its own part.
        for (size_t i = 0; i < boxes.size(); ++i) {
            for (size_t j = i + 1; j < boxes.size(); ++j) {
                if (boxes[i].scrolled != boxes[j].scrolled) continue;
                EXPECT_FALSE(overlap(boxes[i].r, boxes[j].r))
                    << describe(boxes[i].widget) << " over " << describe(boxes[j].widget);
            }
        }
        // The views keep at least their smallest size and take what the controls leave.
        EXPECT_GE(gtk_widget_get_allocated_width(mw->scope_area), kScopeMinWidth);
        EXPECT_GE(gtk_widget_get_allocated_height(mw->scope_area), kScopeMinHeight);
        const GtkAdjustment* va = gtk_scrolled_window_get_vadjustment(GTK_SCROLLED_WINDOW(mw->scroller));
        const bool controls_scroll = gtk_adjustment_get_upper(const_cast<GtkAdjustment*>(va)) >
                                     gtk_adjustment_get_page_size(const_cast<GtkAdjustment*>(va));
        if (controls_scroll) {
            EXPECT_EQ(gtk_widget_get_allocated_height(mw->scope_area), kScopeMinHeight);
        }
    }
};

TEST_F(WindowLayoutTest, HoldsFromASmallWindowToALargeScreen) {
    // Long lines where the window shows a path or a reason.
    model->raw_path = "/home/someone/Music/Divova_2026_12_25_10_11_12.raw";
    model->wav_path = "/home/someone/Music/Divova_2026_12_25_10_11_12.wav";
    refresh_status(*mw);
    const int scale = gdk_monitor_get_scale_factor(gdk_display_get_primary_monitor(gdk_display_get_default()));
    if (const char* asked = std::getenv("GDK_SCALE"); asked != nullptr) {
        ASSERT_EQ(scale, std::atoi(asked));
    }
    // At scale 2 the test display holds 800 x 500 only.
    std::vector<std::pair<int, int>> sizes = {{800, 500}};
    if (scale == 1) sizes = {{800, 500}, {1920, 1080}, {1200, 600}};
    int small_rows = 0;
    for (const auto& [w, h] : sizes) {
        expect_layout_holds(w, h);
        // The rows wrap at the narrow width: the first row takes more lines there than wide.
        GtkWidget* flow = nullptr;
        for (GtkWidget* p = gtk_widget_get_parent(mw->minutes_spin); p != nullptr; p = gtk_widget_get_parent(p)) {
            if (G_TYPE_CHECK_INSTANCE_TYPE(p, g_type_from_name("RerFieldFlow"))) flow = p;
            if (flow != nullptr) break;
        }
        ASSERT_NE(flow, nullptr);
        if (w == 800) small_rows = field_flow_line_count(flow);
        else EXPECT_LT(field_flow_line_count(flow), small_rows);
    }
}

// The analyzer opens beside the main window on the same monitor, never over it: where the
// screen has room for it at its size, or made smaller to the room beside the main window.
TEST_F(WindowLayoutTest, AnalyzerOpensBesideTheMainWindow) {
    // Sizes and places of the main window; the last leaves no room beside it where it is.
    const int cases[][4] = {{1200, 600, 0, 0}, {800, 500, 0, 0}, {1200, 600, 200, 200}};
    for (const auto& [w, h, at_x, at_y] : cases) {
        SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h) + "+" + std::to_string(at_x));
        ASSERT_TRUE(show_at(w, h));
        gtk_window_move(GTK_WINDOW(mw->window), at_x, at_y);
        for (int i = 0; i < 100; ++i) {
            pump();
            GdkRectangle frame{};
            gdk_window_get_frame_extents(gtk_widget_get_window(mw->window), &frame);
            if (frame.x == at_x && frame.y == at_y) break;
            g_usleep(10000);
        }
        mw->analyzer.show();
        pump();
        place_analyzer_beside(*mw);
        GdkRectangle main_frame{};
        GdkRectangle analyzer_frame{};
        GdkRectangle area{};
        const auto beside = [&] {
            pump();
            gdk_window_get_frame_extents(gtk_widget_get_window(mw->window), &main_frame);
            gdk_window_get_frame_extents(gtk_widget_get_window(mw->analyzer.rta_window), &analyzer_frame);
            GdkWindow* gdk = gtk_widget_get_window(mw->window);
            gdk_monitor_get_workarea(gdk_display_get_monitor_at_window(gdk_window_get_display(gdk), gdk), &area);
            return !overlap(main_frame, analyzer_frame) && analyzer_frame.x >= area.x && analyzer_frame.y >= area.y &&
                   analyzer_frame.x + analyzer_frame.width <= area.x + area.width &&
                   analyzer_frame.y + analyzer_frame.height <= area.y + area.height;
        };
        bool placed = false;
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!(placed = beside()) && std::chrono::steady_clock::now() < end) g_usleep(10000);
        EXPECT_TRUE(placed) << "main " << main_frame.x << "," << main_frame.y << " " << main_frame.width << "x"
                            << main_frame.height << "; analyzer " << analyzer_frame.x << "," << analyzer_frame.y << " "
                            << analyzer_frame.width << "x" << analyzer_frame.height;
        gtk_widget_hide(mw->analyzer.rta_window);
    }
}

// The same at GDK_SCALE=2, which GDK reads once per process: the test runs itself again.
TEST(WindowLayoutScale, HoldsAtScaleTwo) {
    if (std::getenv("GDK_SCALE") != nullptr) GTEST_SKIP() << "a scale was set for this whole run";
    std::string out;
    const int status = run_command(
        "GDK_SCALE=2 /proc/" + std::to_string(::getpid()) +
            "/exe --gtest_filter=WindowLayoutTest.HoldsFromASmallWindowToALargeScreen 2>&1",
        &out);
    EXPECT_EQ(status, 0) << out;
    EXPECT_NE(out.find("[  PASSED  ] 1 test"), std::string::npos) << out;
}

}  // namespace
}  // namespace rer::test
