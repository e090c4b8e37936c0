/*
 * Keeps a per-thread apartment depth, a process-wide count of task-memory blocks and one shared
 * endpoint provider, which is created on first use. Apartment entry, task allocation and the
 * real-time scheduling request each ask that provider for a refusal before changing any state.
 * Creating an enumerator needs an entered apartment on the calling thread and then goes to the
 * provider.
 */
#include "platform/coreaudio/com.h"

#include <pthread.h>
#include <sched.h>

#include <cstdlib>
#include <mutex>

#include "platform/coreaudio/endpoint_api.h"
#include "platform/coreaudio/pulse_provider.h"

namespace rer::coreaudio {

namespace {

struct Apartment {
    int depth = 0;
    uint32_t model = COINIT_MULTITHREADED;
};
thread_local Apartment t_apartment;

std::atomic<int64_t> g_task_blocks{0};

std::mutex g_provider_mutex;
std::shared_ptr<EndpointProvider> g_provider;

// The shared_ptr copy keeps the provider alive during Fault even if another thread replaces it,
// and the mutex is already released by then.
HRESULT provider_fault(std::string_view call) {
    std::shared_ptr<EndpointProvider> p = endpoint_provider();
    return p ? p->Fault(call) : S_OK;
}

}  // namespace

HRESULT CoInitializeEx(void*, uint32_t model) {
    if (model != COINIT_MULTITHREADED && model != COINIT_APARTMENTTHREADED) return E_INVALIDARG;
    const HRESULT refused = provider_fault("CoInitializeEx");
    if (Failed(refused)) return refused;
    Apartment& a = t_apartment;
    // The model is compared only while the depth is above zero, so a fully unwound thread may
    // enter again with either model.
    if (a.depth > 0) {
        if (a.model != model) return RPC_E_CHANGED_MODE;
        ++a.depth;
        return S_FALSE;
    }
    a.depth = 1;
    a.model = model;
    return S_OK;
}

void CoUninitialize() {
    if (t_apartment.depth > 0) --t_apartment.depth;
}

bool com_initialized_on_this_thread() { return t_apartment.depth > 0; }

ComApartment::ComApartment() {
    hr_ = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    // The thread is already apartment-threaded here, so this second call normally returns S_FALSE
    // and adds a depth level that the destructor must take back.
    if (hr_ == RPC_E_CHANGED_MODE) hr_ = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
}

ComApartment::~ComApartment() {
    if (hr_ == S_OK || hr_ == S_FALSE) CoUninitialize();
}

void* CoTaskMemAlloc(size_t bytes) {
    if (Failed(provider_fault("CoTaskMemAlloc"))) return nullptr;
    // A zero-byte request still gets a real block, leaving nullptr to mean failure alone.
    void* p = std::malloc(bytes == 0 ? 1 : bytes);
    if (p) g_task_blocks.fetch_add(1);
    return p;
}

void CoTaskMemFree(void* block) {
    if (!block) return;
    std::free(block);
    g_task_blocks.fetch_sub(1);
}

int64_t co_task_mem_live_blocks() { return g_task_blocks.load(); }

char16_t* co_task_mem_u16(std::u16string_view text) {
    // The extra unit holds the terminator: a 3-unit text takes 4 units, 8 bytes.
    auto* p = static_cast<char16_t*>(CoTaskMemAlloc((text.size() + 1) * sizeof(char16_t)));
    if (!p) return nullptr;
    std::copy(text.begin(), text.end(), p);
    p[text.size()] = u'\0';
    return p;
}

void PropVariantClear(PropVariant* value) {
    if (!value) return;
    if (value->vt == VT_LPWSTR) CoTaskMemFree(value->pwszVal);
    *value = PropVariant{};
}

std::shared_ptr<EndpointProvider> endpoint_provider() {
    std::lock_guard<std::mutex> lock(g_provider_mutex);
    // Creation happens under the lock, so concurrent first callers share one provider. A null set
    // earlier also ends up here.
    if (!g_provider) g_provider = make_pulse_endpoint_provider();
    return g_provider;
}

void set_endpoint_provider(std::shared_ptr<EndpointProvider> provider) {
    std::lock_guard<std::mutex> lock(g_provider_mutex);
    g_provider = std::move(provider);
}

HRESULT CoCreateDeviceEnumerator(uint32_t, IMMDeviceEnumerator** enumerator) {
    if (!enumerator) return E_POINTER;
    *enumerator = nullptr;
    if (!com_initialized_on_this_thread()) return CO_E_NOTINITIALIZED;
    return endpoint_provider()->CreateEnumerator(enumerator);
}

namespace {

struct SchedulingHandle {
    int policy;
    sched_param param;
};

}  // namespace

void* AvSetMmThreadCharacteristicsW(const char16_t* task_name, uint32_t* task_index) {
    if (!task_name || std::u16string_view(task_name) != u"Pro Audio") return nullptr;
    if (Failed(provider_fault("AvSetMmThreadCharacteristics"))) return nullptr;
    auto handle = std::make_unique<SchedulingHandle>();
    // The old policy and priority must be read before the change, because the handle is what
    // restores them later.
    if (pthread_getschedparam(pthread_self(), &handle->policy, &handle->param) != 0) return nullptr;
    sched_param rt{};
    rt.sched_priority = sched_get_priority_min(SCHED_FIFO) + 9;
    if (pthread_setschedparam(pthread_self(), SCHED_FIFO, &rt) != 0) return nullptr;  // refused: not privileged
    if (task_index) ++*task_index;
    return handle.release();
}

bool AvRevertMmThreadCharacteristics(void* handle) {
    if (!handle) return false;
    // The handle is freed even when restoring fails, so it can be passed in only once.
    std::unique_ptr<SchedulingHandle> h(static_cast<SchedulingHandle*>(handle));
    return pthread_setschedparam(pthread_self(), h->policy, &h->param) == 0;
}

}  // namespace rer::coreaudio
