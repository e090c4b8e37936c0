// Single-producer, single-consumer lock-free ring over elements of type T.
//
// Limits, stated up front:
//   - exactly one producer thread calls write() (or reserve/publish) and exactly one consumer
//     thread calls read() (or peek/consume);
//   - capacity is always a power of two (reset() rounds up; 0 and 1 give 2);
//   - reset() and clear() only while neither side runs;
//   - write() stores what fits and returns that count, read() returns what is there: neither
//     waits, allocates or locks, and each copies in at most two blocks (through copy_block(),
//     which keeps clear of a slow case of memcpy; reserve() and publish() leave the copy to
//     the caller);
//   - indices count elements ever written/read since the last reset/clear and are never
//     reduced modulo the capacity (64 bits do not wrap in practice);
//   - storage of 2 MiB and more asks the kernel for transparent huge pages (Linux, THP in
//     "madvise" or "always" mode) and lies on normal pages where it gets none.
// T must be trivially copyable (bytes, StereoFrame).
#pragma once

#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <type_traits>

#include "core/stereo_frame.h"
#include "core/vector_kernels.h"

namespace rer {

namespace ring_storage {

// The capture thread's block lands wherever the ring last was a lap ago: memory out of every
// cache, and with 4 KiB pages a page (and a TLB miss, dear under a hypervisor) every block. On
// 2 MiB pages the two recording rings need 40 TLB entries in all, and the writes get cheaper.
inline constexpr size_t kHugePageBytes = size_t{2} << 20;

struct Free {
    void operator()(void* p) const noexcept { std::free(p); }
};

// `bytes` of zeroed storage, every page of it touched so that the producer takes no page fault
// on its first lap. Storage of a huge page or more is aligned to one and marked for huge pages
// before it is touched, so that the kernel backs it with them at the first touch; a refusal (THP
// off or absent, no huge page free) leaves it on normal pages, which work the same. Throws
// std::bad_alloc as new would.
inline void* allocate_touched(size_t bytes) {
    void* p = nullptr;
    if (bytes >= kHugePageBytes && posix_memalign(&p, kHugePageBytes, bytes) == 0) {
        (void)madvise(p, bytes, MADV_HUGEPAGE);
    } else if (posix_memalign(&p, 64, bytes) != 0) {
        throw std::bad_alloc();
    }
    std::memset(p, 0, bytes);
    return p;
}

// `bytes` of storage that no page of is touched here: the kernel backs each page at its first
// write (zeroed), so a ring uses memory as it fills, and a take that never fills it never
// holds it all. Throws std::bad_alloc as new would.
inline void* allocate_lazily(size_t bytes) {
    void* p = nullptr;
    if (posix_memalign(&p, 64, bytes) != 0) throw std::bad_alloc();
    return p;
}

}  // namespace ring_storage

template <typename T>
class LockFreeRingBuffer {
    static_assert(std::is_trivially_copyable_v<T>, "ring elements are copied with memcpy");

public:
    LockFreeRingBuffer() = default;
    LockFreeRingBuffer(const LockFreeRingBuffer&) = delete;
    LockFreeRingBuffer& operator=(const LockFreeRingBuffer&) = delete;

    // New storage of the smallest power of two >= n (2 when n <= 1). Prefaulted (the default):
    // zeroed, every page touched here, so that the producer (a capture callback) takes no page
    // fault on its first lap through the ring. Not prefaulted: pages are backed as the
    // producer first writes them (a ring of a few seconds takes its faults over those seconds).
    void reset(uint64_t n, bool prefault = true) {
        uint64_t cap = 2;
        while (cap < n) cap <<= 1;
        // The old storage goes first, so that old and new need not fit at once; should the new
        // one fail (std::bad_alloc), the ring is left without storage, as if never reset.
        storage_.reset();
        capacity_ = 0;
        mask_ = 0;
        write_index_.store(0, std::memory_order_relaxed);
        read_index_.store(0, std::memory_order_relaxed);
        storage_.reset(static_cast<T*>(prefault ? ring_storage::allocate_touched(cap * sizeof(T))
                                                : ring_storage::allocate_lazily(cap * sizeof(T))));
        capacity_ = cap;
        mask_ = cap - 1;
    }

    // Empties the ring without touching the storage.
    void clear() {
        write_index_.store(0, std::memory_order_relaxed);
        read_index_.store(0, std::memory_order_relaxed);
    }

