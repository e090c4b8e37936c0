// The analyzer's "Save CSV" and "Save PNG": through the buttons, with the save dialog answered by
// a hook; the CSV against rer-analyze of the same audio, the PNG read back by cairo.
#include <gtest/gtest.h>
#include <sndfile.h>
#include <sys/wait.h>

#include <algorithm>
#include <clocale>
#include <cmath>
#include <cstdio>
#include <memory>
#include <numbers>
#include <random>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "dsp/audio_processor.h"
#include "tests/support/temp_dir.h"
#include "ui/dialogs.h"
#include "ui/rta.h"

namespace rer {
namespace {

using test::TempDir;

// Drives a real Rta window inside the test process and compares what its export buttons write with
// independent readings of the same audio. Samples go block by block through an AudioProcessor into
// the Rta, a button click then runs the export, and hooks supply the file name and record the
// messages. The resulting file is read back and checked against the command-line tool's output,
// the expected text form or the size of the plot on screen. GTK must be initialised before an Rta
// is made, and since no main loop runs, the tests have to handle pending events themselves.
constexpr uint32_t kRate = 48000;
// One block is 4096 / 48000 s, about 85 ms. Neither argument string in the comparison test names
// an FFT size or a window, so this value and the Hann window set in feed have to agree with what
// the tool uses unasked.
constexpr uint32_t kFft = 4096;

// The iteration call does not block, so this returns once the queue is empty; it does not wait for
// events still on their way from the X server.
void run_pending_events() {
    while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
}

// Two seconds of two tones and some noise, mono, as 32-bit float WAV.
std::vector<float> write_test_audio(const std::string& path) {
    std::vector<float> samples(2 * kRate);
    // The fixed seed gives the same noise on each run, so a mismatch can be reproduced.
    std::mt19937 rng(3);
    std::normal_distribution<float> noise(0.0f, 0.01f);
    for (size_t i = 0; i < samples.size(); ++i) {
        const double t = static_cast<double>(i) / kRate;
        samples[i] = static_cast<float>(0.3 * std::sin(2 * std::numbers::pi * 1000.0 * t) +
                                        0.1 * std::sin(2 * std::numbers::pi * 125.0 * t)) + noise(rng);
    }
    SF_INFO info{};
    info.samplerate = kRate;
    info.channels = 1;
    // Float samples are stored as they are, without rounding to integers, so the tool reads the
    // values that the returned vector feeds to the window.
    info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
    SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
    EXPECT_NE(f, nullptr) << sf_strerror(nullptr);
    // The function returns a value, so gtest's ASSERT macros cannot be used here; the failure is
    // recorded and the caller still gets its samples.
    if (f == nullptr) return samples;
    EXPECT_EQ(sf_writef_float(f, samples.data(), static_cast<sf_count_t>(samples.size())),
              static_cast<sf_count_t>(samples.size()));
    sf_close(f);
    return samples;
}

// A status of -1 means that the tool could not be started or did not exit by itself, for example
// because a signal ended it.
struct ToolRun {
    int status = -1;
    std::string out;
    std::string err;
};

// popen delivers only standard output, so standard error goes to err_path and is read after
// pclose, when the command has ended. Both arguments reach the shell unquoted, so paths in them
// must contain no blanks.
ToolRun run_analyze(const std::string& args, const std::string& err_path) {
    ToolRun r;
    const std::string cmd = std::string(RER_BINARY_DIR) + "/tools/rer-analyze " + args + " 2>" + err_path;
    FILE* p = popen(cmd.c_str(), "r");
    if (p == nullptr) return r;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
    const int w = pclose(p);
    r.status = WIFEXITED(w) ? WEXITSTATUS(w) : -1;
    r.err = test::read_file(err_path);
    return r;
}

// The first line goes to *header and the rest become rows of numbers. std::stod follows the C
// locale's decimal separator and throws on a cell that is not a number, so this needs a locale
// with a decimal point.
std::vector<std::vector<double>> parse_csv(const std::string& text, std::string* header) {
    std::vector<std::vector<double>> rows;
    std::istringstream in(text);
    std::string line;
    std::getline(in, *header);
    while (std::getline(in, line)) {
        std::vector<double> row;
        std::istringstream cells(line);
        std::string cell;
        while (std::getline(cells, cell, ',')) row.push_back(std::stod(cell));
        rows.push_back(row);
    }
    return rows;
}

void select_index(GtkWidget* combo, int index) { gtk_combo_box_set_active(GTK_COMBO_BOX(combo), index); }

class RtaExport : public testing::Test {
protected:
    // gtk_init_check reports a missing display by returning FALSE, where gtk_init would end the
    // whole test process.
    static void SetUpTestSuite() { ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "needs an X display"; }

