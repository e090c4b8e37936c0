// Wave format descriptions of the endpoint layer: the plain header, the extensible form with
// valid bits, channel mask and sub-format, and helpers to copy and classify them.
//
// The structures are byte-packed (18 bytes for the header, 40 for the extensible form) so
// that a format is "header + extra_size bytes", allocated in one task-memory block.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace rer::coreaudio {

struct Guid {
    uint32_t data1;
    uint16_t data2;
    uint16_t data3;
    uint8_t data4[8];
    friend bool operator==(const Guid& a, const Guid& b) { return std::memcmp(&a, &b, sizeof a) == 0; }
};

inline constexpr uint16_t WAVE_FORMAT_PCM = 1;
inline constexpr uint16_t WAVE_FORMAT_IEEE_FLOAT = 3;
inline constexpr uint16_t WAVE_FORMAT_EXTENSIBLE = 0xFFFE;

// The sub-format identifiers of the WAVE format family: 0000000x-0000-0010-8000-00AA00389B71.
inline constexpr Guid KSDATAFORMAT_SUBTYPE_PCM = {0x00000001, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}};
inline constexpr Guid KSDATAFORMAT_SUBTYPE_IEEE_FLOAT = {0x00000003, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}};

inline constexpr uint32_t SPEAKER_FRONT_LEFT = 0x1;
inline constexpr uint32_t SPEAKER_FRONT_RIGHT = 0x2;
inline constexpr uint32_t SPEAKER_FRONT_CENTER = 0x4;

#pragma pack(push, 1)
struct WaveFormatEx {
    uint16_t format_tag;
    uint16_t channels;
    uint32_t samples_per_sec;
    uint32_t avg_bytes_per_sec;
    uint16_t block_align;
    uint16_t bits_per_sample;
    uint16_t extra_size;  // bytes that follow this header
};

struct WaveFormatExtensible {
    WaveFormatEx format;
    uint16_t valid_bits_per_sample;
    uint32_t channel_mask;
    Guid sub_format;
};
#pragma pack(pop)

static_assert(sizeof(WaveFormatEx) == 18);
static_assert(sizeof(WaveFormatExtensible) == 40);
inline constexpr uint16_t kExtensibleExtraSize = sizeof(WaveFormatExtensible) - sizeof(WaveFormatEx);  // 22

// Header plus extra bytes.
inline size_t wave_format_size(const WaveFormatEx& f) { return sizeof(WaveFormatEx) + f.extra_size; }

// A copy in task memory (header + extra bytes); nullptr when allocation fails or f is null.
WaveFormatEx* copy_wave_format(const WaveFormatEx* f);

// The extensible part, when the tag says extensible and the extra bytes hold it.
bool read_extensible(const WaveFormatEx& f, WaveFormatExtensible* out);

// An extensible format with `bits` containers, `valid_bits` significant bits, channel mask
// for 1 channel front centre, for 2 front left + right, otherwise the first `channels` bits.
WaveFormatExtensible make_extensible(const Guid& sub_format, uint16_t channels, uint32_t rate, uint16_t bits,
                                     uint16_t valid_bits);

// What the samples of a format are.
enum class SampleType { Unsupported, Pcm8, Pcm16, Pcm24, Pcm32, Float32 };
// Plain PCM and extensible PCM by container size; 32-bit IEEE float plain or extensible.
SampleType sample_type_of(const WaveFormatEx& f);

}  // namespace rer::coreaudio
