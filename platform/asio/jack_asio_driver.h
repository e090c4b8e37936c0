// The driver over a JACK server (libjack). Its inputs are ports of our own JACK client, connected
// to the server's physical capture ports when the driver starts; a buffer half is one JACK
// period; the only rate is the server's; samples are 32-bit float, little-endian. The process
// callback runs on JACK's thread: it copies each port into buffer half 0 or 1 and calls the
// host's buffer switch there. init fails (ASE_NotPresent) when no server runs; it never starts
// a server itself.
#pragma once

#include <memory>

#include "platform/asio/asio_host.h"

namespace rer {

inline constexpr char kJackAsioDriverName[] = "JACK Audio Connection Kit";

std::unique_ptr<AsioDriver> make_jack_asio_driver();

}  // namespace rer