    void SetUp() override {
        rta = std::make_unique<Rta>();
        // Both hooks capture the fixture, so they must be removed before it is destroyed; TearDown
        // does that first.
        set_save_dialog_hook([this](const SaveDialogRequest& r) {
            asked.push_back(r);
            return answer;
        });
        set_message_dialog_hook([this](const MessageDialogRequest& r) { messages.push_back(r); });
    }
    void TearDown() override {
        set_save_dialog_hook(nullptr);
        set_message_dialog_hook(nullptr);
        // The window is destroyed while the Rta that points to its widgets still exists. Events
        // left over are then handled here and not in the next test.
        if (rta->rta_window != nullptr) gtk_widget_destroy(rta->rta_window);
        rta.reset();
        run_pending_events();
    }

    // Feeds the analyzer as a recording does: every complete FFT block is one update.
    void feed(const std::vector<float>& samples) {
        AudioProcessor processor;
        AnalysisConfig config = processor.config();
        config.sample_rate = kRate;
        config.channels = 1;
        config.fft_size = kFft;
        config.window = kWindowHann;
        processor.configure(config);
        rta->set_window(config.window, config.kaiser_beta);  // as the status tick tells it
        AnalysisResult result;
        // Samples after the last whole block are dropped: 96000 samples give 23 updates and leave
        // 1792 over, while kFft * 3 gives exactly three.
        for (size_t at = 0; at + kFft <= samples.size(); at += kFft) {
            // The length is in bytes: 4096 floats are 16384.
            processor.process(samples.data() + at, kFft * sizeof(float), result);
            rta->update(result.spectrum, kFft, kRate);
        }
    }

    std::unique_ptr<Rta> rta;
    // What the save dialog returns: a path, or no value for a cancelled dialog.
    std::optional<std::string> answer;
    std::vector<SaveDialogRequest> asked;
    std::vector<MessageDialogRequest> messages;
    TempDir dir;
};

TEST_F(RtaExport, SavedCsvEqualsRerAnalyzeOfTheSameAudio) {
    const std::string wav = dir.file("tones.wav");
    const std::vector<float> samples = write_test_audio(wav);

    // The indices and args describe the same settings twice, once for the window and once for the
    // tool, and must be changed together. Resolution index 1, for instance, stands beside 3 bands
    // per octave.
    struct Case {
        const char* name;
        int resolution, weighting, cal, smoothing;  // combo indices
        const char* args;
    };
    const Case cases[] = {
        // The window averages the last 8 updates; the tool, unless told, the whole file.
        {"defaults", 3, 0, 0, 2, "--avg 8"},
        {"1/3 octave, A, cal@1k, 1/6", 1, 1, 1, 3,
         "--avg 8 --bands-per-octave 3 --weighting A --cal 1k --smoothing 1/6"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        select_index(rta->resolution_combo, c.resolution);
        select_index(rta->weighting_combo, c.weighting);
        select_index(rta->cal_combo, c.cal);
        select_index(rta->smoothing_combo, c.smoothing);
        // Both cases use the same Rta. The 23 updates exceed the 8 that are averaged, so no
        // spectrum from the earlier case remains in the second one's average.
        feed(samples);

        answer = dir.file(std::string("shown-") + std::to_string(c.resolution) + ".csv");
        asked.clear();
        gtk_button_clicked(GTK_BUTTON(rta->csv_button));
        ASSERT_EQ(asked.size(), 1u);
        EXPECT_EQ(asked[0].title, "Save CSV");
        EXPECT_EQ(asked[0].parent, GTK_WINDOW(rta->rta_window));
        // The streamed operand is evaluated only when the check fails, so messages[0] is not
        // touched while the list is empty.
        EXPECT_TRUE(messages.empty()) << messages[0].text;

        const ToolRun tool = run_analyze(wav + " " + c.args, dir.file("err.txt"));
        ASSERT_EQ(tool.status, 0) << tool.err;
        std::string saved_header, tool_header;
        const auto saved = parse_csv(test::read_file(*answer), &saved_header);
        const auto expected = parse_csv(tool.out, &tool_header);
        EXPECT_EQ(saved_header, tool_header);
        ASSERT_EQ(saved.size(), expected.size());
        // Two empty tables would also be equal; this makes sure that there are bands to compare.
        ASSERT_GT(saved.size(), 20u);
        for (size_t i = 0; i < saved.size(); ++i) {
            ASSERT_EQ(saved[i].size(), 5u);
            for (size_t k = 0; k < 5; ++k) {
                // The tolerance accepts a difference of 0.001 but not of 0.002, in Hz for the
                // three frequency columns and in dB for the two levels.
                EXPECT_NEAR(saved[i][k], expected[i][k], 0.0015) << "band " << i << " column " << k;
            }
        }
    }
}

TEST_F(RtaExport, CancelWritesNothingAndAFailureIsShown) {
    // Before any analysis there is nothing to save: it says so, and asks for no file.
    answer = dir.file("early.csv");
    // A valid path is ready as the answer, so the absent file shows that the export stopped before
    // asking and not that the dialog was cancelled.
    gtk_button_clicked(GTK_BUTTON(rta->csv_button));
    EXPECT_FALSE(test::file_exists(*answer));
    EXPECT_TRUE(asked.empty());
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].type, GTK_MESSAGE_INFO);
    EXPECT_EQ(messages[0].text, kNothingToSaveText);
    EXPECT_EQ(messages[0].parent, GTK_WINDOW(rta->rta_window));

