// The marks file as outside input, and the label file's numbers in every locale.
#include "convert/take_marks.h"

#include <gtest/gtest.h>

#include <clocale>
#include <string>
#include <vector>

namespace rer {
namespace {

struct ParseCase {
    const char* name;
    const char* text;
    std::vector<TakeMarker> expected;
};

bool same(const std::vector<TakeMarker>& a, const std::vector<TakeMarker>& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (a[i].frame != b[i].frame || a[i].label != b[i].label) return false;
    return true;
}

TEST(TakeMarks, ParsingSkipsWhatDoesNotParse) {
    const ParseCase cases[] = {
        {"two lines", "48000\tMarker 1\n96000\tdropout\n", {{48000, "Marker 1"}, {96000, "dropout"}}},
        {"a last line cut short", "10\ta\n20\tb", {{10, "a"}}},
        {"no tab, no frame, a sign, a huge frame", "10 a\n\tb\n-5\tc\n99999999999999999999999\td\n7\te\n", {{7, "e"}}},
        {"an empty label and tabs in one", "5\t\n6\tx\ty\n", {{5, ""}, {6, "x y"}}},
        {"control characters become blanks", "3\ta\rb\x01" "c\n", {{3, "a b c"}}},
        {"empty", "", {}},
    };
    for (const ParseCase& c : cases) {
        EXPECT_TRUE(same(parse_take_marks(c.text), c.expected)) << c.name;
    }
    // Writing then reading gives the marker back, a line feed in a label as a blank.
    EXPECT_TRUE(same(parse_take_marks(format_take_mark({42, "two\nlines"})), {{42, "two lines"}}));
}

TEST(TakeMarks, LabelFileSortsAndWritesAPointInEveryLocale) {
    const char* const saved = std::setlocale(LC_ALL, nullptr);
    const std::string restore = saved ? saved : "C";
    const bool comma_locale = std::setlocale(LC_ALL, "de_DE.utf8") != nullptr;
    const std::string text =
        format_label_file({{96000, "B"}, {1, "A"}, {44100 * 3600ull * 30, "late"}, {96000, "C"}}, 48000);
    std::setlocale(LC_ALL, restore.c_str());
    // 1 frame at 48 kHz is 20.833 us: rounded to the microsecond. Equal frames keep their order.
    EXPECT_EQ(text,
              "0.000021\t0.000021\tA\n2.000000\t2.000000\tB\n2.000000\t2.000000\tC\n"
              "99225.000000\t99225.000000\tlate\n");
    if (!comma_locale) GTEST_SKIP() << "no de_DE.utf8 locale to check the decimal point in";
}

TEST(TakeMarks, LabelFileNameReplacesTheExtension) {
    EXPECT_EQ(label_file_path("/a/b/Take_1.wav"), "/a/b/Take_1.labels.txt");
    EXPECT_EQ(label_file_path("Take.flac"), "Take.labels.txt");
    EXPECT_EQ(label_file_path("/a.b/take"), "/a.b/take.labels.txt");
    EXPECT_EQ(label_file_path("/a/.hidden"), "/a/.hidden.labels.txt");
}

}  // namespace
}  // namespace rer
