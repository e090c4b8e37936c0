// Conversion of one endpoint packet to interleaved 32-bit float.
//
// By the format: 32-bit IEEE float (plain or extensible) is copied as it is; plain PCM and
// extensible PCM are read at the container size (8: unsigned - 128 x 2^-7, 16: x 2^-15,
// 24: 3-byte little-endian x 2^-23, 32: x 2^-31; a 24-bit sample in a 32-bit container is a
// 32-bit sample), frame after frame of channels x bits / 8 bytes; anything else gives zeros.
// No clamping. Real-time safe: no allocation, no lock.
#pragma once

#include <cstdint>

#include "platform/coreaudio/wave_format.h"

namespace rer {

// Writes frames x format.channels floats to `out`. `data` holds frames x channels x bits / 8
// bytes; a null `data` gives zeros.
void convert_endpoint_packet(const coreaudio::WaveFormatEx& format, const uint8_t* data, uint32_t frames, float* out);

}  // namespace rer
