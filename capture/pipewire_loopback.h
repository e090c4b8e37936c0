// The loopbacks this program creates on the sound server (PulseAudio or PipeWire's pulse
// server) through libpulse, and the marks by which a later run finds the ones a killed run
// left behind.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

struct pa_context;
struct pa_module_info;

namespace rer {

// No server object: the value libpulse uses for an invalid index.
inline constexpr uint32_t kNoServerIndex = 0xffffffffu;

// "Create PW Loopback" modes, in the order of the "Loopback Mode:" list.
enum class LoopbackMode : int32_t { kDefaultOutput = 0, kSelectedTarget = 1, kSpecificApp = 2 };

struct LoopbackOutcome {
    enum class Status { kCreated, kNoServer, kFailed };
    Status status = Status::kFailed;
    std::string source_name;  // kCreated: the new source's exact name (contains "loopback")
    std::string message;      // a sentence for the user, for every status
};

// The loopbacks this program created: the server modules it loaded, grouped per loopback, and
// the sources they provide. Every module is unloaded by unload_all() and by the destructor;
// a sink input moved to a loopback is moved back to its sink first.
//
// Main thread only. Every call blocks on the server for at most a few seconds. A module that
// someone else already unloaded is simply forgotten.
class PipeWireLoopbacks {
public:
    PipeWireLoopbacks() = default;
    ~PipeWireLoopbacks();
    PipeWireLoopbacks(const PipeWireLoopbacks&) = delete;
    PipeWireLoopbacks& operator=(const PipeWireLoopbacks&) = delete;

    // A source carrying what the sink `sink_name` plays (a virtual source on the sink's
    // monitor, so it is a capture source of its own and not a monitor).
    LoopbackOutcome create_sink_loopback(const std::string& sink_name);

    // Routes the sink input `sink_input_index` to a new sink that keeps playing to the sink the
    // input played to, and creates a source carrying only that input. kNoServerIndex means
    // no application was chosen.
    LoopbackOutcome create_app_loopback(uint32_t sink_input_index);

    // Names of the sources of loopbacks that are still alive, oldest first.
    std::vector<std::string> source_names() const;

    // The loopback providing `source_name` disappeared from the server: its modules are
    // unloaded (those still there) and it is forgotten.
    void mark_gone(const std::string& source_name);

    // One health check against the source names the window's lists hold: `listed(name)` tells
    // whether a source of exactly that name is listed. A loopback is expected in the lists once
    // it has been seen there; one seen before and missing now is marked gone. A loopback not
    // yet seen (the lists were not re-read since it was made) is left alone. Returns true when
    // any was marked gone.
    bool check_listed(const std::function<bool(const std::string&)>& listed);

    // Unloads every module loaded by this object, newest first. Safe to call repeatedly.
    void unload_all();

    // Unloads modules that an earlier run of this program loaded and left behind because it
    // was killed before it could clean up (recognised by the owner process id in their
    // arguments, which no longer runs). Returns how many were unloaded.
    static int unload_stale_modules();

private:
    struct Loopback {
        std::string source_name;
        std::vector<uint32_t> modules;  // load order
        bool moved_input = false;
        uint32_t sink_input = kNoServerIndex;
        std::string original_sink;
        bool seen = false;  // once listed by the window's lists
    };
    void release(const Loopback& loopback);

    std::vector<Loopback> loopbacks_;
};

// The property that marks what this program loads: "rer.loopback_owner" set to our process id
// in the property list of every module we load (source, sink or sink-input properties).
std::string loopback_owner_property();

// The process id the owner property names in a module's argument, or 0: only for the modules we
// load (module-remap-source, module-null-sink, module-loopback), only as a property of its own
// in one of their property lists (never a text inside a description), only decimal digits.
long loopback_module_owner(const std::string& module_name, const std::string& argument);

// True for a module an earlier, no longer running process of this program loaded: its owner
// property names a process id other than ours that does not run.
bool is_stale_loopback_module(const std::string& module_name, const std::string& argument);
// The unloads unload_stale_loopback_module asked for and the server's answers so far, for a
// caller that waits for them.
struct StaleModuleUnloads {
    int asked = 0;
    int answered = 0;
    int unloaded = 0;  // answered with success
};
// A pa_module_info_cb_t for pa_context_get_module_info_list: asks the server to unload each
// listed module that is_stale_loopback_module names, without waiting for the answer. `unloads`
// is null, or a StaleModuleUnloads that counts the requests and their answers (it must outlive
// them). Runs on the connection's loop thread.
void unload_stale_loopback_module(pa_context* c, const pa_module_info* info, int eol, void* unloads);

}  // namespace rer
