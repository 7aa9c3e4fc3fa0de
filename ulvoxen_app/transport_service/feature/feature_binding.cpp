/*
 * Takes the snapshot when a binding is constructed and later compares it with fresh answers from
 * the same callbacks. Copies of a binding, including the one inside a check, share one immutable
 * snapshot. The comparison keeps no state of its own; retirement is added by wrapping a check with
 * a flag. Objects are remembered weakly and compared by identity, plain values by equality.
 */
#include "ulvoxen_app/transport_service/feature/feature_binding.h"

#include <utility>

namespace ulvox::transport {

// The had flags record whether an object existed at copy time, because an empty weak pointer alone
// cannot tell "absent then" from "destroyed since".
struct FeatureBinding::Copies {
    std::string localDevice;
    std::optional<std::string> fingerprint;
    std::uint64_t conversation = 0;
    std::uint64_t verification = 0;
    std::int64_t contactPolicy = 0;
    std::weak_ptr<const void> discovery;
    bool hadDiscovery = false;
    std::optional<std::string> publicProfile;
    std::weak_ptr<const void> ageGate;
    std::weak_ptr<const void> ageDecision;
    bool hadAgeGate = false;
    std::weak_ptr<const void> channel;
    bool hadChannel = false;
};

FeatureBindingItems FeatureBindingItems::contactItems(std::string contactId) {
    FeatureBindingItems items;
    items.contact = std::move(contactId);
    items.localDevice = true;
    items.fingerprint = true;
    items.conversation = true;
    items.verification = true;
    items.contactPolicy = true;
    return items;
}

namespace {

// An unset hook answers with its value-initialised result: 0, false, nullopt or a null pointer. An
// unset revision hook thus copies 0 and later compares 0 with 0, which holds, while an unset
// hasLink or ownsEgress answers false and fails the binding.
template <typename F, typename... A>
auto ask(const F& hook, A&&... arguments) -> decltype(hook(std::forward<A>(arguments)...)) {
    if (!hook) return {};
    return hook(std::forward<A>(arguments)...);
}

// Locking first means a destroyed object never matches, even if a new one reuses its address; two
// nulls do not match either.
bool sameObject(const std::weak_ptr<const void>& copied, const std::shared_ptr<const void>& live) {
    const auto held = copied.lock();
    return held && held == live;
}

}  // namespace

FeatureBinding::FeatureBinding(std::shared_ptr<const FeatureBindingState> state, FeatureBindingItems items)
    : m_state(std::move(state)), m_items(std::move(items)) {
    auto copies = std::make_shared<Copies>();
    const FeatureBindingState& live = *m_state;
    const std::string contact = m_items.contact.value_or(std::string());
    if (m_items.localDevice) copies->localDevice = ask(live.localDeviceId);
    if (m_items.fingerprint) copies->fingerprint = ask(live.fingerprint, contact);
    if (m_items.conversation) copies->conversation = ask(live.conversationRevision, contact);
    if (m_items.verification) copies->verification = ask(live.verificationRevision, contact);
    if (m_items.contactPolicy) copies->contactPolicy = ask(live.contactPolicyRevision);
    if (m_items.discovery) {
        const auto identity = ask(live.discoveryIdentity);
        copies->discovery = identity;
        copies->hadDiscovery = identity != nullptr;
    }
    if (m_items.publicProfile) copies->publicProfile = ask(live.publicProfileId, contact);
    if (m_items.ageGate) {
        const auto gate = ask(live.ageGate);
        copies->ageGate = gate;
        copies->ageDecision = ask(live.ageDecision);
        copies->hadAgeGate = gate != nullptr;
    }
    // Both lines must read the channel before the reset below, after which items().channel is
    // null.
    copies->channel = m_items.channel;
    copies->hadChannel = m_items.channel != nullptr;
    // The binding keeps the session and channel weakly: a port never keeps
    // a closed session alive.
    m_items.channel.reset();
    m_copies = std::move(copies);
}

bool FeatureBinding::holds() const {
    const FeatureBindingState& live = *m_state;
    const Copies& copies = *m_copies;
    const std::string contact = m_items.contact.value_or(std::string());
    if (!live.open || !live.open()) return false;
    if (m_items.localDevice && ask(live.localDeviceId) != copies.localDevice) return false;
    // Two absent fingerprints would compare equal, so a missing copy is refused explicitly.
    if (m_items.fingerprint && (!copies.fingerprint || ask(live.fingerprint, contact) != copies.fingerprint)) {
        return false;
    }
    if (m_items.conversation && ask(live.conversationRevision, contact) != copies.conversation) return false;
    if (m_items.verification && ask(live.verificationRevision, contact) != copies.verification) return false;
    if (m_items.contactPolicy && ask(live.contactPolicyRevision) != copies.contactPolicy) return false;
    if (m_items.discovery && (!copies.hadDiscovery || !sameObject(copies.discovery, ask(live.discoveryIdentity)))) {
        return false;
    }
    if (m_items.publicProfile &&
        (!copies.publicProfile || ask(live.publicProfileId, contact) != copies.publicProfile)) {
        return false;
    }
    if (m_items.ageGate) {
        if (!copies.hadAgeGate || !sameObject(copies.ageGate, ask(live.ageGate))) return false;
        const auto decision = ask(live.ageDecision);
        // Unlike the gate, the decision may be absent: none at copy time and none now still holds,
        // while one that appears or is replaced fails.
        if (copies.ageDecision.lock() != decision || (decision == nullptr) != copies.ageDecision.expired()) {
            return false;
        }
    }
    if (m_items.sessionKey) {
        // The null test is needed because a destroyed session and an unregistered key would both
        // give null and compare equal. Channel and link are compared only under a session key.
        if (m_items.session.isNull() || ask(live.session, *m_items.sessionKey) != m_items.session.data()) return false;
        if (copies.hadChannel) {
            const auto channel = copies.channel.lock();
            if (!channel || ask(live.committedChannel, *m_items.sessionKey) != channel) return false;
        }
        if (m_items.link && !ask(live.hasLink, *m_items.sessionKey)) return false;
    }
    if (m_items.egress && !ask(live.ownsEgress, *m_items.egress)) return false;
    return true;
}

FeatureBinding::Check FeatureBinding::check(Check extra, bool latch) const {
    // Captures the binding by value so that the check can outlive this object; `extra` is asked
    // only once the binding holds.
    Check comparing = [binding = *this, extra = std::move(extra)] {
        return binding.holds() && (!extra || extra());
    };
    return latch ? latched(std::move(comparing)) : comparing;
}

FeatureBinding::Check latched(FeatureBinding::Check check) {
    // The flag is shared, so copies of the returned function retire together. With revision 4
    // copied, a call at revision 5 sets the flag, and a later call at 4 still answers false
    // although holds() could be true again. An empty check retires on its first call.
    return [check = std::move(check), retired = std::make_shared<bool>(false)] {
        if (*retired) return false;
        if (check && check()) return true;
        *retired = true;
        return false;
    };
}

FeatureBinding::Check bothHold(FeatureBinding::Check port, FeatureBinding::Check caller) {
    // An empty port check fails, unlike an empty caller check. The caller is not asked when the
    // port fails, so a latching caller is not retired by that.
    return [port = std::move(port), caller = std::move(caller)] { return (port && port()) && (!caller || caller()); };
}

}  // namespace ulvox::transport
