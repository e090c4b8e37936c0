// The band table of the fractional-octave analysis as CSV: one header line
// "centre_hz,lower_hz,upper_hz,level_db,smoothed_db", then one line per band with three
// decimals. rer-analyze prints it and the analyzer window's "Save CSV" writes it, so both give
// the same table for the same audio.
#pragma once

#include <string>
#include <vector>

#include "dsp/rta_bands.h"

namespace rer {

inline constexpr const char* kRtaCsvHeader = "centre_hz,lower_hz,upper_hz,level_db,smoothed_db";

// `smoothed` may be shorter than `bands` (no smoothing computed yet): a band without a smoothed
// level repeats its level_db.
std::string rta_csv(const std::vector<RtaBand>& bands, const std::vector<float>& smoothed);

}  // namespace rer
