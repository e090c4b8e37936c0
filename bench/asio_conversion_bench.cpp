// Cost of one driver buffer switch per sample type: a 512-frame stereo half converted into
// interleaved float and handed to a callback, through the real capture over the scripted
// driver (fired on this thread). Baseline: memcpy of the same half as 32-bit floats. The
// summary prints each type's time as a ratio to the memcpy.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "capture/asio_capture.h"
#include "platform/asio/scripted_asio_driver.h"

namespace {

constexpr int32_t kFrames = 512;
constexpr int32_t kChannels = 2;

struct TypeCase {
    const char* name;
    rer::ASIOSampleType type;
};
const TypeCase kTypes[] = {
    {"Int16LSB", rer::ASIOSTInt16LSB},     {"Int24LSB", rer::ASIOSTInt24LSB},
    {"Int32LSB", rer::ASIOSTInt32LSB},     {"Float32LSB", rer::ASIOSTFloat32LSB},
    {"Int32LSB24", rer::ASIOSTInt32LSB24}, {"Float64LSB(zero)", rer::ASIOSTFloat64LSB},
};

void BM_Memcpy(benchmark::State& state) {
    const std::vector<float> src(kFrames * kChannels, 0.25f);
    rer::bench::memcpy_baseline(state, src.data(), src.size() * sizeof(float));
}

void BM_BufferSwitch(benchmark::State& state, rer::ASIOSampleType type) {
    auto driver = std::make_shared<rer::ScriptedAsio>();
    driver->script.sample_types = {{0, type}, {1, type}};
    rer::register_scripted_asio_driver("Bench Driver", driver);
    rer::asio_driver_list().remove_current_driver();
    rer::RerAsioCapture capture;
    float sink = 0.0f;
    if (!capture.Start("Bench Driver", {48000, kChannels, kFrames, 0},
                       [&](const float* s, uint32_t f, uint32_t c, double) { sink += s[f * c - 1]; })) {
        state.SkipWithError(capture.LastError().c_str());
        return;
    }
    // Non-zero samples in both halves, so that no type converts trivially.
    std::vector<uint8_t> bytes(kFrames * 8);
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 37 + 11);
    for (int32_t slot = 0; slot < kChannels; ++slot) {
        for (int32_t half = 0; half < 2; ++half) driver->write_samples(slot, half, bytes.data(), bytes.size());
    }
    int32_t half = 0;
    for (auto _ : state) {
        driver->fire(half);
        half ^= 1;
        benchmark::DoNotOptimize(sink);
    }
    std::lock_guard lock(capture.control_mutex());
    capture.Stop();
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::RegisterBenchmark("memcpy_512x2_float", BM_Memcpy);
    for (const TypeCase& t : kTypes) {
        benchmark::RegisterBenchmark((std::string("buffer_switch_") + t.name).c_str(),
                                     [type = t.type](benchmark::State& s) { BM_BufferSwitch(s, type); });
    }
    benchmark::Initialize(&argc, argv);
    rer::bench::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const double base = reporter.seconds("memcpy_512x2_float");
    if (base > 0) {
        std::printf("\nBuffer switch (512 frames x 2 channels) as a ratio to memcpy of the same half:\n");
        for (const TypeCase& t : kTypes) {
            const std::string name = std::string("buffer_switch_") + t.name;
            if (reporter.has(name)) std::printf("  %-18s %6.2f x memcpy\n", t.name, reporter.seconds(name) / base);
        }
    }
    benchmark::Shutdown();
    return 0;
}
