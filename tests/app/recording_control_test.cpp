// Recording control over the real core: disk writer, analysis worker, engine, facade and the
// driver capture, with a scripted driver in the driver list standing in for a sound card.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <chrono>
#include <cmath>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <thread>

#include "app/recording_core.h"
#include "app/source_catalogue.h"
#include "app/status_snapshot.h"
#include "convert/converter.h"
#include "core/event_log.h"
#include "platform/asio/scripted_asio_driver.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wav_frames.h"

namespace rer {
namespace {

using test::file_exists;
using test::ScopedCwd;
using test::TempDir;

constexpr const char* kDriverName = "Scripted Recorder Box";

// The name suffix of a local time, formatted as the recording names are.
std::string suffix_at(time_t t) {
    tm local{};
    localtime_r(&t, &local);
    char buf[64];
    strftime(buf, sizeof buf, "_%Y_%m_%d_%H_%M_%S", &local);
    return buf;
}

// Splits "Divova_YYYY_MM_DD_hh_mm_ss[_N].raw" into the time suffix and the counter ("" when
// none); false for any other shape.
bool split_raw_name(const std::string& name, std::string* suffix, std::string* counter) {
    const std::string shape = "Divova_dddd_dd_dd_dd_dd_dd";
    if (name.size() < shape.size() + 4 || name.compare(name.size() - 4, 4, ".raw") != 0) return false;
    for (size_t i = 0; i < shape.size(); ++i) {
        if (shape[i] == 'd' ? !std::isdigit(static_cast<unsigned char>(name[i])) : name[i] != shape[i]) return false;
    }
    *suffix = name.substr(6, shape.size() - 6);
    const std::string rest = name.substr(shape.size(), name.size() - 4 - shape.size());
    if (rest.empty()) {
        counter->clear();
        return true;
    }
    if (rest.size() < 2 || rest[0] != '_') return false;
    for (size_t i = 1; i < rest.size(); ++i)
        if (!std::isdigit(static_cast<unsigned char>(rest[i]))) return false;
    *counter = rest.substr(1);
    return true;
}

class RecordingControlTest : public ::testing::Test {
protected:
    void SetUp() override {
        ScriptedAsioScript script;
        script.run_thread = true;
        script.period = std::chrono::microseconds(5333);  // 256 frames at 48 kHz
        driver = std::make_shared<ScriptedAsio>(script);
        driver->fill = [this](ScriptedAsio& d, int32_t half) {
            std::vector<float> block(static_cast<size_t>(d.created_frames()));
            for (float& s : block) s = 0.25f * static_cast<float>(std::sin(2.0 * M_PI * 1000.0 * phase++ / 48000.0));
            for (size_t slot = 0; slot < d.created_channels().size(); ++slot)
                d.write_samples(static_cast<int32_t>(slot), half, block.data(), block.size() * sizeof(float));
        };
        // A driver stays loaded across starts; drop the previous test's instance.
        asio_driver_list().remove_current_driver();
        register_scripted_asio_driver(kDriverName, driver);
        model = std::make_unique<RecordingCore>();
        model->create_processor();
        sources.attach_core(model.get());
        ASSERT_TRUE(sources.refresh_devices().ok);
        const std::vector<AudioDeviceInfo>& drivers = sources.devices(kBackendAsio);
        for (size_t i = 0; i < drivers.size(); ++i)
            if (drivers[i].id == kDriverName) driver_index = static_cast<int32_t>(i);
        ASSERT_GE(driver_index, 0);
    }

    void TearDown() override {
        sources.attach_core(nullptr);
        model.reset();
        asio_driver_list().remove_current_driver();
    }

    bool start(int32_t index, AudioBackend backend, int32_t minutes = 1) {
        StartArgs a;
        a.device_index = index;
        a.backend = backend;
        a.minutes = minutes;
        return model->start_recording(a, sources);
    }

