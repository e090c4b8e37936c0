#include "ui/notify.h"

#include <libnotify/notify.h>
#include <sys/stat.h>

#include <cstdlib>
#include <utility>

namespace rer {

namespace {

DesktopNotifyFn& notify_fn() {
    static DesktopNotifyFn fn;
    return fn;
}

// A session bus to reach: its address in the environment, or the per-user bus socket. Without
// one GLib would try to launch a bus of its own on the display, which a notification is not
// worth.
bool session_bus_reachable() {
    const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (address != nullptr && address[0] != '\0') return true;
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime == nullptr || runtime[0] == '\0') return false;
    struct stat st {};
    return ::stat((std::string(runtime) + "/bus").c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

}  // namespace

void set_desktop_notify_fn(DesktopNotifyFn fn) { notify_fn() = std::move(fn); }

void send_desktop_notification(const std::string& title, const std::string& body) {
    if (const DesktopNotifyFn& fn = notify_fn()) {
        fn(title, body);
        return;
    }
    if (!session_bus_reachable()) return;
    if (!notify_is_initted() && !notify_init("rer-recorder")) return;
    NotifyNotification* n = notify_notification_new(title.c_str(), body.c_str(), "audio-input-microphone");
    if (n == nullptr) return;
    GError* error = nullptr;
    if (!notify_notification_show(n, &error) && error != nullptr) g_error_free(error);
    g_object_unref(n);
}

}  // namespace rer
