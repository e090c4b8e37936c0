/*
 * Runs the analyzer window: builds its GTK controls, passes their values to analysis_ and paints
 * the result as a plot. Spectra enter through update, which feeds analysis_ and asks for a
 * repaint; on_draw then takes a fresh RtaView and paints it, and the CSV and PNG exports take
 * views of their own. The widget pointers also tell whether the window exists: on_destroy nulls
 * them, after which show, hide, set_title and the redraw requests do nothing while analysis_ still
 * accepts data. drawn_background_key_ ties painting to invalidation, so that a new frame can
 * repaint the plot rectangle alone.
 */
#include "ui/rta.h"

#include <cerrno>
#include <cmath>
#include <climits>
#include <cstdlib>
#include <memory>

#include "dsp/rta_csv.h"
#include "ui/dialogs.h"
#include "ui/gtk_handles.h"
#include "ui/image_paint.h"
#include "ui/rta_plot.h"

namespace rer {

namespace {

constexpr const char* kWindowTitle = "RTA - Fractional Octave Response";

// The number is parsed from the entry's text by parse_avg_entry, so entries can be added or
// reordered here without touching the handler, apart from the initial index in build_window.
constexpr const char* kAvgEntries[] = {"1", "3", "5", "8", "16", "32"};
// Paired by position with kResolutionValues: row 4, "1/12 octave", gives 12 bands per octave. A
// change to one list needs the same change in the other and in the bound of on_resolution_changed.
constexpr const char* kResolutionEntries[] = {"1/1 octave", "1/3 octave", "1/6 octave",
                                               "1/8 octave", "1/12 octave", "1/24 octave"};
constexpr int32_t kResolutionValues[] = {1, 3, 6, 8, 12, 24};
// The handlers for this list and for the calibration and smoothing lists pass the row index itself
// to analysis_, so the order of the entries is part of their meaning.
constexpr const char* kWeightingEntries[] = {"Z", "A", "C"};
constexpr const char* kCalEntries[] = {"Off", "1000 Hz = 0 dB", "240 Hz = 0 dB"};
constexpr const char* kSmoothingEntries[] = {"Off", "1/24 oct", "1/12 oct", "1/6 oct", "1/3 oct"};
// The limits are repeated as numbers in on_y_range_changed, which picks them by row.
constexpr const char* kYRangeEntries[] = {"-140 to +40 dB", "-40 to +40 dB", "-20 to +20 dB", "-10 to +10 dB"};

struct GFreeDeleter {
    void operator()(gchar* p) const { g_free(p); }
};

// Each handler is connected with the Rta as its user data, so this cast is valid as long as the
// object outlives its connections.
Rta* self_of(gpointer data) { return static_cast<Rta*>(data); }

// The hook is shared by the whole process. While it is empty, run_save_dialog shows the real file
// chooser.
SaveDialogHook& save_dialog_hook() {
    static SaveDialogHook hook;
    return hook;
}

// Writes `data` through a temporary file in the same folder and a rename.
bool write_file(const std::string& path, const std::string& data, std::string* error) {
    GError* raw = nullptr;
    if (g_file_set_contents(path.c_str(), data.data(), static_cast<gssize>(data.size()), &raw)) return true;
    if (error != nullptr) *error = raw != nullptr ? raw->message : "cannot write";
    if (raw != nullptr) g_error_free(raw);
    return false;
}

// cairo hands over the encoded picture in pieces, in order, and this appends each to the string
// given as closure.
cairo_status_t append_png(void* closure, const unsigned char* data, unsigned int length) {
    static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(data), length);
    return CAIRO_STATUS_SUCCESS;
}

// The parent is null once the window has been destroyed; the message is then shown without one.
void show_save_error(GtkWidget* parent, const std::string& path, const std::string& error) {
    MessageDialogRequest request;
    request.parent = parent != nullptr ? GTK_WINDOW(parent) : nullptr;
    request.type = GTK_MESSAGE_ERROR;
    request.text = "Could not save " + path + ": " + error;
    run_message_dialog(request);
}

// The array's length is taken from its type. The selection is set after the entries are in,
// because an index without a row would select nothing.
template <size_t N>
GtkWidget* make_text_combo(const char* const (&entries)[N], int active) {
    GtkWidget* combo = gtk_combo_box_text_new();
    for (const char* entry : entries) gtk_combo_box_text_append_text(GTK_COMBO_BOX_TEXT(combo), entry);
    gtk_combo_box_set_active(GTK_COMBO_BOX(combo), active);
    return combo;
}

void pack_fixed(GtkWidget* box, GtkWidget* child) { gtk_box_pack_start(GTK_BOX(box), child, FALSE, FALSE, 0); }

void pack_label(GtkWidget* box, const char* text) { pack_fixed(box, gtk_label_new(text)); }

// Decimal number at the start of an "Avg FFT:" entry; 8 when there is no positive number.
int32_t parse_avg_entry(const char* text) {
    // strtol sets errno on overflow but does not reset it on success, so an old value would make a
    // good number look bad.
    errno = 0;
    const long n = std::strtol(text, nullptr, 10);
    if (errno != 0 || n <= 0 || n > INT32_MAX) return 8;
    return static_cast<int32_t>(n);
}

}  // namespace