    // Producer side. Returns the number of elements stored (0 ... n).
    uint64_t write(const T* source, uint64_t n) {
        if (source == nullptr) return 0;
        const Space space = reserve(n);
        if (space.count() == 0) return 0;
        copy_elements(space.first, source, space.first_count);
        if (space.second_count != 0) copy_elements(space.second, source + space.first_count, space.second_count);
        publish(space.count());
        return space.count();
    }

    // Producer side, for a producer that fills the storage itself (the capture sink stores one
    // block into two rings in one pass): reserve() gives the free space for up to n elements at
    // the write position, in at most two pieces (the second where it wraps to the storage's
    // start); publish(k) then makes its first k elements readable. Until then nothing of it is,
    // and another reserve() gives the same space again.
    struct Space {
        T* first = nullptr;
        uint64_t first_count = 0;
        T* second = nullptr;
        uint64_t second_count = 0;
        uint64_t count() const { return first_count + second_count; }
    };

    Space reserve(uint64_t n) {
        Space space;
        if (n == 0 || capacity_ == 0) return space;
        const uint64_t w = write_index_.load(std::memory_order_relaxed);
        const uint64_t r = read_index_.load(std::memory_order_acquire);
        const uint64_t k = std::min(n, capacity_ - (w - r));
        if (k == 0) return space;
        const uint64_t p = w & mask_;
        space.first = storage_.get() + p;
        space.first_count = std::min(k, capacity_ - p);
        if (k > space.first_count) {
            space.second = storage_.get();
            space.second_count = k - space.first_count;
        }
        return space;
    }

    void publish(uint64_t k) {
        write_index_.store(write_index_.load(std::memory_order_relaxed) + k, std::memory_order_release);
    }

    // Consumer side. Returns the number of elements copied out (0 ... n).
    uint64_t read(T* destination, uint64_t n) {
        if (destination == nullptr || n == 0) return 0;
        const uint64_t r = read_index_.load(std::memory_order_relaxed);
        const uint64_t w = write_index_.load(std::memory_order_acquire);
        const uint64_t k = std::min(n, w - r);
        if (k == 0) return 0;
        const uint64_t p = r & mask_;
        const uint64_t first = std::min(k, capacity_ - p);
        copy_elements(destination, storage_.get() + p, first);
        if (k > first) copy_elements(destination + first, storage_.get(), k - first);
        read_index_.store(r + k, std::memory_order_release);
        return k;
    }

    // Consumer side, for a consumer that uses the elements where they lie (the disk writer
    // hands them to write()): peek() gives the readable elements at the read position, up to
    // n and up to the storage's end (so at most one piece); consume(k) then gives the first k
    // of them back to the producer. Until then the producer never writes over them.
    struct Readable {
        const T* data = nullptr;
        uint64_t count = 0;
    };
    Readable peek(uint64_t n) const {
        Readable piece;
        if (n == 0 || capacity_ == 0) return piece;
        const uint64_t r = read_index_.load(std::memory_order_relaxed);
        const uint64_t w = write_index_.load(std::memory_order_acquire);
        const uint64_t p = r & mask_;
        piece.count = std::min({n, w - r, capacity_ - p});
        if (piece.count != 0) piece.data = storage_.get() + p;
        return piece;
    }
    void consume(uint64_t k) {
        read_index_.store(read_index_.load(std::memory_order_relaxed) + k, std::memory_order_release);
    }

    // Elements readable now; either side may ask.
    uint64_t available() const {
        return write_index_.load(std::memory_order_acquire) - read_index_.load(std::memory_order_acquire);
    }

    uint64_t capacity() const { return capacity_; }

private:
    static void copy_elements(T* destination, const T* from, uint64_t count) {
        // One element (the normalizer's held-back frame, in and out every block) is copied
        // inline: the call of a copy of a few bytes costs more than the copy.
        if (count == 1) {
            std::memcpy(destination, from, sizeof(T));
        } else {
            copy_block(destination, from, count * sizeof(T));
        }
    }

    std::unique_ptr<T[], ring_storage::Free> storage_;
    uint64_t capacity_ = 0;
    uint64_t mask_ = 0;
    // Each index on its own cache line, so producer and consumer do not share one.
    alignas(64) std::atomic<uint64_t> write_index_{0};
    alignas(64) std::atomic<uint64_t> read_index_{0};
};

using ByteRing = LockFreeRingBuffer<uint8_t>;
using FrameRing = LockFreeRingBuffer<StereoFrame>;

}  // namespace rer
