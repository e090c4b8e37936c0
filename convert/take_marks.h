// The markers of a take as files: the marks file kept beside the RAW while the take runs
// ("NAME.raw.marks"), so that markers outlive a recorder that dies before converting, and the
// label file beside the converted file ("NAME.labels.txt"), which audio editors import.
//
// Marks file: one line per marker, "FRAME<TAB>LABEL\n": FRAME the marker's position in frames
// from the take's first frame (decimal), LABEL UTF-8 with tabs, line feeds and other control
// characters as blanks. The recorder appends a line and syncs it as each marker is given.
// Readers take the file as outside input: a line that does not parse (the last one, cut short
// by a crash) is skipped, and at most kMaxTakeMarks markers of a file of at most
// kMaxTakeMarksBytes are read.
//
// Label file: one line per marker in frame order, "START<TAB>END<TAB>LABEL\n", START and END
// in seconds with six decimals and a decimal point whatever the locale; a point marker has
// START equal to END.
//
// Pure functions but for the file calls; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "convert/take_metadata.h"

namespace rer {

inline constexpr size_t kMaxTakeMarks = 100000;
inline constexpr size_t kMaxTakeMarksBytes = 8u << 20;

// "NAME.raw" -> "NAME.raw.marks".
std::string take_marks_path(const std::string& raw_path);
// "NAME.wav" -> "NAME.labels.txt"; the same for any other extension of the last path
// component ("NAME.flac"), and ".labels.txt" added to a name without one.
std::string label_file_path(const std::string& wav_path);

// The marks file line of `marker` (with its line feed).
std::string format_take_mark(const TakeMarker& marker);
// The markers of a marks file's text, in file order.
std::vector<TakeMarker> parse_take_marks(std::string_view text);

// Appends `marker` to the marks file at `path` (created when absent) and syncs it. False with
// *error set ("Cannot write markers '<path>': <reason>").
bool append_take_mark(const std::string& path, const TakeMarker& marker, std::string* error);
// The markers in the marks file at `path`; none when it is absent, unreadable or not a
// regular file.
std::vector<TakeMarker> read_take_marks(const std::string& path);

// The label file's text for `markers` (any order; written sorted by frame, stable) at
// `sample_rate` frames per second.
std::string format_label_file(const std::vector<TakeMarker>& markers, uint32_t sample_rate);
// Writes the label file at `path` whole or not at all (a temporary renamed over it), synced.
// False with *error set ("Cannot write label file '<path>': <reason>").
bool write_label_file(const std::string& path, const std::vector<TakeMarker>& markers, uint32_t sample_rate,
                      std::string* error);

}  // namespace rer
