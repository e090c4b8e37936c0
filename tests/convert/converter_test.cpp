/*
 * Checks raw-to-WAV conversion from single header fields up to whole files read back by libsndfile
 * and sox. Header tests read fields at fixed offsets, while the file tests run the converter on
 * good input, bad paths, size limits, a full disk, a killed process and a cancel, then look at
 * what is left on disk. Tests that touch files share a fixture that makes a temporary directory
 * the working directory, which is also where the event log is read back. Conversions that need a
 * lowered file-size limit or get killed run in a child process, so the test process keeps its own
 * limits and survives.
 */
#include "convert/converter.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sndfile.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>

#include "core/event_log.h"
#include "tests/support/small_fs.h"
#include "tests/support/sound_servers.h"
#include "tests/support/temp_dir.h"

namespace rer {
namespace {

using test::file_exists;
using test::read_file;
using test::ScopedCwd;
using test::TempDir;

// Puts the value together from little-endian bytes, whatever the host's byte order: 30 00 00 00 in
// hex gives 48. The caller must make sure that off + 4 bytes exist, as the index is not checked.
uint32_t u32_at(const std::vector<uint8_t>& h, size_t off) {
    return uint32_t(h[off]) | uint32_t(h[off + 1]) << 8 | uint32_t(h[off + 2]) << 16 | uint32_t(h[off + 3]) << 24;
}
uint16_t u16_at(const std::vector<uint8_t>& h, size_t off) { return uint16_t(h[off] | h[off + 1] << 8); }
// The low half comes first, as in the 64-bit sizes of the ds64 chunk.
uint64_t u64_at(const std::vector<uint8_t>& h, size_t off) {
    return uint64_t(u32_at(h, off)) | uint64_t(u32_at(h, off + 4)) << 32;
}
// Tags have no terminating zero, so the length of four is passed explicitly.
std::string tag_at(const std::vector<uint8_t>& h, size_t off) {
    return std::string(reinterpret_cast<const char*>(h.data() + off), 4);
}

void write_bytes(const std::string& path, const std::string& bytes) {
    // The stream is a temporary, so it is flushed and closed at the end of this statement and the
    // file is complete when the function returns. The length comes from the string, so zero bytes
    // are written too, and an existing file is replaced.
    std::ofstream(path, std::ios::binary) << bytes;
}

// A file of `size` bytes that occupies no disk space (reads as zeros).
void make_sparse(const std::string& path, uint64_t size) {
    const int fd = ::open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, static_cast<off_t>(size)), 0);
    ::close(fd);
}

