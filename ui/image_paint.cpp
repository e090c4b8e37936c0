/*
 * Draws a widget into a client-side image and copies the repainted part to the widget's context.
 * begin supplies a clipped context on the image, the painter draws, and finish releases that
 * context and does the copy; a second image can hold a background that is copied in before the
 * foreground. Images are kept between paints, and a failed creation drops the image so that the
 * next paint tries again.
 */
#include "ui/image_paint.h"

namespace rer {

cairo_t* ImagePainter::begin(cairo_t* cr, int width, int height) {
    if (!image_ || width != width_ || height != height_) {
        image_.reset(cairo_image_surface_create(CAIRO_FORMAT_RGB24, width, height));
        if (cairo_surface_status(image_.get()) != CAIRO_STATUS_SUCCESS) {
            image_.reset();
            width_ = height_ = 0;
            return nullptr;
        }
        width_ = width;
        height_ = height;
    }
    cairo_t* image_cr = cairo_create(image_.get());
    // The same clip as the widget's paint: the part that GTK repaints.
    cairo_rectangle_list_t* rects = cairo_copy_clip_rectangle_list(cr);
    // A clip that cannot be expressed as rectangles gives an error status; the image context is
    // then left unclipped and the painter draws all of it.
    if (rects->status == CAIRO_STATUS_SUCCESS) {
        for (int i = 0; i < rects->num_rectangles; ++i) {
            const cairo_rectangle_t& r = rects->rectangles[i];
            cairo_rectangle(image_cr, r.x, r.y, r.width, r.height);
        }
        cairo_clip(image_cr);
    }
    cairo_rectangle_list_destroy(rects);
    return image_cr;
}

void ImagePainter::finish(cairo_t* cr, cairo_t* image_cr) {
    cairo_destroy(image_cr);
    cairo_surface_flush(image_.get());
    const CairoSaveGuard guard(cr);
    // SOURCE replaces the pixels instead of blending; the clip on cr limits the copy to the part
    // being repainted.
    cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
    cairo_set_source_surface(cr, image_.get(), 0, 0);
    cairo_paint(cr);
}

cairo_t* ImagePainter::new_background(int width, int height) {
    background_.reset(cairo_image_surface_create(CAIRO_FORMAT_RGB24, width, height));
    if (cairo_surface_status(background_.get()) != CAIRO_STATUS_SUCCESS) {
        background_.reset();
        background_width_ = background_height_ = 0;
        return nullptr;
    }
    background_width_ = width;
    background_height_ = height;
    return cairo_create(background_.get());
}

void ImagePainter::copy_background(cairo_t* image_cr) {
    const CairoSaveGuard guard(image_cr);
    cairo_set_operator(image_cr, CAIRO_OPERATOR_SOURCE);
    cairo_set_source_surface(image_cr, background_.get(), 0, 0);
    cairo_paint(image_cr);
}

namespace {
constexpr char kPainterKey[] = "rer-image-painter";
void free_painter(gpointer painter) { delete static_cast<ImagePainter*>(painter); }
}  // namespace

ImagePainter& image_painter_of(GtkWidget* widget) {
    auto* painter = static_cast<ImagePainter*>(g_object_get_data(G_OBJECT(widget), kPainterKey));
    if (painter == nullptr) {
        painter = new ImagePainter;
        // The widget owns the painter from here on: GLib calls free_painter when the widget is
        // finalized.
        g_object_set_data_full(G_OBJECT(widget), kPainterKey, painter, free_painter);
    }
    return *painter;
}

}  // namespace rer
