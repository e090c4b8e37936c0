/*
 * Keeps a named list of driver factories with at most one loaded driver, and offers the global
 * ASIO calls as thin forwards to that driver. A caller lists the names, loads one through
 * asio_driver_list(), and then makes the ASIO calls, which look the driver up afresh each time.
 * One mutex guards the entries, the loaded driver and its name.
 */
#include "platform/asio/asio_host.h"

#include <cstring>

#include "platform/asio/jack_asio_driver.h"

namespace rer {

// Bytes one stored unit takes in a buffer, or 0 for a type not listed. The size is that of the
// container, not of the valid bits: ASIOSTInt32LSB18 gives 4, while packed 24-bit gives 3, so 512
// samples of ASIOSTInt24LSB fill 1536 bytes.
int32_t asio_sample_bytes(ASIOSampleType type) {
    switch (type) {
        case ASIOSTInt16MSB:
        case ASIOSTInt16LSB:
            return 2;
        case ASIOSTInt24MSB:
        case ASIOSTInt24LSB:
            return 3;
        case ASIOSTInt32MSB:
        case ASIOSTFloat32MSB:
        case ASIOSTInt32MSB16:
        case ASIOSTInt32MSB18:
        case ASIOSTInt32MSB20:
        case ASIOSTInt32MSB24:
        case ASIOSTInt32LSB:
        case ASIOSTFloat32LSB:
        case ASIOSTInt32LSB16:
        case ASIOSTInt32LSB18:
        case ASIOSTInt32LSB20:
        case ASIOSTInt32LSB24:
            return 4;
        case ASIOSTFloat64MSB:
        case ASIOSTFloat64LSB:
            return 8;
        case ASIOSTDSDInt8LSB1:
        case ASIOSTDSDInt8MSB1:
        case ASIOSTDSDInt8NER8:
            return 1;
        default:
            return 0;
    }
}

AsioDriverList::AsioDriverList() {
    entries_.push_back({kJackAsioDriverName, [] { return make_jack_asio_driver(); }});
}

AsioDriverList& asio_driver_list() {
    // Never destroyed: drivers may still be loaded when static destructors run.
    static AsioDriverList* list = new AsioDriverList();
    return *list;
}

// Each names[i] must point to at least kNameSlotBytes writable bytes. With three entries and
// max_names 2, two are written and 2 is returned; a max_names of 0 writes nothing.
int32_t AsioDriverList::get_driver_names(char** names, int32_t max_names) const {
    std::lock_guard lock(mutex_);
    int32_t written = 0;
    for (const Entry& e : entries_) {
        if (written >= max_names || written >= kMaxDrivers) break;
        // Zeroing the whole slot and copying one byte less keeps a long name terminated.
        std::memset(names[written], 0, kNameSlotBytes);
        std::strncpy(names[written], e.name.c_str(), kNameSlotBytes - 1);
        ++written;
    }
    return written;
}

// An unknown name returns false and leaves the current driver loaded.
bool AsioDriverList::load_driver(const std::string& name) {
    std::lock_guard lock(mutex_);
    // Asking for the loaded name again keeps the same instance and its state; the factory is not
    // called.
    if (driver_ && driver_name_ == name) return true;
    for (const Entry& e : entries_) {
        if (e.name != name) continue;
        driver_.reset();  // the previous driver's thread ends before the new one exists
        driver_name_.clear();
        driver_ = e.factory();
        // The previous driver is already gone here, so a failed factory leaves none loaded.
        if (!driver_) return false;
        driver_name_ = name;
        return true;
    }
    return false;
}

void AsioDriverList::register_driver(const std::string& name, AsioDriverFactory factory) {
    std::lock_guard lock(mutex_);
    // Cut to the length get_driver_names() hands out, so that a name read from there matches in
    // load_driver().
    const std::string slot_name = name.substr(0, kNameSlotBytes - 1);
    for (Entry& e : entries_) {
        if (e.name == slot_name) {
            // Affects later loads only: an instance already loaded under this name stays.
            e.factory = std::move(factory);
            return;
        }
    }
    entries_.push_back({slot_name, std::move(factory)});
}

void AsioDriverList::remove_current_driver() {
    std::lock_guard lock(mutex_);
    driver_.reset();
    driver_name_.clear();
}

// The list keeps ownership: the pointer holds only until another driver is loaded or this one is
// removed.
AsioDriver* AsioDriverList::current_driver() const {
    std::lock_guard lock(mutex_);
    return driver_.get();
}

std::string AsioDriverList::current_driver_name() const {
    std::lock_guard lock(mutex_);
    return driver_name_;
}

namespace {
// The lock is released before the driver is called, so a load or removal must not overlap an ASIO
// call.
AsioDriver* loaded() { return asio_driver_list().current_driver(); }
}  // namespace

ASIOError ASIOInit(ASIODriverInfo* info) {
    AsioDriver* d = loaded();
    return d ? d->init(info) : ASE_NotPresent;
}

ASIOError ASIOGetChannels(int32_t* numInputChannels, int32_t* numOutputChannels) {
    AsioDriver* d = loaded();
    return d ? d->get_channels(numInputChannels, numOutputChannels) : ASE_NotPresent;
}

ASIOError ASIOGetBufferSize(int32_t* minSize, int32_t* maxSize, int32_t* preferredSize, int32_t* granularity) {
    AsioDriver* d = loaded();
    return d ? d->get_buffer_size(minSize, maxSize, preferredSize, granularity) : ASE_NotPresent;
}

ASIOError ASIOCanSampleRate(ASIOSampleRate sampleRate) {
    AsioDriver* d = loaded();
    return d ? d->can_sample_rate(sampleRate) : ASE_NotPresent;
}

ASIOError ASIOSetSampleRate(ASIOSampleRate sampleRate) {
    AsioDriver* d = loaded();
    return d ? d->set_sample_rate(sampleRate) : ASE_NotPresent;
}

ASIOError ASIOGetSampleRate(ASIOSampleRate* currentRate) {
    AsioDriver* d = loaded();
    return d ? d->get_sample_rate(currentRate) : ASE_NotPresent;
}

// The arguments reach the driver as given, with no check here of counts, pointers or call order.
ASIOError ASIOCreateBuffers(ASIOBufferInfo* bufferInfos, int32_t numChannels, int32_t bufferSize, const ASIOCallbacks* callbacks) {
    AsioDriver* d = loaded();
    return d ? d->create_buffers(bufferInfos, numChannels, bufferSize, callbacks) : ASE_NotPresent;
}

ASIOError ASIOGetChannelInfo(ASIOChannelInfo* info) {
    AsioDriver* d = loaded();
    return d ? d->get_channel_info(info) : ASE_NotPresent;
}

ASIOError ASIOStart() {
    AsioDriver* d = loaded();
    return d ? d->start() : ASE_NotPresent;
}

ASIOError ASIOStop() {
    AsioDriver* d = loaded();
    return d ? d->stop() : ASE_NotPresent;
}

// The driver itself stays loaded; remove_current_driver() unloads it.
ASIOError ASIODisposeBuffers() {
    AsioDriver* d = loaded();
    return d ? d->dispose_buffers() : ASE_NotPresent;
}

}  // namespace rer