// nullopt means that the user cancelled or that the choice has no local path. The name is returned
// as typed: the pattern filters the list of files and adds no extension.
std::optional<std::string> run_save_dialog(const SaveDialogRequest& request) {
    if (const SaveDialogHook& hook = save_dialog_hook()) return hook(request);
    GtkWidget* dialog = gtk_file_chooser_dialog_new(request.title.c_str(), request.parent, GTK_FILE_CHOOSER_ACTION_SAVE,
                                                    "_Cancel", GTK_RESPONSE_CANCEL, "_Save", GTK_RESPONSE_ACCEPT,
                                                    nullptr);
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    // The chooser asks before an existing file is replaced; the write functions themselves replace
    // it without a question.
    gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    gtk_file_chooser_set_current_name(chooser, request.suggested_name.c_str());
    if (!request.pattern.empty()) {
        GtkFileFilter* filter = gtk_file_filter_new();  // owned by the chooser once added
        gtk_file_filter_set_name(filter, request.filter_name.c_str());
        gtk_file_filter_add_pattern(filter, request.pattern.c_str());
        gtk_file_chooser_add_filter(chooser, filter);
    }
    std::optional<std::string> path;
    // Runs a nested main loop until the user answers, so spectra can keep arriving and the window
    // can change in the meantime. Callers should read their state again afterwards.
    if (gtk_dialog_run(GTK_DIALOG(dialog)) == GTK_RESPONSE_ACCEPT) {
        gchar* name = gtk_file_chooser_get_filename(chooser);
        if (name != nullptr) path = name;
        // The chooser allocates the name for the caller. g_free accepts null, so the case without
        // a name needs no branch.
        g_free(name);
    }
    gtk_widget_destroy(dialog);
    return path;
}

void set_save_dialog_hook(SaveDialogHook hook) { save_dialog_hook() = std::move(hook); }

// The destructor does not run for an object whose constructor throws, so a failure cleans up here.
// The handlers go first, newest to oldest, so that destroying the half-built window cannot call
// back into this object. The window pointer is saved because clear_handles nulls it.
Rta::Rta() {
    try {
        build_window();
        set_sample_rate(48000);
    } catch (...) {
        for (auto it = connections_.rbegin(); it != connections_.rend(); ++it) it->disconnect();
        GtkWidget* window = rta_window;
        clear_handles();
        if (window != nullptr) gtk_widget_destroy(window);
        throw;
    }
}

Rta::~Rta() {
    clear_handles();
    // connections_ is the last member, so its handlers are disconnected before anything else
    // goes away; the widgets stay with GTK.
}

// Drops the pointers without destroying a widget. A new widget member belongs in this list too, or
// it would dangle after on_destroy.
void Rta::clear_handles() {
    rta_window = nullptr;
    vbox = nullptr;
    control_row = nullptr;
    avg_combo = nullptr;
    resolution_combo = nullptr;
    weighting_combo = nullptr;
    cal_combo = nullptr;
    y_range_combo = nullptr;
    smoothing_combo = nullptr;
    bars_check = nullptr;
    alpha_scale = nullptr;
    plot_area = nullptr;
    csv_button = nullptr;
    png_button = nullptr;
}

