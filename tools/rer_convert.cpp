// rer-convert: turns RAW recordings (interleaved 32-bit float frames, no header) into
// Broadcast WAV files (RF64 when the data is too large for a 32-bit RIFF size) or FLAC files.
// The RAW files are only read. Each output file is whole or absent: it appears under its name
// only once complete.
//
// Exit status: 0 all done; 1 a conversion failed or an output file exists (without --force);
// 2 bad arguments.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "convert/converter.h"
#include "convert/take_description.h"
#include "core/event_log.h"
#include "core/file_safety.h"

namespace {

// Parses the whole command line into one Settings before touching any file, then converts the
// named RAW files one after another in the order given. Each file first has to pass the check for
// a take still being written; after that its take description fills in whatever the command line
// left open, and the merged values go to the converter. A file that fails does not stop the ones
// after it, and the exit status is the highest result of the run. Finished output paths go to
// stdout, while errors, warnings and progress go to stderr.
constexpr const char* kUsage =
    "Usage: rer-convert FILE.raw... [--rate HZ] [--channels N] [--encoding E] [--no-metadata]\n"
    "                   [-o FILE.wav] [--force]\n"
    "\n"
    "--rate         frames per second of the RAW files (default: the take's description, else\n"
    "               48000)\n"
    "--channels     channels per frame (default: the take's description, else 2)\n"
    "--encoding     float32 (default: the take's description's), pcm24, pcm16, flac24 or flac16\n"
    "--no-metadata  no bext, iXML or cue chunks (a float32 WAV is then just fmt, fact and data)\n"
    "               and no FLAC tags\n"
    "-o             output file (one RAW file only; default: FILE with .wav, or .flac for the\n"
    "               FLAC encodings, in place of .raw)\n"
    "--force        replace an existing output file (only once the new one is complete)\n"
    "--version      print the version and exit\n"
    "\n"
    "A RAW file's take description (FILE.raw.take, written by the recorder) gives its rate,\n"
    "channels, speaker positions, encoding, start time and source; one that cannot be read is\n"
    "refused. Without one the metadata dates the first frame from the RAW file's\n"
    "modification time minus the duration of the audio it holds (a RAW file is last written\n"
    "at the end of its take).\n"
    "Integer and FLAC samples are the floats rounded to the nearest step; samples beyond full\n"
    "scale are clipped and counted. A RAW file that ends in part of a frame is converted up to\n"
    "its last whole frame.\n";

// Files at least this large show their progress on stderr.
constexpr uint64_t kProgressMinBytes = 64ull << 20;

// Ends the process with status 2, so callers need no return after it. It is called only while the
// arguments are checked, before the first conversion starts; a problem with a single file is
// returned as a status instead, so the remaining files still get their turn.
[[noreturn]] void usage_error(const std::string& message) {
    std::fprintf(stderr, "rer-convert: %s\n\n%s", message.c_str(), kUsage);
    std::exit(2);
}

// Accepts a value only if strtoul consumes all of it: "48000Hz" stops at the H and is refused.
// errno is cleared first because strtoul sets it on overflow but does not reset it on success. A
// leading minus needs its own test, as strtoul would negate the number into a large unsigned one
// rather than fail. The callers' maxima make the later casts to 32 and 16 bits lossless.
unsigned long parse_count(const std::string& option, const std::string& value, unsigned long max) {
    char* end = nullptr;
    errno = 0;
    const unsigned long v = std::strtoul(value.c_str(), &end, 10);
    if (value.empty() || value[0] == '-' || *end != '\0' || errno != 0 || v == 0 || v > max)
        usage_error(option + " needs a whole number from 1 to " + std::to_string(max) + ": " + value);
    return v;
}

// Replaces a final ".raw", compared case-sensitively, and otherwise appends: "take.raw" becomes
// "take.wav", but "take.RAW" becomes "take.RAW.wav". A name that is just ".raw" is not stripped,
// since that would leave only an extension.
std::string default_output(const std::string& raw, rer::Encoding encoding) {
    const std::string ext = ".raw";
    const char* out_ext = rer::encoding_extension(encoding);
    if (raw.size() > ext.size() && raw.compare(raw.size() - ext.size(), ext.size(), ext) == 0)
        return raw.substr(0, raw.size() - ext.size()) + out_ext;
    return raw + out_ext;
}

// The initial values apply when neither the command line nor a take description says otherwise.
// The *_given flags are needed because a value alone cannot show where it came from: an explicit
// --rate 48000 must win over a description of 44100 although it equals the default.
struct Settings {
    unsigned long rate = 48000;
    unsigned long channels = 2;
    rer::Encoding encoding = rer::Encoding::Float32;
    bool metadata = true;
    bool force = false;
    bool rate_given = false;
    bool channels_given = false;
    bool encoding_given = false;
    std::string output;  // -o
};

// One file; 0, 1 (failed or exists) or 2 (the output is the input itself).
int convert_one(const std::string& raw, const Settings& given) {
    // Works on a copy, so values taken from this file's description do not carry over to the next
    // file.
    Settings settings = given;
    rer::TakeDescription description;
    std::string description_error;
    const rer::TakeDescriptionRead read =
        rer::read_take_description(rer::take_description_path(raw), &description, &description_error);
    if (read == rer::TakeDescriptionRead::Malformed) {
        std::fprintf(stderr, "rer-convert: %s\n", description_error.c_str());
        return 1;
    }
    const bool described = read == rer::TakeDescriptionRead::Read;
    if (described) {
        if (!settings.rate_given) settings.rate = description.rate;
        if (!settings.channels_given) settings.channels = description.channels;
        if (!settings.encoding_given) settings.encoding = description.encoding;
    }
    // Checked again although main has checked the command line, because the description may just
    // have changed the rate, channels or encoding. Here a failure concerns this file alone and
    // returns 1.
    if (const std::string why = rer::format_limits_error(static_cast<uint32_t>(settings.rate),
                                                         static_cast<uint16_t>(settings.channels), settings.encoding);
        !why.empty()) {
        std::fprintf(stderr, "rer-convert: cannot write %s: %s\n", rer::encoding_name(settings.encoding), why.c_str());
        return 1;
    }
    const std::string wav = settings.output.empty() ? default_output(raw, settings.encoding) : settings.output;
    const unsigned long rate = settings.rate;
    const unsigned long channels = settings.channels;
    const bool force = settings.force;
    struct stat raw_st {};
    struct stat wav_st {};
    const bool wav_exists = ::stat(wav.c_str(), &wav_st) == 0;
    // Compares device and inode rather than names, so a symbolic or hard link to the RAW file is
    // recognised too. This has to come before the --force test, or --force would let the output
    // replace its own input.
    if (wav_exists && ::stat(raw.c_str(), &raw_st) == 0 && raw_st.st_dev == wav_st.st_dev &&
        raw_st.st_ino == wav_st.st_ino) {
        std::fprintf(stderr, "rer-convert: the output %s is the RAW file itself\n", wav.c_str());
        return 2;
    }
    if (wav_exists && !force) {
        std::fprintf(stderr, "rer-convert: %s exists; use --force to replace it\n", wav.c_str());
        return 1;
    }

    rer::RecordingParams params;
    params.raw_path = raw;
    params.wav_path = wav;
    params.sample_rate = static_cast<uint32_t>(rate);
    params.channels = static_cast<uint16_t>(channels);
    // The input samples are 4-byte floats whatever the output encoding, so a stereo frame is 8
    // bytes even for pcm16.
    params.bytes_per_frame = static_cast<uint16_t>(channels * 4);

    rer::ConvertOptions options;
    options.overwrite = force;
    options.encoding = settings.encoding;
    options.metadata = settings.metadata;
    if (described) {
        options.take = rer::take_metadata_of(description);
        // The described names and speaker mask belong to the described channel count. When
        // --channels overrides it they would label the wrong channels, so both are dropped and the
        // rest of the take metadata is kept.
        if (description.channels != channels) {
            options.take.channel_names.clear();
            options.take.channel_mask.reset();
        }
    }
    // The callback holds a reference to this local, so it must not be called after this function
    // returns. Starting from the current time keeps the first progress line back for half a
    // second.
    uint64_t last_ms = rer::now_ms();
    options.progress = [&last_ms](uint64_t copied, uint64_t total) {
        if (total < kProgressMinBytes) return;
        const uint64_t now = rer::now_ms();
        // Limits the output to one line per 500 ms, except for the call with copied equal to
        // total, which always prints so that the line ends at 100% with a line feed.
        if (copied < total && now - last_ms < 500) return;
        last_ms = now;
        std::fprintf(stderr, "\r%5.1f%%  %llu of %llu MiB", 100.0 * static_cast<double>(copied) / static_cast<double>(total),
                     static_cast<unsigned long long>(copied >> 20), static_cast<unsigned long long>(total >> 20));
        if (copied == total) std::fputc('\n', stderr);
    };
    rer::ConvertReport report;
    const rer::OpResult r = rer::convert_raw_to_wav(params, options, report);
    if (!r.ok) {
        std::fprintf(stderr, "Conversion failed: %s\n", r.error().c_str());
        return 1;
    }
    // Only a warning, the result stays 0. With stereo input, 8003 bytes would give 1000 whole
    // frames and 3 ragged bytes.
    if (report.ragged_bytes != 0)
        std::fprintf(stderr, "rer-convert: %s ends in %llu bytes that are not a whole frame; converted its %llu whole frames\n",
                     raw.c_str(), static_cast<unsigned long long>(report.ragged_bytes),
                     static_cast<unsigned long long>(report.frames));
    if (report.clipped_samples != 0)
        std::fprintf(stderr, "rer-convert: %s: %llu samples clipped at full scale\n", wav.c_str(),
                     static_cast<unsigned long long>(report.clipped_samples));
    // Flushed for each file, so a program reading stdout through a pipe sees the path as soon as
    // that file is done.
    std::printf("%s\n", wav.c_str());
    std::fflush(stdout);
    return 0;
}

}  // namespace

