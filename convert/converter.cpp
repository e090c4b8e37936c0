#include "convert/converter.h"

#include <FLAC/format.h>
#include <FLAC/metadata.h>
#include <FLAC/stream_encoder.h>
#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "convert/take_marks.h"
#include "core/event_log.h"
#include "core/file_safety.h"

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

std::string base_name_of(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The temporary output: ".<name>.XXXXXX.part" in the final file's folder (so the rename stays
// on one file system), the name cut so that the whole fits any folder's longest name. The
// file is held under an exclusive advisory lock for its whole life, which is how a later
// conversion tells a live temporary from one a killed process left. Removed when released
// unless it was committed.
class TempFile {
public:
    ~TempFile() {
        fd_.close_now();
        if (!path_.empty()) ::unlink(path_.c_str());
    }

    bool create(const std::string& final_path) {
        std::string base = base_name_of(final_path);
        if (base.size() > kTempBaseBytes) {
            size_t cut = kTempBaseBytes;
            // Not inside a UTF-8 character, should the name be UTF-8.
            while (cut > 0 && (static_cast<unsigned char>(base[cut]) & 0xC0) == 0x80) --cut;
            base.resize(cut);
        }
        std::string name = folder_of(final_path) + "/." + base + ".XXXXXX.part";
        std::vector<char> buf(name.begin(), name.end());
        buf.push_back('\0');
        const int fd = ::mkostemps(buf.data(), 5, O_CLOEXEC);
        if (fd < 0) return false;
        path_ = buf.data();
        fd_.reset(fd);
        ::flock(fd, LOCK_EX | LOCK_NB);
        ::fchmod(fd, 0644);  // mkstemp makes it private; a recording is an ordinary file
        return true;
    }

    int fd() const { return fd_.get(); }
    bool close_fd() { return fd_.close_now(); }

    // Renames the closed temporary to `final_path` (replacing a file there only when
    // `replace`) and commits the folder entry. False with errno set; the temporary is then
    // still removed by the destructor.
    bool commit(const std::string& final_path, bool replace) {
        if (replace) {
            if (::rename(path_.c_str(), final_path.c_str()) != 0) return false;
        } else if (::renameat2(AT_FDCWD, path_.c_str(), AT_FDCWD, final_path.c_str(), RENAME_NOREPLACE) != 0) {
            if (errno != EINVAL && errno != ENOSYS) return false;
            // A file system without the no-replace rename: a hard link fails on an existing name.
            if (::link(path_.c_str(), final_path.c_str()) != 0) return false;
            ::unlink(path_.c_str());
        }
        path_.clear();
        // The new name must survive a crash too: commit the folder (best effort, some file
        // systems cannot sync a folder).
        sync_folder_of(final_path);
        return true;
    }

private:
    // "." + base + ".XXXXXX.part" stays within the 255 bytes of a name.
    static constexpr size_t kTempBaseBytes = 200;
    Fd fd_;
    std::string path_;
};

// A name of the form TempFile makes: ".", at least one byte, ".", six letters or digits, ".part".
bool is_temporary_name(const std::string& name) {
    constexpr size_t kTail = 12;  // ".XXXXXX.part"
    if (name.size() < 1 + 1 + kTail || name[0] != '.') return false;
    if (name.compare(name.size() - 5, 5, ".part") != 0 || name[name.size() - kTail] != '.') return false;
    for (size_t i = name.size() - kTail + 1; i < name.size() - 5; ++i)
        if (!std::isalnum(static_cast<unsigned char>(name[i]))) return false;
    return true;
}

struct SampleFormat {
    uint16_t bytes;  // per sample in the file
    bool is_float;
};

SampleFormat sample_format_of(Encoding e) {
    const uint16_t bits = encoding_bits(e);
    return SampleFormat{static_cast<uint16_t>(bits / 8), e == Encoding::Float32};
}

void put_chunk(std::vector<uint8_t>& out, const char* tag, const std::vector<uint8_t>& body, WavHeader* header) {
    put_tag(out, tag);
    put_u32(out, static_cast<uint32_t>(body.size()));
    if (header != nullptr) header->chunk_body_offsets.push_back(out.size());
    out.insert(out.end(), body.begin(), body.end());
    if (body.size() % 2 != 0) out.push_back(0);
}

// The fmt chunk's body.
std::vector<uint8_t> fmt_body(uint16_t channels, uint32_t sample_rate, Encoding encoding, bool extensible,
                              std::optional<uint32_t> channel_mask) {
    const SampleFormat f = sample_format_of(encoding);
    const auto block_align = static_cast<uint16_t>(channels * f.bytes);
    std::vector<uint8_t> b;
    put_u16(b, extensible ? 0xFFFE : (f.is_float ? 3 : 1));
    put_u16(b, channels);
    put_u32(b, sample_rate);
    put_u32(b, sample_rate * static_cast<uint32_t>(block_align));
    put_u16(b, block_align);
    put_u16(b, static_cast<uint16_t>(f.bytes * 8));
    if (extensible) {
        put_u16(b, 22);                                   // extension size
        put_u16(b, static_cast<uint16_t>(f.bytes * 8));   // valid bits
        // By default centre; left and right; unassigned.
        put_u32(b, channel_mask ? *channel_mask : channels == 1 ? 0x4u : channels == 2 ? 0x3u : 0u);
        // Sub-format GUID: the format tag (1 PCM, 3 float), then the fixed tail of the audio GUIDs.
        const uint8_t guid[16] = {static_cast<uint8_t>(f.is_float ? 3 : 1), 0, 0, 0, 0, 0, 0x10, 0,
                                  0x80, 0, 0, 0xAA, 0, 0x38, 0x9B, 0x71};
        b.insert(b.end(), guid, guid + 16);
    }
    return b;
}

}  // namespace