// The initial selections below are not sent to analysis_, because the handlers are connected last.
// They have to agree with the settings analysis_ starts with, or the controls would show something
// else than the plot uses.
void Rta::build_window() {
    rta_window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(rta_window), kWindowTitle);
    gtk_window_set_default_size(GTK_WINDOW(rta_window), 1380, 620);
    gtk_window_set_resizable(GTK_WINDOW(rta_window), TRUE);

    vbox = gtk_box_new(GTK_ORIENTATION_VERTICAL, 6);
    gtk_widget_set_margin_start(vbox, 8);
    gtk_widget_set_margin_end(vbox, 8);
    gtk_widget_set_margin_top(vbox, 8);
    gtk_widget_set_margin_bottom(vbox, 8);
    gtk_container_add(GTK_CONTAINER(rta_window), vbox);

    // The row scrolls sideways rather than hold the window wider than the screen allows.
    GtkWidget* row_scroller = gtk_scrolled_window_new(nullptr, nullptr);
    gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(row_scroller), GTK_POLICY_AUTOMATIC, GTK_POLICY_NEVER);
    gtk_scrolled_window_set_propagate_natural_height(GTK_SCROLLED_WINDOW(row_scroller), TRUE);
    pack_fixed(vbox, row_scroller);
    control_row = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 8);
    gtk_container_add(GTK_CONTAINER(row_scroller), control_row);

    // Every combo gets its entries and its initial selection before any handler is connected,
    // so building the window changes no setting.
    avg_combo = make_text_combo(kAvgEntries, 3);
    resolution_combo = make_text_combo(kResolutionEntries, 3);
    weighting_combo = make_text_combo(kWeightingEntries, 0);
    cal_combo = make_text_combo(kCalEntries, 0);
    smoothing_combo = make_text_combo(kSmoothingEntries, 2);
    y_range_combo = make_text_combo(kYRangeEntries, 0);

    pack_label(control_row, "Avg FFT:");
    pack_fixed(control_row, avg_combo);
    pack_label(control_row, "Resolution:");
    pack_fixed(control_row, resolution_combo);
    pack_label(control_row, "Weight:");
    pack_fixed(control_row, weighting_combo);
    pack_label(control_row, "Cal:");
    pack_fixed(control_row, cal_combo);
    pack_label(control_row, "Smooth:");
    pack_fixed(control_row, smoothing_combo);
    pack_label(control_row, "Y Range:");
    pack_fixed(control_row, y_range_combo);

    bars_check = gtk_check_button_new_with_label("Bars");
    gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(bars_check), TRUE);
    pack_fixed(control_row, bars_check);

    pack_label(control_row, "Bar \xCE\xB1:");
    alpha_scale = gtk_scale_new_with_range(GTK_ORIENTATION_HORIZONTAL, 0.0, 1.0, 0.01);
    // The slider takes its start from the analysis, so this default has one source, unlike the
    // combos' row numbers.
    gtk_range_set_value(GTK_RANGE(alpha_scale), bar_alpha());
    gtk_scale_set_draw_value(GTK_SCALE(alpha_scale), FALSE);
    gtk_widget_set_size_request(alpha_scale, 100, -1);
    pack_fixed(control_row, alpha_scale);

    GtkWidget* caption = gtk_label_new("Fractional-octave response, 20 Hz \xE2\x80\x93 20 kHz");
    gtk_label_set_xalign(GTK_LABEL(caption), 0.0f);
    gtk_label_set_ellipsize(GTK_LABEL(caption), PANGO_ELLIPSIZE_END);  // gives way when the window narrows
    gtk_widget_set_hexpand(caption, TRUE);
    gtk_box_pack_start(GTK_BOX(control_row), caption, TRUE, TRUE, 0);

    // The exports sit in a row of their own under the controls, so the control row still fits
    // the window's default width.
    GtkWidget* export_row = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 8);
    pack_fixed(vbox, export_row);
    csv_button = gtk_button_new_with_mnemonic("Save _CSV");
    gtk_widget_set_tooltip_text(csv_button, "Save the band levels shown as CSV");
    pack_fixed(export_row, csv_button);
    png_button = gtk_button_new_with_mnemonic("Save _PNG");
    gtk_widget_set_tooltip_text(png_button, "Save the plot as a PNG picture");
    pack_fixed(export_row, png_button);

    plot_area = gtk_drawing_area_new();
    gtk_widget_set_hexpand(plot_area, TRUE);
    gtk_widget_set_vexpand(plot_area, TRUE);
    // The plot takes the room the window gives it; the request only keeps it readable.
    gtk_widget_set_size_request(plot_area, 480, 260);
    AtkObject* accessible = gtk_widget_get_accessible(plot_area);
    atk_object_set_name(accessible, "Fractional-octave response");
    atk_object_set_description(accessible, "Band levels in dB over 20 Hz to 20 kHz");
    // A drawing area does not receive pointer motion or leave events by default; without this mask
    // on_motion and on_leave would not be called.
    gtk_widget_add_events(plot_area, GDK_POINTER_MOTION_MASK | GDK_LEAVE_NOTIFY_MASK);
    gtk_box_pack_start(GTK_BOX(vbox), plot_area, TRUE, TRUE, 0);

    connect_handlers();
}

