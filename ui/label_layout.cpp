/*
 * Measures each label as it is added, then chooses greedily by priority: a label, once kept, is
 * never displaced by a later one. The choice is finished before drawing starts, so drawing can
 * follow the order of adding.
 */
#include "ui/label_layout.h"

#include <algorithm>
#include <numeric>

namespace rer {

bool labels_touch(const LabelBox& a, const LabelBox& b) {
    // Strict comparisons let boxes meet exactly at the limit: with a.x1 = 10, b.x0 = 12 is free
    // and 11.9 touches. Vertically no gap is asked for.
    return a.x0 < b.x1 + kLabelGap && b.x0 < a.x1 + kLabelGap && a.y0 < b.y1 && b.y0 < a.y1;
}

void LabelLayout::add(std::string text, double x, double y, int priority) {
    cairo_font_extents_t font;
    cairo_font_extents(cr_, &font);
    cairo_text_extents_t ext;
    cairo_text_extents(cr_, text.c_str(), &ext);
    Candidate c;
    // Ink reaching outside the advance widens the box: advance 20, bearing 1 and width 21 give x1
    // = x + 22.
    c.box.x0 = x + std::min(0.0, ext.x_bearing);
    c.box.x1 = x + std::max(ext.x_advance, ext.x_bearing + ext.width);
    c.box.y0 = y - font.ascent;
    c.box.y1 = y + font.descent;
    c.box.text = std::move(text);
    c.x = x;
    c.y = y;
    c.priority = priority;
    cairo_get_font_matrix(cr_, &c.font_matrix);
    candidates_.push_back(std::move(c));
}

void LabelLayout::place_and_draw(std::vector<LabelBox>* drawn) {
    std::vector<size_t> order(candidates_.size());
    std::iota(order.begin(), order.end(), size_t{0});
    std::stable_sort(order.begin(), order.end(),
                     [&](size_t a, size_t b) { return candidates_[a].priority < candidates_[b].priority; });

    std::vector<bool> keep(candidates_.size(), false);
    // Points into candidates_, which must not grow or be reordered while these are in use.
    std::vector<const LabelBox*> kept;
    for (size_t i : order) {
        const LabelBox& box = candidates_[i].box;
        const bool free = std::none_of(kept.begin(), kept.end(), [&](const LabelBox* k) { return labels_touch(box, *k); });
        if (!free) continue;
        keep[i] = true;
        kept.push_back(&box);
    }

    cairo_matrix_t entry_matrix;
    cairo_get_font_matrix(cr_, &entry_matrix);
    for (size_t i = 0; i < candidates_.size(); ++i) {  // drawn in the order added
        if (!keep[i]) continue;
        const Candidate& c = candidates_[i];
        cairo_set_font_matrix(cr_, &c.font_matrix);
        cairo_move_to(cr_, c.x, c.y);
        cairo_show_text(cr_, c.box.text.c_str());
        if (drawn != nullptr) drawn->push_back(c.box);
    }
    // Showing text leaves a current point, which would otherwise start the caller's next line.
    cairo_new_path(cr_);
    cairo_set_font_matrix(cr_, &entry_matrix);
}

}  // namespace rer
