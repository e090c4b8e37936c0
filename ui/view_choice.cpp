/*
 * Turns the text of the wanted channel into a combo box entry and into the channel number handed
 * to the session. A user's pick arrives through the "changed" handler, while choose_view_channel
 * sets the same text from code; both end in set_view_channel. Rebuilding the list reads the wanted
 * text but leaves it as it is. build_view_choice has to run before connect_view_choice, which
 * needs the combo.
 */
#include "ui/view_choice.h"

#include <algorithm>
#include <cstdlib>

#include "dsp/audio_processor.h"
#include "ui/main_window.h"

namespace rer {

namespace {

constexpr const char* kMix = "Mix";

void fill_list(ViewChoice& v, uint16_t channels) {
    // Emptying the list and setting the active entry can emit "changed"; without this flag the
    // handler would store the fallback entry over the wanted one.
    v.filling = true;
    gtk_combo_box_text_remove_all(GTK_COMBO_BOX_TEXT(v.combo));
    gtk_combo_box_text_append_text(GTK_COMBO_BOX_TEXT(v.combo), kMix);
    for (uint16_t c = 1; c <= channels; ++c)
        gtk_combo_box_text_append_text(GTK_COMBO_BOX_TEXT(v.combo), std::to_string(c).c_str());
    v.listed = channels;
    // The wanted entry, or the first channel while the stream lacks it.
    const int wanted = view_channel_of(v.wanted);
    // Entry 0 is "Mix", so channel n sits at n + 1. A wanted "12" is channel 11: index 12 with 16
    // channels, index 1 with 2.
    const int index = wanted == kViewMix ? 0 : wanted < channels ? wanted + 1 : 1;
    gtk_combo_box_set_active(GTK_COMBO_BOX(v.combo), index);
    v.filling = false;
}

void on_view_changed_signal(GtkComboBox* combo, gpointer data) {
    MainWindow& mw = *static_cast<MainWindow*>(data);
    if (mw.view_choice.filling) return;
    gchar* text = gtk_combo_box_text_get_active_text(GTK_COMBO_BOX_TEXT(combo));
    if (text == nullptr) return;
    mw.view_choice.wanted = text;
    g_free(text);
    mw.session.set_view_channel(view_channel_of(mw.view_choice.wanted));
}

}  // namespace

int view_channel_of(const std::string& text) {
    if (text == kMix) return kViewMix;
    // At most three digits pass, which keeps atoi within int range.
    if (text.empty() || text.size() > 3 || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return 0;
    const int n = std::atoi(text.c_str());
    return n >= 1 ? n - 1 : 0;
}

GtkWidget* build_view_choice(MainWindow& mw) {
    mw.view_choice.combo = gtk_combo_box_text_new();
    gtk_widget_set_tooltip_text(mw.view_choice.combo, "The channel the waveform, the spectrum and the analyzer show");
    fill_list(mw.view_choice, 2);
    return mw.view_choice.combo;
}

void connect_view_choice(MainWindow& mw) {
    mw.view_choice.changed.reset(mw.view_choice.combo,
                                 g_signal_connect(mw.view_choice.combo, "changed", G_CALLBACK(on_view_changed_signal), &mw));
}

void refresh_view_choice(MainWindow& mw, uint16_t channels) {
    // Mono or no stream counts as two, so the list is rebuilt only when this raised count changes.
    const uint16_t n = std::max<uint16_t>(2, channels);
    if (mw.view_choice.combo != nullptr && n != mw.view_choice.listed) fill_list(mw.view_choice, n);
}

void choose_view_channel(MainWindow& mw, const std::string& text) {
    ViewChoice& v = mw.view_choice;
    // Stores the text as an entry reads: "007" becomes "7", "abc" becomes "1".
    v.wanted = view_channel_of(text) == kViewMix ? kMix : std::to_string(view_channel_of(text) + 1);
    if (v.combo != nullptr) fill_list(v, v.listed);
    // Needed here because the handler ignores the signal from fill_list.
    mw.session.set_view_channel(view_channel_of(v.wanted));
}

}  // namespace rer
