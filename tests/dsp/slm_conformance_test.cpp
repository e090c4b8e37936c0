// The periodic tests of IEC 61672-1 run on the sound level meter itself, written as the
// conformance table of README.md: frequency weightings A and C at every third-octave frequency
// (steady sines at 44.1 and 48 kHz), 4 kHz tone bursts for F, S and the exposure level, C
// peaks of one cycle and half cycles, and level linearity; each with the deviation measured
// and the class 1 acceptance limits (IEC 61672-1:2013, Tables 3 to 5 and the level linearity
// limit). The test fails when any deviation is outside its limits or when README's table is
// not what the meter produces now; RER_WRITE_CONFORMANCE=1 writes the table into README.md.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <numbers>
#include <sstream>
#include <string>
#include <vector>

#include "dsp/sound_level_meter.h"
#include "tests/support/temp_dir.h"

namespace rer {
namespace {

constexpr double kPi = std::numbers::pi;
// Both markers are searched for as exact text, and the length of this one is used to work out
// where the table begins. A change to either string needs the same change in README.md.
constexpr const char* kBegin = "<!-- slm-conformance:begin (written by tests/dsp/slm_conformance_test) -->";
constexpr const char* kEnd = "<!-- slm-conformance:end -->";

struct Limits {
    // Both are stored as magnitudes: {1.0, 1.5} accepts deviations from -1.5 to +1.0.
    double plus, minus;  // the deviation must lie within [-minus, +plus]; minus may be infinite
};

// The 1e-9 keeps floating-point error from failing a value exactly at its limit. An infinite minus
// accepts any finite negative deviation, and a NaN fails both comparisons, so it counts as
// outside.
bool within(double deviation, Limits l) { return deviation <= l.plus + 1e-9 && deviation >= -l.minus - 1e-9; }

// Two decimals, a real minus sign never printed for zero.
std::string fixed2(double v) {
    double r = std::round(v * 100.0) / 100.0;
    // -0.004 rounds to -0.0, which compares equal to 0.0 and is replaced here, so it prints as
    // "+0.00" instead of "-0.00".
    if (r == 0.0) r = 0.0;
    char buf[32];
    std::snprintf(buf, sizeof buf, "%+.2f", r);
    return buf;
}

std::string limits_text(Limits l) {
    char buf[48];
    if (std::isinf(l.minus)) {
        std::snprintf(buf, sizeof buf, "+%.1f; -inf", l.plus);
    } else if (l.plus == l.minus) {
        std::snprintf(buf, sizeof buf, "±%.1f", l.plus);
    } else {
        std::snprintf(buf, sizeof buf, "+%.1f; -%.1f", l.plus, l.minus);
    }
    return buf;
}

// The phase is zero at sample 0, so a tone appended to silence starts without a jump. It is
// computed from the index in double precision, so no error builds up over long signals.
std::vector<float> tone(double hz, double amplitude, size_t frames, double fs) {
    std::vector<float> v(frames);
    for (size_t i = 0; i < frames; ++i) v[i] = static_cast<float>(amplitude * std::sin(2.0 * kPi * hz * double(i) / fs));
    return v;
}

// Steady A and C levels of a sine over seconds 2 to 4 (the filters settled), against its level.
std::pair<double, double> steady_weighting(double hz, double fs) {
    const double amplitude = 0.5;
    const std::vector<float> s = tone(hz, amplitude, static_cast<size_t>(4 * fs), fs);
    SoundLevelMeter meter;
    meter.reset(static_cast<uint32_t>(fs), 1);
    // The first two seconds carry the switch-on transient and must be fed before start_interval(),
    // which keeps them out of the interval reading. The next call continues the same sine without
    // a phase break.
    meter.add(s.data(), static_cast<uint64_t>(2 * fs));
    meter.start_interval();
    meter.add(s.data() + static_cast<size_t>(2 * fs), s.size() - static_cast<size_t>(2 * fs));
    const SlmIntervalReading r = meter.interval_reading();
    // The RMS level of the sine: amplitude 0.5 gives 20 lg(0.5 / √2) = -9.03 dB. Subtracting it
    // leaves only the gain of the weighting.
    const double z = 20.0 * std::log10(amplitude / std::sqrt(2.0));
    return {r.laeq - z, r.lceq - z};
}

// Each signal gets a new meter, so no filter state, maximum or average carries over from the one
// before. The reading covers the whole signal, its start included.
SlmReading run(const std::vector<float>& signal, double fs) {
    SoundLevelMeter meter;
    meter.reset(static_cast<uint32_t>(fs), 1);
    meter.add(signal.data(), signal.size());
    return meter.reading();
}

// Passed by reference through the four table functions, which append their rows to the text and
// add to one common count.
struct Table {
    std::string text;
    int outside = 0;  // deviations outside their limits
    // ADD_FAILURE does not stop the test, so one run reports every deviation outside its limits
    // and still completes the table. The unrounded value is checked: 1.104 against a limit of 1.1
    // fails although the table shows +1.10.
    void check(double deviation, Limits l, const std::string& what) {
        if (!within(deviation, l)) {
            ++outside;
            ADD_FAILURE() << what << ": deviation " << deviation << " outside " << limits_text(l);
        }
    }
};

void weighting_table(Table& t) {
    const double nominal[] = {10,   12.5, 16,   20,   25,   31.5, 40,   50,   63,    80,    100,   125,
                              160,  200,  250,  315,  400,  500,  630,  800,  1000,  1250,  1600,  2000,
                              2500, 3150, 4000, 5000, 6300, 8000, 10000, 12500, 16000, 20000};
    // Paired by index with the nominal frequencies, 34 entries each; index 20 is 1 kHz, with the
    // tightest limits of 1.1 dB.
    const Limits limits[] = {{3.5, INFINITY}, {3.0, INFINITY}, {2.5, 4.5}, {2.5, 2.5}, {2.5, 2.0}, {2.0, 2.0},
                             {1.5, 1.5},      {1.5, 1.5},      {1.5, 1.5}, {1.5, 1.5}, {1.5, 1.5}, {1.5, 1.5},
                             {1.5, 1.5},      {1.4, 1.4},      {1.4, 1.4}, {1.4, 1.4}, {1.4, 1.4}, {1.4, 1.4},
                             {1.4, 1.4},      {1.4, 1.4},      {1.1, 1.1}, {1.4, 1.4}, {1.6, 1.6}, {1.6, 1.6},
                             {1.6, 1.6},      {1.6, 1.6},      {1.6, 1.6}, {2.1, 2.1}, {2.1, 2.6}, {2.1, 3.1},
                             {2.6, 3.6},      {3.0, 6.0},      {3.5, 17.0}, {4.0, INFINITY}};
    // The headings are part of the text compared with README.md, so rewording them also makes the
    // README table out of date.
    t.text +=
        "Frequency weightings: steady sines at the exact base-ten frequencies (1000 × 10^(k/10) Hz), the "
        "meter's LAeq and LCeq against the sine's level, minus the standard's formula.\n\n"
        "| Nominal Hz | A (dB) | A dev. 44.1 kHz | A dev. 48 kHz | C (dB) | C dev. 44.1 kHz | C dev. 48 kHz | "
        "Class 1 limits |\n"
        "|---:|---:|---:|---:|---:|---:|---:|:---|\n";
    for (int k = -20; k <= 13; ++k) {
        const size_t i = static_cast<size_t>(k + 20);
        // The nominal value is only a label. For k = 13 the sine runs at 19952.6 Hz in the row
        // named 20000, and the formula is evaluated at that same exact frequency.
        const double hz = 1000.0 * std::pow(10.0, k / 10.0);
        const double a = WeightingFilter::formula_db(SlmWeighting::A, hz);
        const double c = WeightingFilter::formula_db(SlmWeighting::C, hz);
        char name[16];
        std::snprintf(name, sizeof name, "%g", nominal[i]);
        t.text += std::string("| ") + name + " | " + fixed2(a) + " | ";
        // One measurement gives both A and C, but the row prints all A cells before the C
        // reference, so the C cells wait here.
        std::string c_cells;
        for (double fs : {44100.0, 48000.0}) {
            const auto [am, cm] = steady_weighting(hz, fs);
            t.check(am - a, limits[i], std::string("A at ") + name + " Hz");
            t.check(cm - c, limits[i], std::string("C at ") + name + " Hz");
            t.text += fixed2(am - a) + " | ";
            c_cells += fixed2(cm - c) + " | ";
        }
        t.text += fixed2(c) + " | " + c_cells + limits_text(limits[i]) + " |\n";
    }
}

void burst_table(Table& t) {
    const double fs = 48000.0;
    // An RMS of 0.1, which is -20 dBFS: the amplitude is √2 × 0.1 = 0.141.
    const double amplitude = std::sqrt(2.0) * std::pow(10.0, -20.0 / 20.0);
    // Ten seconds let the slow S level settle; it then serves as the steady level for the F, S and
    // exposure deviations alike.
    const SlmReading steady = run(tone(4000.0, amplitude, static_cast<size_t>(10 * fs), fs), fs);
    const struct {
        double ms;
        Limits limits;
        bool s;  // S is tested down to 2 ms
    } bursts[] = {{1000, {0.5, 0.5}, true}, {500, {0.5, 0.5}, true}, {200, {0.5, 0.5}, true},
                  {100, {1.0, 1.0}, true},  {50, {1.0, 1.0}, true},  {20, {1.0, 1.0}, true},
                  {10, {1.0, 1.0}, true},   {5, {1.0, 1.0}, true},   {2, {1.0, 1.5}, true},
                  {1, {1.0, 2.0}, false},   {0.5, {1.0, 2.5}, false}, {0.25, {1.0, 3.0}, false}};
    t.text +=
        "\n4 kHz tone bursts at 48 kHz, starting and ending at zero crossings, against the steady tone: "
        "LAFmax and LASmax against 10 lg(1 − e^(−Tb/τ)), LAE against 10 lg(Tb / 1 s).\n\n"
        "| Tb (ms) | F ref. | F dev. | S ref. | S dev. | LAE ref. | LAE dev. | Class 1 limits |\n"
        "|---:|---:|---:|---:|---:|---:|---:|:---|\n";
    for (const auto& b : bursts) {
        // 0.25 ms gives 12 samples, one whole cycle of 4 kHz. Rounding matters because a product
        // just below a whole number would lose a sample if truncated.
        const size_t n = static_cast<size_t>(std::llround(b.ms * 1e-3 * fs));
        std::vector<float> signal(static_cast<size_t>(0.5 * fs), 0.0f);
        const std::vector<float> burst = tone(4000.0, amplitude, n, fs);
        signal.insert(signal.end(), burst.begin(), burst.end());
        // The silence after the burst keeps the meter running, so the decaying response of the
        // filters still counts in the maxima and the exposure.
        signal.resize(signal.size() + static_cast<size_t>(6 * fs), 0.0f);
        const SlmReading r = run(signal, fs);
        const double tb = b.ms * 1e-3;
        // For a 200 ms burst, F with its 125 ms gives 10 lg(1 − e^(−1.6)) = -0.98 dB, S with 1 s
        // gives -7.42 dB, and the exposure 10 lg(0.2) = -6.99 dB.
        const double f_ref = 10.0 * std::log10(1.0 - std::exp(-tb / SoundLevelMeter::kTauF));
        const double s_ref = 10.0 * std::log10(1.0 - std::exp(-tb / SoundLevelMeter::kTauS));
        const double e_ref = 10.0 * std::log10(tb);
        const double f_dev = r.lafmax - steady.las - f_ref;
        const double s_dev = r.lasmax - steady.las - s_ref;
        const double e_dev = r.lae - steady.las - e_ref;
        char name[16];
        std::snprintf(name, sizeof name, "%g", b.ms);
        t.check(f_dev, b.limits, std::string("F burst ") + name);
        t.check(e_dev, b.limits, std::string("LAE burst ") + name);
        // Shorter bursts show dashes in the S columns, so a row never displays an S deviation that
        // was not checked.
        if (b.s) t.check(s_dev, b.limits, std::string("S burst ") + name);
        t.text += std::string("| ") + name + " | " + fixed2(f_ref) + " | " + fixed2(f_dev) + " | " +
                  (b.s ? fixed2(s_ref) + " | " + fixed2(s_dev) : std::string("— | —")) + " | " + fixed2(e_ref) +
                  " | " + fixed2(e_dev) + " | " + limits_text(b.limits) + " |\n";
    }
}

void peak_table(Table& t) {
    const double fs = 48000.0;
    const struct {
        const char* signal;
        double hz, cycles, sign, reference;
        Limits limits;
    } cases[] = {
        {"one cycle", 31.5, 1, 1, 2.5, {2.0, 2.0}},          {"one cycle", 500, 1, 1, 3.5, {1.0, 1.0}},
        {"positive half cycle", 500, 0.5, 1, 2.4, {1.0, 1.0}}, {"negative half cycle", 500, 0.5, -1, 2.4, {1.0, 1.0}},
        {"one cycle", 8000, 1, 1, 3.4, {2.0, 2.0}},
    };
    t.text +=
        "\nC-weighted peak at 48 kHz: LCpeak of the signal minus the steady C level of the same sine.\n\n"
        "| Signal | Hz | LCpeak − LC ref. | Dev. | Class 1 limits |\n|:---|---:|---:|---:|:---|\n";
    const double amplitude = 0.25;
    for (const auto& c : cases) {
        const double lc = run(tone(c.hz, amplitude, static_cast<size_t>(4 * fs), fs), fs).lceq;
        std::vector<float> signal(static_cast<size_t>(0.1 * fs), 0.0f);
        // Rounded to whole samples: one cycle at 31.5 Hz is 1523.8 samples and becomes 1524, a
        // half cycle at 500 Hz is 48, and one cycle at 8 kHz is only 6.
        const size_t n = static_cast<size_t>(std::llround(c.cycles * fs / c.hz));
        for (size_t i = 0; i < n; ++i) {
            // A sign of -1 mirrors the half cycle, so its peak is negative and LCpeak has to
            // respond to magnitude to meet the same reference.
            signal.push_back(static_cast<float>(c.sign * amplitude * std::sin(2.0 * kPi * c.hz * double(i) / fs)));
        }
        // The filter goes on responding after the last sample of the pulse, and a peak in that
        // tail must be seen too.
        signal.resize(signal.size() + static_cast<size_t>(0.5 * fs), 0.0f);
        const double dev = run(signal, fs).lcpeak - lc - c.reference;
        char hz[16];
        std::snprintf(hz, sizeof hz, "%g", c.hz);
        t.check(dev, c.limits, std::string(c.signal) + " " + hz);
        char ref[16];
        std::snprintf(ref, sizeof ref, "%.1f", c.reference);
        t.text += std::string("| ") + c.signal + " | " + hz + " | " + ref + " | " + fixed2(dev) + " | " +
                  limits_text(c.limits) + " |\n";
    }
}

void linearity_table(Table& t) {
    const double fs = 48000.0;
    const Limits limits{0.8, 0.8};
    // At 0 dBFS the amplitude is √2, above 1.0; the float samples hold it without clipping.
    const auto laeq = [&](int db) {
        const double amplitude = std::sqrt(2.0) * std::pow(10.0, db / 20.0);
        return run(tone(8000.0, amplitude, static_cast<size_t>(2 * fs), fs), fs).laeq;
    };
    const double reference = laeq(-20);
    t.text +=
        "\nLevel linearity: an 8 kHz sine at 48 kHz; the change of LAeq from its reading at -20 dBFS against "
        "the change of the input level.\n\n| Input (dBFS) | Dev. | Class 1 limits |\n|---:|---:|:---|\n";
    for (int db = 0; db >= -120; db -= 10) {
        // Taking differences cancels the A weighting at 8 kHz, which is in both readings. At -50
        // the input changed by -30 dB, so a reading 29.9 dB below the reference gives +0.10.
        const double dev = (laeq(db) - reference) - (db + 20);
        t.check(dev, limits, "linearity at " + std::to_string(db));
        t.text += "| " + std::to_string(db) + " | " + fixed2(dev) + " | " + limits_text(limits) + " |\n";
    }
}

// The order of the calls is the order of the sections in README.md. The count is handed out beside
// the text, which is complete even when checks have failed.
std::string conformance_table(int& outside) {
    Table t;
    weighting_table(t);
    burst_table(t);
    peak_table(t);
    linearity_table(t);
    outside = t.outside;
    return t.text;
}

TEST(SlmConformance, EveryDeviationWithinClass1AndReadmeTableIsCurrent) {
    int outside = 0;
    const std::string table = conformance_table(outside);
    EXPECT_EQ(outside, 0);

    const std::string readme_path = std::string(RER_SOURCE_DIR) + "/README.md";
    const std::string readme = test::read_file(readme_path);
    // The ASSERT checks leave the test at once, so a README that could not be read or lacks its
    // markers in order is never overwritten below.
    ASSERT_FALSE(readme.empty()) << readme_path;
    const size_t begin = readme.find(kBegin);
    const size_t end = readme.find(kEnd);
    ASSERT_NE(begin, std::string::npos) << "README.md has no conformance table";
    ASSERT_NE(end, std::string::npos);
    ASSERT_LT(begin, end);
    // The one extra character is the newline after the marker. The table ends in its own newline,
    // so the end marker must start a line for the texts to match.
    const size_t body = begin + std::string(kBegin).size() + 1;  // after the marker's line end
    const std::string current = readme.substr(body, end - body);
    // getenv returns null when the variable is unset, and a std::string must not be built from
    // null, so that is tested first.
    const char* write = std::getenv("RER_WRITE_CONFORMANCE");
    if (write != nullptr && std::string(write) == "1") {
        // Opening truncates the file, which is fine only because its whole content is already in
        // memory. Text outside the markers is written back unchanged.
        std::ofstream out(readme_path, std::ios::binary | std::ios::trunc);
        out << readme.substr(0, body) << table << readme.substr(end);
        ASSERT_TRUE(out.good());
        // The comparison below would still use the old text read before the write, so it is
        // skipped.
        return;
    }
    EXPECT_EQ(current, table) << "README.md's conformance table is not what the meter measures; write it with "
                                 "RER_WRITE_CONFORMANCE=1 tests/dsp/test_dsp_slm_conformance";
}

}  // namespace
}  // namespace rer