std::string system_error_text(int error_number) {
    if (error_number == ENOSPC || error_number == EDQUOT) return "the disk is full (" + std::string(std::strerror(error_number)) + ")";
    return std::strerror(error_number);
}

std::string with_reason(const std::string& what, const std::string& path, int error_number) {
    return what + " '" + path + "': " + system_error_text(error_number);
}

namespace {
std::string not_regular(const std::string& what, const std::string& path) {
    return what + " '" + path + "' is not a regular file";
}

}  // namespace

WavHeader build_wav_header(uint64_t data_size, uint16_t channels, uint32_t sample_rate, Encoding encoding,
                           const std::vector<WavChunk>& chunks, std::optional<uint32_t> channel_mask) {
    const SampleFormat f = sample_format_of(encoding);
    const bool plain_float = f.is_float && chunks.empty();
    const bool extensible = encoding == Encoding::Pcm24 || (channels > 2 && !plain_float);
    const uint64_t frames = channels == 0 ? 0 : data_size / (uint64_t(channels) * f.bytes);

    // Everything between "WAVE" and the data chunk's header, ds64 aside.
    std::vector<uint8_t> middle;
    WavHeader header;
    put_chunk(middle, "fmt ", fmt_body(channels, sample_rate, encoding, extensible, channel_mask), nullptr);
    // fact for every format that is not the plain PCM tag (readers expect it of extensible too).
    if (f.is_float || extensible) {
        std::vector<uint8_t> fact;
        put_u32(fact, static_cast<uint32_t>(frames));
        put_chunk(middle, "fact", fact, nullptr);
    }
    std::vector<size_t> offsets;
    for (const WavChunk& c : chunks) put_chunk(middle, c.tag, c.body, &header);
    offsets.swap(header.chunk_body_offsets);

    const uint64_t pad = data_size % 2;
    const uint64_t classic_size = 12 + middle.size() + 8;
    header.rf64 = data_size + pad + classic_size > kClassicWavMaxDataBytes + kClassicWavHeaderBytes;
    std::vector<uint8_t>& h = header.bytes;
    size_t middle_at = 12;
    if (!header.rf64) {
        put_tag(h, "RIFF");
        put_u32(h, static_cast<uint32_t>(classic_size - 8 + data_size + pad));
        put_tag(h, "WAVE");
    } else {
        const uint64_t size = classic_size + 36;  // with the ds64 chunk
        put_tag(h, "RF64");
        put_u32(h, 0xFFFFFFFFu);
        put_tag(h, "WAVE");
        put_tag(h, "ds64");
        put_u32(h, 28);
        put_u64(h, size - 8 + data_size + pad);
        put_u64(h, data_size);
        put_u64(h, frames);
        put_u32(h, 0);
        middle_at += 36;
    }
    h.insert(h.end(), middle.begin(), middle.end());
    put_tag(h, "data");
    put_u32(h, header.rf64 ? 0xFFFFFFFFu : static_cast<uint32_t>(data_size));
    for (size_t o : offsets) header.chunk_body_offsets.push_back(o + middle_at);
    return header;
}