std::vector<std::string> log_lines(const std::string& dir) {
    std::vector<std::string> lines;
    // If there is no log file, the loop reads nothing and the result is empty.
    std::ifstream in(dir + "/" + kEventLogFileName);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

RecordingParams params_for(const std::string& raw, const std::string& wav, uint16_t channels = 2,
                           uint32_t rate = 48000) {
    // Samples are 4-byte floats, so the frame size follows from the channels: 2 channels give 8
    // bytes.
    return RecordingParams{raw, wav, rate, channels, static_cast<uint16_t>(channels * 4)};
}

// Options for the plain layout: no metadata chunks.
ConvertOptions plain() {
    ConvertOptions o;
    // Without metadata the header is just the 56 or 92 bytes that build_wav_header returns, so
    // sizes can be checked exactly.
    o.metadata = false;
    return o;
}

// fmt and fact chunks of either layout, starting at the "fmt " tag.
void expect_fmt_fact(const std::vector<uint8_t>& h, size_t fmt, uint16_t channels, uint32_t rate, uint16_t bpf,
                     uint32_t fact_frames) {
    EXPECT_EQ(tag_at(h, fmt), "fmt ");
    EXPECT_EQ(u32_at(h, fmt + 4), 16u);
    // Format tag 3 is IEEE float.
    EXPECT_EQ(u16_at(h, fmt + 8), 3u);
    EXPECT_EQ(u16_at(h, fmt + 10), channels);
    EXPECT_EQ(u32_at(h, fmt + 12), rate);
    // The byte rate is multiplied in 64 bits and then cut to the width of the field; 48000 frames
    // of 8 bytes give 384000.
    EXPECT_EQ(u32_at(h, fmt + 16), static_cast<uint32_t>(uint64_t(rate) * bpf));
    EXPECT_EQ(u16_at(h, fmt + 20), bpf);
    EXPECT_EQ(u16_at(h, fmt + 22), 32u);
    EXPECT_EQ(tag_at(h, fmt + 24), "fact");
    EXPECT_EQ(u32_at(h, fmt + 28), 4u);
    EXPECT_EQ(u32_at(h, fmt + 32), fact_frames);
}

// The first three fields are the input, and rf64 is the layout expected for it. The flag is never
// passed to build_wav_header, which has to choose the layout from the data size.
struct HeaderCase {
    uint64_t data_size;
    uint16_t channels;
    uint32_t rate;
    bool rf64;
};

class HeaderLayout : public ::testing::TestWithParam<HeaderCase> {};

TEST_P(HeaderLayout, FieldsMatchTheDataSize) {
    const HeaderCase c = GetParam();
    const auto bpf = static_cast<uint16_t>(c.channels * 4);
    const std::vector<uint8_t> h = build_wav_header(c.data_size, c.channels, c.rate, bpf);
    const uint64_t frames = c.data_size / bpf;
    if (!c.rf64) {
        // Must stop the test on a mismatch, because the reads below index up to byte 55 without a
        // check.
        ASSERT_EQ(h.size(), 56u);
        EXPECT_EQ(tag_at(h, 0), "RIFF");
        // The RIFF size leaves out its own tag and size field, so it is the data plus 56 - 8 = 48
        // bytes.
        EXPECT_EQ(u32_at(h, 4), c.data_size + 48);
        EXPECT_EQ(tag_at(h, 8), "WAVE");
        expect_fmt_fact(h, 12, c.channels, c.rate, bpf, static_cast<uint32_t>(frames));
        EXPECT_EQ(tag_at(h, 48), "data");
        EXPECT_EQ(u32_at(h, 52), c.data_size);
    } else {
        ASSERT_EQ(h.size(), 92u);
        EXPECT_EQ(tag_at(h, 0), "RF64");
        // All bits set means that the real size is in ds64; the data chunk at the end uses the
        // same marker.
        EXPECT_EQ(u32_at(h, 4), 0xFFFFFFFFu);
        EXPECT_EQ(tag_at(h, 8), "WAVE");
        EXPECT_EQ(tag_at(h, 12), "ds64");
        // Three 64-bit values and one 32-bit table length: 3 * 8 + 4 = 28 bytes.
        EXPECT_EQ(u32_at(h, 16), 28u);
        // Same rule as for RIFF: 92 - 8 = 84 bytes of header count towards the size.
        EXPECT_EQ(u64_at(h, 20), c.data_size + 84);
        EXPECT_EQ(u64_at(h, 28), c.data_size);
        EXPECT_EQ(u64_at(h, 36), frames);
        // No table of further chunk sizes follows, so fmt starts right after this field, at 48.
        EXPECT_EQ(u32_at(h, 44), 0u);
        // The 32-bit fact field keeps only the low bits. For 40000000000 bytes of stereo there are
        // 5000000000 frames, so fact holds 705032704 and only ds64 has the full count.
        expect_fmt_fact(h, 48, c.channels, c.rate, bpf, static_cast<uint32_t>(frames & 0xFFFFFFFFu));
        EXPECT_EQ(tag_at(h, 84), "data");
        EXPECT_EQ(u32_at(h, 88), 0xFFFFFFFFu);
    }
}

// The layout changes between 4294967164 and 4294967168 bytes. That is a little before the RIFF
// size would overflow: the largest stereo case gives 4294967160 + 48 = 4294967208, which is still
// 87 below the 32-bit maximum.
INSTANTIATE_TEST_SUITE_P(
    Boundaries, HeaderLayout,
    ::testing::Values(HeaderCase{0, 2, 48000, false}, HeaderCase{8, 2, 48000, false},
                      HeaderCase{4294967160ull, 2, 48000, false},  // last stereo size with a RIFF header
                      HeaderCase{4294967164ull, 1, 44100, false},  // mono, 0xFFFFFF7C
                      HeaderCase{4294967168ull, 2, 48000, true},   // 0xFFFFFF80: first RF64 size
                      HeaderCase{4294967296ull, 1, 96000, true},
                      HeaderCase{40000000000ull, 2, 48000, true}));  // frame count above 32 bits

// Repeats the edge sizes with literal results, so a mistake shared by the converter and the sums
// in the test above would still show up.
TEST(HeaderLayout, BoundaryValuesAsWritten) {
    EXPECT_EQ(u32_at(build_wav_header(4294967160ull, 2, 48000, 8), 4), 4294967208u);
    EXPECT_EQ(u64_at(build_wav_header(4294967168ull, 2, 48000, 8), 20), 4294967252ull);
    const std::vector<uint8_t> h = build_wav_header(0, 2, 48000, 8);
    EXPECT_EQ(u32_at(h, 28), 384000u);  // byte rate of 48 kHz stereo float
    EXPECT_EQ(u16_at(h, 32), 8u);
}

TEST(Utf, ConversionRoundTripsAndRejectsMalformedInput) {
    // Covers UTF-8 sequences of one to four bytes; the last character needs a surrogate pair in
    // UTF-16.
    const std::string text = "Divova_\xC3\xA9\xE2\x82\xAC\xF0\x9F\x8E\xB5.raw";  // é € 🎵
    std::u16string wide;
    ASSERT_TRUE(utf8_to_utf16(text, &wide));
    EXPECT_EQ(wide, u"Divova_\u00e9\u20ac\U0001F3B5.raw");
    std::string back;
    ASSERT_TRUE(utf16_to_utf8(wide, &back));
    EXPECT_EQ(back, text);
    // In order: an overlong form of the slash, an encoded surrogate, a sequence cut short, a code
    // point above U+10FFFF, and a byte that never occurs in UTF-8.
    for (const char* bad : {"\xC0\xAF", "\xED\xA0\x80", "\xE2\x82", "\xF4\x90\x80\x80", "\xFF"}) {
        EXPECT_FALSE(utf8_to_utf16(bad, &wide)) << bad;
    }
    // A high surrogate with nothing after it has no UTF-8 form.
    EXPECT_FALSE(utf16_to_utf8(std::u16string(1, char16_t(0xD800)), &back));
}

class ConverterTest : public ::testing::Test {
protected:
    ConverterTest() : cwd_(dir_.path()) {}
    std::string path(const std::string& name) const { return dir_.file(name); }

    // The order of these two members matters: cwd_ is built from the path of dir_, so dir_ must
    // come first. They are destroyed in reverse, so cwd_ goes while dir_ still exists.
    TempDir dir_;
    ScopedCwd cwd_;
};

TEST_F(ConverterTest, RiziduzeReportsSizesAndLogsFailures) {
    write_bytes(path("five.raw"), "12345");
    std::u16string wide;
    ASSERT_TRUE(utf8_to_utf16(path("five.raw"), &wide));
    EXPECT_EQ(Riziduze(wide.c_str()), 5);

    // Cleared before the call so that EINVAL cannot be left over from something earlier.
    errno = 0;
    EXPECT_EQ(Riziduze(nullptr), -1);
    EXPECT_EQ(errno, EINVAL);
    errno = 0;
    EXPECT_EQ(Riziduze(u""), -1);
    EXPECT_EQ(errno, EINVAL);
    // The relative name is looked up in the fixture's directory, where no such file was made.
    EXPECT_EQ(Riziduze(u"missing.raw"), -1);

    const std::vector<std::string> lines = log_lines(dir_.path());
    // One line for each of the three failing calls, and none for the successful one. The
    // comparison starts at the bracket, so whatever the logger puts before it does not matter.
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_NE(lines[0].find("] ERROR: Riziduze: invalid file path"), std::string::npos) << lines[0];
    EXPECT_NE(lines[1].find("] ERROR: Riziduze: invalid file path"), std::string::npos) << lines[1];
    EXPECT_NE(lines[2].find("] ERROR: Riziduze: cannot decide size of file"), std::string::npos) << lines[2];
}

TEST_F(ConverterTest, EmptyRawGivesHeaderOnlyWav) {
    write_bytes(path("a.raw"), "");
    const OpResult r = convert_raw_to_wav(params_for(path("a.raw"), path("a.wav")), plain());
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.value, std::optional<bool>(true));
    // Asking a successful result for its error throws. The inner handler checks the text and
    // throws again, since EXPECT_THROW sees only the type and needs the exception to reach it.
    EXPECT_THROW(
        {
            try {
                (void)r.error();
            } catch (const std::runtime_error& e) {
                EXPECT_STREQ(e.what(), "error on success");
                throw;
            }
        },
        std::runtime_error);
    const std::string wav = read_file(path("a.wav"));
    const std::vector<uint8_t> bytes(wav.begin(), wav.end());
    // With no data the file must equal the bare header byte for byte; the reads below are its RIFF
    // size, frame count and data size.
    EXPECT_EQ(bytes, build_wav_header(0, 2, 48000, 8));
    EXPECT_EQ(u32_at(bytes, 4), 48u);
    EXPECT_EQ(u32_at(bytes, 44), 0u);
    EXPECT_EQ(u32_at(bytes, 52), 0u);
}

