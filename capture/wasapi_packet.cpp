/*
 * Converts one packet of interleaved samples to 32-bit floats, scaling integers to the range -1 to
 * 1. It writes frames times channels values in the order they came, so out must have room for that
 * many. A null packet or an unsupported sample type gives the same count of zeros.
 */
#include "capture/wasapi_packet.h"

#include <cstring>

namespace rer {

using coreaudio::SampleType;

void convert_endpoint_packet(const coreaudio::WaveFormatEx& format, const uint8_t* data, uint32_t frames, float* out) {
    const size_t samples = static_cast<size_t>(frames) * format.channels;
    const SampleType type = data ? coreaudio::sample_type_of(format) : SampleType::Unsupported;
    switch (type) {
        case SampleType::Float32:
            std::memcpy(out, data, samples * sizeof(float));
            return;
        case SampleType::Pcm8:
            // Unsigned samples centre on 128: 0 gives -1, 128 gives 0 and 192 gives 0.5.
            for (size_t i = 0; i < samples; ++i) out[i] = (static_cast<int>(data[i]) - 128) * (1.0f / 128.0f);
            return;
        case SampleType::Pcm16:
            for (size_t i = 0; i < samples; ++i) {
                int16_t v;
                // Copied by bytes, since data may not be aligned for int16_t.
                std::memcpy(&v, data + 2 * i, 2);
                out[i] = v * (1.0f / 32768.0f);
            }
            return;
        case SampleType::Pcm24:
            for (size_t i = 0; i < samples; ++i) {
                const uint8_t* p = data + 3 * i;
                // Assemble in the top three bytes, then shift back with sign extension.
                const auto v = static_cast<int32_t>((uint32_t{p[0]} << 8) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 24)) >> 8;
                out[i] = static_cast<float>(v * (1.0 / 8388608.0));
            }
            return;
        case SampleType::Pcm32:
            for (size_t i = 0; i < samples; ++i) {
                int32_t v;
                std::memcpy(&v, data + 4 * i, 4);
                // Scaled as a double, so rounding to float happens once; 2147483647 ends up as
                // exactly 1.
                out[i] = static_cast<float>(v * (1.0 / 2147483648.0));
            }
            return;
        case SampleType::Unsupported:
            break;
    }
    std::memset(out, 0, samples * sizeof(float));
}

}  // namespace rer
