/*
 * Implements two GTK widgets: a container that wraps its children into lines, and a scrolled
 * window that asks for the height its content needs at a given width. The container measures its
 * visible children, breaks them into lines, shares out spare width and stacks the lines in one
 * layout function. Height requests and the final allocation both go through that function and
 * nothing is cached, so the height asked for and the positions given agree for the same width. The
 * class init functions connect all this to GTK's virtual methods.
 */
#include "ui/field_flow.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "ui/main_window.h"

// The container type, in GLib's C conventions.
struct RerFieldFlow {
    GtkContainer parent;
    GList* children;  // owned list of the children, in order; GTK owns the widgets
};

struct RerFieldFlowClass {
    GtkContainerClass parent_class;
};

G_DEFINE_TYPE(RerFieldFlow, rer_field_flow, GTK_TYPE_CONTAINER)

namespace {

using rer::kFieldFlowColumnSpacing;
using rer::kFieldFlowRowSpacing;

// The cast is unchecked; it holds because GtkContainer is the first member of RerFieldFlow, so
// both share one address.
RerFieldFlow* flow_of(gpointer widget) { return reinterpret_cast<RerFieldFlow*>(widget); }

// One child's place in a layout, relative to the row's origin.
struct Placed {
    GtkWidget* widget = nullptr;
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
};

struct Layout {
    std::vector<Placed> placed;
    int lines = 0;
    int min_height = 0;
    int natural_height = 0;
};

struct Item {
    GtkWidget* widget;
    int min_width;
    int natural_width;
    bool expands;
    // The width the child takes on a line before the line's room is shared: an expanding child
    // may be squeezed to its minimum (the room left comes back to it), any other keeps its
    // natural width. Lines break by this width, so what an expanding list holds does not move
    // the children after it.
    int line_width() const { return expands ? min_width : natural_width; }
};

// A child also counts as expanding when something inside it has hexpand, since
// gtk_widget_compute_expand looks into containers; this is how a field with an expanding control
// gets spare room.
std::vector<Item> visible_items(RerFieldFlow* flow) {
    std::vector<Item> items;
    for (GList* l = flow->children; l != nullptr; l = l->next) {
        GtkWidget* child = GTK_WIDGET(l->data);
        if (!gtk_widget_get_visible(child)) continue;
        int min = 0;
        int natural = 0;
        gtk_widget_get_preferred_width(child, &min, &natural);
        items.push_back({child, min, natural, gtk_widget_compute_expand(child, GTK_ORIENTATION_HORIZONTAL) == TRUE});
    }
    return items;
}

// Breaks the children into lines of `width` (see Item::line_width) and places them; heights are each child's natural
// height for its width, centred in its line.
Layout lay_out(RerFieldFlow* flow, int width) {
    Layout layout;
    const std::vector<Item> items = visible_items(flow);
    size_t first = 0;
    int y = 0;
    while (first < items.size()) {
        // The longest run of children that fits at natural widths (at least one).
        size_t end = first + 1;
        int used = items[first].line_width();
        // With width 200 and line widths 80, 60 and 50, the second child brings used to 80 + 10 +
        // 60 = 150; the third would need 210, so it starts the next line.
        while (end < items.size() && used + kFieldFlowColumnSpacing + items[end].line_width() <= width) {
            used += kFieldFlowColumnSpacing + items[end].line_width();
            ++end;
        }
        std::vector<int> widths;
        for (size_t i = first; i < end; ++i) widths.push_back(items[i].line_width());
        // A lone child wider than the row shrinks, but not below its minimum: at width 100, a
        // natural 140 becomes 100 with a minimum of 60, or 120 with a minimum of 120.
        if (end - first == 1 && used > width) {
            widths[0] = std::max(items[first].min_width, width);
            used = widths[0];
        }
        int extra = std::max(0, width - used);
        int expanding = 0;
        for (size_t i = first; i < end; ++i) expanding += items[i].expands ? 1 : 0;
        int line_min = 0;
        int line_natural = 0;
        std::vector<int> heights;
        for (size_t i = first; i < end; ++i) {
            int& w = widths[i - first];
            if (items[i].expands && expanding > 0) {
                // Dividing by the children still to be served hands out the rounding remainder
                // too: 10 pixels among three give 3, 3 and 4.
                const int share = extra / expanding;
                w += share;
                extra -= share;
                --expanding;
            }
            int min = 0;
            int natural = 0;
            // The height is asked for after sharing, because it may depend on the child's final
            // width.
            gtk_widget_get_preferred_height_for_width(items[i].widget, w, &min, &natural);
            heights.push_back(natural);
            line_min = std::max(line_min, min);
            line_natural = std::max(line_natural, natural);
        }
        int x = 0;
        for (size_t i = first; i < end; ++i) {
            const int h = heights[i - first];
            layout.placed.push_back({items[i].widget, x, y + (line_natural - h) / 2, widths[i - first], h});
            x += widths[i - first] + kFieldFlowColumnSpacing;
        }
        // The heights count n - 1 gaps for n lines; y also counts a gap after the last line, where
        // no child is placed.
        const int spacing = layout.lines > 0 ? kFieldFlowRowSpacing : 0;
        layout.min_height += spacing + line_min;
        layout.natural_height += spacing + line_natural;
        y += line_natural + kFieldFlowRowSpacing;
        ++layout.lines;
        first = end;
    }
    return layout;
}

// The minimum allows for the widest child alone on a line; natural widths of 80, 60 and 50 add up
// to 80 + 10 + 60 + 10 + 50 = 210.
void preferred_width(GtkWidget* widget, int* min, int* natural) {
    *min = 0;
    *natural = 0;
    int count = 0;
    for (const Item& item : visible_items(flow_of(widget))) {
        *min = std::max(*min, item.min_width);
        *natural += (count++ > 0 ? kFieldFlowColumnSpacing : 0) + item.natural_width;
    }
}

void preferred_height_for_width(GtkWidget* widget, int width, int* min, int* natural) {
    const Layout layout = lay_out(flow_of(widget), width);
    *min = layout.min_height;
    *natural = layout.natural_height;
}

// Without a width: the height at the narrowest width, the tallest the row gets.
void preferred_height(GtkWidget* widget, int* min, int* natural) {
    int min_width = 0;
    int natural_width = 0;
    preferred_width(widget, &min_width, &natural_width);
    preferred_height_for_width(widget, min_width, min, natural);
}

void preferred_width_for_height(GtkWidget* widget, int, int* min, int* natural) {
    preferred_width(widget, min, natural);
}

GtkSizeRequestMode request_mode(GtkWidget*) { return GTK_SIZE_REQUEST_HEIGHT_FOR_WIDTH; }

void size_allocate(GtkWidget* widget, GtkAllocation* allocation) {
    gtk_widget_set_allocation(widget, allocation);
    // Binding the loop to the placed member keeps the whole temporary Layout alive until the loop
    // ends. The allocated height does not affect the placement.
    for (const Placed& p : lay_out(flow_of(widget), allocation->width).placed) {
        // The row has no window of its own, so child positions are in the parent's window
        // coordinates and need the row's origin added.
        GtkAllocation child{allocation->x + p.x, allocation->y + p.y, p.width, p.height};
        gtk_widget_size_allocate(p.widget, &child);
    }
}

void add(GtkContainer* container, GtkWidget* child) {
    RerFieldFlow* flow = flow_of(container);
    flow->children = g_list_append(flow->children, child);
    // Setting the parent sinks the child's floating reference, so the child stays alive while the
    // list holds a bare pointer.
    gtk_widget_set_parent(child, GTK_WIDGET(container));
}

void remove(GtkContainer* container, GtkWidget* child) {
    RerFieldFlow* flow = flow_of(container);
    GList* link = g_list_find(flow->children, child);
    if (link == nullptr) return;
    // Visibility is read first, since unparenting may drop the last reference to the child. A
    // hidden child took no room, so its removal needs no new layout.
    const bool was_visible = gtk_widget_get_visible(child);
    gtk_widget_unparent(child);
    flow->children = g_list_delete_link(flow->children, link);
    if (was_visible) gtk_widget_queue_resize(GTK_WIDGET(container));
}

void forall(GtkContainer* container, gboolean, GtkCallback callback, gpointer data) {
    // The callback may remove the child it is given (a destroy does).
    GList* copy = g_list_copy(flow_of(container)->children);
    for (GList* l = copy; l != nullptr; l = l->next) callback(GTK_WIDGET(l->data), data);
    g_list_free(copy);
}

GType child_type(GtkContainer*) { return GTK_TYPE_WIDGET; }

}  // namespace