TEST_F(ConverterTest, MissingRawFailsAndLogsOnce) {
    const OpResult r = convert_raw_to_wav(params_for(path("none.raw"), path("none.wav")));
    ASSERT_FALSE(r.ok);
    // The message ends with the system's error text, so the cause must be carried from the size
    // query into the result.
    EXPECT_EQ(r.error(), "Failed to get RAW file size '" + path("none.raw") + "': No such file or directory");
    EXPECT_FALSE(file_exists(path("none.wav")));
    const std::vector<std::string> lines = log_lines(dir_.path());
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("] ERROR: Riziduze: cannot decide size of file"), std::string::npos) << lines[0];
}

// Names of the converter's temporary files left in `dir` (there must never be any).
std::vector<std::string> temporaries_in(const std::string& dir) {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
        const std::string name = e.path().filename().string();
        // The length test keeps size() - 5 from wrapping below zero on short names.
        if (name.size() > 5 && name.compare(name.size() - 5, 5, ".part") == 0) out.push_back(name);
    }
    return out;
}

std::string with_dir(std::string text, const std::string& dir) {
    // The search goes on behind the inserted text, so a directory name that itself contains the
    // placeholder is not expanded again and the loop ends.
    for (size_t at = text.find("{d}"); at != std::string::npos; at = text.find("{d}", at + dir.size()))
        text.replace(at, 3, dir);
    return text;
}

