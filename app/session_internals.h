// The recording core behind a session, for tests and benchmarks that set up or observe what
// the front ends cannot (counters, rings, the facade). The program itself never includes this.
#pragma once

#include "app/recording_core.h"
#include "app/recording_session.h"

namespace rer {

struct SessionInternals {
    static RecordingCore& core(RecordingSession& session) { return session.core_; }
};

}  // namespace rer
