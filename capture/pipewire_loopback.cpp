/*
 * Creates virtual capture sources by loading modules into the sound server over libpulse, and
 * takes them down again. A create call opens a connection of its own, looks up the sink or stream,
 * picks names not in use, builds the module arguments, loads the modules and stores their indices
 * in loopbacks_; release() needs that record to undo the work. Callbacks fill small structs passed
 * through the data pointer, and the caller reads them after the query has run. The modules also
 * carry the process id of their creator, which lets another run tell abandoned ones from those in
 * use.
 */
#include "capture/pipewire_loopback.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <set>

#include "capture/module_args.h"
#include "capture/pulse_connection.h"
#include "capture/pulse_list_texts.h"

namespace rer {
namespace {

constexpr std::chrono::milliseconds kServerTimeout{5000};
// Written into the property lists of the modules loaded here and matched again by
// loopback_module_owner; with another key, modules left by earlier runs would no longer be
// recognised.
constexpr const char* kOwnerKey = "rer.loopback_owner";
constexpr const char* kNoServerText = "No sound server is running.";

// What one list query found about a sink.
struct SinkFacts {
    bool found = false;
    std::string name;
    std::string description;
    std::string monitor;
    pa_sample_spec spec{};
    pa_channel_map map{};
};

struct SinkByListName {
    std::string list_name;
    SinkFacts facts;
};

struct InputFacts {
    bool found = false;
    uint32_t sink = PA_INVALID_INDEX;
    std::string app_name;
};

// libpulse calls this for a sink and once more with a nonzero eol and no record. The strings are
// copied because info is valid only during the callback. found stays false when no sink came,
// which is how callers notice a missing one.
void on_sink_facts(pa_context*, const pa_sink_info* info, int eol, void* data) {
    if (eol || !info) return;
    auto* f = static_cast<SinkFacts*>(data);
    f->found = true;
    f->name = info->name ? info->name : "";
    f->description = info->description ? info->description : f->name;
    f->monitor = info->monitor_source_name ? info->monitor_source_name : "";
    f->spec = info->sample_spec;
    f->map = info->channel_map;
}

void on_sink_by_list_name(pa_context* c, const pa_sink_info* info, int eol, void* data) {
    if (eol || !info || !info->name) return;
    auto* f = static_cast<SinkByListName*>(data);
    // The first match is kept. The facts hold the raw name and not the listed form, because the
    // server knows the sink by its raw name.
    if (!f->facts.found && list_safe_text(info->name) == f->list_name) on_sink_facts(c, info, eol, &f->facts);
}

void on_input_facts(pa_context*, const pa_sink_input_info* info, int eol, void* data) {
    if (eol || !info) return;
    auto* f = static_cast<InputFacts*>(data);
    f->found = true;
    f->sink = info->sink;
    const char* app = pa_proplist_gets(info->proplist, PA_PROP_APPLICATION_NAME);
    f->app_name = app ? app : "";
}

void on_load(pa_context*, uint32_t index, void* data) { *static_cast<uint32_t*>(data) = index; }

// A request can be answered and still be refused, so callers check this flag as well as the result
// of run().
void on_success(pa_context*, int success, void* data) { *static_cast<bool*>(data) = success != 0; }

void on_source_name(pa_context*, const pa_source_info* info, int eol, void* data) {
    if (eol || !info || !info->name) return;
    static_cast<std::set<std::string>*>(data)->insert(info->name);
}

void on_sink_name(pa_context*, const pa_sink_info* info, int eol, void* data) {
    if (eol || !info || !info->name) return;
    static_cast<std::set<std::string>*>(data)->insert(info->name);
}

// The source a module created, found by its owner module.
struct OwnedSource {
    uint32_t module = PA_INVALID_INDEX;
    std::string name;
};
void on_owned_source(pa_context*, const pa_source_info* info, int eol, void* data) {
    if (eol || !info || !info->name) return;
    auto* o = static_cast<OwnedSource*>(data);
    // Monitors of sinks are passed over, so only a source of the module's own can match; with
    // several, the last one listed is kept.
    if (info->owner_module == o->module && info->monitor_of_sink == PA_INVALID_INDEX) o->name = info->name;
}

// Keeps names to characters every module argument parser takes without quoting.
std::string name_part(const std::string& text) {
    // Works byte by byte, so a two-byte UTF-8 letter becomes two underscores. Different texts can
    // end up equal: "My App" and "My/App" both give My_App, which unique_base then tells apart by
    // number.
    std::string out;
    for (char c : text) {
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                           c == '_' || c == '-';
        out += plain ? c : '_';
    }
    return out.empty() ? std::string("x") : out;
}

// A description for a property list nested in a module argument: no quotes, no backslashes
// (the nested list is quoted once more), no control characters.
std::string description_part(const std::string& text) {
    std::string out;
    for (char c : text) {
        // Dropped here because ModuleArgs would refuse the whole text over one such character:
        // Bob's Mic becomes Bobs Mic.
        if (c == '"' || c == '\'' || c == '\\') continue;
        // The cast keeps bytes from 0x80 up, as in UTF-8 text, from comparing as negative and
        // turning into blanks.
        out += static_cast<unsigned char>(c) < 0x20 || c == 0x7f ? ' ' : c;
    }
    return out;
}

// The property list of a module we load: its description and our owner marker.
ModuleArgs owned_properties(const std::string& description) {
    ModuleArgs props;
    props.add("device.description", description_part(description));
    props.add(kOwnerKey, std::to_string(getpid()));
    return props;
}

bool query_names(PulseConnection& conn, std::set<std::string>& names) {
    pa_context* c = conn.context();
    return conn.run(pa_context_get_source_info_list(c, on_source_name, &names)) &&
           conn.run(pa_context_get_sink_info_list(c, on_sink_name, &names));
}

// "rer_loopback_<what>", with "_2", "_3"... appended until neither it nor the companion
// names (suffixes) are taken on the server. *number is the number used (1 for none).
std::string unique_base(const std::set<std::string>& taken, const std::string& what,
                        const std::vector<std::string>& suffixes, int* number) {
    const std::string stem = "rer_loopback_" + name_part(what);
    // With rer_loopback_app_Firefox_sink taken and the suffix _sink, n = 1 fails on the companion
    // name although the base itself is free, and n = 2 gives rer_loopback_app_Firefox_2.
    for (int n = 1;; ++n) {
        const std::string base = n == 1 ? stem : stem + "_" + std::to_string(n);
        bool free = !taken.count(base);
        for (const auto& s : suffixes) free = free && !taken.count(base + s);
        if (free) {
            *number = n;
            return base;
        }
    }
}

// "Loopback of <what>", numbered from the second loopback of the same thing on, so that
// several of them can be told apart in any list of descriptions.
std::string loopback_description(const std::string& what, int number) {
    std::string text = "Loopback of " + what;
    if (number > 1) text += " (" + std::to_string(number) + ")";
    return text;
}

bool load_module(PulseConnection& conn, const char* module, const std::string& args, uint32_t* index,
                 std::string* error) {
    *index = PA_INVALID_INDEX;
    const bool done = conn.run(pa_context_load_module(conn.context(), module, args.c_str(), on_load, index));
    // libpulse reports a refused load as PA_INVALID_INDEX in an answered request, so both the run
    // and the index have to be good.
    if (done && *index != PA_INVALID_INDEX) return true;
    *error = std::string("the sound server refused to load ") + module + " (" + conn.error() + ")";
    return false;
}

bool unload_module(PulseConnection& conn, uint32_t index) {
    bool ok = false;
    return conn.run(pa_context_unload_module(conn.context(), index, on_success, &ok)) && ok;
}

// The server may have given the source another name than the one asked for, so it is looked up by
// the index of its module. When the query fails or finds nothing, the requested name is used.
std::string owned_source_name(PulseConnection& conn, uint32_t module, const std::string& fallback) {
    OwnedSource owned{module, ""};
    if (!conn.run(pa_context_get_source_info_list(conn.context(), on_owned_source, &owned)) || owned.name.empty()) {
        return fallback;
    }
    return owned.name;
}

std::unique_ptr<PulseConnection> connect(std::string* error) {
    return PulseConnection::open("rer-recorder loopback", kServerTimeout, error);
}

// Callers pass a phrase without a capital or a final period; both are added here. The cast to
// unsigned char is needed because toupper is undefined for negative values other than EOF.
LoopbackOutcome failed(const std::string& what) {
    std::string text = what;
    if (!text.empty()) text[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(text[0])));
    return {LoopbackOutcome::Status::kFailed, "", "Creating the loopback failed: " + text + "."};
}

// A connection that could not be made: nobody listens at the server address (no server
// runs), or a server is there but did not let us in (a failure with its reason).
LoopbackOutcome not_connected(const std::string& error) {
    // The cause is told by comparing texts, so the error from opening has to be exactly what
    // pa_strerror gives; any added words would turn "no server" into a failure.
    if (error == pa_strerror(PA_ERR_CONNECTIONREFUSED) || error == pa_strerror(PA_ERR_INVALIDSERVER)) {
        return {LoopbackOutcome::Status::kNoServer, "", kNoServerText};
    }
    return failed("the sound server did not accept the connection (" + error + ")");
}

bool process_alive(long pid) {
    if (pid <= 0) return false;
    // Signal 0 sends nothing and only checks that the process exists. EPERM means it exists but
    // may not be signalled by us, so it counts as alive.
    return kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

void count_unload_answer(pa_context*, int success, void* data) {
    auto* unloads = static_cast<StaleModuleUnloads*>(data);
    ++unloads->answered;
    if (success) ++unloads->unloaded;
}

int unload_stale(PulseConnection& conn) {
    StaleModuleUnloads unloads;
    if (!conn.run(pa_context_get_module_info_list(conn.context(), unload_stale_loopback_module, &unloads))) return 0;
    // The listing is over, so asked no longer grows and the answers only have to catch up with it.
    // With nothing stale both are 0 and the condition holds at once.
    conn.wait_until([&] { return unloads.answered == unloads.asked; });
    return unloads.unloaded;
}

// Decimal digits only, at most 9 of them (any process id), as our marker writes it.
bool parse_owner(const std::string& text, long* pid) {
    // Nine digits stay at or below 999999999, which fits a 32-bit pid_t, so the cast in
    // process_alive loses nothing.
    if (text.empty() || text.size() > 9) return false;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
    }
    *pid = std::strtol(text.c_str(), nullptr, 10);
    return true;
}

}  // namespace