// at() is evaluated before the handler is connected, so a slot beyond the array throws without
// leaving a connection behind. Each slot owns one connection; a reused number would replace the
// earlier one.
void Rta::connect(size_t slot, gpointer instance, const char* signal, GCallback handler) {
    connections_.at(slot).reset(instance, g_signal_connect(instance, signal, handler, this));
}

// Slots are numbered without gaps from 0 to 14. A new signal needs a new number and room for it in
// connections_.
void Rta::connect_handlers() {
    connect(0, rta_window, "delete-event", G_CALLBACK(on_delete));
    connect(1, rta_window, "destroy", G_CALLBACK(on_destroy));
    connect(2, avg_combo, "changed", G_CALLBACK(on_avg_changed));
    connect(3, resolution_combo, "changed", G_CALLBACK(on_resolution_changed));
    connect(4, weighting_combo, "changed", G_CALLBACK(on_weighting_changed));
    connect(5, cal_combo, "changed", G_CALLBACK(on_cal_changed));
    connect(6, smoothing_combo, "changed", G_CALLBACK(on_smoothing_changed));
    connect(7, y_range_combo, "changed", G_CALLBACK(on_y_range_changed));
    connect(8, bars_check, "toggled", G_CALLBACK(on_bars_toggled));
    connect(9, alpha_scale, "value-changed", G_CALLBACK(on_alpha_changed));
    connect(10, plot_area, "draw", G_CALLBACK(on_draw));
    connect(11, plot_area, "motion-notify-event", G_CALLBACK(on_motion));
    connect(12, plot_area, "leave-notify-event", G_CALLBACK(on_leave));
    connect(13, csv_button, "clicked", G_CALLBACK(on_save_csv));
    connect(14, png_button, "clicked", G_CALLBACK(on_save_png));
}

void Rta::request_redraw() {
    if (plot_area != nullptr) gtk_widget_queue_draw(plot_area);
}

// Frames below 8 FFT points or 8000 Hz, and empty spectra, are dropped before they touch the
// analysis or the screen. The rate is set before the spectrum is added, so the frame is taken in
// under its own rate.
void Rta::update(std::span<const float> spectrum, uint32_t fft_size, uint32_t sample_rate) {
    if (spectrum.empty() || fft_size <= 7 || sample_rate <= 7999) return;
    set_sample_rate(sample_rate);
    analysis_.accumulate_frame(spectrum, fft_size, sample_rate);
    analysis_.finish_frame();
    request_data_redraw();
}

// The whole area is repainted when the pointer is over the plot, when nothing has been drawn yet,
// or when the background would come out different from the one on screen. Otherwise the labels
// around the plot are still right and the plot rectangle is enough, which matters because this
// runs for each accepted spectrum.
void Rta::request_data_redraw() {
    if (plot_area == nullptr) return;
    GtkAllocation a;
    gtk_widget_get_allocation(plot_area, &a);
    if (hover_active || drawn_background_key_.empty() || plot_background_key(take_view()) != drawn_background_key_) {
        gtk_widget_queue_draw(plot_area);
        return;
    }
    // The curve's 2 px line and its joins reach a little past the rectangle's edges.
    const PlotRect r = plot_rect(a.width, a.height);
    // The rectangle is rounded outwards and widened by 3 px on each side. With a left edge at 50.5
    // and a right edge at 950.2, x0 is 47 and the width 954 - 47 = 907.
    const int x0 = static_cast<int>(std::floor(r.x)) - 3, y0 = static_cast<int>(std::floor(r.y)) - 3;
    gtk_widget_queue_draw_area(plot_area, x0, y0, static_cast<int>(std::ceil(r.right())) + 3 - x0,
                               static_cast<int>(std::ceil(r.bottom())) + 3 - y0);
}

