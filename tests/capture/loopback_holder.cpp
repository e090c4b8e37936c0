// A second program for the loopback tests: makes a loopback of the sink named on its command
// line, prints "ready" (or "failed: <message>") and keeps running until it is killed.
#include <unistd.h>

#include <cstdio>

#include "capture/pipewire_loopback.h"

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    rer::PipeWireLoopbacks loopbacks;
    const rer::LoopbackOutcome outcome = loopbacks.create_sink_loopback(argv[1]);
    if (outcome.status != rer::LoopbackOutcome::Status::kCreated) {
        std::printf("failed: %s\n", outcome.message.c_str());
        return 1;
    }
    std::printf("ready\n");
    std::fflush(stdout);
    for (;;) pause();
}