static void rer_field_flow_init(RerFieldFlow* flow) {
    flow->children = nullptr;
    gtk_widget_set_has_window(GTK_WIDGET(flow), FALSE);
}

static void rer_field_flow_class_init(RerFieldFlowClass* klass) {
    GtkWidgetClass* widget_class = GTK_WIDGET_CLASS(klass);
    widget_class->get_request_mode = request_mode;
    widget_class->get_preferred_width = preferred_width;
    widget_class->get_preferred_height = preferred_height;
    widget_class->get_preferred_height_for_width = preferred_height_for_width;
    widget_class->get_preferred_width_for_height = preferred_width_for_height;
    widget_class->size_allocate = size_allocate;
    GtkContainerClass* container_class = GTK_CONTAINER_CLASS(klass);
    container_class->add = add;
    container_class->remove = remove;
    container_class->forall = forall;
    container_class->child_type = child_type;
    // GTK then adds the border width to the requests and takes it off the allocation, so the
    // layout code works on the inner area alone.
    gtk_container_class_handle_border_width(container_class);
}

// The scrolled window of fitting_scroller_new.
struct RerFittingScroller {
    GtkScrolledWindow parent;
};

struct RerFittingScrollerClass {
    GtkScrolledWindowClass parent_class;
};

G_DEFINE_TYPE(RerFittingScroller, rer_fitting_scroller, GTK_TYPE_SCROLLED_WINDOW)

