#include "app/recording_core.h"

namespace rer {

void RecordingCore::create_processor() {
    processor = std::make_shared<AudioProcessor>();
    worker.processor = processor;
    worker.slm = slm;
}

RecordingCore::~RecordingCore() {
    // Shutdown: stop a running recording, then release capture and PortAudio. The members are
    // then destroyed in reverse declaration order: the facade before the writer and the
    // worker (whose destructors stop and join their threads), the engine handle near last.
    try {
        stop_recording();
        stop_monitoring();
    } catch (...) {
    }
    try {
        audio_backend.shutdown();
    } catch (...) {
    }
}

}  // namespace rer