void Rta::set_sample_rate(uint32_t rate) {
    analysis_.set_sample_rate(rate);
}

void Rta::set_window(FftWindowType type, float kaiser_beta) {
    analysis_.set_window(type, kaiser_beta);
}

void Rta::set_mic_correction(std::shared_ptr<const MicCalibration> correction) {
    analysis_.set_mic_correction(std::move(correction));
}

// Asks for the repaint itself, unlike the setters of the plot controls below, whose signal
// handlers do it.
void Rta::set_level_calibration(const LevelCalibration& level) {
    analysis_.set_level_calibration(level);
    if (plot_area != nullptr) gtk_widget_queue_draw(plot_area);
}

// From here to set_bar_alpha the setters change the analysis alone: they neither move the matching
// control nor ask for a repaint. Code that calls them directly has to call request_redraw to show
// the change at once.
void Rta::set_avg_frames(int32_t n) {
    analysis_.set_avg_frames(n);
}

void Rta::set_bands_per_octave(int32_t b) {
    analysis_.set_bands_per_octave(b);
}

void Rta::set_weighting(int32_t w) {
    analysis_.set_weighting(w);
}

void Rta::set_cal_mode(int32_t m) {
    analysis_.set_cal_mode(m);
}

void Rta::set_smoothing(int32_t s) {
    analysis_.set_smoothing(s);
}

void Rta::set_y_range(double min_db, double max_db) {
    analysis_.set_y_range(min_db, max_db);
}

void Rta::set_show_bars(bool on) {
    analysis_.set_show_bars(on);
}

void Rta::set_bar_alpha(double a) {
    analysis_.set_bar_alpha(a);
}

int32_t Rta::avg_frames() const {
    return analysis_.avg_frames();
}

int32_t Rta::bands_per_octave() const {
    return analysis_.bands_per_octave();
}

int32_t Rta::weighting() const {
    return analysis_.weighting();
}

int32_t Rta::cal_mode() const {
    return analysis_.cal_mode();
}

int32_t Rta::smoothing() const {
    return analysis_.smoothing();
}

double Rta::y_min_db() const {
    return analysis_.y_min_db();
}

double Rta::y_max_db() const {
    return analysis_.y_max_db();
}

bool Rta::show_bars() const {
    return analysis_.show_bars();
}

double Rta::bar_alpha() const {
    return analysis_.bar_alpha();
}

RtaView Rta::take_view() const {
    return analysis_.take_view();
}

size_t Rta::history_size() const {
    return analysis_.history_size();
}

// visible_ is kept by show, hide and on_destroy. Code that hides the widget by another way would
// leave it wrong.
void Rta::show() {
    if (rta_window == nullptr) return;
    gtk_widget_show_all(rta_window);
    visible_ = true;
}

void Rta::hide() {
    if (rta_window == nullptr) return;
    gtk_widget_hide(rta_window);
    visible_ = false;
}

void Rta::set_visible(bool on) {
    if (on) {
        show();
    } else {
        hide();
    }
}

void Rta::set_title(const char* text) {
    if (text != nullptr && rta_window != nullptr) gtk_window_set_title(GTK_WINDOW(rta_window), text);
}

// Closing the window goes through hide, so the widgets, their settings and the analysis are still
// there at the next show.
gboolean Rta::on_delete(GtkWidget*, GdkEvent*, gpointer self) {
    self_of(self)->hide();
    return TRUE;  // keep the window; it is only hidden
}

// Reached when GTK really destroys the window, for example at the program's end. The pointers are
// nulled at once, so a later update or export does not touch freed widgets.
void Rta::on_destroy(GtkWidget*, gpointer self) {
    Rta* rta = self_of(self);
    rta->visible_ = false;
    rta->clear_handles();
}

void Rta::on_avg_changed(GtkComboBox* combo, gpointer self) {
    // The text is allocated for the caller, and the deleter frees it on both ways out.
    const std::unique_ptr<gchar, GFreeDeleter> text(gtk_combo_box_text_get_active_text(GTK_COMBO_BOX_TEXT(combo)));
    if (!text) return;
    Rta* rta = self_of(self);
    rta->set_avg_frames(parse_avg_entry(text.get()));
    rta->request_redraw();
}