long loopback_module_owner(const std::string& module_name, const std::string& argument) {
    if (module_name != "module-remap-source" && module_name != "module-null-sink" && module_name != "module-loopback") {
        return 0;
    }
    long owner = 0;
    // Two passes undo two levels of quoting. From source_properties="device.description='Loopback
    // of X' rer.loopback_owner='4242'" the outer pass takes the text in double quotes, the inner
    // one splits it into two properties, and the result is 4242.
    for (const auto& [key, value] : parse_module_args(argument)) {
        if (key != "source_properties" && key != "sink_properties" && key != "sink_input_properties") continue;
        for (const auto& [property, text] : parse_module_args(value)) {
            // One malformed owner makes the whole module count as not ours; with several valid
            // ones the last is returned.
            if (property == kOwnerKey && !parse_owner(text, &owner)) return 0;
        }
    }
    return owner;
}

bool is_stale_loopback_module(const std::string& module_name, const std::string& argument) {
    const long owner = loopback_module_owner(module_name, argument);
    return owner > 0 && owner != static_cast<long>(getpid()) && !process_alive(owner);
}

void unload_stale_loopback_module(pa_context* c, const pa_module_info* info, int eol, void* unloads) {
    if (eol || !info || !info->name || !info->argument || !is_stale_loopback_module(info->name, info->argument)) return;
    pa_operation* op = pa_context_unload_module(c, info->index, unloads ? count_unload_answer : nullptr, unloads);
    // No operation means no answer will come, so the request must not be counted in asked;
    // otherwise unload_stale would wait for an answer that never arrives.
    if (op == nullptr) return;
    if (unloads != nullptr) ++static_cast<StaleModuleUnloads*>(unloads)->asked;
    pa_operation_unref(op);
}

