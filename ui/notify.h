// Desktop notifications: one short message to the desktop's notification service, for what
// happens while nobody may be looking at the window (a take that ended by itself).
//
// Main thread only. Sending never fails the caller: without a session bus or a notification
// service the message is simply not shown (the status area says the same). Tests replace the
// sender to see what would be sent.
#pragma once

#include <functional>
#include <string>

namespace rer {

// Shows `title` with `body` (plain text) as a desktop notification of the program.
void send_desktop_notification(const std::string& title, const std::string& body);

// What send_desktop_notification calls instead of the desktop service; an empty function
// restores the service.
using DesktopNotifyFn = std::function<void(const std::string& title, const std::string& body)>;
void set_desktop_notify_fn(DesktopNotifyFn fn);

}  // namespace rer