// One failure of the table: a set-up in the test's directory, the parameters, the message
// ("{d}" stands for the directory), and whether the output name existed before.
struct FailureCase {
    const char* name;
    // Runs inside the test, when the directory exists, and not while the table is built. It
    // creates the files for its case and returns the parameters to convert.
    std::function<RecordingParams(ConverterTest&, const std::string& dir)> setup;
    const char* message;
    // When true, the check that no output exists is skipped, because the node was there before the
    // conversion.
    bool output_existed;
};

class ConverterFailures : public ConverterTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(ConverterFailures, ReportTheirMessageAndLeaveTheRawAlone) {
    const FailureCase& c = GetParam();
    const RecordingParams p = c.setup(*this, dir_.path());
    // Only regular files are read for the comparison: reading a FIFO could block, and /dev/zero
    // never ends.
    const bool raw_is_file = std::filesystem::is_regular_file(p.raw_path);
    const std::string raw_before = raw_is_file ? read_file(p.raw_path) : "";
    const auto time_before = raw_is_file ? std::filesystem::last_write_time(p.raw_path)
                                         : std::filesystem::file_time_type{};
    const OpResult r = convert_raw_to_wav(p);
    ASSERT_FALSE(r.ok);
    EXPECT_FALSE(r.value.has_value());
    EXPECT_EQ(r.error(), with_dir(c.message, dir_.path()));
    if (!c.output_existed) {
        // symlink_status does not follow links, so even a dangling link left under the output name
        // would fail the test.
        EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(p.wav_path)));
    }
    EXPECT_TRUE(temporaries_in(dir_.path()).empty());
    if (raw_is_file) {
        EXPECT_EQ(std::filesystem::last_write_time(p.raw_path), time_before);
        EXPECT_EQ(read_file(p.raw_path), raw_before);
    }
}


