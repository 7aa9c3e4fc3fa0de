// Joins two devices of the test bed by a direct LAN session as their users
// would: the first connects to the second's LAN host by its loopback
// address, and on both devices every connection request is accepted and
// every pairing code consented to, until the caller's condition holds.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include <QPointer>

namespace ulvox {

class TestbedDevice;
class TransportTestbed;

// What the users of the bed already answered (connection requests and
// sessions whose code they consented to), by each object's own identity: a
// request or session made after one that went may be given the same
// address, and remembered by address it would pass for answered and never
// be answered at all.
class DirectAnswers {
public:
    // True the first time it is asked of the object while it lives.
    bool first(const QObject& answered);

private:
    // Null once their objects are gone, so no later object matches them.
    std::vector<QPointer<const QObject>> m_answered;
};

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
