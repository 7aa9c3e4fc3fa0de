// Joins two devices of the test bed by a direct LAN session as their users
// would: the first connects to the second's LAN host by its loopback
// address, and on both devices every connection request is accepted and
// every pairing code consented to, until the caller's condition holds.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace ulvox {

class TestbedDevice;
class TransportTestbed;

// The "ws://" address of the device's running LAN host.
std::string lanHostUrl(const TestbedDevice& device);

// False when `joined` does not hold within `limit` of virtual time.
bool connectDirectly(TransportTestbed& bed, TestbedDevice& from, TestbedDevice& to, const std::function<bool()>& joined,
                     std::chrono::milliseconds limit = std::chrono::seconds(10));

// Accepts every direct connection request and consents to every pairing
// code on the devices, as their users would, until `done` holds; false when
// it does not within `limit` of virtual time, which moves only while the
// devices wait (TransportTestbed::pumpUntil). The answers end before it
// returns.
bool answerDirectly(TransportTestbed& bed, const std::vector<TestbedDevice*>& devices, const std::function<bool()>& done,
                    std::chrono::milliseconds limit = std::chrono::seconds(10));

}  // namespace ulvox
