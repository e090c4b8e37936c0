/*
 * Turns the text of a microphone calibration file into a sorted table of gains, then turns that
 * table into a filter that undoes them. load() reads the file and hands its text to parse();
 * response_db() looks up the table, and correction_db() and correction_gain() build on it. The
 * CorrectionFilter constructor samples correction_gain() into taps and their spectrum, so the
 * calibration is not needed afterwards. process() collects frames until a hop is full and
 * run_block() convolves it; flush() pads with silence to push out the delayed frames and comes
 * after the last process().
 */
#include "dsp/calibration.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstring>

#include "dsp/fft_plan.h"

namespace rer {

namespace {

// The carriage return is here so that files with CRLF line ends parse like the others.
bool is_separator(char c) { return c == ' ' || c == '\t' || c == ',' || c == ';' || c == '\r'; }

void skip_separators(const char*& p, const char* end) {
    while (p < end && is_separator(*p)) ++p;
}

// A number at p (an optional '+' is allowed, which from_chars does not take); advances p.
std::optional<double> read_number(const char*& p, const char* end) {
    const char* start = p;
    if (start < end && *start == '+') ++start;
    double value = 0.0;
    // from_chars stops at the first character that cannot belong to the number, so "-1.378dB"
    // gives -1.378. It also accepts "inf" and "nan", which is why callers test isfinite. On
    // failure p stays where it was.
    const auto [next, ec] = std::from_chars(start, end, value);
    if (ec != std::errc() || next == start) return std::nullopt;
    p = next;
    return value;
}

// Decides whether parse() treats a line as a row, which must then be valid, or as text to skip.
// One sign and one point may precede the digit: "-.5" is a row, "-inf" and "* 20" are text.
bool begins_with_number(std::string_view line) {
    size_t i = 0;
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    if (i < line.size() && (line[i] == '+' || line[i] == '-')) ++i;
    if (i < line.size() && line[i] == '.') ++i;
    return i < line.size() && line[i] >= '0' && line[i] <= '9';
}

// "Sens Factor" followed by '=' or ':' and a number in dB, anywhere in the line.
std::optional<double> sens_factor_in(std::string_view line) {
    static constexpr std::string_view kKey = "sens factor";
    if (line.size() < kKey.size()) return std::nullopt;
    for (size_t i = 0; i + kKey.size() <= line.size(); ++i) {
        bool same = true;
        for (size_t k = 0; k < kKey.size() && same; ++k) {
            // tolower is undefined for negative values other than EOF, hence the cast for bytes
            // above 127.
            same = std::tolower(static_cast<unsigned char>(line[i + k])) == kKey[k];
        }
        if (!same) continue;
        const char* p = line.data() + i + kKey.size();
        const char* end = line.data() + line.size();
        while (p < end && (*p == ' ' || *p == '\t')) ++p;
        // The first occurrence of the key decides; a later one in the same line is not tried.
        if (p >= end || (*p != '=' && *p != ':')) return std::nullopt;
        ++p;
        while (p < end && (*p == ' ' || *p == '\t')) ++p;
        const std::optional<double> value = read_number(p, end);
        if (value && std::isfinite(*value)) return value;
        return std::nullopt;
    }
    return std::nullopt;
}

}  // namespace

std::optional<MicCalibration> MicCalibration::parse(std::string_view text, std::string& error) {
    MicCalibration cal;
    size_t line_number = 0;
    while (!text.empty()) {
        const size_t newline = text.find('\n');
        const std::string_view line = text.substr(0, newline);
        text = newline == std::string_view::npos ? std::string_view() : text.substr(newline + 1);
        // Skipped lines count too, so the number in an error matches the line in the file.
        ++line_number;
        if (!begins_with_number(line)) {
            // The first header that yields a value wins; later ones are ignored.
            if (!cal.sens_factor_db_) cal.sens_factor_db_ = sens_factor_in(line);
            continue;
        }
        const char* p = line.data();
        const char* end = line.data() + line.size();
        skip_separators(p, end);
        const std::optional<double> hz = read_number(p, end);
        skip_separators(p, end);
        const std::optional<double> gain = read_number(p, end);
        skip_separators(p, end);
        std::optional<double> phase;
        // Text after the gain that is not a number leaves the phase empty and does not reject the
        // row.
        if (p < end) phase = read_number(p, end);
        if (!hz || !gain || !std::isfinite(*hz) || *hz <= 0.0 || !std::isfinite(*gain) ||
            (phase && !std::isfinite(*phase))) {
            error = "line " + std::to_string(line_number) + " is not a row of frequency (Hz, above 0) and gain (dB)";
            return std::nullopt;
        }
        cal.points_.push_back({*hz, *gain, phase.value_or(0.0)});
    }
    if (cal.points_.empty()) {
        error = "no rows of frequency and gain";
        return std::nullopt;
    }
    // response_db() searches by bisection and needs ascending order. The stable sort keeps rows of
    // equal frequency in file order.
    std::stable_sort(cal.points_.begin(), cal.points_.end(),
                     [](const MicCalPoint& a, const MicCalPoint& b) { return a.hz < b.hz; });
    return cal;
}

std::optional<MicCalibration> MicCalibration::load(const std::string& path, std::string& error) {
    // Without O_NONBLOCK, opening a FIFO that has no writer would hang here, before the file type
    // can be tested.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        error = std::strerror(errno);
        return std::nullopt;
    }
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        error = "not a regular file";
        ::close(fd);
        return std::nullopt;
    }
    if (static_cast<uint64_t>(st.st_size) > kMaxFileBytes) {
        error = "larger than " + std::to_string(kMaxFileBytes >> 20) + " MiB";
        ::close(fd);
        return std::nullopt;
    }
    std::string text(static_cast<size_t>(st.st_size), '\0');
    size_t got = 0;
    while (got < text.size()) {
        const ssize_t n = ::read(fd, text.data() + got, text.size() - got);
        // A read interrupted by a signal is repeated; a short one continues from `got`.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    ::close(fd);
    // Drops the zero fill left over if the file shrank after fstat.
    text.resize(got);
    return parse(text, error);
}

