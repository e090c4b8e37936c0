// A JACK client for the tests against a real JACK server: it plays a 997 Hz tone at -6 dBFS on
// its port "tone" and a sample counter (k/65536, k mod 65536) on "counter", and connects them
// to the recorder's inputs, so that pitch, level and gap-free delivery can all be checked.
// Main thread: open, connect, xruns; the tone and the counter run on JACK's thread.
#pragma once

#include <jack/jack.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <memory>
#include <vector>

namespace rer::test {

constexpr double kToneHz = 997.0;
constexpr double kToneDbfs = -6.0;
constexpr float kCounterStep = 1.0f / 65536.0f;  // the counter port's step per frame, wrapping at 1

struct JackClientCloser {
    void operator()(jack_client_t* c) const { jack_client_close(c); }
};

// A test client with two output ports: "tone" (a sine) and "counter" (k/65536, k mod 65536).
class ToneClient {
public:
    bool open() {
        client_.reset(jack_client_open("rer_test_tone", JackNoStartServer, nullptr));
        if (!client_) return false;
        tone_ = jack_port_register(client_.get(), "tone", JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput, 0);
        counter_ = jack_port_register(client_.get(), "counter", JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput, 0);
        rate_ = jack_get_sample_rate(client_.get());
        jack_set_process_callback(client_.get(), &ToneClient::process, this);
        jack_set_xrun_callback(client_.get(), &ToneClient::on_xrun, this);
        return tone_ && counter_ && jack_activate(client_.get()) == 0;
    }

    // Connects the tone to the recorder's first input and the counter (or the tone too) to its
    // second. False while the recorder has no such ports.
    bool connect_to_recorder(bool counter_on_second = true) {
        const char** inputs = jack_get_ports(client_.get(), "^rer_recorder[^:]*:capture_", JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput);
        if (!inputs) return false;
        int n = 0;
        while (inputs[n]) ++n;
        jack_port_t* second = counter_on_second ? counter_ : tone_;
        const bool ok = n >= 2 && jack_connect(client_.get(), jack_port_name(tone_), inputs[0]) == 0 &&
                        jack_connect(client_.get(), jack_port_name(second), inputs[1]) == 0;
        jack_free(inputs);
        return ok;
    }

    // Cycles the server reported as late since the client opened.
    int xruns() const { return xruns_.load(); }

private:
    static int on_xrun(void* arg) {
        static_cast<ToneClient*>(arg)->xruns_.fetch_add(1);
        return 0;
    }

    static int process(jack_nframes_t frames, void* arg) {
        auto* self = static_cast<ToneClient*>(arg);
        auto* tone = static_cast<float*>(jack_port_get_buffer(self->tone_, frames));
        auto* counter = static_cast<float*>(jack_port_get_buffer(self->counter_, frames));
        const double amplitude = std::pow(10.0, kToneDbfs / 20.0);
        for (jack_nframes_t i = 0; i < frames; ++i) {
            tone[i] = static_cast<float>(amplitude * std::sin(2.0 * M_PI * kToneHz * static_cast<double>(self->frame_) / self->rate_));
            counter[i] = static_cast<float>(self->frame_ % 65536) * kCounterStep;
            ++self->frame_;
        }
        return 0;
    }

    std::unique_ptr<jack_client_t, JackClientCloser> client_;
    jack_port_t* tone_ = nullptr;
    jack_port_t* counter_ = nullptr;
    double rate_ = 48000.0;
    uint64_t frame_ = 0;  // JACK's thread only
    std::atomic<int> xruns_{0};
};

// Where the counter did not follow the previous frame: a lost server cycle shows as one jump
// of a whole period; anything else is a fault of the capture path.
struct CounterBreaks {
    int whole_cycles = 0;
    int other = 0;
};

// `first_frame`: the recording's frame number of counter[0] (blocks begin at multiples of `period`).
inline CounterBreaks counter_breaks(const std::vector<float>& counter, long period, uint64_t first_frame) {
    CounterBreaks b;
    for (size_t i = 1; i < counter.size(); ++i) {
        long step = std::lround((counter[i] - counter[i - 1]) / kCounterStep);
        if (step < 0) step += 65536;
        if (step == 1) continue;
        if (step == period + 1 && (first_frame + i) % static_cast<uint64_t>(period) == 0) ++b.whole_cycles;
        else ++b.other;
    }
    return b;
}

}  // namespace rer::test
