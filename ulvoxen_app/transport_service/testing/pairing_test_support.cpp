/*
 * SetUp connects each pairing hook to a public field of PairingWorld. The hooks capture the world
 * and read the fields when called, so a change made in mid-test counts from the next call. Hooks
 * that act append to vectors such as `sent`, `claims` and `started`. The clock and the pairing
 * timers both come from `timers`, so advancing it moves the time the code sees and fires what is
 * due.
 */
#include "ulvoxen_app/transport_service/testing/pairing_test_support.h"

#include <utility>

namespace ulvox::test {

// Counts every call, so a second decline of a closed session is visible.
QCoro::Task<void> FakePairingSession::decline() {
    ++declines;
    isClosed = true;
    co_return;
}

QCoro::Task<void> FakePairingSession::close(std::string reason) {
    closeReasons.push_back(reason);
    // The reason is already recorded here, and the session stays open, as it would after a close
    // that did not succeed.
    if (failClose) throw StateError("Session close failed");
    isClosed = true;
    co_return;
}

// The name follows from the id: "a" gives "Peer a".
PeerProfile pairingProfile(const std::string& id) {
    PeerProfile profile;
    profile.id = id;
    profile.name = "Peer " + id;
    return profile;
}

PairingWorld::PairingWorld() = default;
PairingWorld::~PairingWorld() = default;

void PairingWorld::SetUp() {
    hooks.closed = [this] { return closed; };
    hooks.mayCommunicate = [this] { return mayCommunicate; };
    hooks.contactsRestricted = [this] { return restricted; };
    hooks.uiForeground = [this] { return foreground; };
    // The timers count from zero, so 5 s of advanced time reads as kPairingTestStart plus 5 s.
    hooks.now = [this] { return kPairingTestStart + timers.now(); };
    hooks.warn = [this](const std::string& text) { warnings.push_back(text); };
    // Walks peerOrder so that peers come in the order they were added, not sorted by alias. An
    // alias listed there but missing from `peers` makes at() throw, so a test that removes a peer
    // has to change both.
    hooks.knownPeers = [this] {
        std::vector<PairingPeer> known;
        for (const auto& alias : peerOrder) known.push_back(peers.at(alias));
        return known;
    };
    hooks.meshPeer = [this](const std::string& alias) -> std::optional<PairingPeer> {
        const auto found = peers.find(alias);
        if (found == peers.end()) return std::nullopt;
        return found->second;
    };
    hooks.hasRoute = [this](const std::string& alias) { return routes.contains(alias); };
    hooks.localAlias = [this] { return localAlias; };
    hooks.authenticatedContact = [this](const std::string& alias) -> std::optional<std::string> {
        const auto found = authenticated.find(alias);
        if (found == authenticated.end()) return std::nullopt;
        return found->second;
    };
    // Looked up by profile id, which for a peer made by addPeer equals its alias.
    hooks.recognizedContact = [this](const PeerProfile& profile) -> std::optional<std::string> {
        const auto found = recognized.find(profile.id);
        if (found == recognized.end()) return std::nullopt;
        return found->second;
    };
    hooks.blocked = [this](const std::string& id) { return blocked.contains(id); };
    hooks.contactPermitted = [this](const std::string& id) { return permitted.contains(id); };
    hooks.hasConversationConsent = [this](const std::string& id) { return consented.contains(id); };
    // The key is recorded before the answer, so refused claims are listed as well.
    hooks.claimHandshake = [this](const std::string& key) {
        claims.push_back(key);
        return grantHandshakes;
    };
    // Returns a copy of the aliases, so the caller can retire sessions while it walks them.
    hooks.pairingSessionAliases = [this] {
        std::vector<std::string> aliases;
        for (const auto& [alias, session] : pairingSessions) aliases.push_back(alias);
        return aliases;
    };
    hooks.pairingSession = [this](const std::string& alias) -> SessionHandle {
        const auto found = pairingSessions.find(alias);
        return found == pairingSessions.end() ? nullptr : found->second;
    };
    // Records the start and reports success, but makes no session; a test that needs one puts it
    // in pairingSessions.
    hooks.beginMeshPairing = [this](MeshPairingStart start) -> QCoro::Task<bool> {
        started.push_back(start);
        co_return true;
    };
    hooks.sendPairing = [this](std::string alias, ValueMap message,
                               PairingSendOptions options) -> QCoro::Task<void> {
        // Recorded before the failure, so `sent` also lists attempts that threw.
        sent.push_back({alias, message, options});
        if (failSends) throw StateError("Mesh send failed");
        co_return;
    };
    hooks.enqueuePairing = [this](PairingMessage message) { received.push_back(message.peer.alias); };
    hooks.armPairingTimer = [this](const std::string& alias, std::chrono::milliseconds after,
                                   std::function<void()> action) {
        auto timer = timers.createSingleShot(after);
        Timer* raw = timer.get();
        // The timer is also the connection's context object, so destroying it ends the connection
        // and a cancelled action cannot run.
        QObject::connect(raw, &Timer::fired, raw, [this, alias, raw, action] {
            const auto found = pairingTimers.find(alias);
            // A timer that was replaced or cancelled must not take the entry of its successor,
            // hence the comparison of pointers.
            if (found == pairingTimers.end() || found->second.get() != raw) return;
            // This runs inside the timer's own signal, so the timer is handed to the event loop
            // instead of being destroyed here. The entry goes before the action runs, which lets
            // the action arm a new timer for the same alias.
            found->second.release()->deleteLater();
            pairingTimers.erase(found);
            action();
        });
        raw->start();
        // Arming an alias again destroys its earlier timer, so only the latest action can fire.
        pairingTimers[alias] = std::move(timer);
    };
    hooks.cancelPairingTimer = [this](const std::string& alias) { pairingTimers.erase(alias); };
    // Answers true only if there was a session, so retiring the same alias twice gives true, then
    // false.
    hooks.retirePairingSession = [this](const std::string& alias, bool) {
        return pairingSessions.erase(alias) > 0;
    };
    hooks.sociableSetups = [this] { return sociableSetups; };
    hooks.gatheringExchanges = [this] { return gatheringExchanges; };
    hooks.waveAllowed = [this](const std::string&) { return waveAllowed; };
    hooks.captureWave = [this](const std::string& alias, const std::string&) -> std::optional<WaveRequestScope> {
        if (!waveCaptures) return std::nullopt;
        // Nothing is recorded at capture; the alias enters retiredWaves when the scope's callback
        // is called.
        return WaveRequestScope{[this, alias] { retiredWaves.push_back(alias); }, nullptr};
    };
    hooks.markInPersonPeer = [this](const std::string& alias, bool held) {
        if (held) {
            inPersonPeers.insert(alias);
        } else {
            inPersonPeers.erase(alias);
        }
    };
    hooks.inPersonAdditionActive = [this] { return inPersonActive; };
    hooks.hasDirectAdditionRoute = [this](const std::string& alias) { return additionRoutes.contains(alias); };
    hooks.identityChangeCurrent = [this](const std::shared_ptr<void>&) { return identityChangeCurrent; };
}

// Also sets up a route; take the alias out of `routes` for a peer that is known but unreachable.
// Use each alias once, since peerOrder would list it twice.
void PairingWorld::addPeer(const std::string& alias, std::optional<std::string> contact) {
    peers[alias] = PairingPeer{alias, pairingProfile(alias), std::make_shared<int>(0)};
    peerOrder.push_back(alias);
    routes.insert(alias);
    if (contact) authenticated[alias] = *contact;
}

// Grants consent and permission along with the identity, but adds no mesh peer: that takes addPeer
// with the contact's id.
void PairingWorld::addContact(const std::string& contactId, const std::string& fingerprint) {
    auto known = state.knownIdentities.value();
    known.set(contactId, fingerprint);
    // The identities are changed in a copy and assigned back as one value.
    state.knownIdentities = std::move(known);
    consented.insert(contactId);
    permitted.insert(contactId);
}

}  // namespace ulvox::test
