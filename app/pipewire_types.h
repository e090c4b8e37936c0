// Records of the sound server's lists, as parsed from the five list texts.
#pragma once

#include <string>

namespace rer {

// The one entry of the target-sink list while the server has named no sinks; not a sink name.
inline constexpr const char* kNoSinksLabel = "(refresh sinks)";

struct PwSink {
    std::string id;
    std::string name;
};

struct PwSource {
    std::string id;
    std::string name;
    bool is_monitor = false;
    bool is_loopback = false;
};

struct PwSinkInput {
    std::string index;
    std::string application_name;
    std::string media_name;
};

struct PwApp {
    std::string id;
    std::string sink;
};

}  // namespace rer
