#include "dsp/rta_csv.h"

#include <charconv>
#include <system_error>

namespace rer {

namespace {

// Three decimals with a decimal point whatever LC_NUMERIC says: the program runs under the
// user's locale (GTK sets it), and a comma there would split every number into two fields.
void append_fixed3(std::string& out, double value) {
    char buffer[64];
    const std::to_chars_result r = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, 3);
    if (r.ec == std::errc()) out.append(buffer, r.ptr);
}

}  // namespace

std::string rta_csv(const std::vector<RtaBand>& bands, const std::vector<float>& smoothed) {
    std::string out = kRtaCsvHeader;
    out += '\n';
    for (size_t i = 0; i < bands.size(); ++i) {
        const RtaBand& b = bands[i];
        const double level = i < smoothed.size() ? smoothed[i] : b.level_db;
        append_fixed3(out, b.centre_hz);
        out += ',';
        append_fixed3(out, b.lower_hz);
        out += ',';
        append_fixed3(out, b.upper_hz);
        out += ',';
        append_fixed3(out, b.level_db);
        out += ',';
        append_fixed3(out, level);
        out += '\n';
    }
    return out;
}

}  // namespace rer