double MicCalibration::response_db(double hz) const {
    if (points_.empty()) return 0.0;
    // Written as a negation so that NaN also takes the edge row. Zero and negative frequencies end
    // here too, so the logarithms below see positive values.
    if (!(hz > points_.front().hz)) return points_.front().gain_db;
    if (hz >= points_.back().hz) return points_.back().gain_db;
    const auto upper = std::upper_bound(points_.begin(), points_.end(), hz,
                                        [](double f, const MicCalPoint& p) { return f < p.hz; });
    const MicCalPoint& b = *upper;
    const MicCalPoint& a = *(upper - 1);
    if (b.hz <= a.hz) return b.gain_db;
    // With rows of 0 dB at 100 Hz and 4 dB at 10000 Hz, 1000 Hz gives t = 0.5 and so 2 dB.
    const double t = std::log(hz / a.hz) / std::log(b.hz / a.hz);
    return a.gain_db + t * (b.gain_db - a.gain_db);
}

// A response of +6 dB gives -6 dB; one of -35 dB gives +20 dB, an amplitude factor of 10, instead
// of +35.
double MicCalibration::correction_db(double hz) const { return std::min(kMaxBoostDb, -response_db(hz)); }

double MicCalibration::correction_gain(double hz) const { return std::pow(10.0, correction_db(hz) / 20.0); }

namespace {

// The inverse transform through the forward one: ifft(x) = conj(fft(conj(x))) / n.
void inverse_fft(const FftPlan& plan, std::vector<std::complex<float>>& x) {
    for (auto& v : x) v = std::conj(v);
    plan.transform(x);
    const float scale = 1.0f / static_cast<float>(x.size());
    for (auto& v : x) v = std::conj(v) * scale;
}

}  // namespace

