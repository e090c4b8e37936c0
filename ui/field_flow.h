// A row of the main window's controls that wraps: its children are laid out left to right and,
// when the next one does not fit, go on at the start of a new line, as words in a paragraph.
// A child takes its natural width, or its minimum when it expands horizontally (hexpand); the
// room a line has left goes to its expanding children, shared equally; a line with none keeps
// its children at the start.
// A child wider than the row on a line of its own gets the row's width, never less than its
// minimum.
//
// The row asks for height-for-width: the narrowest it can be is its widest child's minimum,
// its natural width is every child on one line. Children keep their order, which is also the
// keyboard's (Tab) order; hidden children take no room.
//
// A field is a caption and its control in one child, so that wrapping never parts them; its
// caption is one line (it never wraps, so it is never narrower than its text). A "_" in the
// caption underlines the next letter, and Alt with that letter focuses the control.
//
// Main thread only; the widgets belong to GTK.
#pragma once

#include <gtk/gtk.h>

namespace rer {

inline constexpr int kFieldFlowColumnSpacing = 10;
inline constexpr int kFieldFlowRowSpacing = 6;

// A new, empty row with kFieldFlowColumnSpacing between children and kFieldFlowRowSpacing
// between lines.
GtkWidget* field_flow_new();
// Appends `child` to the row.
void field_flow_add(GtkWidget* row, GtkWidget* child);
// Appends the field "caption control" and returns the caption label.
GtkWidget* field_flow_add_field(GtkWidget* row, const char* caption, GtkWidget* control);

// A scrolled window (vertical scrolling only) whose natural height is its child's natural height
// at the width it is given, so that a box gives it the room its wrapped rows need and no more;
// its minimum is `min_height`.
GtkWidget* fitting_scroller_new(int min_height);

// The number of lines the row's visible children take at its current allocation (0 when
// none); for tests.
int field_flow_line_count(GtkWidget* row);

}  // namespace rer
