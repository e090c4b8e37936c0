// Result codes of the endpoint layer and their texts.
//
// A result is a signed 32-bit code: negative means failure. The codes below are the ones this
// layer and its providers hand out; hresult_text() turns any code into a message.
#pragma once

#include <cstdint>
#include <string>

namespace rer::coreaudio {

using HRESULT = int32_t;

constexpr HRESULT make_hresult(uint32_t bits) { return static_cast<HRESULT>(bits); }
constexpr bool Succeeded(HRESULT hr) { return hr >= 0; }
constexpr bool Failed(HRESULT hr) { return hr < 0; }

inline constexpr HRESULT S_OK = 0;
inline constexpr HRESULT S_FALSE = 1;
inline constexpr HRESULT E_NOTIMPL = make_hresult(0x80004001u);
inline constexpr HRESULT E_NOINTERFACE = make_hresult(0x80004002u);
inline constexpr HRESULT E_POINTER = make_hresult(0x80004003u);
inline constexpr HRESULT E_FAIL = make_hresult(0x80004005u);
inline constexpr HRESULT E_OUTOFMEMORY = make_hresult(0x8007000Eu);
inline constexpr HRESULT E_INVALIDARG = make_hresult(0x80070057u);
inline constexpr HRESULT E_NOTFOUND = make_hresult(0x80070490u);
inline constexpr HRESULT RPC_E_CHANGED_MODE = make_hresult(0x80010106u);
inline constexpr HRESULT CO_E_NOTINITIALIZED = make_hresult(0x800401F0u);

inline constexpr HRESULT AUDCLNT_S_BUFFER_EMPTY = make_hresult(0x08890001u);
inline constexpr HRESULT AUDCLNT_E_NOT_INITIALIZED = make_hresult(0x88890001u);
inline constexpr HRESULT AUDCLNT_E_ALREADY_INITIALIZED = make_hresult(0x88890002u);
inline constexpr HRESULT AUDCLNT_E_WRONG_ENDPOINT_TYPE = make_hresult(0x88890003u);
inline constexpr HRESULT AUDCLNT_E_DEVICE_INVALIDATED = make_hresult(0x88890004u);
inline constexpr HRESULT AUDCLNT_E_NOT_STOPPED = make_hresult(0x88890005u);
inline constexpr HRESULT AUDCLNT_E_OUT_OF_ORDER = make_hresult(0x88890007u);
inline constexpr HRESULT AUDCLNT_E_UNSUPPORTED_FORMAT = make_hresult(0x88890008u);
inline constexpr HRESULT AUDCLNT_E_INVALID_SIZE = make_hresult(0x88890009u);
inline constexpr HRESULT AUDCLNT_E_SERVICE_NOT_RUNNING = make_hresult(0x88890010u);
inline constexpr HRESULT AUDCLNT_E_EVENTHANDLE_NOT_EXPECTED = make_hresult(0x88890011u);
inline constexpr HRESULT AUDCLNT_E_EVENTHANDLE_NOT_SET = make_hresult(0x88890014u);

// The message for `hr`: the layer's own text for the codes above; for codes from 0x80040201
// to 0x8004FFFF "IDispatch error #<code - 0x80040200>"; for any other code
// "Unknown error 0x<code in hex>". Any thread.
std::string hresult_text(HRESULT hr);

}  // namespace rer::coreaudio
