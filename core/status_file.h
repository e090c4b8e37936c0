// A small JSON status file for monitoring systems, replaced atomically: the text goes to a
// temporary file in the same folder (".NAME.XXXXXX"), which is then renamed over the file, so
// a reader sees either the previous file or the new one, never a part. Any thread; no state.
#pragma once

#include <cstdint>
#include <string>

namespace rer {

struct LoggerStatus {
    std::string state;            // "recording", "waiting until 06:00", "stopping", "stopped"
    std::string segment;          // the file being written; empty when none
    double level_dbfs = -120.0;   // the louder channel's RMS level
    uint64_t frames_lost = 0;     // frames that did not reach the file
    int64_t free_bytes = -1;      // free space of the output folder; -1 unknown
    uint64_t segments_finished = 0;
};

// {"state": ..., "segment": ..., "level_dbfs": ..., "frames_lost": ..., "free_bytes": ...,
// "segments_finished": ...} and a line feed; strings escaped as JSON requires, a level below
// -120 or not finite as -120.
std::string format_status_json(const LoggerStatus& status);

// Replaces `path` with `text` as above. False with *error set ("Cannot write status file
// '<path>': <reason>"); the temporary is then removed.
bool replace_file_atomically(const std::string& path, const std::string& text, std::string* error);

}  // namespace rer