    feed(std::vector<float>(kFft * 3, 0.1f));
    // Drops the notice from the first step, so that the later counts cover only what follows.
    messages.clear();
    answer.reset();  // the user cancels
    gtk_button_clicked(GTK_BUTTON(rta->csv_button));
    gtk_button_clicked(GTK_BUTTON(rta->png_button));
    EXPECT_EQ(asked.size(), 2u);
    EXPECT_TRUE(messages.empty());

    // A folder that does not exist: the error names the path.
    answer = dir.file("missing/plot.png");
    gtk_button_clicked(GTK_BUTTON(rta->png_button));
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_NE(messages[0].text.find("missing/plot.png"), std::string::npos) << messages[0].text;
}

// The program runs in the user's locale (GTK sets it from the environment); in German a comma is
// the decimal separator, and the saved table must still have five fields with decimal points.
TEST_F(RtaExport, SavedCsvUsesADecimalPointInAGermanLocale) {
    // setlocale returns null and changes nothing when the locale is not installed; without the
    // check the test could pass without a decimal comma ever being in play.
    ASSERT_NE(std::setlocale(LC_ALL, "de_DE.UTF-8"), nullptr) << "de_DE.UTF-8 is not generated (scripts/lib.sh does it)";
    char probe[16];
    std::snprintf(probe, sizeof probe, "%.1f", 0.5);
    EXPECT_STREQ(probe, "0,5") << "the locale is not in effect";
    feed(std::vector<float>(kFft * 3, 0.1f));
    answer = dir.file("de.csv");
    gtk_button_clicked(GTK_BUTTON(rta->csv_button));
    // The locale belongs to the whole process, so it is reset before the first ASSERT after the
    // save can leave the test; parse_csv in another test would otherwise misread decimal points.
    std::setlocale(LC_ALL, "C");
    ASSERT_TRUE(messages.empty()) << messages[0].text;
    std::istringstream in(test::read_file(*answer));
    std::string line;
    std::getline(in, line);
    EXPECT_EQ(line, "centre_hz,lower_hz,upper_hz,level_db,smoothed_db");
    size_t rows = 0;
    while (std::getline(in, line)) {
        ++rows;
        // A row such as 1.0,2.0,3.0,4.0,5.0 has 4 commas and 5 points; with decimal commas it
        // would have 9 commas and no point.
        ASSERT_EQ(std::count(line.begin(), line.end(), ','), 4) << line;
        ASSERT_EQ(std::count(line.begin(), line.end(), '.'), 5) << line;
    }
    EXPECT_GT(rows, 20u);
}

// Resizes the window and waits until the plot has been given the new width.
void resize_and_wait(Rta& rta, int width, int height) {
    // This is only a request, which takes effect through later events. The window must already be
    // shown, or the plot gets no new allocation.
    gtk_window_resize(GTK_WINDOW(rta.rta_window), width, height);
    // Waits at most about 10 s (1000 times 10 ms) and then returns without an error, so callers
    // check the sizes themselves. The plot is 16 px narrower than the window: 984 for 1000.
    for (int i = 0; i < 1000; ++i) {
        run_pending_events();
        int w = 0, h = 0;
        gtk_window_get_size(GTK_WINDOW(rta.rta_window), &w, &h);
        if (w == width && h == height && gtk_widget_get_allocated_width(rta.plot_area) == width - 16) break;
        g_usleep(10000);
    }
    run_pending_events();
}

TEST_F(RtaExport, PlotGrowsWithTheWindow) {
    rta->show();
    resize_and_wait(*rta, 1000, 520);
    const int w1 = gtk_widget_get_allocated_width(rta->plot_area);
    const int h1 = gtk_widget_get_allocated_height(rta->plot_area);
    resize_and_wait(*rta, 1500, 820);
    EXPECT_EQ(w1, 1000 - 16);
    // The plot takes the whole gain in both directions: 984 becomes 1484, and the height grows by
    // the full 300, so the rows of controls keep theirs.
    EXPECT_EQ(gtk_widget_get_allocated_width(rta->plot_area), w1 + 500);
    EXPECT_EQ(gtk_widget_get_allocated_height(rta->plot_area), h1 + 300);
}

TEST_F(RtaExport, ControlsTakeTheFocusAndThePlotHasAName) {
    // Every control takes the keyboard focus, so Tab stops at it; the export buttons have
    // mnemonics (Alt+C, Alt+P).
    for (GtkWidget* w : {rta->bars_check, rta->alpha_scale, rta->csv_button, rta->png_button}) {
        EXPECT_TRUE(gtk_widget_get_can_focus(w)) << G_OBJECT_TYPE_NAME(w);
    }
    for (auto [button, key] : {std::pair{rta->csv_button, GDK_KEY_c}, std::pair{rta->png_button, GDK_KEY_p}}) {
        GtkWidget* label = gtk_bin_get_child(GTK_BIN(button));
        ASSERT_TRUE(GTK_IS_LABEL(label));
        // GTK reports the mnemonic in lower case, so the C of "Save _CSV" compares equal to
        // GDK_KEY_c.
        EXPECT_EQ(gtk_label_get_mnemonic_keyval(GTK_LABEL(label)), static_cast<guint>(key));
    }
    EXPECT_STREQ(gtk_button_get_label(GTK_BUTTON(rta->csv_button)), "Save _CSV");
    EXPECT_STREQ(atk_object_get_name(gtk_widget_get_accessible(rta->plot_area)), "Fractional-octave response");
}

TEST_F(RtaExport, SavedPngIsThePlotAtItsSize) {
    feed(std::vector<float>(kFft * 3, 0.1f));
    rta->show();
    resize_and_wait(*rta, 1000, 520);
    const int width = gtk_widget_get_allocated_width(rta->plot_area);
    const int height = gtk_widget_get_allocated_height(rta->plot_area);
    ASSERT_EQ(width, 1000 - 16);  // the window less the margins

    answer = dir.file("plot.png");
    gtk_button_clicked(GTK_BUTTON(rta->png_button));
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].title, "Save PNG");
    EXPECT_TRUE(messages.empty());
    cairo_surface_t* png = cairo_image_surface_create_from_png(answer->c_str());
    ASSERT_EQ(cairo_surface_status(png), CAIRO_STATUS_SUCCESS);
    EXPECT_EQ(cairo_image_surface_get_width(png), width);
    EXPECT_EQ(cairo_image_surface_get_height(png), height);
    // The whole-area grey in the corner and the green frame's right edge 18 px from the side.
    cairo_surface_flush(png);
    // The pixels belong to the surface, so it is destroyed only after the last check that reads
    // them.
    const unsigned char* data = cairo_image_surface_get_data(png);
    const int stride = cairo_image_surface_get_stride(png);
    // A pixel takes four bytes, stored on a little-endian machine as blue, green, red and alpha or
    // unused, so offset 1 is green. Rows are stride bytes apart: green(2, 2) reads byte 2 * stride
    // + 9.
    const auto green = [&](int x, int y) { return data[y * stride + x * 4 + 1]; };
    EXPECT_NEAR(green(2, 2), 25, 2);
    EXPECT_GT(green(width - 18, height / 2), 150);
    cairo_surface_destroy(png);
}

}  // namespace
}  // namespace rer
