#pragma once

namespace rer {

// One stereo frame of 32-bit float samples: left, then right.
struct StereoFrame {
    float left = 0.0f;
    float right = 0.0f;
};

}  // namespace rer
