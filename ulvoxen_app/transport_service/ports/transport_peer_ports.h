// What the devices controller asks of the transport service about single
// peers: requests and disconnects made by the user, and the contacts it
// knows of besides the conversation history. The transport service answers
// it through TransportPeerBinding, which the graph registers.
#pragma once

#include <set>
#include <string>
#include <vector>

#include <QCoroFwd>

namespace ulvox {

// A contact known by identifier and name only (an identity-change notice or
// a contact that came through an introduction).
struct NamedContact {
    std::string deviceId;
    std::string name;
};

class TransportPeerRequests {
public:
    virtual ~TransportPeerRequests() = default;

    // Forgets a user disconnect of the device and records a user request.
    virtual void allowRequestedPeer(const std::string& deviceId) = 0;
    // Whether a mesh peer that can be requested is known for the device.
    virtual bool canRequestPeer(const std::string& deviceId) const = 0;
    virtual QCoro::Task<void> requestPeer(std::string deviceId) = 0;
    // Connects to a local network address as a user request.
    virtual QCoro::Task<bool> connect(std::string address) = 0;
    virtual QCoro::Task<void> disconnect(std::string endpointId) = 0;
    // True for "lan:", "mesh:" and "radio:" endpoints.
    virtual bool isSecureEndpoint(const std::string& endpointId) const = 0;

    virtual std::vector<NamedContact> contactIdentityChangeNotices() const = 0;
    virtual std::vector<NamedContact> introducedContactProfiles() const = 0;
    virtual std::set<std::string> knownContactIds() const = 0;
    // Whether knownContactIds() holds the id, answered for that id alone:
    // the whole set reads every contact's stored profile.
    virtual bool isKnownContact(const std::string& deviceId) const = 0;
};

}  // namespace ulvox
