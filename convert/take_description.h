// The description of a take kept beside its RAW file ("NAME.raw.take"), so that a RAW left
// over by a killed recorder converts to the file it was meant to become.
//
// A few text lines: "rer-take 1", then key=value lines, one each, in any order:
//   rate=96000                      frames per second (8000 to 384000)
//   channels=8                      1 to 64
//   positions=FL,FR,FC,LFE,BL,BR,SL,SR   one speaker position per channel, or "none"
//   source_channels=1,2,3,4,5,6,7,8 the source channel (1-based) of each take channel
//   sample_format=float32           the RAW's samples (always 32-bit float)
//   encoding=float32                the wanted file's encoding (as encoding_name() spells it)
//   start_unix_ns=1798190000000000000   wall-clock time of the first frame
//   start_local=2026-12-25 10:52:01 +0000   the same in local time, for people
//   label=Monitor of Null Output    the source's label (UTF-8; control characters as blanks)
// The recorder writes it and commits it to disk before the first frame reaches the RAW.
// Readers take it as outside input: at most kMaxTakeDescriptionBytes, every line checked,
// unknown or repeated keys refused. Pure functions but for the two file calls; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "convert/take_metadata.h"

namespace rer {

inline constexpr size_t kMaxTakeDescriptionBytes = 16384;

struct TakeDescription {
    uint32_t rate = 48000;
    uint16_t channels = 2;
    uint32_t channel_mask = 0;  // the positions as a wave mask; 0 for "none"
    std::vector<uint16_t> source_channels;  // 1-based; empty: not stated
    Encoding encoding = Encoding::Float32;
    std::optional<int64_t> start_unix_ns;
    std::string label;
};

// "NAME.raw" -> "NAME.raw.take".
std::string take_description_path(const std::string& raw_path);

// The text of a description (start_local from start_unix_ns in the local time zone).
std::string format_take_description(const TakeDescription& d);
// The description in `text`; false with *error set ("line 3: unknown key 'foo'") otherwise.
bool parse_take_description(std::string_view text, TakeDescription* out, std::string* error);

// Writes the description to `path` (replacing one there), syncs it and its folder. False with
// *error set ("Cannot write take description '<path>': <reason>").
bool write_take_description(const std::string& path, const TakeDescription& d, std::string* error);

enum class TakeDescriptionRead { Absent, Read, Malformed };
// Reads the description at `path`: Absent when there is none (no such file), Malformed with
// *error set ("Malformed take description '<path>': <why>") for anything unreadable, too
// large or not a regular file.
TakeDescriptionRead read_take_description(const std::string& path, TakeDescription* out, std::string* error);

// The converter's metadata the description gives: label, start time, channel names from the
// positions ("Front Left", ...; "Channel N" where none) and the channel mask.
TakeMetadata take_metadata_of(const TakeDescription& d);

// The short position names of a mask in bit order ("FL", "FR", ...); empty for 0.
std::vector<std::string> position_names_of(uint32_t mask);

}  // namespace rer