    void wait_for_bytes(uint64_t bytes) {
        for (int i = 0; i < 400 && model->disk_writer.bytes_written() < bytes; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }

    // A failed start leaves idle state, stopped threads, no file on disk, the paths of the
    // last real take (none here) and a reason containing `why`.
    void expect_failed_start_left_nothing(const std::string& why) {
        EXPECT_FALSE(model->recording);
        EXPECT_FALSE(model->disk_writer.running());
        EXPECT_FALSE(model->worker.running());
        EXPECT_EQ(model->audio_backend.backend_name(), "None");
        EXPECT_EQ(model->raw_path, "");
        EXPECT_EQ(model->wav_path, "");
        EXPECT_NE(model->start_error.find(why), std::string::npos) << model->start_error;
        for (const auto& e : std::filesystem::directory_iterator(dir.path()))
            EXPECT_NE(e.path().filename().string().rfind("Divova", 0), 0u) << e.path();
    }

    TempDir dir;
    ScopedCwd cwd{dir.path()};
    std::shared_ptr<ScriptedAsio> driver;
    uint64_t phase = 0;
    SourceCatalogue sources;
    std::unique_ptr<RecordingCore> model;
    int32_t driver_index = -1;
};

TEST_F(RecordingControlTest, RecordsEveryCapturedByteIntoTheNamedRawFile) {
    model->captured_bytes = 12345;  // left over from an earlier recording; a start zeroes it
    model->disk_drop_bytes = 7;
    const uint64_t before_ms = now_ms();
    StartArgs args;
    args.device_index = driver_index;
    args.backend = kBackendAsio;
    args.analysis.vad_threshold_db = -30.0f;
    args.analysis.vad_episode_ms = 1500;
    args.analysis.fft_size = 1024;
    args.analysis.window = kWindowKaiser;
    args.analysis.kaiser_beta = 5.5f;
    args.minutes = 3;
    ASSERT_TRUE(model->start_recording(args, sources))
        << model->audio_backend.last_error();
    EXPECT_TRUE(model->recording);
    EXPECT_GE(model->start_ms, before_ms);
    EXPECT_EQ(model->limit_ms, 180000u);
    EXPECT_EQ(model->audio_backend.backend_name(), "ASIO");
    EXPECT_EQ(model->current_sample_rate.load(), 48000u);
    EXPECT_EQ(model->current_channels.load(), 2u);
    // Seconds of the take, not a fixed size: 4 s and 2 s of 384,000 bytes a second.
    EXPECT_EQ(model->disk_ring.capacity(), disk_ring_bytes_for(384000, model->disk_writer.longest_stall_ms()));
    EXPECT_GE(model->disk_ring.capacity(), 4u * 384000u);
    EXPECT_EQ(model->analysis_ring.capacity(), analysis_ring_bytes_for(384000));
    EXPECT_GE(model->analysis_ring.capacity(), 2u * 384000u);
    const AnalysisConfig c = model->processor->config();
    EXPECT_EQ(c.fft_size, 1024u);
    EXPECT_EQ(c.window, kWindowKaiser);
    EXPECT_FLOAT_EQ(c.kaiser_beta, 5.5f);
    EXPECT_FLOAT_EQ(c.vad_threshold_db, -30.0f);
    EXPECT_FALSE(c.vad_enabled);
    EXPECT_EQ(c.vad_episode_ms, 1500u);

    std::string suffix, counter;
    ASSERT_TRUE(split_raw_name(model->raw_path, &suffix, &counter)) << model->raw_path;
    EXPECT_EQ(counter, "");
    EXPECT_EQ(model->wav_path, "Divova" + suffix + ".wav");
    // A second start while recording changes nothing.
    const std::string raw = model->raw_path;
    EXPECT_FALSE(start(driver_index, kBackendAsio));
    EXPECT_EQ(model->raw_path, raw);
    EXPECT_TRUE(model->recording);

    wait_for_bytes(48000 * 8 / 2);
    // Read while the take runs: the last chunk analysed after Stop may be only the frames the
    // stop flushed out of the normalizer.
    EXPECT_GT(model->worker.snapshot().rms_dbfs, -20.0f);  // the analysis saw the -12 dBFS sine
    model->stop_recording();
    EXPECT_FALSE(model->recording);
    EXPECT_FALSE(model->disk_writer.running());
    EXPECT_FALSE(model->worker.running());
    EXPECT_EQ(model->audio_backend.backend_name(), "None");
    const uint64_t captured = model->captured_bytes.load();
    EXPECT_GE(captured, 48000u * 8 / 2);
    EXPECT_EQ(model->disk_writer.bytes_written(), captured);
    EXPECT_EQ(model->disk_drop_bytes.load(), 0u);
    EXPECT_EQ(model->proc_drop_bytes.load(), 0u);
    EXPECT_EQ(std::filesystem::file_size(raw), captured);

    const RecordingParams p = model->disk_writer.params();
    EXPECT_EQ(p.raw_path, raw);
    const OpResult r = convert_raw_to_wav(p);
    ASSERT_TRUE(r.ok) << r.error();
    EXPECT_EQ(test::wav_frames(model->wav_path), static_cast<int64_t>(captured / 8));

    model->stop_recording();  // idle: nothing happens
    EXPECT_EQ(model->disk_writer.bytes_written(), captured);
}

struct FailedStart {
    const char* name;
    int32_t index;  // -2: the length of the driver list
    AudioBackend backend;
    const char* why;
};

class RecordingControlFailures : public RecordingControlTest, public ::testing::WithParamInterface<FailedStart> {};

TEST_P(RecordingControlFailures, LeaveNothingAndSayWhy) {
    const FailedStart c = GetParam();
    const int32_t index = c.index == -2 ? static_cast<int32_t>(sources.devices(kBackendAsio).size()) : c.index;
    EXPECT_FALSE(start(index, c.backend));
    expect_failed_start_left_nothing(c.why);
    EXPECT_EQ(driver->calls(AsioCall::Start), 0);
}

INSTANTIATE_TEST_SUITE_P(Table, RecordingControlFailures,
                         ::testing::Values(FailedStart{"NegativeIndex", -1, kBackendAsio, "No source -1 in the ASIO list"},
                                           FailedStart{"IndexEqualToLength", -2, kBackendAsio, "in the ASIO list"},
                                           FailedStart{"PipeWire", 0, kBackendPipeWire, "PipeWire"},
                                           FailedStart{"UnknownBackend", 0, 9, "No source 0 in the chosen list"}),
                         [](const ::testing::TestParamInfo<FailedStart>& info) { return info.param.name; });

// A device that runs at 44.1 kHz: the normalizer delivers 48 kHz, so the snapshot shows the
// delivered rate from the start and keeps it while blocks arrive, and the engine is the one the
// start configured (the capture thread never reconfigures it).
TEST_F(RecordingControlTest, ADeviceAt44100IsShownAndAnalysedAtTheDeliveredRateFromTheStart) {
    driver->script.rate = 44100.0;
    driver->script.rates = {44100.0};
    ASSERT_TRUE(start(driver_index, kBackendAsio)) << model->audio_backend.last_error();
    ASSERT_EQ(model->audio_backend.sample_rate(), 44100u);  // the device really runs at 44.1 kHz
    const auto expect_delivered_format = [this](const char* when) {
        SCOPED_TRACE(when);
        const UiSnapshot s = take_ui_snapshot(*model, sources);
        EXPECT_EQ(s.analysis.sample_rate, 48000u);
        EXPECT_EQ(s.analysis.channels, 2u);
        const AnalysisConfig c = model->processor->config();
        EXPECT_EQ(c.sample_rate, 48000u);
        EXPECT_EQ(c.channels, 2u);
    };
    expect_delivered_format("at the start");
    wait_for_bytes(48000 * 8 / 4);
    ASSERT_GE(model->disk_writer.bytes_written(), 48000u * 8 / 4);
    expect_delivered_format("while blocks arrive");
    model->stop_recording();
    expect_delivered_format("after the stop");
}

TEST_F(RecordingControlTest, BackendStartFailureKeepsTheFacadeText) {
    driver->script.fail_at = AsioCall::Start;
    EXPECT_FALSE(start(driver_index, kBackendAsio));
    ASSERT_FALSE(model->audio_backend.last_error().empty());
    expect_failed_start_left_nothing(model->audio_backend.last_error());
}

TEST_F(RecordingControlTest, WithoutAnEngineTheWorkerRefusesAndNothingIsLeft) {
    RecordingCore bare;  // no processor
    StartArgs a;
    a.device_index = driver_index;
    a.backend = kBackendAsio;
    EXPECT_FALSE(bare.start_recording(a, sources));
    EXPECT_FALSE(bare.recording);
    EXPECT_FALSE(bare.disk_writer.running());
    EXPECT_EQ(bare.raw_path, "");
    EXPECT_NE(bare.start_error.find("analysis worker"), std::string::npos) << bare.start_error;
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

TEST_F(RecordingControlTest, UnwritableFolderNamesTheFileAndTheReason) {
    // A read-only bind of the test folder: the system's own reason, also for root.
    const std::string ro = dir.path() + "/ro";
    std::filesystem::create_directory(ro);
    if (std::system(("mount --bind '" + ro + "' '" + ro + "' && mount -o remount,bind,ro '" + ro + "'").c_str()) != 0) {
        GTEST_SKIP() << "cannot mount a read-only folder here";
    }
    model->output_dir = ro;
    EXPECT_FALSE(start(driver_index, kBackendAsio));
    std::system(("umount '" + ro + "'").c_str());
    EXPECT_EQ(model->start_error.rfind("Cannot create " + ro + "/Divova_", 0), 0u) << model->start_error;
    EXPECT_NE(model->start_error.find(".raw: Read-only file system"), std::string::npos) << model->start_error;
    EXPECT_EQ(model->raw_path, "");
}

TEST_F(RecordingControlTest, StartsWithinOneSecondKeepBothRecordings) {
    std::vector<std::string> raws;
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(start(driver_index, kBackendAsio)) << model->audio_backend.last_error();
        wait_for_bytes(4096);
        model->stop_recording();
        raws.push_back(model->raw_path);
    }
    for (size_t i = 0; i < raws.size(); ++i) {
        EXPECT_GT(std::filesystem::file_size(raws[i]), 0u) << raws[i];
        for (size_t j = 0; j < i; ++j) EXPECT_NE(raws[i], raws[j]);
    }
}

TEST_F(RecordingControlTest, TakenNamesAreSkippedWithACounter) {
    // Every plain name of this second and the next minute is taken (one by a RAW, the others
    // by a WAV only), so the start counts up and leaves those files alone; a loaded machine
    // may take seconds to get there.
    constexpr int kTakenSeconds = 60;
    const time_t now = time(nullptr);
    for (int k = 0; k < kTakenSeconds; ++k) {
        const std::string stem = "Divova" + suffix_at(now + k);
        std::ofstream(stem + (k == 0 ? ".raw" : ".wav")) << "taken";
    }
    ASSERT_TRUE(start(driver_index, kBackendAsio)) << model->audio_backend.last_error();
    model->stop_recording();
    std::string suffix, counter;
    ASSERT_TRUE(split_raw_name(model->raw_path, &suffix, &counter)) << model->raw_path;
    EXPECT_EQ(counter, "1");
    EXPECT_EQ(model->wav_path, "Divova" + suffix + "_1.wav");
    for (int k = 0; k < kTakenSeconds; ++k) {
        const std::string stem = "Divova" + suffix_at(now + k);
        EXPECT_EQ(test::read_file(stem + (k == 0 ? ".raw" : ".wav")), "taken");
    }
}

TEST_F(RecordingControlTest, RefreshReplacesTheListsAndAutoPrefersEndpoints) {
    sources.set_devices(kBackendPortAudio, {AudioDeviceInfo{"junk", "junk", kBackendPortAudio}});
    sources.set_devices(kBackendAsio, {AudioDeviceInfo{"junk", "junk", kBackendAsio}});
    ASSERT_TRUE(sources.refresh_devices().ok);
    for (const auto& d : sources.devices(kBackendPortAudio)) EXPECT_NE(d.id, "junk");
    for (const auto& d : sources.devices(kBackendAsio)) EXPECT_NE(d.id, "junk");
    EXPECT_EQ(sources.devices(kBackendAsio)[static_cast<size_t>(driver_index)].label,
              std::string(kDriverName) + " [ASIO]");

    // "Auto" with a non-empty endpoint list goes to the endpoint capture, not to PortAudio:
    // the (unknown) endpoint fails there with the endpoint capture's own text.
    sources.set_devices(kBackendWasapi, {AudioDeviceInfo{"no-such-endpoint", "Nowhere", kBackendWasapi}});
    sources.set_devices(kBackendPortAudio, {AudioDeviceInfo{"999999", "bogus", kBackendPortAudio}});
    EXPECT_FALSE(start(0, kBackendNone));
    const std::string endpoint_error = model->audio_backend.last_error();
    EXPECT_FALSE(endpoint_error.empty());
    EXPECT_FALSE(start(0, kBackendPortAudio));
    EXPECT_EQ(model->audio_backend.last_error(), "Invalid PortAudio device");
    EXPECT_NE(endpoint_error, "Invalid PortAudio device");
}

// The backend table: the choices in the window's order with their command-line names, and the
// one rule for whose list a start uses, as the catalogue applies it to its lists.
TEST(BackendTable, ChoicesNamesAndTheAutoRule) {
    const AudioBackend order[] = {kBackendNone, kBackendPortAudio, kBackendWasapi, kBackendAsio};
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(backend_at(i), order[i]);
        EXPECT_EQ(backend_by_option(kBackendChoices[static_cast<size_t>(i)].option_name), order[i]);
    }
    EXPECT_EQ(backend_at(-1), kBackendNone);
    EXPECT_EQ(backend_at(4), kBackendNone);
    EXPECT_FALSE(backend_by_option("pipewire"));
    EXPECT_FALSE(backend_by_option("Auto"));