void Rta::on_resolution_changed(GtkComboBox* combo, gpointer self) {
    const int index = gtk_combo_box_get_active(combo);
    // No selection (-1) gives 8 bands per octave, the same as the row selected at first.
    const int32_t bands = index >= 0 && index < 6 ? kResolutionValues[index] : 8;
    Rta* rta = self_of(self);
    rta->set_bands_per_octave(bands);
    rta->request_redraw();
}

void Rta::on_weighting_changed(GtkComboBox* combo, gpointer self) {
    const int index = gtk_combo_box_get_active(combo);
    Rta* rta = self_of(self);
    // Rows 1 and 2 are used directly as the weighting's number; row 0 and no selection both mean
    // Z.
    rta->set_weighting(index == 1 || index == 2 ? index : kWeightingZ);
    rta->request_redraw();
}

void Rta::on_cal_changed(GtkComboBox* combo, gpointer self) {
    const int index = gtk_combo_box_get_active(combo);
    Rta* rta = self_of(self);
    // Rows 1 and 2 select the reference at 1000 Hz and at 240 Hz; anything else turns the
    // calibration off.
    rta->set_cal_mode(index == 1 || index == 2 ? index : kCalOff);
    rta->request_redraw();
}

void Rta::on_smoothing_changed(GtkComboBox* combo, gpointer self) {
    const int index = gtk_combo_box_get_active(combo);
    Rta* rta = self_of(self);
    // Row 0 and no selection both mean no smoothing. Row 2, for example, is 1/12 octave.
    rta->set_smoothing(index >= 1 && index <= 4 ? index : 0);
    rta->request_redraw();
}

void Rta::on_y_range_changed(GtkComboBox* combo, gpointer self) {
    Rta* rta = self_of(self);
    switch (gtk_combo_box_get_active(combo)) {
        case 1: rta->set_y_range(-40.0, 40.0); break;
        case 2: rta->set_y_range(-20.0, 20.0); break;
        case 3: rta->set_y_range(-10.0, 10.0); break;
        // Covers row 0 and the case without a selection.
        default: rta->set_y_range(-140.0, 40.0); break;
    }
    rta->request_redraw();
}

void Rta::on_bars_toggled(GtkToggleButton* button, gpointer self) {
    Rta* rta = self_of(self);
    rta->set_show_bars(gtk_toggle_button_get_active(button) != FALSE);
    rta->request_redraw();
}

void Rta::on_alpha_changed(GtkRange* range, gpointer self) {
    Rta* rta = self_of(self);
    rta->set_bar_alpha(gtk_range_get_value(range));
    rta->request_redraw();
}

// Takes one view and uses it for the key, the background and the foreground, so the three agree
// within a paint.
gboolean Rta::on_draw(GtkWidget* widget, cairo_t* cr, gpointer self) {
    Rta* rta = self_of(self);
    GtkAllocation allocation;
    gtk_widget_get_allocation(widget, &allocation);
    const RtaView view = rta->take_view();
    const RtaHover hover{rta->hover_active, rta->hover_x, rta->hover_y};
    // The panel, grid and labels are kept while the size, the dB range and the status line stay.
    const int w = allocation.width, h = allocation.height;
    // Recorded here, where the background reaches the screen, so request_data_redraw compares
    // against what was really drawn. Any input that changes the background has to be part of this
    // key, or a frame would repaint the plot over outdated labels.
    rta->drawn_background_key_ = plot_background_key(view);
    // Both callbacks capture locals by reference, so they are meant to run within this call.
    image_painter_of(widget).paint_over(
        cr, w, h, rta->drawn_background_key_, [&](cairo_t* image) { draw_plot_background(image, w, h, view); },
        [&](cairo_t* image) { draw_plot_foreground(image, w, h, view, hover); });
    return FALSE;
}

// Writes the view as it is at the moment of the call. Having no data is reported as an error and
// leaves an existing file untouched.
bool Rta::export_csv(const std::string& path, std::string* error) const {
    const RtaView view = take_view();
    if (!view.has_data || view.bands.empty()) {
        if (error != nullptr) *error = "the analyzer has no data yet";
        return false;
    }
    return write_file(path, rta_csv(view.bands, view.smoothed_db), error);
}

