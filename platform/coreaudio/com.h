// Apartment initialisation per thread, task memory, reference-counted interfaces and the
// text conversion of the endpoint layer.
//
// Apartments: the state is thread-local. The first CoInitializeEx on a thread answers S_OK,
// every further one with the same model S_FALSE, one with the other model
// RPC_E_CHANGED_MODE (and changes nothing). Each S_OK or S_FALSE is balanced by one
// CoUninitialize on the same thread. The active provider may refuse the call (tests).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/coreaudio/hresult.h"
#include "platform/text/utf16.h"

namespace rer::coreaudio {

inline constexpr uint32_t COINIT_MULTITHREADED = 0x0;
inline constexpr uint32_t COINIT_APARTMENTTHREADED = 0x2;
inline constexpr uint32_t CLSCTX_ALL = 0x17;

HRESULT CoInitializeEx(void* reserved, uint32_t model);
void CoUninitialize();
// True when the calling thread is inside an initialised apartment.
bool com_initialized_on_this_thread();

// The apartment procedure used by every user of the layer: multithreaded first; when the
// thread already uses the other model, apartment-threaded. Work may go on when the final
// answer is S_OK, S_FALSE or RPC_E_CHANGED_MODE; the destructor uninitialises only after
// S_OK or S_FALSE. Lives on one thread.
class ComApartment {
public:
    ComApartment();
    ~ComApartment();
    ComApartment(const ComApartment&) = delete;
    ComApartment& operator=(const ComApartment&) = delete;

    bool ok() const { return hr_ == S_OK || hr_ == S_FALSE || hr_ == RPC_E_CHANGED_MODE; }
    HRESULT result() const { return hr_; }

private:
    HRESULT hr_;
};

// Task memory: what the layer hands out (ids, formats, texts) is allocated here and freed by
// the receiver with CoTaskMemFree. CoTaskMemAlloc returns nullptr on failure (or when the
// active provider refuses). CoTaskMemFree(nullptr) does nothing.
void* CoTaskMemAlloc(size_t bytes);
void CoTaskMemFree(void* block);
// Number of task-memory blocks currently allocated (tests check that nothing leaks).
int64_t co_task_mem_live_blocks();

struct TaskMemFree {
    void operator()(void* p) const { CoTaskMemFree(p); }
};
template <typename T>
using TaskMemPtr = std::unique_ptr<T, TaskMemFree>;

// A text allocated with CoTaskMemAlloc (terminated); nullptr on failure.
char16_t* co_task_mem_u16(std::u16string_view text);

// Base of every interface: a reference count; Release of the last reference deletes the
// object. Any thread.
class IUnknown {
public:
    virtual uint32_t AddRef() = 0;
    virtual uint32_t Release() = 0;

protected:
    virtual ~IUnknown() = default;
};

// Implements the count for one concrete class.
template <typename Interface>
class RefCounted : public Interface {
public:
    uint32_t AddRef() override { return refs_.fetch_add(1) + 1; }
    uint32_t Release() override {
        const uint32_t left = refs_.fetch_sub(1) - 1;
        if (left == 0) delete this;
        return left;
    }

private:
    std::atomic<uint32_t> refs_{1};
};

// Owns one reference. put() hands out the slot for an out-parameter.
template <typename T>
class ComPtr {
public:
    ComPtr() = default;
    ~ComPtr() { reset(); }
    ComPtr(const ComPtr&) = delete;
    ComPtr& operator=(const ComPtr&) = delete;
    ComPtr(ComPtr&& other) noexcept : p_(other.p_) { other.p_ = nullptr; }
    ComPtr& operator=(ComPtr&& other) noexcept {
        if (this != &other) {
            reset();
            p_ = other.p_;
            other.p_ = nullptr;
        }
        return *this;
    }
    // Takes over a reference the caller already holds.
    static ComPtr adopt(T* p) {
        ComPtr c;
        c.p_ = p;
        return c;
    }
    void reset() {
        if (p_) p_->Release();
        p_ = nullptr;
    }
    T** put() {
        reset();
        return &p_;
    }
    T* get() const { return p_; }
    T* operator->() const { return p_; }
    T& operator*() const { return *p_; }
    explicit operator bool() const { return p_ != nullptr; }

private:
    T* p_ = nullptr;
};

// The layer's texts convert with the system's one codec (lenient forms).
using rer::utf16_to_utf8;
using rer::utf8_to_utf16;

}  // namespace rer::coreaudio