    struct Case {
        AudioBackend requested;
        bool have_endpoints;
        AudioBackend list;
    };
    const Case cases[] = {
        {kBackendNone, true, kBackendWasapi},       {kBackendNone, false, kBackendPortAudio},
        {kBackendPortAudio, true, kBackendPortAudio}, {kBackendWasapi, false, kBackendWasapi},
        {kBackendAsio, true, kBackendAsio},         {kBackendPipeWire, true, kBackendNone},
        {99, false, kBackendNone},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.requested) + (c.have_endpoints ? " with endpoints" : " without endpoints"));
        EXPECT_EQ(resolve_backend(c.requested, c.have_endpoints), c.list);
        SourceCatalogue sources;
        sources.set_devices(kBackendPortAudio, {AudioDeviceInfo{"0", "pa", kBackendPortAudio}});
        if (c.have_endpoints) sources.set_devices(kBackendWasapi, {AudioDeviceInfo{"e", "ep", kBackendWasapi}});
        sources.set_devices(kBackendAsio, {AudioDeviceInfo{"d", "drv", kBackendAsio}});
        // Every list holds one entry but the endpoints' when there are none.
        const std::vector<AudioDeviceInfo>& shown = sources.devices(c.requested);
        const bool empty_list = c.list == kBackendNone || (c.list == kBackendWasapi && !c.have_endpoints);
        ASSERT_EQ(shown.size(), empty_list ? 0u : 1u);
        if (!empty_list) {
            EXPECT_EQ(shown[0].backend, c.list);
        }
    }
}

}  // namespace
}  // namespace rer