INSTANTIATE_TEST_SUITE_P(
    Table, ConverterFailures,
    ::testing::Values(
        FailureCase{"EmptyPath", [](ConverterTest&, const std::string& d) { return params_for("", d + "/x.wav"); },
                    "Cannot convert RAW path to Unicode", false},
        FailureCase{"MissingRaw",
                    [](ConverterTest&, const std::string& d) { return params_for(d + "/gone\xFF.raw", d + "/x.wav"); },
                    "Failed to get RAW file size '{d}/gone\xFF.raw': No such file or directory", false},
        FailureCase{"Socket",
                    [](ConverterTest&, const std::string& d) {
                        const int s = socket(AF_UNIX, SOCK_STREAM, 0);
                        sockaddr_un addr{};
                        addr.sun_family = AF_UNIX;
                        std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s/s.raw", d.c_str());
                        // Binding creates the socket node in the file system, and it stays there
                        // after the descriptor is closed.
                        EXPECT_EQ(bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
                        close(s);
                        return params_for(d + "/s.raw", d + "/s.wav");
                    },
                    "RAW file '{d}/s.raw' is not a regular file", false},
        // A FIFO without a writer would block the open, one with a writer the reads.
        FailureCase{"Fifo",
                    [](ConverterTest&, const std::string& d) {
                        EXPECT_EQ(mkfifo((d + "/f.raw").c_str(), 0644), 0);
                        return params_for(d + "/f.raw", d + "/f.wav");
                    },
                    "RAW file '{d}/f.raw' is not a regular file", false},
        // Endless zeros of size 0: once an empty WAV reported as a success.
        FailureCase{"DevZero", [](ConverterTest&, const std::string& d) { return params_for("/dev/zero", d + "/z.wav"); },
                    "RAW file '/dev/zero' is not a regular file", false},
        FailureCase{"Directory",
                    [](ConverterTest&, const std::string& d) {
                        std::filesystem::create_directory(d + "/dir.raw");
                        // One channel makes a frame size of 4 bytes.
                        return params_for(d + "/dir.raw", d + "/dir.wav", 1);
                    },
                    "RAW file '{d}/dir.raw' is not a regular file", false},
        FailureCase{"ZeroChannelsEmptyRaw",
                    [](ConverterTest&, const std::string& d) {
                        write_bytes(d + "/z.raw", "");
                        // An empty file with a frame size of 0 would lead to a remainder by zero,
                        // so the frame size has to be rejected before any alignment is computed.
                        return RecordingParams{d + "/z.raw", d + "/z.wav", 48000, 0, 0};
                    },
                    "RAW file size not aligned to frame size", false},
        FailureCase{"ZeroFrameSize",
                    [](ConverterTest&, const std::string& d) {
                        write_bytes(d + "/z.raw", "");
                        // Here the channel count is valid and only the frame size is zero, which
                        // must give the same message.
                        return RecordingParams{d + "/z.raw", d + "/z.wav", 48000, 2, 0};
                    },
                    "RAW file size not aligned to frame size", false},
        FailureCase{"WavDirectoryMissing",
                    [](ConverterTest&, const std::string& d) {
                        // 16 bytes are two whole stereo frames, so the input is valid and the
                        // failure can only come from the output side. The output cases below use
                        // the same input.
                        write_bytes(d + "/r.raw", std::string(16, 'a'));
                        return params_for(d + "/r.raw", d + "/no/such/dir/r.wav");
                    },
                    "Cannot create WAV file '{d}/no/such/dir/r.wav': No such file or directory", false},
        // Renaming over a device or a FIFO would replace that node.
        FailureCase{"OutputIsADevice",
                    [](ConverterTest&, const std::string& d) {
                        write_bytes(d + "/r.raw", std::string(16, 'a'));
                        return params_for(d + "/r.raw", "/dev/full");
                    },
                    "WAV file '/dev/full' is not a regular file", true},
        FailureCase{"OutputIsAFifo",
                    [](ConverterTest&, const std::string& d) {
                        EXPECT_EQ(mkfifo((d + "/o.wav").c_str(), 0644), 0);
                        write_bytes(d + "/r.raw", std::string(16, 'a'));
                        return params_for(d + "/r.raw", d + "/o.wav");
                    },
                    "WAV file '{d}/o.wav' is not a regular file", true}),
    [](const ::testing::TestParamInfo<FailureCase>& info) { return std::string(info.param.name); });

TEST_F(ConverterTest, ExistingWavIsKeptUnlessOverwriteIsAllowed) {
    write_bytes(path("k.raw"), std::string(8, '\0'));
    write_bytes(path("k.wav"), "keep me");
    ConvertOptions keep;
    // Refusing to overwrite must fail like an exclusive create, with the text for an existing
    // file.
    keep.overwrite = false;
    const OpResult r = convert_raw_to_wav(params_for(path("k.raw"), path("k.wav")), keep);
    ASSERT_FALSE(r.ok);
    EXPECT_EQ(r.error(), "Cannot create WAV file '" + path("k.wav") + "': File exists");
    EXPECT_EQ(read_file(path("k.wav")), "keep me");
    ASSERT_TRUE(convert_raw_to_wav(params_for(path("k.raw"), path("k.wav")), plain()).ok);
    // 56 bytes of header and one 8-byte frame; the eight bytes of the old file are gone.
    EXPECT_EQ(read_file(path("k.wav")).size(), 64u);
    EXPECT_TRUE(temporaries_in(dir_.path()).empty());
}

TEST_F(ConverterTest, NonUtf8FileNamesConvert) {
    // Valid Linux names need not be UTF-8 (Latin-1 "ä" here).
    const std::string raw = path("take_\xE4.raw");
    const std::string wav = path("take_\xE4.wav");
    write_bytes(raw, std::string(8 * 100, '\0'));
    const OpResult r = convert_raw_to_wav(params_for(raw, wav));
    ASSERT_TRUE(r.ok) << r.error();
    SF_INFO info{};
    SNDFILE* sf = sf_open(wav.c_str(), SFM_READ, &info);
    ASSERT_NE(sf, nullptr) << sf_strerror(nullptr);
    // 800 bytes at 8 per stereo frame.
    EXPECT_EQ(info.frames, 100);
    sf_close(sf);
}

// Runs in a child process: converts with a file-size limit, prints the outcome, exits 0.
void convert_under_file_size_limit(const RecordingParams& p, rlim_t bytes, const ConvertOptions& options = {}) {
    // Writing past the limit raises SIGXFSZ, which by default ends the process. When it is
    // ignored, the write fails with EFBIG instead, and the converter can report it.
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit old{};
    getrlimit(RLIMIT_FSIZE, &old);
    // Only the soft limit is lowered. The hard limit stays, so the old value can be restored
    // without privileges.
    const rlimit limit{bytes, old.rlim_max};
    setrlimit(RLIMIT_FSIZE, &limit);
    const OpResult r = convert_raw_to_wav(p, options);
    setrlimit(RLIMIT_FSIZE, &old);  // the message below goes to a file too
    std::fprintf(stderr, "%s\n", r.ok ? "ok" : r.error().c_str());
    std::fflush(stderr);
    // Leaves without running destructors or exit handlers, so the child does not clean up objects
    // that the parent still uses, such as the temporary directory.
    _exit(0);
}

TEST_F(ConverterTest, DataWriteFailureIsAShortWriteAndLeavesNoWav) {
    // A file-size limit lets the header through and stops the data half way.
    write_bytes(path("s.raw"), std::string(8192, '\x11'));
    const RecordingParams p = params_for(path("s.raw"), path("s.wav"));
    // EXPECT_EXIT runs the call in a child process and matches the pattern against its standard
    // error, which is why the helper prints the outcome. The files are then checked from the
    // parent.
    EXPECT_EXIT(convert_under_file_size_limit(p, 4096), ::testing::ExitedWithCode(0),
                "Short write while copying data '.*/s.wav': File too large");
    EXPECT_EQ(read_file(path("s.raw")), std::string(8192, '\x11'));
    EXPECT_FALSE(file_exists(path("s.wav")));
    EXPECT_TRUE(temporaries_in(dir_.path()).empty());
}

TEST_F(ConverterTest, HeaderWriteFailuresNameTheirLayout) {
    // Under a 40-byte file-size limit neither header fits (56 and 92 bytes).
    make_sparse(path("classic.raw"), 4294967160ull);
    make_sparse(path("big.raw"), 4294967168ull);
    // The two inputs are the largest stereo size with a RIFF header and the first one with RF64,
    // so the message must follow the chosen layout. Being sparse, they take up hardly any disk
    // space.
    EXPECT_EXIT(convert_under_file_size_limit(params_for(path("classic.raw"), path("classic.wav")), 40, plain()),
                ::testing::ExitedWithCode(0), "Failed to write WAV header '.*/classic.wav': File too large");
    EXPECT_EXIT(convert_under_file_size_limit(params_for(path("big.raw"), path("big.wav")), 40, plain()),
                ::testing::ExitedWithCode(0), "Failed to write RF64 header '.*/big.wav': File too large");
    EXPECT_FALSE(file_exists(path("classic.wav")));
    EXPECT_FALSE(file_exists(path("big.wav")));
    EXPECT_TRUE(temporaries_in(dir_.path()).empty());
}

// Where the output goes wrong: a full disk, or the converting process killed midway; with or
// without an older WAV file under the final name (which --force would replace).
struct BrokenOutputCase {
    const char* name;
    bool killed;     // false: a full tmpfs
    bool old_file;   // an older file under the final name, converted over with overwrite
};

class ConverterBrokenOutput : public ConverterTest, public ::testing::WithParamInterface<BrokenOutputCase> {};

TEST_P(ConverterBrokenOutput, NothingHalfIsLeftUnderTheFinalName) {
    const BrokenOutputCase& c = GetParam();
    // Declared outside the branch so that the file system stays mounted through the conversion and
    // the checks at the end.
    test::SmallTmpfs disk;
    std::string out_dir = dir_.path() + "/out";
    if (!c.killed) {
        std::string why;
        // 256 KiB cannot hold the 4 MiB input below. If the mount is not possible here, the test
        // is skipped and does not fail.
        if (!disk.mount(256 * 1024, &why)) GTEST_SKIP() << why;
        out_dir = disk.path();
    } else {
        std::filesystem::create_directory(out_dir);
    }
    write_bytes(path("r.raw"), std::string(4u << 20, '\x22'));  // four copy blocks
    const std::string wav = out_dir + "/r.wav";
    if (c.old_file) write_bytes(wav, "old take");
    ConvertOptions options;
    // With no old file, overwriting is turned off, so the run also covers failures in that mode.
    options.overwrite = c.old_file;

    if (c.killed) {
        int ready[2];
        // The pipe tells the parent when the child has reached its first progress report, so the
        // kill does not depend on timing.
        ASSERT_EQ(pipe(ready), 0);
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // Stops after the first block as if the machine had been switched off there.
            options.progress = [&](uint64_t, uint64_t) {
                const char byte = 1;
                (void)!write(ready[1], &byte, 1);
                // Holds the child inside the callback, with its temporary still open, until the
                // signal from the parent ends it.
                pause();
            };
            (void)convert_raw_to_wav(params_for(path("r.raw"), wav), options);
            _exit(0);
        }
        char byte = 0;
        // Blocks until the child has written its byte; killing it sooner could come before any
        // temporary exists.
        ASSERT_EQ(read(ready[0], &byte, 1), 1);
        kill(child, SIGKILL);
        int status = 0;
        // Waits until the child is really gone, so its lock on the temporary has been released
        // before the clean-up is tested.
        waitpid(child, &status, 0);
        close(ready[0]);
        close(ready[1]);
        const std::vector<std::string> left = temporaries_in(out_dir);
        ASSERT_EQ(left.size(), 1u);  // the kill leaves only a temporary
        // The next conversion into that folder, once the temporary has lain untouched for a
        // while (set back here), removes it: the killed process no longer holds it locked.
        const timespec times[2] = {{0, UTIME_OMIT}, {::time(nullptr) - kStaleTemporarySeconds - 1, 0}};
        // The first entry leaves the access time alone. The second sets the modification time one
        // second beyond the limit for stale temporaries, which saves the test from waiting that
        // long.
        ASSERT_EQ(utimensat(AT_FDCWD, (out_dir + "/" + left[0]).c_str(), times, 0), 0);
        write_bytes(path("next.raw"), std::string(64, '\0'));
        ASSERT_TRUE(convert_raw_to_wav(params_for(path("next.raw"), out_dir + "/next.wav")).ok);
        EXPECT_TRUE(temporaries_in(out_dir).empty());
    } else {
        const OpResult r = convert_raw_to_wav(params_for(path("r.raw"), wav), options);
        ASSERT_FALSE(r.ok);
        // A full disk gets its own wording in front of the system's text, unlike the file-size
        // limit above.
        EXPECT_EQ(r.error(), "Short write while copying data '" + wav + "': the disk is full (No space left on device)");
        EXPECT_TRUE(temporaries_in(out_dir).empty());
    }
    if (c.old_file) {
        // The old take must survive a failed or killed overwrite, so the final name may be
        // replaced only once the new file is complete.
        EXPECT_EQ(read_file(wav), "old take");
    } else {
        EXPECT_FALSE(file_exists(wav));
    }
    EXPECT_EQ(std::filesystem::file_size(path("r.raw")), 4u << 20);
}

