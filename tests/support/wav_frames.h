// Frames of an audio file as libsndfile reads them, or -1 when it cannot open the file.
#pragma once

#include <sndfile.h>

#include <cstdint>
#include <string>

namespace rer::test {

inline int64_t wav_frames(const std::string& path) {
    SF_INFO info{};
    SNDFILE* sf = sf_open(path.c_str(), SFM_READ, &info);
    if (sf == nullptr) return -1;
    sf_close(sf);
    return info.frames;
}

}  // namespace rer::test
