// FeatureBinding: the binding snapshot that every feature port is built on.
// When a port is made it copies the parts of the transport state it depends
// on (the own device id, the contact's fingerprint and revisions, the
// contact-policy revision, the discovery identity, the contact's public
// alias, the carrying session, committed channel, mesh link or direct
// egress, the age gate and its decision); its check compares the copies
// with the live state each time it is asked. A latching check keeps a
// retired flag: once any comparison failed it answers false for good, even
// if the same state comes back, and the feature asks for a new port.
//
// The live state is read through FeatureBindingState, a record of
// callbacks, so the transport binds it once and tests fake it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <QObject>
#include <QPointer>

#include "ulvox_transport/mesh/mesh_peer.h"

namespace ulvox {
// The router's alias of a direct ingress used to write.
using MeshDirectEgress = MeshDirectIngress;
}  // namespace ulvox

namespace ulvox::transport {

struct FeatureBindingState {
    // The transport is still there to compare with; empty or false stales
    // every binding.
    std::function<bool()> open;
    // The login controller's device identifier.
    std::function<std::string()> localDeviceId;
    // The transport's fingerprint entry of the contact.
    std::function<std::optional<std::string>(const std::string& contactId)> fingerprint;
    std::function<std::uint64_t(const std::string& contactId)> conversationRevision;
    std::function<std::uint64_t(const std::string& contactId)> verificationRevision;
    std::function<std::int64_t()> contactPolicyRevision;
    // The discovery keyring's current identity object; none without one.
    std::function<std::shared_ptr<const void>()> discoveryIdentity;
    // The id of the contact's current public profile in discovery.
    std::function<std::optional<std::string>(const std::string& contactId)> publicProfileId;
    // The registered age gate and the identity of its decision value.
    std::function<std::shared_ptr<const void>()> ageGate;
    std::function<std::shared_ptr<const void>()> ageDecision;
    // The session and committed channel registered under a key, and whether
    // the key is a link of the mesh router.
    std::function<QObject*(const std::string& key)> session;
    std::function<std::shared_ptr<const void>(const std::string& key)> committedChannel;
    std::function<bool(const std::string& key)> hasLink;
    // Whether the router still owns the egress.
    std::function<bool(const MeshDirectEgress& egress)> ownsEgress;
};

// Which items a binding copies. The contact items need `contact`.
struct FeatureBindingItems {
    std::optional<std::string> contact;
    bool localDevice = false;
    bool fingerprint = false;
    bool conversation = false;
    bool verification = false;
    bool contactPolicy = false;
    bool discovery = false;
    bool publicProfile = false;
    bool ageGate = false;
    // The carrying session registered under `sessionKey`, the committed
    // channel under the same key, and the key as a mesh link.
    std::optional<std::string> sessionKey;
    QPointer<QObject> session;
    std::shared_ptr<const void> channel;
    bool link = false;
    std::optional<MeshDirectEgress> egress;

    // The contact items most ports copy: own device, fingerprint, both
    // revisions and the contact-policy revision.
    static FeatureBindingItems contactItems(std::string contactId);
};

class FeatureBinding {
public:
    using Check = std::function<bool()>;

    // Copies the chosen items from the live state now. An item that has no
    // value now (no fingerprint, no discovery identity) is copied as absent
    // and never holds.
    FeatureBinding(std::shared_ptr<const FeatureBindingState> state, FeatureBindingItems items);

    // Every copied item still equals the live state. Never latches.
    bool holds() const;

    // A check that holds while the binding holds and, after it, `extra`
    // (when given); with `latch`, the first false answer retires it.
    Check check(Check extra = {}, bool latch = true) const;

    const FeatureBindingItems& items() const { return m_items; }

private:
    struct Copies;

    std::shared_ptr<const FeatureBindingState> m_state;
    FeatureBindingItems m_items;
    std::shared_ptr<const Copies> m_copies;
};

// A check of its own that latches: false once, false for good.
FeatureBinding::Check latched(FeatureBinding::Check check);

// Both checks hold; an empty caller check holds.
FeatureBinding::Check bothHold(FeatureBinding::Check port, FeatureBinding::Check caller);

}  // namespace ulvox::transport