INSTANTIATE_TEST_SUITE_P(Table, ConverterBrokenOutput,
                         ::testing::Values(BrokenOutputCase{"FullDisk", false, false},
                                           BrokenOutputCase{"FullDiskOverOldFile", false, true},
                                           BrokenOutputCase{"Killed", true, false},
                                           BrokenOutputCase{"KilledOverOldFile", true, true}),
                         [](const ::testing::TestParamInfo<BrokenOutputCase>& info) { return std::string(info.param.name); });

TEST_F(ConverterTest, CancelRemovesTheTemporary) {
    // 3 MiB is more than one copy block, so there is still data to copy when the first progress
    // report sets the flag.
    write_bytes(path("c.raw"), std::string(3u << 20, '\0'));
    std::atomic<bool> cancel{false};
    ConvertOptions options;
    options.cancel = &cancel;
    options.progress = [&](uint64_t, uint64_t) { cancel.store(true); };
    const OpResult r = convert_raw_to_wav(params_for(path("c.raw"), path("c.wav")), options);
    ASSERT_FALSE(r.ok);
    // A cancel is reported as a failure with a fixed message, so callers can tell it from a real
    // error by comparing the text.
    EXPECT_EQ(r.error(), kConversionCancelled);
    EXPECT_FALSE(file_exists(path("c.wav")));
    EXPECT_TRUE(temporaries_in(dir_.path()).empty());
}

