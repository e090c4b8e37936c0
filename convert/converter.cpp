#include "convert/converter.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "core/event_log.h"

namespace rer {

namespace {

void put_tag(std::vector<uint8_t>& out, const char* tag) { out.insert(out.end(), tag, tag + 4); }

void put_u16(std::vector<uint8_t>& out, uint16_t v) {
    out.push_back(static_cast<uint8_t>(v));
    out.push_back(static_cast<uint8_t>(v >> 8));
}

void put_u32(std::vector<uint8_t>& out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

void put_u64(std::vector<uint8_t>& out, uint64_t v) {
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// fmt (16 bytes, IEEE float, 32 bits per sample, no extension) and fact chunks.
void put_fmt_and_fact(std::vector<uint8_t>& out, uint16_t channels, uint32_t sample_rate, uint16_t bytes_per_frame,
                      uint32_t fact_frames) {
    put_tag(out, "fmt ");
    put_u32(out, 16);
    put_u16(out, 3);
    put_u16(out, channels);
    put_u32(out, sample_rate);
    put_u32(out, sample_rate * static_cast<uint32_t>(bytes_per_frame));
    put_u16(out, bytes_per_frame);
    put_u16(out, 32);
    put_tag(out, "fact");
    put_u32(out, 4);
    put_u32(out, fact_frames);
}

struct StdioCloser {
    void operator()(FILE* f) const {
        if (f != nullptr) std::fclose(f);
    }
};
using StdioFile = std::unique_ptr<FILE, StdioCloser>;

}  // namespace

std::vector<uint8_t> build_wav_header(uint64_t data_size, uint16_t channels, uint32_t sample_rate,
                                      uint16_t bytes_per_frame) {
    const uint64_t frames = bytes_per_frame == 0 ? 0 : data_size / bytes_per_frame;
    std::vector<uint8_t> h;
    if (data_size <= kClassicWavMaxDataBytes) {
        h.reserve(kClassicWavHeaderBytes);
        put_tag(h, "RIFF");
        put_u32(h, static_cast<uint32_t>(data_size + kClassicWavHeaderBytes - 8));
        put_tag(h, "WAVE");
        put_fmt_and_fact(h, channels, sample_rate, bytes_per_frame, static_cast<uint32_t>(frames));
        put_tag(h, "data");
        put_u32(h, static_cast<uint32_t>(data_size));
    } else {
        h.reserve(kRf64HeaderBytes);
        put_tag(h, "RF64");
        put_u32(h, 0xFFFFFFFFu);
        put_tag(h, "WAVE");
        put_tag(h, "ds64");
        put_u32(h, 28);
        put_u64(h, data_size + kRf64HeaderBytes - 8);
        put_u64(h, data_size);
        put_u64(h, frames);
        put_u32(h, 0);
        put_fmt_and_fact(h, channels, sample_rate, bytes_per_frame, static_cast<uint32_t>(frames));
        put_tag(h, "data");
        put_u32(h, 0xFFFFFFFFu);
    }
    return h;
}

bool utf8_to_utf16(std::string_view in, std::u16string* out) {
    out->clear();
    out->reserve(in.size());
    size_t i = 0;
    while (i < in.size()) {
        const auto b0 = static_cast<uint8_t>(in[i]);
        uint32_t cp = 0;
        size_t len = 0;
        uint32_t min = 0;
        if (b0 < 0x80) {
            cp = b0, len = 1, min = 0;
        } else if ((b0 & 0xE0) == 0xC0) {
            cp = b0 & 0x1F, len = 2, min = 0x80;
        } else if ((b0 & 0xF0) == 0xE0) {
            cp = b0 & 0x0F, len = 3, min = 0x800;
        } else if ((b0 & 0xF8) == 0xF0) {
            cp = b0 & 0x07, len = 4, min = 0x10000;
        } else {
            return false;
        }
        if (i + len > in.size()) return false;
        for (size_t k = 1; k < len; ++k) {
            const auto b = static_cast<uint8_t>(in[i + k]);
            if ((b & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (b & 0x3F);
        }
        if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        if (cp >= 0x10000) {
            cp -= 0x10000;
            out->push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
            out->push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
        } else {
            out->push_back(static_cast<char16_t>(cp));
        }
        i += len;
    }
    return true;
}

bool utf16_to_utf8(std::u16string_view in, std::string* out) {
    out->clear();
    out->reserve(in.size());
    for (size_t i = 0; i < in.size(); ++i) {
        uint32_t cp = in[i];
        if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (i + 1 >= in.size() || in[i + 1] < 0xDC00 || in[i + 1] > 0xDFFF) return false;
            cp = 0x10000 + ((cp - 0xD800) << 10) + (in[i + 1] - 0xDC00);
            ++i;
        } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
            return false;
        }
        if (cp < 0x80) {
            out->push_back(static_cast<char>(cp));
        } else if (cp < 0x800) {
            out->push_back(static_cast<char>(0xC0 | (cp >> 6)));
            out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else if (cp < 0x10000) {
            out->push_back(static_cast<char>(0xE0 | (cp >> 12)));
            out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else {
            out->push_back(static_cast<char>(0xF0 | (cp >> 18)));
            out->push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
            out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        }
    }
    return true;
}

int64_t Riziduze(const char16_t* path) {
    if (path == nullptr || path[0] == u'\0') {
        errno = EINVAL;
        log_message(kLogError, true, "Riziduze: invalid file path");
        return -1;
    }
    std::string narrow;
    struct stat st {};
    if (!utf16_to_utf8(path, &narrow) || ::stat(narrow.c_str(), &st) != 0) {
        log_message(kLogError, true, "Riziduze: cannot decide size of file");
        return -1;
    }
    return static_cast<int64_t>(st.st_size);
}

OpResult convert_raw_to_wav(const RecordingParams& params, const ConvertOptions& options) {
    std::u16string wide_path;
    if (params.raw_path.empty() || !utf8_to_utf16(params.raw_path, &wide_path) || wide_path.empty())
        return OpResult::failure("Cannot convert RAW path to Unicode");

    const int64_t size = Riziduze(wide_path.c_str());
    if (size < 0) return OpResult::failure("Failed to get RAW file size");
    const auto data_size = static_cast<uint64_t>(size);

    StdioFile raw(std::fopen(params.raw_path.c_str(), "rb"));
    if (!raw) return OpResult::failure("Cannot open RAW file for reading");
    if (fseeko(raw.get(), 0, SEEK_SET) != 0) return OpResult::failure("Seek reset failed on RAW file");
    if (params.channels == 0 || params.bytes_per_frame == 0 || data_size % params.bytes_per_frame != 0)
        return OpResult::failure("RAW file size not aligned to frame size");

    // Both streams are unbuffered: every read and write below is a whole block and goes
    // straight to the descriptor, so no data is copied twice and a failing write shows at once.
    std::setvbuf(raw.get(), nullptr, _IONBF, 0);
    posix_fadvise(fileno(raw.get()), 0, 0, POSIX_FADV_SEQUENTIAL);

    StdioFile wav(std::fopen(params.wav_path.c_str(), options.overwrite ? "wb" : "wbx"));
    if (!wav) return OpResult::failure("Cannot create WAV file");
    std::setvbuf(wav.get(), nullptr, _IONBF, 0);

    const std::vector<uint8_t> header =
        build_wav_header(data_size, params.channels, params.sample_rate, params.bytes_per_frame);
    if (std::fwrite(header.data(), 1, header.size(), wav.get()) != header.size())
        return OpResult::failure(header.size() == kRf64HeaderBytes ? "Failed to write RF64 header"
                                                                    : "Failed to write WAV header");

    // Only the measured size is copied, so the data always matches what the header states.
    std::unique_ptr<uint8_t[]> buffer(new uint8_t[kConvertCopyBufferBytes]());
    uint64_t copied = 0;
    while (copied < data_size) {
        const size_t want = static_cast<size_t>(std::min<uint64_t>(kConvertCopyBufferBytes, data_size - copied));
        const size_t got = std::fread(buffer.get(), 1, want, raw.get());
        if (got == 0) break;
        if (std::fwrite(buffer.get(), 1, got, wav.get()) != got)
            return OpResult::failure("Short write while copying data");
        copied += got;
        if (options.progress) options.progress(copied, data_size);
    }
    if (copied != data_size) return OpResult::failure("Read error while copying data");

    if (std::fflush(wav.get()) != 0) return OpResult::failure("Short write while copying data");
    if (fsync(fileno(wav.get())) != 0) return OpResult::failure("Failed to commit WAV file to disk");
    raw.reset();
    if (std::fclose(wav.release()) != 0) return OpResult::failure("Failed to commit WAV file to disk");
    return OpResult::success();
}

}  // namespace rer
