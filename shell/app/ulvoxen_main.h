// The ulvoxen process: the Qt application, its one window, the platform
// channels answered by the Linux handlers, and the bootstrap that starts
// the application in that window. main() only tunes the heap and calls
// runUlvoxen.
#pragma once

#include <functional>
#include <optional>
#include <string>

namespace ulvox {

class PlatformChannels;
class ShellWindow;

// What a caller may watch of the running process (its own test driver).
struct ShellHooks {
    // Called once the shell's channel handlers are installed.
    std::function<void(PlatformChannels&)> channelsReady;
    // Called once the window exists, before the bootstrap starts.
    std::function<void(ShellWindow&)> windowCreated;
    // Keeps the transport's LAN host on this one address (any free port)
    // and off DNS-SD browsing, as the process tests run it.
    std::optional<std::string> lanAddress;
};

// The environment variable that keeps the LAN host on one address (any
// free port) while DNS-SD announces and browses as usual.
inline constexpr const char* kLanAddressVariable = "ULVOXEN_LAN_ADDRESS";

// The environment variable that names the socket of a loopback Bluetooth
// air (test_support/real_window/ble_air.py): the instance's Bluetooth then
// goes over that air instead of the system's radio. Unset in a normal run.
inline constexpr const char* kBleAirVariable = "ULVOXEN_BLE_AIR";

// Runs the application until its window is closed; answers the exit code.
int runUlvoxen(int argc, char** argv, const ShellHooks& hooks = {});

}  // namespace ulvox
