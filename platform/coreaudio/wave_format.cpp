/*
 * Copies, builds and classifies wave format headers. A WaveFormatEx reference may be the front of
 * a longer extensible format, so read_extensible() checks the tag and extra size before reading
 * past the header. sample_type_of() relies on it, then maps the sub-format and container width to
 * a sample type.
 */
#include "platform/coreaudio/wave_format.h"

#include "platform/coreaudio/com.h"

namespace rer::coreaudio {

// The source must own wave_format_size() bytes. Null comes back for a null source or a failed
// allocation.
WaveFormatEx* copy_wave_format(const WaveFormatEx* f) {
    if (!f) return nullptr;
    const size_t size = wave_format_size(*f);
    void* p = CoTaskMemAlloc(size);
    if (!p) return nullptr;
    std::memcpy(p, f, size);
    return static_cast<WaveFormatEx*>(p);
}

bool read_extensible(const WaveFormatEx& f, WaveFormatExtensible* out) {
    // Copying the larger struct out of a shorter block would read past its end, hence the size
    // check first; out is untouched on false.
    if (f.format_tag != WAVE_FORMAT_EXTENSIBLE || f.extra_size < kExtensibleExtraSize) return false;
    std::memcpy(out, &f, sizeof(WaveFormatExtensible));
    return true;
}

WaveFormatExtensible make_extensible(const Guid& sub_format, uint16_t channels, uint32_t rate, uint16_t bits,
                                     uint16_t valid_bits) {
    WaveFormatExtensible x{};
    x.format.format_tag = WAVE_FORMAT_EXTENSIBLE;
    x.format.channels = channels;
    x.format.samples_per_sec = rate;
    x.format.block_align = static_cast<uint16_t>(channels * (bits / 8));
    x.format.avg_bytes_per_sec = x.format.block_align * rate;
    x.format.bits_per_sample = bits;
    x.format.extra_size = kExtensibleExtraSize;
    x.valid_bits_per_sample = valid_bits;
    if (channels == 1) {
        x.channel_mask = SPEAKER_FRONT_CENTER;
    } else if (channels == 2) {
        x.channel_mask = SPEAKER_FRONT_LEFT | SPEAKER_FRONT_RIGHT;
    } else {
        // Sets one low bit per channel: 6 channels give (1 << 6) - 1 = 0x3F. Shifting a 32-bit
        // value by 32 is undefined, so 32 and more take the full mask.
        x.channel_mask = channels >= 32 ? 0xFFFFFFFFu : (1u << channels) - 1u;
    }
    x.sub_format = sub_format;
    return x;
}

namespace {

SampleType pcm_of(uint16_t bits) {
    switch (bits) {
        case 8: return SampleType::Pcm8;
        case 16: return SampleType::Pcm16;
        case 24: return SampleType::Pcm24;
        case 32: return SampleType::Pcm32;
        default: return SampleType::Unsupported;
    }
}

}  // namespace

SampleType sample_type_of(const WaveFormatEx& f) {
    switch (f.format_tag) {
        case WAVE_FORMAT_IEEE_FLOAT:
            return f.bits_per_sample == 32 ? SampleType::Float32 : SampleType::Unsupported;
        case WAVE_FORMAT_PCM:
            return pcm_of(f.bits_per_sample);
        case WAVE_FORMAT_EXTENSIBLE: {
            WaveFormatExtensible x;
            if (!read_extensible(f, &x)) return SampleType::Unsupported;
            if (x.sub_format == KSDATAFORMAT_SUBTYPE_IEEE_FLOAT) {
                return f.bits_per_sample == 32 ? SampleType::Float32 : SampleType::Unsupported;
            }
            // Goes by container width; valid_bits_per_sample is ignored, so 24 valid bits in a
            // 32-bit container count as Pcm32.
            if (x.sub_format == KSDATAFORMAT_SUBTYPE_PCM) return pcm_of(f.bits_per_sample);
            return SampleType::Unsupported;
        }
        default:
            return SampleType::Unsupported;
    }
}

}  // namespace rer::coreaudio
