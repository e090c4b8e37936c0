// The main window's "View" choice: what the waveform, the spectrum and the analyzer show, "Mix"
// (the mean of the take's channels) or one channel, "1" .. "N" of the current stream.
//
// The list follows the stream's channel count (at least two); a choice the stream does not
// have (a remembered "12" before a 16-channel take starts) is kept and comes back with a stream
// that has it, the engine meanwhile showing the first channel. The choice is remembered in
// the settings ("view_channel" in group "main") and applies at once, in a take or between
// takes. Main thread only.
#pragma once

#include <gtk/gtk.h>

#include <cstdint>
#include <string>

#include "ui/gtk_handles.h"

namespace rer {

struct MainWindow;

struct ViewChoice {
    GtkWidget* combo = nullptr;
    uint16_t listed = 0;      // channels the list holds
    std::string wanted = "1";  // the choice, as its entry reads
    bool filling = false;      // the list is being rebuilt: "changed" is not a choice
    SignalConnection changed;
};

// "Mix" -> kViewMix, "3" -> 2; anything else the first channel, 0.
int view_channel_of(const std::string& text);

// The combo (with its entries for two channels), for the row of the analysis settings.
GtkWidget* build_view_choice(MainWindow& mw);
void connect_view_choice(MainWindow& mw);
// Once per status refresh: the list for a stream of `channels` channels.
void refresh_view_choice(MainWindow& mw, uint16_t channels);
// The choice by its text (the settings, tests); the engine follows at once.
void choose_view_channel(MainWindow& mw, const std::string& text);

}  // namespace rer
