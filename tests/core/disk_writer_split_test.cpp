// A split take: the disk writer cuts the stream at exactly the frames the splitter names,
// hands over each segment only once it is closed at its full length, and the segments laid
// end to end are the stream, whatever the frame size and however late the first boundary is
// known.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "core/disk_writer.h"
#include "tests/support/temp_dir.h"

namespace rer {
namespace {

uint8_t pattern(uint64_t i) { return static_cast<uint8_t>((i * 2654435761u) >> 13); }

struct Closed {
    std::string raw;
    uint64_t first_frame;
    uint64_t frames;
    int64_t size_when_closed;
};

// Boundaries at `first` then every `every` frames; unknown while fewer than `known_after`
// frames are written (the first frame's time arriving late).
class ListSplitter : public SegmentSplitter {
public:
    ListSplitter(const test::TempDir& dir, uint64_t first, uint64_t every, uint64_t known_after)
        : dir_(dir), next_(first), every_(every), known_after_(known_after) {}
    uint64_t boundary_frame(uint64_t frames_written) override {
        return frames_written < known_after_ ? UINT64_MAX : next_;
    }
    bool open_next(uint64_t first_frame, std::string* raw, std::string* wav, std::string*) override {
        opened_at.push_back(first_frame);
        next_ = std::max(next_, first_frame) + every_;
        *raw = dir_.file("seg" + std::to_string(opened_at.size()) + ".raw");
        *wav = *raw + ".wav";
        const int fd = ::open(raw->c_str(), O_CREAT | O_EXCL | O_WRONLY, 0644);
        if (fd < 0) return false;
        ::close(fd);
        return true;
    }
    void closed(const std::string& raw, const std::string&, uint64_t first_frame, uint64_t frames) override {
        struct stat st {};
        const int64_t size = ::stat(raw.c_str(), &st) == 0 ? st.st_size : -1;
        closed_list.push_back({raw, first_frame, frames, size});
    }
    std::vector<uint64_t> opened_at;
    std::vector<Closed> closed_list;

private:
    const test::TempDir& dir_;
    uint64_t next_;
    uint64_t every_;
    uint64_t known_after_;
};

struct SplitCase {
    uint16_t channels;
    uint64_t first;
    uint64_t every;
    uint64_t known_after;
    std::vector<uint64_t> cuts;  // the frames the segments must start at, after frame 0
};

class DiskWriterSplit : public ::testing::TestWithParam<SplitCase> {};

TEST_P(DiskWriterSplit, SegmentsAreTheStreamCutAtTheNamedFrames) {
    const SplitCase& c = GetParam();
    test::TempDir dir;
    const uint64_t bytes_per_frame = uint64_t{c.channels} * 4;
    const uint64_t frames = 100000;
    ByteRing ring;
    ring.reset(4 * 1024 * 1024);
    std::vector<uint8_t> stream(frames * bytes_per_frame);
    for (uint64_t i = 0; i < stream.size(); ++i) stream[i] = pattern(i);
    ListSplitter splitter(dir, c.first, c.every, c.known_after);
    DiskWriter writer;
    writer.set_splitter(&splitter);
    ASSERT_TRUE(writer.start(dir.file("seg0.raw"), dir.file("seg0.wav"), 48000, c.channels, &ring));
    // Written in uneven pieces while the writer runs, so that blocks end anywhere in a frame.
    for (uint64_t at = 0; at < stream.size();) {
        const uint64_t n = std::min<uint64_t>(stream.size() - at, 5003);
        ASSERT_EQ(ring.write(stream.data() + at, n), n);
        writer.notify_data(ring.available());
        at += n;
    }
    writer.stop();
    ASSERT_FALSE(writer.failed()) << writer.failure_text();
    std::vector<uint64_t> cuts = c.cuts;
    if (c.known_after != 0) {
        // Where the late cut falls depends on the blocks the writer took; the ones after it
        // are one split apart.
        ASSERT_FALSE(splitter.opened_at.empty());
        EXPECT_GE(splitter.opened_at[0], c.known_after);
        EXPECT_LT(splitter.opened_at[0], c.known_after + DiskWriter::kWriteBytes / bytes_per_frame);
        cuts.clear();
        for (uint64_t at = splitter.opened_at[0]; at < frames; at += c.every) cuts.push_back(at);
    }
    EXPECT_EQ(splitter.opened_at, cuts);

    // Every segment but the last was handed over closed at its full length.
    ASSERT_EQ(splitter.closed_list.size(), cuts.size());
    std::string joined;
    uint64_t start = 0;
    for (size_t i = 0; i <= cuts.size(); ++i) {
        const uint64_t end = i < cuts.size() ? cuts[i] : frames;
        const std::string raw = dir.file("seg" + std::to_string(i) + ".raw");
        const std::string contents = test::read_file(raw);
        EXPECT_EQ(contents.size(), (end - start) * bytes_per_frame) << raw;
        if (i < cuts.size()) {
            EXPECT_EQ(splitter.closed_list[i].raw, raw);
            EXPECT_EQ(splitter.closed_list[i].first_frame, start);
            EXPECT_EQ(splitter.closed_list[i].frames, end - start);
            EXPECT_EQ(splitter.closed_list[i].size_when_closed, static_cast<int64_t>((end - start) * bytes_per_frame));
        }
        joined += contents;
        start = end;
    }
    EXPECT_EQ(writer.params().first_frame, cuts.empty() ? 0 : cuts.back());
    ASSERT_EQ(joined.size(), stream.size());
    EXPECT_TRUE(joined == std::string(stream.begin(), stream.end())) << "the segments are not the stream";
}

INSTANTIATE_TEST_SUITE_P(
    Cuts, DiskWriterSplit,
    ::testing::Values(
        // Stereo: boundaries inside blocks and one at the very last frame (no empty segment after).
        SplitCase{2, 1000, 33000, 0, {1000, 34000, 67000}},
        SplitCase{2, 1000, 99000, 0, {1000}},
        // Three channels: 12-byte frames, so blocks end inside frames.
        SplitCase{3, 12345, 20000, 0, {12345, 32345, 52345, 72345, 92345}},
        // The first boundary known only after it passed: the cut comes at the next whole
        // frame, the later ones stay one split after it.
        SplitCase{3, 10, 30000, 20000, {}}),
    [](const ::testing::TestParamInfo<SplitCase>& info) { return "case" + std::to_string(info.index); });

}  // namespace
}  // namespace rer