std::vector<float> noise_samples(size_t count, uint32_t seed) {
    // The same seed gives the same samples on every run, so a failing case can be repeated.
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    std::vector<float> v(count);
    for (float& s : v) s = dist(rng);
    return v;
}

struct RoundTripCase {
    uint16_t channels;
    uint32_t rate;
    uint64_t frames;
};

class ConverterRoundTrip : public ConverterTest, public ::testing::WithParamInterface<RoundTripCase> {};

TEST_P(ConverterRoundTrip, LibsndfileAndSoxReadTheSamplesBack) {
    const RoundTripCase c = GetParam();
    // Larger than one copy buffer, so the copy loop runs several times and ends on a partial block.
    const std::vector<float> samples = noise_samples(c.frames * c.channels, c.channels * 7 + c.rate);
    // The raw format is just the interleaved floats as they lie in memory, four bytes each, with
    // no header.
    write_bytes(path("t.raw"), std::string(reinterpret_cast<const char*>(samples.data()), samples.size() * 4));
    uint64_t last_progress = 0;
    ConvertOptions opts;
    opts.progress = [&](uint64_t copied, uint64_t total) {
        // Progress must grow strictly: a first report of 0 bytes or the same count twice would
        // fail here.
        EXPECT_GT(copied, last_progress);
        EXPECT_EQ(total, samples.size() * 4);
        last_progress = copied;
    };
    const OpResult r = convert_raw_to_wav(params_for(path("t.raw"), path("t.wav"), c.channels, c.rate), opts);
    ASSERT_TRUE(r.ok) << r.error();
    // The last report has to reach the total, also when the final block is a partial one.
    EXPECT_EQ(last_progress, samples.size() * 4);

    SF_INFO info{};
    SNDFILE* sf = sf_open(path("t.wav").c_str(), SFM_READ, &info);
    ASSERT_NE(sf, nullptr) << sf_strerror(nullptr);
    EXPECT_EQ(info.format, SF_FORMAT_WAV | SF_FORMAT_FLOAT);
    EXPECT_EQ(info.samplerate, static_cast<int>(c.rate));
    EXPECT_EQ(info.channels, c.channels);
    EXPECT_EQ(static_cast<uint64_t>(info.frames), c.frames);
    // Room for 16 extra floats, because the read below asks for two frames more than the file
    // claims to have. A reader that finds surplus data then returns too many frames without
    // writing past the buffer.
    std::vector<float> back(samples.size() + 16);
    const sf_count_t got = sf_readf_float(sf, back.data(), info.frames + 2);
    sf_close(sf);
    ASSERT_EQ(static_cast<uint64_t>(got), c.frames);
    // Compares the bits and not the values, so even a change of sign on a zero would be noticed.
    EXPECT_EQ(std::memcmp(back.data(), samples.data(), samples.size() * 4), 0);

    std::string out;
    // Error output is merged in, so warnings from sox appear in the failure messages below.
    FILE* p = popen(("sox --i '" + path("t.wav") + "' 2>&1").c_str(), "r");
    ASSERT_NE(p, nullptr);
    char buf[512];
    while (std::fgets(buf, sizeof buf, p)) out += buf;
    // pclose returns the exit status of the command, so 0 means that sox accepted the header.
    EXPECT_EQ(pclose(p), 0) << out;
    EXPECT_NE(out.find("Channels       : " + std::to_string(c.channels)), std::string::npos) << out;
    EXPECT_NE(out.find("Sample Rate    : " + std::to_string(c.rate)), std::string::npos) << out;
    EXPECT_NE(out.find(std::to_string(c.frames) + " samples"), std::string::npos) << out;
    EXPECT_NE(out.find("32-bit Floating Point PCM"), std::string::npos) << out;
    // The stat effect makes sox read all samples and not just the header, so a bad data chunk can
    // show up here.
    EXPECT_EQ(std::system(("sox '" + path("t.wav") + "' -n stat 2>/dev/null").c_str()), 0);
}

// 300001 stereo frames are 2400008 bytes: two full blocks of 1 MiB and a rest of 302856 bytes. 7
// mono frames are only 28 bytes, less than one block, and 131072 stereo frames are 1048576 bytes,
// exactly one block with no rest.
INSTANTIATE_TEST_SUITE_P(Formats, ConverterRoundTrip,
                         ::testing::Values(RoundTripCase{2, 48000, 300001}, RoundTripCase{1, 44100, 7},
                                           RoundTripCase{2, 96000, 131072}));

}  // namespace
}  // namespace rer
