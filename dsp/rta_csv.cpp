#include "dsp/rta_csv.h"

#include <cstdio>

namespace rer {

std::string rta_csv(const std::vector<RtaBand>& bands, const std::vector<float>& smoothed) {
    std::string out = kRtaCsvHeader;
    out += '\n';
    char line[256];
    for (size_t i = 0; i < bands.size(); ++i) {
        const RtaBand& b = bands[i];
        const double level = i < smoothed.size() ? smoothed[i] : b.level_db;
        std::snprintf(line, sizeof line, "%.3f,%.3f,%.3f,%.3f,%.3f\n", static_cast<double>(b.centre_hz),
                      static_cast<double>(b.lower_hz), static_cast<double>(b.upper_hz),
                      static_cast<double>(b.level_db), level);
        out += line;
    }
    return out;
}

}  // namespace rer
