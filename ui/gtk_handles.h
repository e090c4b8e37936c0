// Small owners for the GLib and cairo handles of the windows and painters: a timeout source, a
// signal handler connection, a cairo surface and context, and a save/restore scope. Main
// thread (or the one thread that paints) only.
#pragma once

#include <cairo.h>
#include <glib-object.h>

namespace rer {

// Owns a GLib main-context source id; removes the source when destroyed or reset.
class GlibSource {
public:
    GlibSource() = default;
    explicit GlibSource(guint id) : id_(id) {}
    ~GlibSource() { reset(); }
    GlibSource(const GlibSource&) = delete;
    GlibSource& operator=(const GlibSource&) = delete;
    GlibSource(GlibSource&& other) noexcept : id_(other.release()) {}
    GlibSource& operator=(GlibSource&& other) noexcept {
        if (this != &other) {
            reset();
            id_ = other.release();
        }
        return *this;
    }

    void reset() {
        if (id_ != 0) g_source_remove(id_);
        id_ = 0;
    }
    guint release() {
        const guint id = id_;
        id_ = 0;
        return id;
    }
    guint id() const { return id_; }

private:
    guint id_ = 0;
};

// Owns one signal handler connection. It watches its instance through a weak pointer, so it
// disconnects only while the instance is alive and the handler still connected (a destroyed
// widget has dropped its handlers already).
class SignalConnection {
public:
    SignalConnection() = default;
    ~SignalConnection() { disconnect(); }
    SignalConnection(const SignalConnection&) = delete;
    SignalConnection& operator=(const SignalConnection&) = delete;

    // Takes over handler `handler_id` of `instance`, disconnecting the one held before.
    void reset(gpointer instance, gulong handler_id) {
        disconnect();
        instance_ = instance;
        id_ = handler_id;
        if (instance_ != nullptr) g_object_add_weak_pointer(G_OBJECT(instance_), &instance_);
    }

    void disconnect() {
        if (instance_ != nullptr) {
            if (id_ != 0 && g_signal_handler_is_connected(instance_, id_)) g_signal_handler_disconnect(instance_, id_);
            g_object_remove_weak_pointer(G_OBJECT(instance_), &instance_);
        }
        instance_ = nullptr;
        id_ = 0;
    }

private:
    gpointer instance_ = nullptr;
    gulong id_ = 0;
};

// Restores the context's state when the scope ends, however the painter returns.
class CairoSaveGuard {
public:
    explicit CairoSaveGuard(cairo_t* cr) : cr_(cr) { cairo_save(cr_); }
    ~CairoSaveGuard() { cairo_restore(cr_); }
    CairoSaveGuard(const CairoSaveGuard&) = delete;
    CairoSaveGuard& operator=(const CairoSaveGuard&) = delete;

private:
    cairo_t* cr_;
};

// Owns one reference to a cairo surface (taken from a create call).
class CairoSurface {
public:
    CairoSurface() = default;
    explicit CairoSurface(cairo_surface_t* surface) : surface_(surface) {}
    ~CairoSurface() { reset(); }
    CairoSurface(const CairoSurface&) = delete;
    CairoSurface& operator=(const CairoSurface&) = delete;

    cairo_surface_t* get() const { return surface_; }
    explicit operator bool() const { return surface_ != nullptr; }
    void reset(cairo_surface_t* surface = nullptr) {
        if (surface_ != nullptr) cairo_surface_destroy(surface_);
        surface_ = surface;
    }

private:
    cairo_surface_t* surface_ = nullptr;
};

// Owns one cairo context (taken from cairo_create).
class CairoContext {
public:
    explicit CairoContext(cairo_surface_t* target) : cr_(cairo_create(target)) {}
    ~CairoContext() { cairo_destroy(cr_); }
    CairoContext(const CairoContext&) = delete;
    CairoContext& operator=(const CairoContext&) = delete;

    cairo_t* get() const { return cr_; }

private:
    cairo_t* cr_;
};

}  // namespace rer
