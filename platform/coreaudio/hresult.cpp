/*
 * Turns a result code into readable text. A table of known codes is searched first, and a code not
 * found there gets a generated message that carries its number, so the caller always receives some
 * text.
 */
#include "platform/coreaudio/hresult.h"

#include <cstdio>

namespace rer::coreaudio {

namespace {

// One table row; the text points to a string literal, so it needs no freeing.
struct Message {
    HRESULT code;
    const char* text;
};

// Texts without a line end: callers append them to their own prefixes.
constexpr Message kMessages[] = {
    {S_OK, "The operation completed successfully."},
    {S_FALSE, "The operation completed with a partial result."},
    {E_NOTIMPL, "Not implemented."},
    {E_NOINTERFACE, "No such interface supported."},
    {E_POINTER, "Invalid pointer."},
    {E_FAIL, "Unspecified error."},
    {E_OUTOFMEMORY, "Not enough memory resources are available to complete this operation."},
    {E_INVALIDARG, "The parameter is incorrect."},
    {E_NOTFOUND, "Element not found."},
    {RPC_E_CHANGED_MODE, "Cannot change thread mode after it is set."},
    {CO_E_NOTINITIALIZED, "CoInitialize has not been called."},
    {AUDCLNT_S_BUFFER_EMPTY, "The capture buffer holds no packet."},
    {AUDCLNT_E_NOT_INITIALIZED, "The audio stream has not been initialized."},
    {AUDCLNT_E_ALREADY_INITIALIZED, "The audio stream has already been initialized."},
    {AUDCLNT_E_WRONG_ENDPOINT_TYPE, "The endpoint does not support this kind of stream."},
    {AUDCLNT_E_DEVICE_INVALIDATED, "The audio endpoint device has been unplugged, or the sound server went away."},
    {AUDCLNT_E_NOT_STOPPED, "The audio stream was not stopped."},
    {AUDCLNT_E_OUT_OF_ORDER, "A buffer call came out of order."},
    {AUDCLNT_E_UNSUPPORTED_FORMAT, "The requested sound format is not supported."},
    {AUDCLNT_E_INVALID_SIZE, "The buffer size is not valid."},
    {AUDCLNT_E_SERVICE_NOT_RUNNING, "The audio service is not running."},
    {AUDCLNT_E_EVENTHANDLE_NOT_EXPECTED, "The audio stream was not initialized for event-driven buffering."},
    {AUDCLNT_E_EVENTHANDLE_NOT_SET, "The audio stream is event-driven but has no event."},
};

}  // namespace

std::string hresult_text(HRESULT hr) {
    for (const Message& m : kMessages) {
        if (m.code == hr) return m.text;
    }
    // Failure codes are negative, so the range test and the hex output work on the unsigned bit
    // pattern.
    const auto code = static_cast<uint32_t>(hr);
    // The longest results fit: eight hex digits give 24 characters plus the terminator, and the
    // other form reaches 22.
    char text[32];
    // Reached only for unlisted codes, so a table entry inside this range keeps its own text. The
    // number is the offset from 0x80040200: 0x80040201 gives #1 and 0x8004FFFF gives #65023.
    if (code >= 0x80040201u && code <= 0x8004FFFFu) {
        std::snprintf(text, sizeof text, "IDispatch error #%d", static_cast<int>(code - 0x80040200u));
    } else {
        // No width is set, so the hex digits are not zero-padded: an unlisted 0x5 prints as 0x5.
        std::snprintf(text, sizeof text, "Unknown error 0x%0lX", static_cast<unsigned long>(code));
    }
    return text;
}

}  // namespace rer::coreaudio
