// The parser of the sound server's five list texts.
#include <gtest/gtest.h>

#include "app/server_loopbacks.h"
#include "app/pipewire_lists.h"
#include "capture/pipewire_server.h"

namespace rer {
namespace {

// Every tab separates two fields and empty ones are kept, so the three tabs of the second text
// give four fields, the last one empty. Column positions therefore stay fixed even when a value is
// missing.
TEST(PipeWireLists, SplitAndTrim) {
    EXPECT_EQ(split_tabs("a\tb"), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(split_tabs("a\t\tb\t"), (std::vector<std::string>{"a", "", "b", ""}));
    EXPECT_EQ(split_tabs("plain"), std::vector<std::string>{"plain"});
    EXPECT_EQ(trim_spaces(" \t\v\f\r\nname \n"), "name");
    EXPECT_EQ(trim_spaces(" \t "), "");
}

TEST(PipeWireLists, SourcesWithMonitorAndLoopbackFlags) {
    // Of the six lines, the one without a tab and the blank one are dropped, which leaves four. A
    // tab with nothing after it still counts, so 54 stays with an empty name. The flags come from
    // the name whatever its case, and a third column is ignored.
    const std::vector<PwSource> s =
        parse_pw_sources("51\tSpeaker.MONITOR\nno tab here\n\n52\tMy LoopBack source\textra\n53\tmic\n54\t\n");
    ASSERT_EQ(s.size(), 4u);
    EXPECT_EQ(s[0].id, "51");
    EXPECT_EQ(s[0].name, "Speaker.MONITOR");
    EXPECT_TRUE(s[0].is_monitor);
    EXPECT_FALSE(s[0].is_loopback);
    EXPECT_EQ(s[1].name, "My LoopBack source");
    EXPECT_TRUE(s[1].is_loopback);
    EXPECT_FALSE(s[1].is_monitor);
    EXPECT_FALSE(s[2].is_monitor || s[2].is_loopback);
    EXPECT_EQ(s[3].id, "54");
    EXPECT_EQ(s[3].name, "");
}

TEST(PipeWireLists, SinksAndApps) {
    // "2" has no tab and is dropped like the blank line, so id 3 moves up to index 1.
    const std::vector<PwSink> sinks = parse_pw_sinks("1\tnull\n2\n\n3\tout\tx\n");
    ASSERT_EQ(sinks.size(), 2u);
    EXPECT_EQ(sinks[1].id, "3");
    EXPECT_EQ(sinks[1].name, "out");
    const std::vector<PwApp> apps = parse_pw_apps("7\t2\r\nbad\n");
    ASSERT_EQ(apps.size(), 1u);
    EXPECT_EQ(apps[0].id, "7");
    EXPECT_EQ(apps[0].sink, "2\r");  // lines are not trimmed
}

TEST(PipeWireLists, SinkInputBlocks) {
    // A property belongs to the block opened last. One before any header is ignored, and a header
    // without a number yields no entry while also ending block 7, so "Dropped" must not replace
    // "Player". Within a block the later media.name wins, quoted or not.
    const std::vector<PwSinkInput> in = parse_pw_sink_inputs(
        "media.name = \"before any block\"\n"
        "Sink Input #7\n"
        "\tDriver: x\n"
        "\t\tapplication.name = \"Player\"\n"
        "\t\tmedia.name = \"Song\"\n"
        "Sink Input #\n"
        "\t\tapplication.name = \"Dropped\"\n"
        "  Sink Input # 9 \n"
        "\t\tmedia.name = \"First\"\n"
        "\t\tmedia.name = Second\n"
        "\t\tapplication.name = \"\"\n");
    ASSERT_EQ(in.size(), 2u);
    EXPECT_EQ(in[0].index, "7");
    EXPECT_EQ(in[0].application_name, "Player");
    EXPECT_EQ(in[0].media_name, "Song");
    EXPECT_EQ(in[1].index, "9");
    EXPECT_EQ(in[1].media_name, "Second");
    EXPECT_EQ(in[1].application_name, "");
}

TEST(PipeWireLists, AllFiveTextsReplaceTheServerLists) {
    ServerLoopbacks server;
    PipeWireLists old;
    // Seeded so that the size check on sources below fails if storing appends instead of
    // replacing.
    old.sources = {PwSource{"old", "old", false, false}};
    server.store_lists(std::move(old));
    PipeWireTexts texts;
    texts.sinks = "1\tspeakers\n";
    texts.sources = "2\tspeakers.monitor\n";
    texts.sink_inputs = "Sink Input #4\napplication.name = \"app\"\n";
    texts.apps = "4\t1\n";
    texts.default_sink = "  speakers\n";
    server.store_lists(parse_pipewire_texts(texts));
    // Bound once and read again after the second store, so lists() has to refer to the server's
    // own lists, not a copy.
    const PipeWireLists& l = server.lists();
    ASSERT_EQ(l.sinks.size(), 1u);
    ASSERT_EQ(l.sources.size(), 1u);
    EXPECT_EQ(l.sources[0].name, "speakers.monitor");
    ASSERT_EQ(l.sink_inputs.size(), 1u);
    EXPECT_EQ(l.sink_inputs[0].application_name, "app");
    ASSERT_EQ(l.apps.size(), 1u);
    EXPECT_EQ(l.default_sink, "speakers");

    // Empty texts must clear all five values rather than leave the previous ones standing.
    server.store_lists(parse_pipewire_texts(PipeWireTexts{}));
    EXPECT_TRUE(l.sinks.empty() && l.sources.empty() && l.sink_inputs.empty() && l.apps.empty() &&
                l.default_sink.empty());
}

}  // namespace
}  // namespace rer
