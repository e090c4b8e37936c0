/*
 * Converts a raw float recording of just over 4 GiB to WAV and checks the RF64 result with
 * independent readers: libsndfile, sox and, when metadata is on, ffprobe. The single test runs
 * once without metadata and once with it. Noise is written at both ends of a sparse input before
 * the conversion, so reading back the first and last frames shows whether offsets beyond 32 bits
 * survived.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sndfile.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "convert/converter.h"
#include "tests/support/sound_servers.h"
#include "tests/support/temp_dir.h"

namespace rer {
namespace {

// The fixed seed makes the sequence repeatable, and different seeds keep the head from passing for
// the tail.
std::vector<float> noise_samples(size_t count, uint32_t seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    std::vector<float> v(count);
    for (float& s : v) s = dist(rng);
    return v;
}

void make_sparse(const std::string& path, uint64_t size) {
    const int fd = ::open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, static_cast<off_t>(size)), 0);
    ::close(fd);
}

class ConverterTest : public ::testing::Test {
protected:
    std::string path(const std::string& name) const { return dir_.file(name); }
    test::TempDir dir_;
};

// A real RF64 file: 4 GiB + 64 bytes of data, sparse zeros except for known frames at the
// start and the end; plain, and as a Broadcast WAV (ds64 first, then fmt, fact, bext, iXML).
// Writes over 4 GiB per case, hence slow.
class ConverterRf64 : public ConverterTest, public ::testing::WithParamInterface<bool> {};

TEST_P(ConverterRf64, FileIsReadBackByLibsndfileAndSox) {
    const bool metadata = GetParam();
    // 4294967360 bytes, or 536870920 stereo float frames of 8 bytes: the byte count no longer fits
    // a 32-bit size field.
    const uint64_t size = 4294967296ull + 64;
    make_sparse(path("big.raw"), size);
    // 32 floats are 16 stereo frames, hence the 128 bytes written at each end.
    const std::vector<float> head = noise_samples(32, 1), tail = noise_samples(32, 2);
    {
        const int fd = ::open(path("big.raw").c_str(), O_WRONLY);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(pwrite(fd, head.data(), 128, 0), 128);
        // Ends exactly at the last byte, so the file keeps its size.
        ASSERT_EQ(pwrite(fd, tail.data(), 128, static_cast<off_t>(size - 128)), 128);
        ::close(fd);
    }
    ConvertOptions options;
    options.metadata = metadata;
    options.take.label = "Big take";
    options.take.start_unix_ns = 1700000000ll * 1000000000;
    ConvertReport report;
    const OpResult r = convert_raw_to_wav(RecordingParams{path("big.raw"), path("big.wav"), 48000, 2, 8}, options, report);
    ASSERT_TRUE(r.ok) << r.error();
    EXPECT_TRUE(report.rf64);
    if (!metadata) {
        // 92 bytes of header: 12 for the RF64 start, 36 for ds64, 24 for fmt, 12 for fact and 8
        // for the data tag and size.
        EXPECT_EQ(std::filesystem::file_size(path("big.wav")), size + 92);
    }

    {
        std::ifstream in(path("big.wav"), std::ios::binary);
        char start[16] = {};
        in.read(start, sizeof start);
        EXPECT_EQ(std::string(start, 4), "RF64");
        EXPECT_EQ(std::string(start + 12, 4), "ds64");
    }
    SF_INFO info{};
    SNDFILE* sf = sf_open(path("big.wav").c_str(), SFM_READ, &info);
    ASSERT_NE(sf, nullptr) << sf_strerror(nullptr);
    EXPECT_EQ(info.format, SF_FORMAT_RF64 | SF_FORMAT_FLOAT);
    EXPECT_EQ(static_cast<uint64_t>(info.frames), size / 8);
    std::vector<float> got(32);
    ASSERT_EQ(sf_readf_float(sf, got.data(), 16), 16);
    EXPECT_EQ(got, head);
    ASSERT_GE(sf_seek(sf, info.frames - 16, SEEK_SET), 0);
    ASSERT_EQ(sf_readf_float(sf, got.data(), 16), 16);
    EXPECT_EQ(got, tail);
    SF_BROADCAST_INFO bext{};
    // The command yields SF_TRUE only if the file carries a bext chunk, so the plain layout must
    // give false.
    const bool has_bext = sf_command(sf, SFC_GET_BROADCAST_INFO, &bext, sizeof bext) == SF_TRUE;
    sf_close(sf);
    EXPECT_EQ(has_bext, metadata);
    if (metadata) {
        EXPECT_STREQ(bext.description, "Big take");
        EXPECT_STREQ(bext.originator, "Rer Production Recorder");
        EXPECT_EQ(bext.version, 2);
        const time_t start = 1700000000;
        struct tm tm {};
        // The expected date is in the local time zone, so it follows the machine's setting.
        localtime_r(&start, &tm);
        char date[32];
        std::strftime(date, sizeof date, "%Y-%m-%d", &tm);
        // The field holds exactly ten characters without a terminating zero, so the length has to
        // be given.
        EXPECT_EQ(std::string(bext.origination_date, 10), date);
        // Silence is below the absolute gate: the loudness is that of the blocks around the
        // noise at the two ends, and the true peak that of the noise (near full scale).
        EXPECT_GT(bext.loudness_value, -4000);
        // Loudness and peak are stored in hundredths: -1000 is -10.00 LUFS, and the peak limits
        // are -6.00 and +3.00 dBTP.
        EXPECT_LT(bext.loudness_value, -1000);
        EXPECT_GT(bext.max_true_peak_level, -600);
        EXPECT_LE(bext.max_true_peak_level, 300);
        std::string time_reference;
        test::run_command("ffprobe -v error -show_entries format_tags=time_reference -of default=nw=1:nk=1 '" +
                              path("big.wav") + "'",
                          &time_reference);
        // The sample count since midnight is split into two 32-bit halves in bext, while ffprobe
        // prints it as one number.
        EXPECT_EQ(std::stoull(time_reference),
                  (uint64_t(bext.time_reference_high) << 32 | bext.time_reference_low));
    }
    std::string cmd = "sox --i -s '" + path("big.wav") + "'";
    FILE* p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    char buf[128] = {};
    ASSERT_NE(std::fgets(buf, sizeof buf, p), nullptr);
    pclose(p);
    // The line still ends in a newline, where stoull stops.
    EXPECT_EQ(std::stoull(buf), size / 8);  // frames
}

INSTANTIATE_TEST_SUITE_P(Layouts, ConverterRf64, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "BroadcastWav" : "Plain"; });

}  // namespace
}  // namespace rer