namespace {

GtkSizeRequestMode scroller_request_mode(GtkWidget*) { return GTK_SIZE_REQUEST_HEIGHT_FOR_WIDTH; }

// The parent class supplies the minimum, and a natural height that stands when there is no visible
// child. Otherwise the child's natural height is used, raised to the minimum: with a minimum of
// 100, a child of 60 gives 100 and a child of 340 gives 340. The child's own minimum is not used,
// since scrolling covers the shortfall.
void scroller_height_for_width(GtkWidget* widget, int width, int* min, int* natural) {
    GTK_WIDGET_CLASS(rer_fitting_scroller_parent_class)->get_preferred_height(widget, min, natural);
    GtkWidget* child = gtk_bin_get_child(GTK_BIN(widget));
    if (child == nullptr || !gtk_widget_get_visible(child)) return;
    int child_min = 0;
    int child_natural = 0;
    gtk_widget_get_preferred_height_for_width(child, width, &child_min, &child_natural);
    *natural = std::max(*min, child_natural);
}

}  // namespace

static void rer_fitting_scroller_init(RerFittingScroller*) {}

static void rer_fitting_scroller_class_init(RerFittingScrollerClass* klass) {
    GtkWidgetClass* widget_class = GTK_WIDGET_CLASS(klass);
    widget_class->get_request_mode = scroller_request_mode;
    widget_class->get_preferred_height_for_width = scroller_height_for_width;
}

namespace rer {

GtkWidget* fitting_scroller_new(int min_height) {
    GtkWidget* scroller = GTK_WIDGET(g_object_new(rer_fitting_scroller_get_type(), nullptr));
    // Without horizontal scrolling, the content's minimum width becomes part of the scroller's own
    // width request.
    gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(scroller), GTK_POLICY_NEVER, GTK_POLICY_AUTOMATIC);
    gtk_scrolled_window_set_min_content_height(GTK_SCROLLED_WINDOW(scroller), min_height);
    return scroller;
}

GtkWidget* field_flow_new() { return GTK_WIDGET(g_object_new(rer_field_flow_get_type(), nullptr)); }

void field_flow_add(GtkWidget* row, GtkWidget* child) { gtk_container_add(GTK_CONTAINER(row), child); }

GtkWidget* field_flow_add_field(GtkWidget* row, const char* caption, GtkWidget* control) {
    GtkWidget* field = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 6);
    GtkWidget* label = make_caption(caption);
    gtk_label_set_line_wrap(GTK_LABEL(label), FALSE);
    // An underlined letter (a "_" before it) moves the keyboard focus to the control: Alt and
    // the letter.
    if (std::strchr(caption, '_') != nullptr) {
        // This replaces the label's text: "_Gain" would show as Gain with the G underlined, and
        // Alt+G would focus the control.
        gtk_label_set_text_with_mnemonic(GTK_LABEL(label), caption);
        gtk_label_set_mnemonic_widget(GTK_LABEL(label), control);
    }
    gtk_widget_set_hexpand(label, FALSE);
    gtk_box_pack_start(GTK_BOX(field), label, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(field), control, gtk_widget_get_hexpand(control), TRUE, 0);
    // The caption says what the control is to a screen reader too.
    AtkObject* accessible = gtk_widget_get_accessible(control);
    if (accessible != nullptr) {
        AtkObject* caption_accessible = gtk_widget_get_accessible(label);
        // ATK does not derive one relation from the other, so both directions are set.
        atk_object_add_relationship(accessible, ATK_RELATION_LABELLED_BY, caption_accessible);
        atk_object_add_relationship(caption_accessible, ATK_RELATION_LABEL_FOR, accessible);
    }
    field_flow_add(row, field);
    return label;
}

// Lays the row out afresh; before the first allocation GTK reports a width of 1, which puts each
// visible child on its own line.
int field_flow_line_count(GtkWidget* row) {
    return lay_out(flow_of(row), gtk_widget_get_allocated_width(row)).lines;
}

}  // namespace rer