// Draws into an image of its own rather than copying the screen, so it works with the window
// hidden or destroyed and leaves out the pointer's readout.
bool Rta::export_png(const std::string& path, int width, int height, std::string* error) const {
    if (width <= 0 || height <= 0) {
        if (error != nullptr) *error = "empty picture";
        return false;
    }
    const RtaView view = take_view();
    const CairoSurface surface(cairo_image_surface_create(CAIRO_FORMAT_RGB24, width, height));
    {
        // The inner scope ends the drawing context before the surface is encoded.
        const CairoContext cr(surface.get());
        draw_plot(cr.get(), width, height, view, RtaHover{});
    }
    std::string png;
    // The picture is encoded in memory first, so an encoding failure is found before the file is
    // touched. If the surface could not be created, for instance because it is too large, its
    // status comes back here as well.
    const cairo_status_t status = cairo_surface_write_to_png_stream(surface.get(), append_png, &png);
    if (status != CAIRO_STATUS_SUCCESS) {
        if (error != nullptr) *error = cairo_status_to_string(status);
        return false;
    }
    return write_file(path, png, error);
}

void Rta::save_csv_clicked() {
    // Nothing is asked for while there is nothing to save: the answer is a message instead of a
    // file chooser whose choice would only end in an error.
    if (!take_view().has_data) {
        MessageDialogRequest message;
        message.parent = rta_window != nullptr ? GTK_WINDOW(rta_window) : nullptr;
        message.type = GTK_MESSAGE_INFO;
        message.title = "Save CSV";
        message.text = kNothingToSaveText;
        run_message_dialog(message);
        return;
    }
    SaveDialogRequest request;
    request.parent = rta_window != nullptr ? GTK_WINDOW(rta_window) : nullptr;
    request.title = "Save CSV";
    request.suggested_name = "rta.csv";
    request.filter_name = "CSV files";
    request.pattern = "*.csv";
    const std::optional<std::string> path = run_save_dialog(request);
    if (!path) return;
    std::string error;
    // The view is taken now, after the file chooser has closed, so the file holds the levels of
    // this moment and not those of the click. rta_window is read again too, as it may have been
    // nulled meanwhile.
    if (!export_csv(*path, &error)) show_save_error(rta_window, *path, error);
}

// Saves at the size the plot has on screen, or at the fixed export size while the plot is not
// realized and so has no useful allocation. Unlike the CSV export it does not require data: an
// empty plot is still a picture.
void Rta::save_png_clicked() {
    int width = kRtaPlotExportWidth;
    int height = kRtaPlotExportHeight;
    // The size is taken before the chooser opens, so resizing the window behind it does not change
    // the picture's size.
    if (plot_area != nullptr && gtk_widget_get_realized(plot_area)) {
        width = gtk_widget_get_allocated_width(plot_area);
        height = gtk_widget_get_allocated_height(plot_area);
    }
    SaveDialogRequest request;
    request.parent = rta_window != nullptr ? GTK_WINDOW(rta_window) : nullptr;
    request.title = "Save PNG";
    request.suggested_name = "rta.png";
    request.filter_name = "PNG pictures";
    request.pattern = "*.png";
    const std::optional<std::string> path = run_save_dialog(request);
    if (!path) return;
    std::string error;
    if (!export_png(*path, width, height, &error)) show_save_error(rta_window, *path, error);
}

void Rta::on_save_csv(GtkButton*, gpointer self) { self_of(self)->save_csv_clicked(); }
void Rta::on_save_png(GtkButton*, gpointer self) { self_of(self)->save_png_clicked(); }

// Event coordinates are relative to the plot area, the same space on_draw paints in, so they are
// stored unchanged. While the flag is set, each new spectrum repaints the whole area.
gboolean Rta::on_motion(GtkWidget*, GdkEventMotion* event, gpointer self) {
    Rta* rta = self_of(self);
    rta->hover_x = event->x;
    rta->hover_y = event->y;
    rta->hover_active = true;
    rta->request_redraw();
    return TRUE;
}

// The last position stays stored but is not in use while the flag is off. The repaint removes the
// readout, and later spectra can go back to repainting the plot rectangle alone.
gboolean Rta::on_leave(GtkWidget*, GdkEventCrossing*, gpointer self) {
    Rta* rta = self_of(self);
    rta->hover_active = false;
    rta->request_redraw();
    return TRUE;
}

}  // namespace rer