std::string loopback_owner_property() { return kOwnerKey; }

PipeWireLoopbacks::~PipeWireLoopbacks() { unload_all(); }

int PipeWireLoopbacks::unload_stale_modules() {
    std::string error;
    auto conn = connect(&error);
    return conn ? unload_stale(*conn) : 0;
}

LoopbackOutcome PipeWireLoopbacks::create_sink_loopback(const std::string& sink_name) {
    std::string error;
    auto conn = connect(&error);
    if (!conn) return not_connected(error);
    if (sink_name.empty()) return failed("no target sink is selected");

    SinkFacts sink;
    if (!conn->run(pa_context_get_sink_info_by_name(conn->context(), sink_name.c_str(), on_sink_facts, &sink)) ||
        !sink.found) {
        // The lists show control characters of a name escaped; find the sink by that form.
        SinkByListName by_list{sink_name, {}};
        if (conn->run(pa_context_get_sink_info_list(conn->context(), on_sink_by_list_name, &by_list))) sink = by_list.facts;
    }
    if (!sink.found) return failed("the sound server has no sink named " + sink_name + " (" + conn->error() + ")");
    std::set<std::string> taken;
    if (!query_names(*conn, taken)) return failed("the sound server did not list its devices (" + conn->error() + ")");
    int number = 1;
    const std::string name = unique_base(taken, sink.name, {}, &number);
    ModuleArgs args;
    args.add("source_name", name)
        .add("master", sink.monitor)
        .add_properties("source_properties", owned_properties(loopback_description(sink.description, number)));
    // The monitor name is raw server text, so a quote or backslash in it ends the attempt here,
    // with nothing loaded yet.
    if (!args.ok()) return failed(args.refusal());
    uint32_t module = PA_INVALID_INDEX;
    if (!load_module(*conn, "module-remap-source", args.text(), &module, &error)) return failed(error);

    Loopback lb;
    lb.modules.push_back(module);
    lb.source_name = owned_source_name(*conn, module, name);
    loopbacks_.push_back(lb);
    return {LoopbackOutcome::Status::kCreated, lb.source_name,
            "Created loopback source " + lb.source_name + " carrying what " + sink.name + " plays."};
}

