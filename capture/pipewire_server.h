// The sound server's lists as the five texts the window's list parser reads, the live watch
// that tells when those lists changed, and the loopbacks this program creates on the server.
// All of it talks to the server through libpulse, so it works with PulseAudio and with
// PipeWire's pulse server alike. No call ever autospawns a server.
//
// Text formats (one record per line, fields separated by tabs):
//   sinks        "index\tname"
//   sources      "index\tname"
//   sink_inputs  blocks beginning "Sink Input #<index>", with "application.name = \"...\""
//                and "media.name = \"...\"" property lines
//   apps         "sink-input index\tsink index"
//   default_sink the default sink's name
// With no sound server every text is empty.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

struct pa_context;
struct pa_module_info;

namespace rer {

struct PipeWireTexts {
    std::string sinks;
    std::string sources;
    std::string sink_inputs;
    std::string apps;
    std::string default_sink;
};

// A server-provided name as it goes into a list text (and into any other one-record-per-line
// output): tab, line feed and carriage return as \t, \n and \r, other control characters as
// \xHH, so a name can never split a record or a line. Every other byte is kept.
std::string list_safe_text(std::string_view text);

// Reads the five texts from the sound server; all empty when no server answers within about
// two seconds or the server fails a query. Blocking; any thread.
PipeWireTexts read_pipewire_texts();

// Follows the server's lists: whenever its sinks, sources, sink inputs or default devices
// change, it reads the five texts again on its own threaded main loop (one thread of its own,
// while connected), keeps them for take_texts() and then raises the flag. The main thread only
// ever copies finished texts, so following the server never blocks it. Each time it connects it also unloads, without waiting, the modules
// an earlier run of this program left behind when it was killed (is_stale_loopback_module),
// so loopbacks never outlive the program by more than until its next start.
//
// Threads: construct, poll() and destroy on one thread (the main thread). The flag is set from
// the watch's thread; it must outlive the watch. Never fails: without a server it just stays
// disconnected and tries again on later polls.
class PipeWireWatch {
public:
    explicit PipeWireWatch(std::atomic<bool>& changed);
    ~PipeWireWatch();
    PipeWireWatch(const PipeWireWatch&) = delete;
    PipeWireWatch& operator=(const PipeWireWatch&) = delete;

    // Connects when not connected, at most once per two seconds; cheap otherwise. Losing or
    // gaining the connection raises the flag too, so the lists empty or fill.
    void poll();
    bool connected() const;
    // The texts read since the last call, if any (main thread). Losing the connection hands
    // over empty texts once.
    bool take_texts(PipeWireTexts* texts);

    struct Loop;  // the threaded main loop and its context

private:
    void disconnect();

    std::atomic<bool>& changed_;
    std::unique_ptr<Loop> loop_;
    int64_t last_attempt_ms_ = -1;
};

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
// A pa_module_info_cb_t for pa_context_get_module_info_list: asks the server to unload each
// listed module that is_stale_loopback_module names, without waiting for the answer.
// `unloaded` is null, or an int that counts the unloads the server confirmed. Runs on the
// connection's loop thread.
void unload_stale_loopback_module(pa_context* c, const pa_module_info* info, int eol, void* unloaded);

}  // namespace rer
