// Module arguments built from server-provided names: every value comes back from the servers'
// parsing as exactly one value, or is refused; the owner marker counts only as a property of its
// own in the lists of the modules this program loads.
#include "capture/module_args.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

#include "capture/pipewire_loopback.h"

namespace rer {
namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// Each case makes a full round trip: a hostile value is put between two ordinary ones, written out
// as text and parsed again. Spaces, tabs, newlines and = signs must survive unchanged, while a
// value holding either kind of quote or a backslash must be refused.
TEST(ModuleArgsTest, HostileNamesComeBackAsOneValueOrAreRefused) {
    const struct {
        const char* name;
        std::string value;
        bool passes;
    } cases[] = {
        {"plain", "alsa_output.pci-0000_00_1f.3.analog-stereo", true},
        {"spaces and =", "x master=micro.monitor source_name=hijack2", true},
        {"single quote", "Bob's speakers", false},
        {"double quote", "The \"good\" speakers", false},
        {"tab and newline", "left\tright\nsecond line", true},
        {"owner marker", "evil rer.loopback_owner=999999", true},
        {"both quotes", "it's \"both\"", false},
        {"backslash", "C:\\speakers", false},
        {"closing quote", "x' master='micro.monitor", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ModuleArgs args;
        args.add("sink_name", "rer_loopback_x").add("master", c.value).add("latency_msec", "30");
        EXPECT_EQ(args.ok(), c.passes);
        if (!c.passes) {
            // The refusal quotes the whole offending value, so the user can tell which name was at
            // fault.
            EXPECT_EQ(args.refusal(), "the name " + c.value + " cannot be passed to the sound server safely");
            continue;
        }
        // Comparing the complete ordered list catches a value that breaks out of its place. If "x
        // master=micro.monitor source_name=hijack2" were split at its spaces, master would come
        // back as "x", with two extra pairs after it.
        EXPECT_EQ(parse_module_args(args.text()),
                  (Pairs{{"sink_name", "rer_loopback_x"}, {"master", c.value}, {"latency_msec", "30"}}))
            << args.text();
    }
}

TEST(ModuleArgsTest, ParserReadsBothQuoteKindsEscapesAndBareValues) {
    // Doubled spaces separate like one, an apostrophe is plain text inside double quotes, \'
    // inside single quotes gives a bare apostrophe, and a key with nothing after its = keeps an
    // empty value.
    EXPECT_EQ(parse_module_args("a=1  b='two words' c=\"it's\" d='x\\'y' e="),
              (Pairs{{"a", "1"}, {"b", "two words"}, {"c", "it's"}, {"d", "x'y"}, {"e", ""}}));
    // A word without = ends the parse: the pairs before it are kept, and b=2 after it is not read.
    EXPECT_EQ(parse_module_args("a=1 stray b=2"), (Pairs{{"a", "1"}}));
    // A nested property list comes back as one value that parses into its own pairs.
    ModuleArgs inner;
    inner.add("device.description", "Loopback of x = y").add("rer.loopback_owner", "42");
    ModuleArgs outer;
    outer.add("source_name", "s").add_properties("source_properties", inner);
    ASSERT_TRUE(outer.ok());
    const Pairs pairs = parse_module_args(outer.text());
    // Two pairs here mean that the spaces and = signs of the inner list stayed inside its one
    // value.
    ASSERT_EQ(pairs.size(), 2u) << outer.text();
    EXPECT_EQ(parse_module_args(pairs[1].second),
              (Pairs{{"device.description", "Loopback of x = y"}, {"rer.loopback_owner", "42"}}));
    // A refusal inside a nested list must carry over to the arguments that take it in.
    ModuleArgs refused_inner;
    refused_inner.add("device.description", "it's");
    EXPECT_FALSE(ModuleArgs().add_properties("source_properties", refused_inner).ok());
    // A quote that is never closed yields no pair at all, not a value cut short.
    EXPECT_EQ(parse_module_args("a='open"), Pairs{});
}

TEST(LoopbackOwnerTest, OnlyOurOwnPropertyInOurModulesCounts) {
    const std::string owner = loopback_owner_property();
    // The cases below spell this key out literally, so they hold only while it has this exact
    // text.
    ASSERT_EQ(owner, "rer.loopback_owner");
    const struct {
        const char* name;
        const char* module;
        std::string argument;
        long expected;
    } cases[] = {
        {"remap source", "module-remap-source",
         "source_name='rer_loopback_x' master='x.monitor' source_properties=\"device.description='Loopback of x' "
         "rer.loopback_owner='4242'\"",
         4242},
        {"null sink", "module-null-sink", "sink_name=a sink_properties='rer.loopback_owner=77'", 77},
        {"loopback", "module-loopback", "source=a sink=b sink_input_properties=\"rer.loopback_owner='9'\"", 9},
        {"marker inside a description", "module-remap-source",
         "source_properties=\"device.description='evil rer.loopback_owner=999999'\"", 0},
        {"marker as a sink name", "module-null-sink", "sink_name='rer.loopback_owner=999999'", 0},
        {"marker in a bare argument", "module-null-sink", "rer.loopback_owner=999999", 0},
        {"not our kind of module", "module-tunnel-sink", "sink_properties='rer.loopback_owner=999999'", 0},
        {"not a process id", "module-null-sink", "sink_properties='rer.loopback_owner=12abc'", 0},
        {"too long to be one", "module-null-sink", "sink_properties='rer.loopback_owner=12345678901'", 0},
        {"a longer key", "module-null-sink", "sink_properties='rer.loopback_owner_x=5'", 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(loopback_module_owner(c.module, c.argument), c.expected) << c.name;
    }
    // A dead owner is stale, a live one (this process, or another that runs) is not.
    EXPECT_TRUE(is_stale_loopback_module("module-null-sink", "sink_properties='rer.loopback_owner=999999999'"));
    // Process 1 runs as long as the system does, so its modules must never count as left behind.
    EXPECT_FALSE(is_stale_loopback_module("module-null-sink", "sink_properties='rer.loopback_owner=1'"));
    EXPECT_FALSE(is_stale_loopback_module(
        "module-null-sink", "sink_properties='rer.loopback_owner=" + std::to_string(getpid()) + "'"));
}

}  // namespace
}  // namespace rer