// Loads three modules and moves the stream last: the application plays into a new null sink,
// module-loopback carries that sink's monitor back to the original sink, and module-remap-source
// offers the same monitor as the new source. Because the move is the final step that can fail, an
// earlier failure leaves the application playing where it was.
LoopbackOutcome PipeWireLoopbacks::create_app_loopback(uint32_t sink_input_index) {
    std::string error;
    auto conn = connect(&error);
    if (!conn) return not_connected(error);
    if (sink_input_index == PA_INVALID_INDEX) return failed("no application is selected");
    pa_context* c = conn->context();
    InputFacts input;
    if (!conn->run(pa_context_get_sink_input_info(c, sink_input_index, on_input_facts, &input)) || !input.found) {
        return failed("the sound server has no application stream #" + std::to_string(sink_input_index) + " (" +
                      conn->error() + ")");
    }
    SinkFacts sink;
    if (!conn->run(pa_context_get_sink_info_by_index(c, input.sink, on_sink_facts, &sink)) || !sink.found) {
        return failed("the sound server did not describe sink #" + std::to_string(input.sink) + " (" + conn->error() +
                      ")");
    }
    std::set<std::string> taken;
    if (!query_names(*conn, taken)) return failed("the sound server did not list its devices (" + conn->error() + ")");
    // A stream without an application name goes by its index: stream 57 gives rer_loopback_app_57
    // and the description "Loopback of 57".
    const std::string app = input.app_name.empty() ? std::to_string(sink_input_index) : input.app_name;
    int number = 1;
    // The null sink brings a monitor source named after it, so the sink name and the monitor name
    // have to be free as well as the base.
    const std::string base = unique_base(taken, "app_" + app, {"_sink", "_sink.monitor"}, &number);
    const std::string sink_name = base + "_sink";
    const std::string description = loopback_description(app, number);
    // Everything taken from the server goes through the builder; refuse before loading anything.
    const ModuleArgs sink_check = ModuleArgs().add("sink", sink.name);
    if (!sink_check.ok()) return failed(sink_check.refusal());

    // The modules of a half-made loopback are unloaded again on any failure.
    Loopback lb;
    // Reverse load order makes the modules that read the null sink's monitor go before the sink
    // itself. With nothing loaded yet, this only builds the failure.
    auto give_up = [&](const std::string& why) {
        for (auto it = lb.modules.rbegin(); it != lb.modules.rend(); ++it) unload_module(*conn, *it);
        return failed(why);
    };

    char map_text[PA_CHANNEL_MAP_SNPRINT_MAX];
    // The new sink copies the rate, channel count and channel map of the original one, for example
    // 48000, 2 and front-left,front-right, so both sinks share one layout.
    pa_channel_map_snprint(map_text, sizeof map_text, &sink.map);
    uint32_t module = PA_INVALID_INDEX;
    ModuleArgs sink_args;
    sink_args.add("sink_name", sink_name)
        .add("rate", std::to_string(sink.spec.rate))
        .add("channels", std::to_string(sink.spec.channels))
        .add("channel_map", map_text)
        .add_properties("sink_properties", owned_properties(description));
    if (!sink_args.ok()) return give_up(sink_args.refusal());
    if (!load_module(*conn, "module-null-sink", sink_args.text(), &module, &error)) return give_up(error);
    lb.modules.push_back(module);

    SinkFacts made;
    // Reading the sink back gives the server's own names for it and its monitor; the later modules
    // and the move use those.
    if (!conn->run(pa_context_get_sink_info_by_name(c, sink_name.c_str(), on_sink_facts, &made)) || !made.found) {
        return give_up("the new sink " + sink_name + " did not appear (" + conn->error() + ")");
    }

    // Keeps the application audible where it played before.
    ModuleArgs playback_args;
    playback_args.add("source", made.monitor)
        .add("sink", sink.name)
        .add("latency_msec", "30")
        .add_properties("sink_input_properties", ModuleArgs().add(kOwnerKey, std::to_string(getpid())));
    if (!playback_args.ok()) return give_up(playback_args.refusal());
    if (!load_module(*conn, "module-loopback", playback_args.text(), &module, &error)) return give_up(error);
    lb.modules.push_back(module);

    const std::string source_base = base;
    ModuleArgs source_args;
    source_args.add("source_name", source_base)
        .add("master", made.monitor)
        .add_properties("source_properties", owned_properties(description));
    if (!source_args.ok()) return give_up(source_args.refusal());
    if (!load_module(*conn, "module-remap-source", source_args.text(), &module, &error)) return give_up(error);
    lb.modules.push_back(module);

    bool moved = false;
    if (!conn->run(pa_context_move_sink_input_by_name(c, sink_input_index, made.name.c_str(), on_success, &moved)) ||
        !moved) {
        return give_up("the sound server refused to move application stream #" + std::to_string(sink_input_index) +
                       " (" + conn->error() + ")");
    }
    // These fields let release() put the stream back, and they are set only once the move has
    // succeeded.
    lb.moved_input = true;
    lb.sink_input = sink_input_index;
    lb.original_sink = sink.name;
    lb.source_name = owned_source_name(*conn, module, source_base);
    loopbacks_.push_back(lb);
    return {LoopbackOutcome::Status::kCreated, lb.source_name,
            "Created loopback source " + lb.source_name + " carrying only " + app + ", which still plays to " +
                sink.name + "."};
}

