// Painting a widget through an image of our own.
//
// On X11, GTK 3 paints a window into an X pixmap: every cairo call of a painter becomes a
// Render request that the X server rasterises, so a trace of a thousand segments costs the X
// server more than it costs us to draw it. Drawn into a client-side image surface instead,
// the painter runs in this process (pixman) and the X server receives one image of the part
// being repainted (through shared memory where the server offers it).
//
// Main thread only (the thread that paints the widget). The image is kept between paints and
// made anew when the size changes.
#pragma once

#include <cairo.h>
#include <gtk/gtk.h>

#include <string>

#include "ui/gtk_handles.h"

namespace rer {

class ImagePainter {
public:
    ImagePainter() = default;
    ImagePainter(const ImagePainter&) = delete;
    ImagePainter& operator=(const ImagePainter&) = delete;

    // Calls draw(image_cr) with a context on the width x height image (RGB24: the painters
    // given here cover their whole area), clipped to the rectangles `cr` is clipped to, then
    // copies those rectangles of the image onto `cr`. A painter that ignores the clip still
    // draws the right picture; the clip only saves the parts not repainted.
    template <typename Draw>
    void paint(cairo_t* cr, int width, int height, Draw&& draw) {
        if (width <= 0 || height <= 0) return;
        cairo_t* image_cr = begin(cr, width, height);
        if (image_cr == nullptr) return;
        draw(image_cr);
        finish(cr, image_cr);
    }

    // What a background depends on besides the size, as its painter words it.
    using BackgroundKey = std::string;

    // As paint(), with a background kept in an image of its own: draw_background(image_cr) runs
    // only when the size or `key` changed since the last call, and every paint starts from a
    // copy of it before draw_foreground(image_cr). The two together must paint what one
    // painter drawing both would.
    template <typename Background, typename Foreground>
    void paint_over(cairo_t* cr, int width, int height, const BackgroundKey& key, Background&& draw_background,
                    Foreground&& draw_foreground) {
        if (width <= 0 || height <= 0) return;
        if (!background_ || width != background_width_ || height != background_height_ || key != background_key_) {
            cairo_t* bg = new_background(width, height);
            if (bg == nullptr) return;
            draw_background(bg);
            cairo_destroy(bg);
            background_key_ = key;
            background_redraws_++;
        }
        paint(cr, width, height, [&](cairo_t* image_cr) {
            copy_background(image_cr);
            draw_foreground(image_cr);
        });
    }
    // How often paint_over drew its background (tests).
    uint64_t background_redraws() const { return background_redraws_; }

    // The image of the last paint (tests); null before the first.
    cairo_surface_t* image() const { return image_.get(); }

private:
    cairo_t* begin(cairo_t* cr, int width, int height);
    void finish(cairo_t* cr, cairo_t* image_cr);

    cairo_t* new_background(int width, int height);
    void copy_background(cairo_t* image_cr);

    CairoSurface image_;
    int width_ = 0, height_ = 0;
    CairoSurface background_;
    int background_width_ = 0, background_height_ = 0;
    BackgroundKey background_key_{};
    uint64_t background_redraws_ = 0;
};

// The painter kept with `widget` (made at the first call, freed with the widget).
ImagePainter& image_painter_of(GtkWidget* widget);

}  // namespace rer