std::vector<uint8_t> build_wav_header(uint64_t data_size, uint16_t channels, uint32_t sample_rate,
                                      uint16_t bytes_per_frame) {
    // The float layout only; a frame size other than channels x 4 is written as given.
    WavHeader h = build_wav_header(data_size, channels, sample_rate, Encoding::Float32, {});
    const size_t fmt = h.rf64 ? 48 : 12;
    const uint64_t frames = bytes_per_frame == 0 ? 0 : data_size / bytes_per_frame;
    const auto set_u16 = [&](size_t at, uint16_t v) {
        h.bytes[at] = static_cast<uint8_t>(v);
        h.bytes[at + 1] = static_cast<uint8_t>(v >> 8);
    };
    const auto set_u32 = [&](size_t at, uint32_t v) {
        for (int i = 0; i < 4; ++i) h.bytes[at + i] = static_cast<uint8_t>(v >> (8 * i));
    };
    set_u32(fmt + 16, sample_rate * static_cast<uint32_t>(bytes_per_frame));
    set_u16(fmt + 20, bytes_per_frame);
    set_u32(fmt + 32, static_cast<uint32_t>(frames));
    if (h.rf64) {
        set_u32(36, static_cast<uint32_t>(frames));
        set_u32(40, static_cast<uint32_t>(frames >> 32));
    }
    return h.bytes;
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

std::string format_limits_error(uint32_t sample_rate, uint16_t channels, Encoding encoding) {
    if (sample_rate == 0) return "the sample rate must be at least 1 Hz";
    if (channels == 0) return "there must be at least one channel";
    // The RAW frame (and RecordingParams) holds channels x 4 bytes in 16 bits.
    if (uint64_t(channels) * 4 > 0xFFFF)
        return std::to_string(channels) + " channels of 4-byte samples exceed a frame of 65535 bytes";
    if (encoding_is_flac(encoding)) {
        if (channels > FLAC__MAX_CHANNELS)
            return "FLAC holds at most " + std::to_string(FLAC__MAX_CHANNELS) + " channels, not " + std::to_string(channels);
        if (!FLAC__format_sample_rate_is_valid(sample_rate))
            return "FLAC cannot hold a sample rate of " + std::to_string(sample_rate) + " Hz";
        return "";
    }
    const uint64_t block = uint64_t(channels) * sample_format_of(encoding).bytes;
    const uint64_t byte_rate = block * sample_rate;
    if (byte_rate > 0xFFFFFFFFull)
        return "a byte rate of " + std::to_string(byte_rate) + " bytes per second (" + std::to_string(sample_rate) +
               " Hz x " + std::to_string(block) + " bytes) does not fit the header's 32 bits";
    return "";
}

size_t remove_stale_temporaries(const std::string& folder) {
    Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir) return 0;
    DIR* listing = ::fdopendir(::dup(dir.get()));
    if (listing == nullptr) return 0;
    std::vector<std::string> candidates;
    while (const dirent* e = ::readdir(listing)) {
        const std::string name = e->d_name;
        if (is_temporary_name(name)) candidates.push_back(name);
    }
    ::closedir(listing);
    size_t removed = 0;
    const time_t now = ::time(nullptr);
    for (const std::string& name : candidates) {
        Fd f(::openat(dir.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
        struct stat st {};
        if (!f || ::fstat(f.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) continue;
        // Written to lately: perhaps a conversion by a program that does not lock.
        if (now - st.st_mtime < kStaleTemporarySeconds) continue;
        // A live conversion holds its temporary locked.
        if (::flock(f.get(), LOCK_EX | LOCK_NB) != 0) continue;
        struct stat named {};
        if (::fstatat(dir.get(), name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 || named.st_ino != st.st_ino ||
            named.st_dev != st.st_dev)
            continue;
        if (::unlinkat(dir.get(), name.c_str(), 0) == 0) ++removed;
    }
    return removed;
}

namespace {

// The take's R 128 figures, measured while the samples are copied: the meter's live (bounded)
// form, with its reading taken at every 100 ms mark for the maxima of the momentary and the
// short-term loudness.
class TakeLoudness {
public:
    void reset(uint32_t rate, uint16_t channels, std::optional<uint32_t> channel_mask) {
        ready_ = meter_.reset(rate, channels, channel_mask);
        channels_ = channels;
        mark_frames_ = (static_cast<uint64_t>(rate) + 5) / 10;
        to_mark_ = mark_frames_;
    }

    void add(const float* samples, uint64_t frames) {
        if (!ready_) return;
        while (frames > 0) {
            const uint64_t n = std::min(frames, to_mark_);
            meter_.add(samples, n);
            samples += n * channels_;
            frames -= n;
            to_mark_ -= n;
            if (to_mark_ == 0) {
                const LoudnessReading& r = meter_.mark_reading();
                if (r.momentary_lufs > max_momentary_) max_momentary_ = r.momentary_lufs;
                if (r.short_term_lufs > max_short_term_) max_short_term_ = r.short_term_lufs;
                to_mark_ = mark_frames_;
            }
        }
    }

    LoudnessFields fields() const {
        LoudnessFields f;
        if (!ready_) return f;
        const LoudnessReading r = meter_.reading();
        f.loudness_value = loudness_hundredths(r.integrated_lufs);
        if (f.loudness_value != kLoudnessNotSet) f.loudness_range = loudness_hundredths(r.range_lu);
        f.max_true_peak_level = loudness_hundredths(r.true_peak_dbtp);
        f.max_momentary_loudness = loudness_hundredths(max_momentary_);
        f.max_short_term_loudness = loudness_hundredths(max_short_term_);
        return f;
    }

private:
    LoudnessMeter meter_{LoudnessMeter::Memory::Bounded};
    bool ready_ = false;
    uint16_t channels_ = 0;
    uint64_t mark_frames_ = 1;
    uint64_t to_mark_ = 1;
    double max_momentary_ = -INFINITY;
    double max_short_term_ = -INFINITY;
};

// Float samples to integers of `bits` bits: rounded to the nearest step (ties to even), values
// beyond full scale clipped and counted. 1.0 is one step beyond the largest integer, so a
// full-scale positive sample counts as clipped; NaN reads as 0 (not counted).
template <typename Store>
uint64_t quantize(const float* in, size_t count, int bits, Store store) {
    const float scale = std::ldexp(1.0f, bits - 1);
    const auto hi = static_cast<int32_t>(scale) - 1;
    const auto lo = -static_cast<int32_t>(scale);
    const float hi_guard = scale + 1.0f;
    const float lo_guard = -scale - 1.0f;
    uint64_t clipped = 0;
    for (size_t i = 0; i < count; ++i) {
        float v = in[i] * scale;  // exact: a power of two
        v = v == v ? v : 0.0f;    // NaN
        v = std::min(std::max(v, lo_guard), hi_guard);
        // Rounds to nearest, ties to even (the default mode); one instruction, as this file is
        // built without errno for math functions.
        auto q = static_cast<int32_t>(std::lrint(v));
        clipped += static_cast<uint64_t>(q > hi) + static_cast<uint64_t>(q < lo);
        q = std::min(std::max(q, lo), hi);
        store(i, q);
    }
    return clipped;
}

std::string decimal(int16_t hundredths) {
    char text[32];
    std::snprintf(text, sizeof text, "%.2f", hundredths / 100.0);
    return text;
}

// libFLAC's stream encoder writing into our file descriptor, so that every failed write keeps
// the system's reason.
class FlacWriter {
public:
    ~FlacWriter() {
        if (encoder_ != nullptr) FLAC__stream_encoder_delete(encoder_);
        for (FLAC__StreamMetadata* m : metadata_) FLAC__metadata_object_delete(m);
    }

    bool open(int fd, uint16_t channels, uint32_t rate, int bits, uint64_t frames,
              const std::vector<std::pair<std::string, std::string>>& comments) {
        fd_ = fd;
        bits_ = bits;
        channels_ = channels;
        encoder_ = FLAC__stream_encoder_new();
        if (encoder_ == nullptr) throw std::bad_alloc();
        FLAC__stream_encoder_set_verify(encoder_, false);
        FLAC__stream_encoder_set_compression_level(encoder_, 5);
        FLAC__stream_encoder_set_channels(encoder_, channels);
        FLAC__stream_encoder_set_bits_per_sample(encoder_, static_cast<uint32_t>(bits));
        FLAC__stream_encoder_set_sample_rate(encoder_, rate);
        FLAC__stream_encoder_set_streamable_subset(encoder_, FLAC__format_sample_rate_is_subset(rate));
        FLAC__stream_encoder_set_total_samples_estimate(encoder_, frames);
        if (!comments.empty()) {
            FLAC__StreamMetadata* vc = FLAC__metadata_object_new(FLAC__METADATA_TYPE_VORBIS_COMMENT);
            FLAC__StreamMetadata* padding = FLAC__metadata_object_new(FLAC__METADATA_TYPE_PADDING);
            if (vc == nullptr || padding == nullptr) throw std::bad_alloc();
            metadata_ = {vc, padding};
            for (const auto& [name, value] : comments) append_comment(vc, name, value);
            // Room for the loudness comments added after the last sample, so that adding them
            // rewrites the metadata in place.
            padding->length = kLoudnessRoom;
            FLAC__stream_encoder_set_metadata(encoder_, metadata_.data(), static_cast<uint32_t>(metadata_.size()));
        }
        const FLAC__StreamEncoderInitStatus s =
            FLAC__stream_encoder_init_stream(encoder_, &FlacWriter::on_write, &FlacWriter::on_seek, &FlacWriter::on_tell,
                                             nullptr, this);
        if (s != FLAC__STREAM_ENCODER_INIT_STATUS_OK) {
            error_ = FLAC__StreamEncoderInitStatusString[s];
            return false;
        }
        return true;
    }

    // Encodes `frames` interleaved float frames; adds the clipped samples to *clipped.
    bool write(const float* samples, size_t frames, uint64_t* clipped) {
        const size_t count = frames * channels_;
        if (ints_.size() < count) ints_.resize(count);
        int32_t* out = ints_.data();
        *clipped += quantize(samples, count, bits_, [out](size_t i, int32_t q) { out[i] = q; });
        if (!FLAC__stream_encoder_process_interleaved(encoder_, out, static_cast<uint32_t>(frames))) return failed();
        return true;
    }

    bool finish() {
        if (!FLAC__stream_encoder_finish(encoder_)) return failed();
        return true;
    }

    // After finish(): adds comments to the Vorbis comment block, in the padding left for them.
    bool add_comments(const std::vector<std::pair<std::string, std::string>>& comments) {
        if (comments.empty()) return true;
        FILE* file = ::fdopen(::dup(fd_), "r+b");
        if (file == nullptr) return failed_with(errno);
        FLAC__Metadata_Chain* chain = FLAC__metadata_chain_new();
        const FLAC__IOCallbacks io{&io_read, &io_write, &io_seek, &io_tell, &io_eof, nullptr};
        bool ok = chain != nullptr && FLAC__metadata_chain_read_with_callbacks(chain, file, io);
        if (ok) {
            FLAC__Metadata_Iterator* it = FLAC__metadata_iterator_new();
            ok = it != nullptr;
            if (ok) {
                FLAC__metadata_iterator_init(it, chain);
                do {
                    if (FLAC__metadata_iterator_get_block_type(it) != FLAC__METADATA_TYPE_VORBIS_COMMENT) continue;
                    FLAC__StreamMetadata* vc = FLAC__metadata_iterator_get_block(it);
                    for (const auto& [name, value] : comments) append_comment(vc, name, value);
                } while (FLAC__metadata_iterator_next(it));
                FLAC__metadata_iterator_delete(it);
            }
        }
        // The file must stay the one we hold: only an edit within the padding is allowed.
        ok = ok && !FLAC__metadata_chain_check_if_tempfile_needed(chain, true) &&
             FLAC__metadata_chain_write_with_callbacks(chain, true, file, io);
        if (!ok && error_.empty())
            error_ = chain == nullptr ? "out of memory"
                                      : FLAC__Metadata_ChainStatusString[FLAC__metadata_chain_status(chain)];
        if (chain != nullptr) FLAC__metadata_chain_delete(chain);
        if (std::fclose(file) != 0 && ok) return failed_with(errno);
        return ok;
    }

    const std::string& error() const { return error_; }
    int error_number() const { return errno_; }

private:
    static constexpr uint32_t kLoudnessRoom = 1024;

    static void append_comment(FLAC__StreamMetadata* vc, const std::string& name, const std::string& value) {
        FLAC__StreamMetadata_VorbisComment_Entry entry{};
        if (!FLAC__metadata_object_vorbiscomment_entry_from_name_value_pair(&entry, name.c_str(), value.c_str()) ||
            !FLAC__metadata_object_vorbiscomment_append_comment(vc, entry, false))
            throw std::bad_alloc();
    }

    bool failed() {
        if (error_.empty()) {
            const FLAC__StreamEncoderState s = FLAC__stream_encoder_get_state(encoder_);
            error_ = errno_ != 0 ? system_error_text(errno_) : FLAC__StreamEncoderStateString[s];
        }
        return false;
    }
    bool failed_with(int e) {
        errno_ = e;
        error_ = system_error_text(e);
        return false;
    }

    static FLAC__StreamEncoderWriteStatus on_write(const FLAC__StreamEncoder*, const FLAC__byte buffer[], size_t bytes,
                                                   uint32_t, uint32_t, void* self) {
        auto* w = static_cast<FlacWriter*>(self);
        if (write_all(w->fd_, buffer, bytes)) return FLAC__STREAM_ENCODER_WRITE_STATUS_OK;
        w->failed_with(errno);
        return FLAC__STREAM_ENCODER_WRITE_STATUS_FATAL_ERROR;
    }
    static FLAC__StreamEncoderSeekStatus on_seek(const FLAC__StreamEncoder*, FLAC__uint64 offset, void* self) {
        auto* w = static_cast<FlacWriter*>(self);
        return ::lseek(w->fd_, static_cast<off_t>(offset), SEEK_SET) < 0 ? FLAC__STREAM_ENCODER_SEEK_STATUS_ERROR
                                                                         : FLAC__STREAM_ENCODER_SEEK_STATUS_OK;
    }
    static FLAC__StreamEncoderTellStatus on_tell(const FLAC__StreamEncoder*, FLAC__uint64* offset, void* self) {
        auto* w = static_cast<FlacWriter*>(self);
        const off_t at = ::lseek(w->fd_, 0, SEEK_CUR);
        if (at < 0) return FLAC__STREAM_ENCODER_TELL_STATUS_ERROR;
        *offset = static_cast<FLAC__uint64>(at);
        return FLAC__STREAM_ENCODER_TELL_STATUS_OK;
    }
    static size_t io_read(void* ptr, size_t size, size_t n, FLAC__IOHandle h) {
        return std::fread(ptr, size, n, static_cast<FILE*>(h));
    }
    static size_t io_write(const void* ptr, size_t size, size_t n, FLAC__IOHandle h) {
        return std::fwrite(ptr, size, n, static_cast<FILE*>(h));
    }
    static int io_seek(FLAC__IOHandle h, FLAC__int64 offset, int whence) {
        return ::fseeko(static_cast<FILE*>(h), static_cast<off_t>(offset), whence);
    }
    static FLAC__int64 io_tell(FLAC__IOHandle h) { return ::ftello(static_cast<FILE*>(h)); }
    static int io_eof(FLAC__IOHandle h) { return std::feof(static_cast<FILE*>(h)); }

    FLAC__StreamEncoder* encoder_ = nullptr;
    std::vector<FLAC__StreamMetadata*> metadata_;
    std::vector<int32_t> ints_;
    int fd_ = -1;
    int bits_ = 24;
    uint16_t channels_ = 0;
    int errno_ = 0;
    std::string error_;
};

// Reads exactly `size` bytes unless the file ends first; the count read, or -1 (errno set).
ssize_t read_full(int fd, uint8_t* data, size_t size) {
    size_t got = 0;
    while (got < size) {
        const ssize_t n = ::read(fd, data + got, size - got);
        if (n < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        if (n == 0) break;
        got += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(got);
}

int64_t mtime_ns(const struct stat& st) {
    return static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

// Vorbis comments of a FLAC take: the same facts as the bext chunk.
std::vector<std::pair<std::string, std::string>> flac_comments(const TakeFacts& f) {
    std::vector<std::pair<std::string, std::string>> out{{"ENCODER", kOriginator}};
    if (!f.description.empty()) out.emplace_back("DESCRIPTION", utf16_to_utf8(utf8_to_utf16(f.description)));
    const std::pair<std::string, std::string> rest[] = {
            {"ORIGINATOR", kOriginator},
            {"ORIGINATOR_REFERENCE", f.originator_reference},
            {"DATE", f.date},
            {"ORIGINATION_DATE", f.date},
            {"ORIGINATION_TIME", f.time},
            {"TIME_REFERENCE", std::to_string(f.time_reference)}};
    out.insert(out.end(), std::begin(rest), std::end(rest));
    return out;
}

std::vector<std::pair<std::string, std::string>> loudness_comments(const LoudnessFields& l) {
    std::vector<std::pair<std::string, std::string>> out;
    const std::pair<const char*, int16_t> figures[] = {{"LOUDNESS_VALUE", l.loudness_value},
                                                       {"LOUDNESS_RANGE", l.loudness_range},
                                                       {"MAX_TRUE_PEAK_LEVEL", l.max_true_peak_level},
                                                       {"MAX_MOMENTARY_LOUDNESS", l.max_momentary_loudness},
                                                       {"MAX_SHORT_TERM_LOUDNESS", l.max_short_term_loudness}};
    for (const auto& [name, value] : figures)
        if (value != kLoudnessNotSet) out.emplace_back(name, decimal(value));
    return out;
}

}  // namespace

OpResult convert_raw_to_wav(const RecordingParams& params, const ConvertOptions& options) {
    ConvertReport report;
    return convert_raw_to_wav(params, options, report);
}

OpResult convert_raw_to_wav(const RecordingParams& params, const ConvertOptions& options, ConvertReport& report) {
    static_assert(std::endian::native == std::endian::little, "RAW samples and WAV fields are little-endian");
    report = ConvertReport{};
    if (params.raw_path.empty()) return OpResult::failure("Cannot convert RAW path to Unicode");
    const std::string& raw_path = params.raw_path;
    const std::string& wav_path = params.wav_path;
    const Encoding encoding = options.encoding;

    // The size query: through Riziduze for names that have a UTF-16 form (it logs its own
    // failures); any other valid Linux name is asked directly.
    struct stat st {};
    std::u16string wide_path;
    if (utf8_to_utf16(raw_path, &wide_path) && !wide_path.empty()) {
        if (Riziduze(wide_path.c_str()) < 0 || ::stat(raw_path.c_str(), &st) != 0)
            return OpResult::failure(with_reason("Failed to get RAW file size", raw_path, errno));
    } else if (::stat(raw_path.c_str(), &st) != 0) {
        const int e = errno;
        log_message(kLogError, true, "Riziduze: cannot decide size of file");
        return OpResult::failure(with_reason("Failed to get RAW file size", raw_path, e));
    }
    // A FIFO would block the open or the reads forever, a device has no end, a folder no
    // samples: only a regular file is a RAW recording. Nothing is created for them.
    if (!S_ISREG(st.st_mode)) return OpResult::failure(not_regular("RAW file", raw_path));

    // O_NONBLOCK: should the name have been swapped for a FIFO since the check, the open
    // does not wait for a writer; the check on the open descriptor below then refuses it.
    Fd raw(::open(raw_path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!raw) return OpResult::failure(with_reason("Cannot open RAW file for reading", raw_path, errno));
    if (::fstat(raw.get(), &st) != 0 || !S_ISREG(st.st_mode))
        return OpResult::failure(not_regular("RAW file", raw_path));
    const int flags = ::fcntl(raw.get(), F_GETFL);
    if (flags >= 0) ::fcntl(raw.get(), F_SETFL, flags & ~O_NONBLOCK);
    if (::lseek(raw.get(), 0, SEEK_SET) != 0) return OpResult::failure("Seek reset failed on RAW file");
    const uint16_t channels = params.channels;
    const uint16_t raw_frame = params.bytes_per_frame;
    if (channels == 0 || raw_frame == 0 || raw_frame != uint32_t(channels) * 4)
        return OpResult::failure("RAW file size not aligned to frame size");
    if (const std::string why = format_limits_error(params.sample_rate, channels, encoding); !why.empty())
        return OpResult::failure(std::string("Cannot write ") + encoding_name(encoding) + ": " + why);
    // A RAW cut short (a power cut in the middle of a write) ends in part of a frame: the
    // whole frames are the take.
    const auto raw_size = static_cast<uint64_t>(st.st_size);
    const uint64_t frames = raw_size / raw_frame;
    const uint64_t raw_data = frames * raw_frame;
    report.frames = frames;
    report.ragged_bytes = raw_size - raw_data;
    posix_fadvise(raw.get(), 0, 0, POSIX_FADV_SEQUENTIAL);

    // The output name may already exist only as a regular file: renaming over a device or a
    // FIFO would replace that node.
    struct stat out_st {};
    if (::lstat(wav_path.c_str(), &out_st) == 0) {
        if (!S_ISREG(out_st.st_mode)) return OpResult::failure(not_regular("WAV file", wav_path));
        if (!options.overwrite) return OpResult::failure(with_reason("Cannot create WAV file", wav_path, EEXIST));
    }

    // The facts the metadata repeats.
    TakeFacts facts;
    facts.sample_rate = params.sample_rate;
    facts.channels = channels;
    facts.encoding = encoding;
    if (options.metadata) {
        const TakeMetadata& take = options.take;
        report.start_from_file_time = !take.start_unix_ns.has_value();
        report.start_unix_ns =
            take.start_unix_ns ? *take.start_unix_ns
                               : mtime_ns(st) - static_cast<int64_t>(frames * 1000000000.0 / params.sample_rate);
        set_start_time(facts, report.start_unix_ns);
        facts.description = take.label;
        facts.originator_reference = take.originator_reference.empty()
                                         ? make_originator_reference(report.start_unix_ns)
                                         : bext_ascii(take.originator_reference).substr(0, 32);
        report.originator_reference = facts.originator_reference;
        facts.channel_names = take.channel_names.size() == channels ? take.channel_names : default_channel_names(channels);
        facts.note = take.label.empty() ? "Converted from " + base_name_of(raw_path) : "Recorded from " + take.label;
    }

    // The take's markers: those given and those its recorder kept beside the RAW as they came.
    std::vector<TakeMarker> take_markers = options.take.markers;
    for (TakeMarker& m : read_take_marks(take_marks_path(raw_path))) take_markers.push_back(std::move(m));

    // Everything is written to a temporary file next to the final one; only a complete,
    // committed file is renamed to the final name, so a failure or a kill never leaves a file
    // that claims more than it holds, and an old file stays untouched until then.
    remove_stale_temporaries(folder_of(wav_path));
    TempFile temp;
    if (!temp.create(wav_path)) return OpResult::failure(with_reason("Cannot create WAV file", wav_path, errno));

    TakeLoudness loudness;
    const bool measure = options.metadata && !options.take.loudness.has_value();
    if (measure) loudness.reset(params.sample_rate, channels, options.take.channel_mask);
    const SampleFormat out_format = sample_format_of(encoding);
    const bool flac = encoding_is_flac(encoding);
    const uint64_t out_data = frames * channels * out_format.bytes;
    WavHeader header;
    size_t bext_at = 0;
    FlacWriter flac_writer;
    if (flac) {
        if (!flac_writer.open(temp.fd(), channels, params.sample_rate, encoding_bits(encoding), frames,
                              options.metadata ? flac_comments(facts)
                                               : std::vector<std::pair<std::string, std::string>>{}))
            return OpResult::failure("FLAC encoder failed '" + wav_path + "': " + flac_writer.error());
    } else {
        std::vector<WavChunk> chunks;
        if (options.metadata) {
            chunks.push_back(WavChunk{"bext", build_bext(facts, LoudnessFields{})});
            const std::string ixml = build_ixml(facts);
            chunks.push_back(WavChunk{"iXML", std::vector<uint8_t>(ixml.begin(), ixml.end())});
            MarkerChunks markers = build_marker_chunks(take_markers, frames);
            report.markers_left_out = markers.left_out;
            if (!markers.cue.empty()) {
                chunks.push_back(WavChunk{"cue ", std::move(markers.cue)});
                chunks.push_back(WavChunk{"LIST", std::move(markers.adtl)});
            }
        }
        header = build_wav_header(out_data, channels, params.sample_rate, encoding, chunks, options.take.channel_mask);
        report.rf64 = header.rf64;
        if (options.metadata) bext_at = header.chunk_body_offsets.front();
        if (!write_all(temp.fd(), header.bytes.data(), header.bytes.size()))
            return OpResult::failure(
                with_reason(header.rf64 ? "Failed to write RF64 header" : "Failed to write WAV header", wav_path, errno));
    }

    // Only the measured whole frames are copied, so the data always matches what the header
    // states. The buffer holds whole frames.
    const size_t block_frames = std::max<size_t>(1, kConvertCopyBufferBytes / raw_frame);
    const size_t block_bytes = block_frames * raw_frame;
    std::unique_ptr<float[]> buffer(new float[block_bytes / 4]());
    std::unique_ptr<uint8_t[]> packed;
    if (!out_format.is_float && !flac) packed.reset(new uint8_t[block_frames * channels * out_format.bytes]);
    uint64_t copied = 0;
    while (copied < raw_data) {
        if (options.cancel != nullptr && options.cancel->load(std::memory_order_relaxed))
            return OpResult::failure(kConversionCancelled);
        const size_t want = static_cast<size_t>(std::min<uint64_t>(block_bytes, raw_data - copied));
        const ssize_t got = read_full(raw.get(), reinterpret_cast<uint8_t*>(buffer.get()), want);
        if (got < 0) return OpResult::failure(with_reason("Read error while copying data", raw_path, errno));
        if (static_cast<size_t>(got) < want) break;
        const size_t n_frames = want / raw_frame;
        const size_t n_samples = n_frames * channels;
        if (measure) loudness.add(buffer.get(), n_frames);
        bool written = true;
        if (flac) {
            if (!flac_writer.write(buffer.get(), n_frames, &report.clipped_samples))
                return OpResult::failure("FLAC encoder failed '" + wav_path + "': " + flac_writer.error());
        } else if (out_format.is_float) {
            written = write_all(temp.fd(), reinterpret_cast<const uint8_t*>(buffer.get()), want);
        } else {
            uint8_t* out = packed.get();
            if (out_format.bytes == 3) {
                report.clipped_samples += quantize(buffer.get(), n_samples, 24, [out](size_t i, int32_t q) {
                    out[3 * i] = static_cast<uint8_t>(q);
                    out[3 * i + 1] = static_cast<uint8_t>(q >> 8);
                    out[3 * i + 2] = static_cast<uint8_t>(q >> 16);
                });
            } else {
                report.clipped_samples += quantize(buffer.get(), n_samples, 16, [out](size_t i, int32_t q) {
                    out[2 * i] = static_cast<uint8_t>(q);
                    out[2 * i + 1] = static_cast<uint8_t>(q >> 8);
                });
            }
            written = write_all(temp.fd(), out, n_samples * out_format.bytes);
        }
        if (!written) return OpResult::failure(with_reason("Short write while copying data", wav_path, errno));
        copied += want;
        if (options.progress) options.progress(copied, raw_data);
    }
    if (copied != raw_data)
        return OpResult::failure("Read error while copying data from '" + raw_path + "': the file became shorter");

    if (options.metadata) report.loudness = measure ? loudness.fields() : *options.take.loudness;
    if (flac) {
        if (!flac_writer.finish() || (options.metadata && !flac_writer.add_comments(loudness_comments(report.loudness))))
            return OpResult::failure("FLAC encoder failed '" + wav_path + "': " + flac_writer.error());
    } else {
        if (out_data % 2 != 0) {
            const uint8_t pad = 0;
            if (!write_all(temp.fd(), &pad, 1))
                return OpResult::failure(with_reason("Short write while copying data", wav_path, errno));
        }
        if (options.metadata) {
            // The loudness is known only now: into the bext chunk written before the data.
            std::vector<uint8_t> fields;
            const LoudnessFields& l = report.loudness;
            for (int16_t v : {l.loudness_value, l.loudness_range, l.max_true_peak_level, l.max_momentary_loudness,
                              l.max_short_term_loudness})
                put_u16(fields, static_cast<uint16_t>(v));
            if (::pwrite(temp.fd(), fields.data(), fields.size(), static_cast<off_t>(bext_at + kBextLoudnessOffset)) !=
                static_cast<ssize_t>(fields.size()))
                return OpResult::failure(with_reason("Failed to write WAV header", wav_path, errno));
        }
    }

    if (::fsync(temp.fd()) != 0)
        return OpResult::failure(with_reason("Failed to commit WAV file to disk", wav_path, errno));
    if (!temp.close_fd()) return OpResult::failure(with_reason("Failed to commit WAV file to disk", wav_path, errno));
    if (!temp.commit(wav_path, options.overwrite))
        return OpResult::failure(with_reason("Cannot create WAV file", wav_path, errno));
    // The label file holds the markers within the file, as its cue points do.
    std::vector<TakeMarker> labels;
    for (const TakeMarker& m : take_markers)
        if (m.frame <= frames) labels.push_back(m);
    if (!labels.empty()) {
        std::string label_error;
        if (!write_label_file(label_file_path(wav_path), labels, params.sample_rate, &label_error))
            return OpResult::failure(label_error);
    }
    return OpResult::success();
}

}  // namespace rer
