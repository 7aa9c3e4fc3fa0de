// What the application core asks of the private group engine. The engine
// itself lives with the transport; these are the calls the core makes, the
// calls the transport makes at start-up, and the table of callbacks the
// transport hands the engine when it builds it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QCoroFwd>

#include "ulvox_protocol/bytes.h"
#include "ulvox_protocol/peer_profile.h"
#include "ulvox_protocol/protocol_clock.h"

namespace ulvox {

class MeshIdentity;

// One private group as the screens list it.
struct PrivateGroup {
    std::string id;
    std::string name;
    bool operator==(const PrivateGroup&) const = default;
};

class PrivateGroupEngine {
public:
    virtual ~PrivateGroupEngine() = default;

    // Clears all group history (posts, receipts, reactions, announcement
    // proposals) in one change of the engine.
    virtual QCoro::Task<void> clearHistory() = 0;

    // FIXME: the members below answer as an engine without groups until the
    // group engine is built.
    // Loads the groups; calls the owner's groups-changed callback at its end.
    virtual QCoro::Task<void> start();
    virtual std::vector<PrivateGroup> groups() const;
    // Whether the engine holds data it could not verify and set aside.
    virtual bool hasQuarantinedData() const;
    // A private group payload from a contact: the group envelope's text after
    // its "GROUP:" prefix. StateError "Private groups unavailable" here.
    virtual QCoro::Task<void> receive(PeerProfile sender, Bytes body, std::function<bool()> tunnelAdmission,
                                      std::function<bool()> reactionIngressCurrent);
};

// What the engine calls back into its owner. Every payload is UTF-8 text.
struct PrivateGroupEngineCallbacks {
    using Check = std::function<bool()>;
    std::function<bool(const std::string& groupId)> groupMayCommunicate;
    std::function<std::int64_t(const std::string& peerId)> contactRevision;
    std::function<void()> groupsChanged;
    std::function<std::vector<std::string>()> groupContacts;
    std::function<std::vector<std::string>()> reachableGroupContacts;
    std::function<QCoro::Task<void>(std::string peerId, std::string text, int priority)> sendGroupMessage;
    std::function<QCoro::Task<void>(std::string peerId, std::string text, ProtocolTime protectedUntil, Check current)>
        sendGroupControl;
    std::function<QCoro::Task<void>(std::string peerId, std::string text, Check current)> sendTransient;
    std::function<QCoro::Task<bool>(std::string peerId, std::string text, int priority, Check current)>
        sendBitchatTunnel;
    std::function<bool(const std::string& peerId)> authorizedContact;
    std::function<bool()> contactsRestricted;
    std::function<std::int64_t()> policyRevision;
    std::function<void(std::string groupId, std::string details)> groupReceived;
    std::function<void(const std::string& warning)> errorSink;
    std::function<PeerProfile()> localProfile;
    std::function<bool(const std::string& peerId)> blocked;
};

// Builds the engine over the device identity, the group store of the history
// database (keyed by the local device id) and the protocol clock.
using PrivateGroupEngineFactory = std::function<std::shared_ptr<PrivateGroupEngine>(
    std::shared_ptr<const MeshIdentity> identity, ProtocolClockFunction now, PrivateGroupEngineCallbacks callbacks)>;

}  // namespace ulvox