std::vector<std::string> PipeWireLoopbacks::source_names() const {
    std::vector<std::string> names;
    for (const auto& lb : loopbacks_) names.push_back(lb.source_name);
    return names;
}

// The stream is moved back before the modules go, since unloading the null sink first would leave
// it to the server where the stream ends up. The results are ignored: the stream may have ended
// and modules may be gone already, and the remaining ones must still be unloaded.
void PipeWireLoopbacks::release(const Loopback& lb) {
    std::string error;
    auto conn = connect(&error);
    if (!conn) return;  // the server is gone and its modules with it
    if (lb.moved_input) {
        bool moved = false;
        conn->run(pa_context_move_sink_input_by_name(conn->context(), lb.sink_input, lb.original_sink.c_str(),
                                                     on_success, &moved));
    }
    for (auto it = lb.modules.rbegin(); it != lb.modules.rend(); ++it) unload_module(*conn, *it);
}

void PipeWireLoopbacks::mark_gone(const std::string& source_name) {
    auto it = std::find_if(loopbacks_.begin(), loopbacks_.end(),
                           [&](const Loopback& lb) { return lb.source_name == source_name; });
    if (it == loopbacks_.end()) return;
    // A copy is taken because erase invalidates the iterator and destroys the entry, while
    // release() still needs its contents.
    const Loopback lb = *it;
    loopbacks_.erase(it);
    release(lb);
}

bool PipeWireLoopbacks::check_listed(const std::function<bool(const std::string&)>& listed) {
    // Names are collected first because mark_gone erases from loopbacks_, which would invalidate
    // the loop over it.
    std::vector<std::string> gone;
    for (auto& lb : loopbacks_) {
        if (listed(lb.source_name)) {
            lb.seen = true;
        } else if (lb.seen) {
            gone.push_back(lb.source_name);
        }
    }
    for (const auto& name : gone) mark_gone(name);
    return !gone.empty();
}

void PipeWireLoopbacks::unload_all() {
    while (!loopbacks_.empty()) {
        // The entry leaves the list before it is released, so the loop ends even when the server
        // cannot be reached, and a second call finds nothing to do.
        const Loopback lb = loopbacks_.back();
        loopbacks_.pop_back();
        release(lb);
    }
}

}  // namespace rer