// A RAW file a recorder is still writing is not converted: the WAV would hold part of the take
// under its name, and the recorder's own conversion would then fail.
bool refuse_take_in_use(const std::string& raw) {
    if (!rer::take_file_in_use(raw)) return false;
    std::fprintf(stderr, "rer-convert: %s\n", rer::take_in_use_text(raw).c_str());
    return true;
}

int main(int argc, char** argv) {
    std::vector<std::string> raws;
    std::string wav;
    Settings settings;
    bool options_done = false;
    // Options may stand before, between or after the file names and apply to all files, since
    // nothing is converted until the loop has ended. When an option is repeated, the last value
    // wins.
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (!options_done && (arg == "--help" || arg == "-h")) {
            std::fputs(kUsage, stdout);
            return 0;
        }
        if (!options_done && arg == "--version") {
            std::puts("rer-convert " RER_VERSION);
            return 0;
        }
        if (!options_done && arg == "--") {
            // From here on every argument is a file name, even one that starts with a dash or a
            // second "--".
            options_done = true;
        } else if (!options_done && arg == "--force") {
            settings.force = true;
        } else if (!options_done && arg == "--no-metadata") {
            settings.metadata = false;
        } else if (!options_done && (arg == "--rate" || arg == "--channels" || arg == "-o" || arg == "--encoding")) {
            if (i + 1 >= argc) usage_error("missing value for " + arg);
            // The next argument is taken as the value whatever it looks like: "--rate --force"
            // passes "--force" to parse_count, which refuses it.
            const std::string value = argv[++i];
            if (arg == "--rate") settings.rate = parse_count(arg, value, 4294967295ul);
            if (arg == "--channels") settings.channels = parse_count(arg, value, 16383);  // 4 x channels fits 16 bits
            if (arg == "-o") wav = value;
            if (arg == "--encoding" && !rer::parse_encoding(value, &settings.encoding))
                usage_error("--encoding needs float32, pcm24, pcm16, flac24 or flac16: " + value);
            // Or-ed in, so that a later option of another kind does not clear a flag already set.
            settings.rate_given |= arg == "--rate";
            settings.channels_given |= arg == "--channels";
            settings.encoding_given |= arg == "--encoding";
        } else if (!options_done && !arg.empty() && arg[0] == '-') {
            // A lone "-" ends up here as well; it does not stand for standard input.
            usage_error("unknown option: " + arg);
        } else if (arg.empty()) {
            usage_error("empty RAW file name");
        } else {
            raws.push_back(arg);
        }
    }
    if (raws.empty()) usage_error("no RAW file given");
    // Several files would otherwise all be written to the same name.
    if (!wav.empty() && raws.size() > 1) usage_error("-o names the output of one RAW file only");
    settings.output = wav;
    // What the header cannot hold is refused before anything is written.
    if (const std::string why = rer::format_limits_error(static_cast<uint32_t>(settings.rate),
                                                         static_cast<uint16_t>(settings.channels), settings.encoding);
        !why.empty())
        usage_error(std::string("cannot write ") + rer::encoding_name(settings.encoding) + ": " + why);

    int status = 0;
    for (const std::string& raw : raws) {
        if (refuse_take_in_use(raw)) {
            status = std::max(status, 1);
            continue;
        }
        const int r = convert_one(raw, settings);
        // Keeps the highest result: files returning 1, 0 and 2 give exit status 2, and a later
        // success does not hide an earlier failure.
        if (r > status) status = r;
    }
    return status;
}