CorrectionFilter::CorrectionFilter(const MicCalibration& calibration, uint32_t sample_rate, size_t channels)
    : channels_(std::max<size_t>(1, channels)), sample_rate_(sample_rate) {
    // At 48000 Hz the target is 4000, so 4096 taps; 256 is the minimum. The length must stay a
    // power of two, or FftPlan leaves its data untouched.
    taps_ = 256;
    while (taps_ < sample_rate / 12) taps_ *= 2;
    const size_t n = taps_;
    const double fs = sample_rate;

    // Zero-phase design on an n-point grid: real, even gains give a real, even impulse.
    std::vector<std::complex<float>> grid(n);
    for (size_t k = 0; k <= n / 2; ++k) {
        // Bin 0 takes the gain at half a bin, not at 0 Hz.
        const double hz = std::max(0.5, static_cast<double>(k)) * fs / static_cast<double>(n);
        const float g = static_cast<float>(calibration.correction_gain(hz));
        grid[k] = g;
        // Bins 0 and n/2 have no mirror image; for k = 0 the index n would lie past the end.
        if (k > 0 && k < n / 2) grid[n - k] = g;
    }
    FftPlan(n).transform(grid);  // the forward transform of an even sequence is its inverse times n
    fir_.resize(n);
    for (size_t i = 0; i < n; ++i) {
        // Tap n/2 takes impulse sample 0 and tap 0 takes sample n/2. The window is 1 at n/2 and 0
        // at tap 0, so the taps are symmetric about n/2, which makes the delay exactly n/2 frames.
        const size_t from = (i + n - n / 2) % n;  // centred on n/2: the delay
        const double window = 0.5 - 0.5 * std::cos(2.0 * 3.14159265358979323846 * static_cast<double>(i) / n);
        fir_[i] = static_cast<float>(window * grid[from].real() / static_cast<double>(n));
    }
    // The zero padding to 2n keeps the circular wrap-around of the product in the first half of
    // each block, which run_block() discards.
    spectrum_.assign(2 * n, 0.0f);
    for (size_t i = 0; i < n; ++i) spectrum_[i] = fir_[i];
    plan_ = FftPlan(2 * n);
    plan_.transform(spectrum_);
    // The zeros stand for silence before the first frame.
    input_.assign(2 * n * channels_, 0.0f);
    work_.resize(2 * n);
    to_skip_ = n / 2;
}

double CorrectionFilter::response_db(double hz) const {
    const double w = 2.0 * 3.14159265358979323846 * hz / sample_rate_;
    std::complex<double> sum = 0.0;
    // Sums the transform directly at one frequency, so hz need not fall on a bin; the cost grows
    // with the number of taps.
    for (size_t i = 0; i < fir_.size(); ++i) sum += static_cast<double>(fir_[i]) * std::polar(1.0, -w * double(i));
    return 20.0 * std::log10(std::abs(sum));
}

void CorrectionFilter::run_block() {
    const size_t n = taps_;
    const size_t first_out = out_.size();
    // With 4096 taps the first block drops 2048 frames and yields 2048; later blocks drop none.
    const uint64_t skip = std::min<uint64_t>(to_skip_, n);
    out_.resize(first_out + (n - skip) * channels_);
    for (size_t c = 0; c < channels_; ++c) {
        float* in = input_.data() + c * 2 * n;
        for (size_t i = 0; i < 2 * n; ++i) work_[i] = in[i];
        plan_.transform(work_);
        for (size_t i = 0; i < 2 * n; ++i) work_[i] *= spectrum_[i];
        inverse_fft(plan_, work_);
        // The second half is the linear convolution of the new samples with the taps.
        for (size_t i = skip; i < n; ++i) out_[first_out + (i - skip) * channels_ + c] = work_[n + i].real();
        // The new samples become the history of the next block; without this, every block would
        // start as if after silence.
        std::copy(in + n, in + 2 * n, in);
    }
    to_skip_ -= skip;
    frames_out_ += n - skip;
    pending_ = 0;
}

// Samples beyond the last whole frame are ignored. The input must not be the span returned by an
// earlier call, since run_block() writes to that same buffer.
std::span<const float> CorrectionFilter::process(std::span<const float> interleaved) {
    out_.clear();
    const size_t frames = interleaved.size() / channels_;
    const size_t n = taps_;
    for (size_t f = 0; f < frames; ++f) {
        for (size_t c = 0; c < channels_; ++c) input_[c * 2 * n + n + pending_] = interleaved[f * channels_ + c];
        if (++pending_ == n) run_block();
    }
    frames_in_ += frames;
    return out_;
}

std::span<const float> CorrectionFilter::flush() {
    out_.clear();
    const size_t n = taps_;
    // This can take two passes; in the second, pending_ is 0 and the whole new half is silence.
    while (frames_out_ < frames_in_) {  // each block appends to out_
        for (size_t c = 0; c < channels_; ++c) {
            float* half = input_.data() + c * 2 * n + n;
            std::fill(half + pending_, half + n, 0.0f);
        }
        run_block();
    }
    // Only as many frames as went in: the rest is the tail of the taps after the last sample.
    const uint64_t extra = frames_out_ - frames_in_;
    // With 4096 taps and 5000 frames in, process() gave 2048. One padded block brings the total to
    // 6144, so 1144 are cut and 2952 returned.
    out_.resize(out_.size() - static_cast<size_t>(extra) * channels_);
    // Makes a repeated flush() return an empty span.
    frames_out_ = frames_in_;
    return out_;
}

}  // namespace rer
