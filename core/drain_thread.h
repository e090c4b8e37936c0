// The one thread pattern of the recording core: a thread that drains one ring (the disk writer
// and the analysis worker each own one).
//
// start() (the owner holds its control mutex) sets the running and stop-request flags and
// starts the thread; stop() raises the request under that mutex, releases it, wakes the
// thread and joins it. The thread's drain() loop runs while no stop is requested or the ring
// still holds data, so a stop drains the ring. The owner's destructor calls its own stop();
// this object's destructor only joins a thread left running.
//
// Threads: start/stop/running on the control thread (running also anywhere); notify_data from
// any producer, among them the real-time capture thread; drain only on the started thread.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>

#include "core/data_signal.h"
#include "core/ring_buffer.h"

namespace rer {

class DrainThread {
public:
    DrainThread() = default;
    ~DrainThread();
    DrainThread(const DrainThread&) = delete;
    DrainThread& operator=(const DrainThread&) = delete;

    // The caller holds its control mutex. Starts `body` on a new thread that drains `ring` (the
    // owner becomes its only consumer). False when already running or when no thread could be
    // made (then not running).
    bool start(ByteRing* ring, std::function<void()> body);
    // Raises the stop request under `control`, wakes the thread and joins it; `after_join` (the
    // owner's closing work) runs before running() turns false. Nothing when not running.
    void stop(std::mutex& control, const std::function<void()>& after_join = nullptr);
    bool running() const { return running_.load(); }
    // Producer: a block was written to the ring. One atomic exchange unless the thread sleeps.
    void notify_data() noexcept { signal_.notify(); }

    // The started thread: reads the ring into `buffer` in pieces of up to `chunk_bytes` and
    // hands each to on_chunk(got). While the ring is empty it calls on_idle() and then sleeps
    // until a notify_data() or `idle_sleep_ms`.
    template <typename OnChunk, typename OnIdle>
    void drain(uint8_t* buffer, uint64_t chunk_bytes, int idle_sleep_ms, OnChunk on_chunk, OnIdle on_idle) {
        while (!stop_requested_.load() || available() != 0) {
            const uint64_t got = ring_ == nullptr ? 0 : ring_->read(buffer, chunk_bytes);
            if (got == 0) {
                idle(idle_sleep_ms, on_idle);
                continue;
            }
            on_chunk(got);
        }
    }

    // The same, without the copy: each piece is handed to on_chunk(data, got) where it lies in
    // the ring (up to `chunk_bytes`, shorter where the ring's storage wraps) and given back to
    // the producer once on_chunk returns.
    template <typename OnChunk, typename OnIdle>
    void drain_in_place(uint64_t chunk_bytes, int idle_sleep_ms, OnChunk on_chunk, OnIdle on_idle) {
        while (!stop_requested_.load() || available() != 0) {
            const ByteRing::Readable piece = ring_ == nullptr ? ByteRing::Readable{} : ring_->peek(chunk_bytes);
            if (piece.count == 0) {
                idle(idle_sleep_ms, on_idle);
                continue;
            }
            on_chunk(piece.data, piece.count);
            ring_->consume(piece.count);
        }
    }

    // The same for a consumer of whole frames (the analysis worker): each piece handed to
    // on_chunk(data, got) is a whole number of frames of frame_bytes() bytes (asked for each
    // piece: the stream's format may change), where it lies in the ring when the frames before
    // the storage's end allow (and it lies on a float boundary), else copied into `buffer` (of
    // chunk_bytes, float-aligned) across that end. Should
    // the ring hold less than one frame, that is handed on as it is, so the ring keeps moving.
    template <typename FrameBytes, typename OnChunk, typename OnIdle>
    void drain_frames(uint8_t* buffer, uint64_t chunk_bytes, int idle_sleep_ms, FrameBytes frame_bytes,
                      OnChunk on_chunk, OnIdle on_idle) {
        while (!stop_requested_.load() || available() != 0) {
            const ByteRing::Readable piece = ring_ == nullptr ? ByteRing::Readable{} : ring_->peek(chunk_bytes);
            if (piece.count == 0) {
                idle(idle_sleep_ms, on_idle);
                continue;
            }
            const uint64_t unit = std::max<uint64_t>(1, frame_bytes());
            const uint64_t whole = piece.count - piece.count % unit;
            if (whole != 0 && reinterpret_cast<uintptr_t>(piece.data) % alignof(float) == 0) {
                on_chunk(piece.data, whole);
                ring_->consume(whole);
                continue;
            }
            uint64_t n = std::min(chunk_bytes, available());
            if (n >= unit) n -= n % unit;
            const uint64_t got = ring_->read(buffer, n);
            if (got != 0) on_chunk(static_cast<const uint8_t*>(buffer), got);
        }
    }

private:
    uint64_t available() const { return ring_ == nullptr ? 0 : ring_->available(); }
    // The ring was empty: on_idle(), then sleep until a notify_data(), a stop or idle_sleep_ms.
    template <typename OnIdle>
    void idle(int idle_sleep_ms, OnIdle& on_idle) {
        on_idle();
        signal_.wait_for(idle_sleep_ms, [&] { return available() != 0 || stop_requested_.load(); });
    }

    std::thread thread_;
    std::atomic<bool> running_{false};
    std::atomic<bool> stop_requested_{false};
    ByteRing* ring_ = nullptr;
    DataSignal signal_;
};

}  // namespace rer
