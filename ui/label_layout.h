// Placement of the text labels of a painter so that no two of them overprint each other.
//
// A painter adds every label it would like to show, each with a priority (0 is the most
// important: the ends of an axis, its decades). place_and_draw keeps the labels in priority order,
// ties in the order they were added, and leaves out any label whose box would touch one already
// kept; then it draws the kept ones in the context's current source. Boxes are the text's
// logical extents (advance width, font ascent and descent) measured with the font the context
// had when the label was added, which is also the font it is drawn with.
//
// Pure cairo, no widget; main thread only when the context belongs to a widget.
#pragma once

#include <cairo.h>

#include <string>
#include <vector>

namespace rer {

// One drawn label: its text and its box in device pixels, y growing downwards.
struct LabelBox {
    std::string text;
    double x0 = 0.0, y0 = 0.0, x1 = 0.0, y1 = 0.0;
};

// Horizontal space kept free between two labels on one line.
inline constexpr double kLabelGap = 2.0;

// True when the boxes overlap, or lie closer than kLabelGap side by side.
bool labels_touch(const LabelBox& a, const LabelBox& b);

class LabelLayout {
public:
    explicit LabelLayout(cairo_t* cr) : cr_(cr) {}

    // A label with its text origin (baseline start) at (x, y), measured with the current font.
    void add(std::string text, double x, double y, int priority);

    // Draws the labels that fit and appends their boxes to `drawn` when it is not null.
    // Restores the font the context had on entry.
    void place_and_draw(std::vector<LabelBox>* drawn);

private:
    struct Candidate {
        LabelBox box;
        double x, y;
        int priority;
        cairo_matrix_t font_matrix;
    };
    cairo_t* cr_;
    std::vector<Candidate> candidates_;
};

}  // namespace rer
