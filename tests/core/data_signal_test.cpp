// The consumer's wake-up: a notify is never lost, whether it comes before, during or after the
// consumer decides to sleep, and a sleep without one ends at its timeout.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "core/data_signal.h"

namespace rer {
namespace {

using Clock = std::chrono::steady_clock;

TEST(DataSignal, EveryHandOffWakesTheConsumerLongBeforeItsTimeout) {
    // Producer and consumer pass a counter back and forth. The consumer's timeout is a minute,
    // so a single lost notify would make the run last a minute; without the signal every hand-
    // off would wait the full timeout.
    DataSignal signal;
    std::atomic<int> produced{0};
    constexpr int kHandOffs = 2000;
    const auto t0 = Clock::now();
    std::thread producer([&] {
        for (int i = 1; i <= kHandOffs; ++i) {
            produced.store(i);
            signal.notify();
            if (i % 3 == 0) std::this_thread::yield();  // vary where the notify lands
        }
    });
    int seen = 0;
    while (seen < kHandOffs) {
        signal.wait_for(60000, [&] { return produced.load() > seen; });
        seen = produced.load();
    }
    producer.join();
    EXPECT_LT(Clock::now() - t0, std::chrono::seconds(30)) << "a notify was lost";
}

TEST(DataSignal, ReturnsAtOnceWhenReadyAndSleepsOnlyUntilTheTimeoutOtherwise) {
    DataSignal signal;
    signal.wait_for(60000, [] { return true; });
    EXPECT_EQ(signal.sleeps(), 0u);

    const auto t0 = Clock::now();
    signal.wait_for(20, [] { return false; });
    EXPECT_EQ(signal.sleeps(), 1u);
    EXPECT_GE(Clock::now() - t0, std::chrono::milliseconds(19));

    // A notify while no one waits is dropped (nothing to wake), and does not end a later sleep
    // early; a notify during the sleep does.
    signal.notify();
    std::atomic<bool> woke{false};
    const auto t1 = Clock::now();
    std::thread late([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        // Repeated, in case this machine is so loaded that the consumer is not asleep yet.
        while (!woke.load()) {
            signal.notify();
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    });
    signal.wait_for(60000, [] { return false; });
    woke.store(true);
    late.join();
    EXPECT_GE(Clock::now() - t1, std::chrono::milliseconds(45));
    EXPECT_LT(Clock::now() - t1, std::chrono::seconds(30));
}

}  // namespace
}  // namespace rer
