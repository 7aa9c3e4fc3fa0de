// A small world for the pairing companions: scripted mesh peers, routes,
// discovery answers and pairing sessions behind the pairing hooks, and fake
// sessions that record what was done to them and can be told to fail.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <QCoroTask>

#include "test_support/async_test.h"
#include "ulvox_async/shared_result.h"
#include "ulvox_async/timer_factory.h"
#include "ulvox_protocol/errors.h"
#include "ulvoxen_app/contact_book/book/contact_state.h"
#include "ulvoxen_app/transport_service/contacts/pairing_ports.h"
#include "ulvoxen_app/transport_service/contacts/pairing_requests.h"

namespace ulvox::test {

// Builds a world in which pairing code runs against tables instead of a real mesh. SetUp() fills
// PairingHooks with lambdas that read the fixture's public members at the moment they are called,
// so a test can change an answer halfway through. Requests travelling the other way, such as
// sends, claims and started pairings, are appended to lists for the test to inspect. Time is this
// fixed start plus the clock of the test's timers, so timestamps and timer expiry advance
// together.
const ProtocolTime kPairingTestStart{std::chrono::seconds(1767225600)};

class FakePairingSession final : public PairingSessionView {
public:
    std::optional<PeerProfile> helloProfile() const override { return hello; }
    std::optional<std::string> authenticatedPeerId() const override { return authenticated; }
    bool connected() const override { return isConnected; }
    bool closing() const override { return isClosing; }
    bool closed() const override { return isClosed; }
    bool hasWaveBand() const override { return waveBand; }
    bool supportsSociableWaves() const override { return sociable; }
    bool hasPairingCode() const override { return pairingCode; }
    // Counts the call and closes the session without adding to closeReasons, so a test can tell a
    // decline from a close.
    QCoro::Task<void> decline() override {
        ++declines;
        isClosed = true;
        co_return;
    }
    QCoro::Task<void> close(std::string reason) override {
        // Recorded before the failure check, so a failed close still leaves its reason, and a
        // retry adds a second one.
        closeReasons.push_back(reason);
        // Leaves isClosed false, so the session still looks open after the failure. The caller
        // sees the error when it awaits the task.
        if (failClose) throw StateError("Session close failed");
        isClosed = true;
        co_return;
    }

    std::optional<PeerProfile> hello;
    std::optional<std::string> authenticated;
    bool isConnected = false;
    // Neither close() nor decline() touches this flag or isConnected; a test that needs a session
    // in the middle of closing sets them itself.
    bool isClosing = false;
    bool isClosed = false;
    bool waveBand = false;
    bool sociable = false;
    bool pairingCode = true;
    bool failClose = false;
    int declines = 0;
    std::vector<std::string> closeReasons;
};

// The id doubles as the key of the recognized table: id "a" gives the name "Peer a" and is looked
// up as recognized["a"].
inline PeerProfile pairingProfile(const std::string& id) {
    PeerProfile profile;
    profile.id = id;
    profile.name = "Peer " + id;
    return profile;
}

// The hooks answer from the tables below; a test changes the tables.
class PairingWorld : public AsyncTest {
public:
    // A derived fixture that overrides SetUp() has to call this one, or the hooks stay unset. The
    // lambdas capture the fixture itself, so the hooks must not be called once it is gone.
    void SetUp() override {
        hooks.closed = [this] { return closed; };
        hooks.mayCommunicate = [this] { return mayCommunicate; };
        hooks.contactsRestricted = [this] { return restricted; };
        hooks.uiForeground = [this] { return foreground; };
        hooks.now = [this] { return kPairingTestStart + timers.now(); };
        hooks.warn = [this](const std::string& text) { warnings.push_back(text); };
        hooks.knownPeers = [this] {
            std::vector<PairingPeer> known;
            // Lists peers in the order they were added, not in the map's sorted order: adding "z"
            // and then "a" yields z, a. Every alias in peerOrder must also be in peers, because
            // at() throws for a missing one; drop a peer from both.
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
        hooks.recognizedContact = [this](const PeerProfile& profile) -> std::optional<std::string> {
            const auto found = recognized.find(profile.id);
            if (found == recognized.end()) return std::nullopt;
            return found->second;
        };
        // Reads the fixture's own set, not the ContactState, so blocking a contact for the hooks
        // means inserting its id here.
        hooks.blocked = [this](const std::string& id) { return blocked.contains(id); };
        hooks.contactPermitted = [this](const std::string& id) { return permitted.contains(id); };
        hooks.hasConversationConsent = [this](const std::string& id) { return consented.contains(id); };
        hooks.claimHandshake = [this](const std::string& key) {
            // Claims are recorded whether or not they are granted, so a refused handshake can be
            // counted as well.
            claims.push_back(key);
            return grantHandshakes;
        };
        hooks.pairingSessionAliases = [this] {
            std::vector<std::string> aliases;
            // Returns a copy of the keys, so the caller can retire sessions while walking the list
            // without invalidating its iteration.
            for (const auto& [alias, session] : pairingSessions) aliases.push_back(alias);
            return aliases;
        };
        hooks.pairingSession = [this](const std::string& alias) -> SessionHandle {
            const auto found = pairingSessions.find(alias);
            return found == pairingSessions.end() ? nullptr : found->second;
        };
        hooks.beginMeshPairing = [this](MeshPairingStart start) -> QCoro::Task<bool> {
            started.push_back(start);
            co_return true;
        };
        hooks.sendPairing = [this](std::string alias, ValueMap message,
                                   PairingSendOptions options) -> QCoro::Task<void> {
            // Recorded before the failure is raised, so sent holds attempts, not deliveries. With
            // failSends set, one call still adds one entry and the error appears when the task is
            // awaited.
            sent.push_back({alias, message, options});
            if (failSends) throw StateError("Mesh send failed");
            co_return;
        };
        // Keeps only the sender's alias and processes nothing; a test that wants the message
        // handled has to pass it on itself.
        hooks.enqueuePairing = [this](PairingMessage message) { received.push_back(message.peer.alias); };
        hooks.armPairingTimer = [this](const std::string& alias, std::chrono::milliseconds after,
                                       std::function<void()> action) {
            auto timer = timers.createSingleShot(after);
            Timer* raw = timer.get();
            QObject::connect(raw, &Timer::fired, raw, [this, alias, raw, action] {
                const auto found = pairingTimers.find(alias);
                // Acts only if this very timer is still the one registered for the alias. A timer
                // that was replaced or cancelled finds another entry or none, and its action is
                // skipped.
                if (found == pairingTimers.end() || found->second.get() != raw) return;
                // The timer is in the middle of emitting its signal and its connection owns this
                // lambda, so destroying it here would pull both away while they run. Ownership is
                // released and deletion is left to the event loop.
                found->second.release()->deleteLater();
                // The entry goes before the action runs, so the action may arm a new timer for the
                // same alias. Erasing afterwards would remove that new timer instead.
                pairingTimers.erase(found);
                action();
            });
            raw->start();
            // Arming an alias that already has a timer destroys the old one through this
            // assignment, which keeps one pending timer per alias.
            pairingTimers[alias] = std::move(timer);
        };
        // Destroys the timer at once, and its connection with it, so the action does not run. An
        // alias without a timer is ignored.
        hooks.cancelPairingTimer = [this](const std::string& alias) { pairingTimers.erase(alias); };
        hooks.retirePairingSession = [this](const std::string& alias, bool) {
            // Drops the table's reference and reports whether there was one. The session is not
            // closed, so a test that kept its own pointer can check whether the code under test
            // closed it.
            return pairingSessions.erase(alias) > 0;
        };
        hooks.sociableSetups = [this] { return sociableSetups; };
        hooks.gatheringExchanges = [this] { return gatheringExchanges; };
        hooks.waveAllowed = [this](const std::string&) { return waveAllowed; };
        hooks.captureWave = [this](const std::string& alias, const std::string&) -> std::optional<WaveRequestScope> {
            if (!waveCaptures) return std::nullopt;
            // The callback handed out adds the alias to retiredWaves each time it is called, so a
            // double retirement shows as two entries.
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
        // Separate from routes: addPeer() gives a peer an ordinary route but no direct addition
        // route, which a test inserts itself.
        hooks.hasDirectAdditionRoute = [this](const std::string& alias) { return additionRoutes.contains(alias); };
        hooks.identityChangeCurrent = [this](const std::shared_ptr<void>&) { return identityChangeCurrent; };
    }

    // A peer the router knows under `alias`, with a route to it.
    void addPeer(const std::string& alias, std::optional<std::string> contact = std::nullopt) {
        // Each call makes a new object for the last field, so two peers, or one alias added again,
        // do not share a pointer there.
        peers[alias] = PairingPeer{alias, pairingProfile(alias), std::make_shared<int>(0)};
        peerOrder.push_back(alias);
        routes.insert(alias);
        // Without a contact the peer is known and reachable but not authenticated. An entry left
        // by an earlier call for the same alias is not removed.
        if (contact) authenticated[alias] = *contact;
    }

    void addContact(const std::string& contactId, const std::string& fingerprint) {
        // Works on a copy, so the state changes only when the whole set is assigned back below.
        auto known = state.knownIdentities.value();
        known.set(contactId, fingerprint);
        state.knownIdentities = std::move(known);
        // A contact starts out with consent and permission. To test one that lacks either, erase
        // its id from that set after this call. No peer is linked to the contact here; addPeer()
        // does that through its second argument.
        consented.insert(contactId);
        permitted.insert(contactId);
    }

public:
    struct Sent {
        std::string alias;
        ValueMap message;
        PairingSendOptions options;
    };

    ContactState state;
    PairingHooks hooks;
    bool closed = false;
    bool mayCommunicate = true;
    bool restricted = false;
    bool foreground = true;
    bool grantHandshakes = true;
    bool failSends = false;
    bool waveAllowed = true;
    bool waveCaptures = true;
    bool inPersonActive = true;
    bool identityChangeCurrent = true;
    std::size_t sociableSetups = 0;
    std::size_t gatheringExchanges = 0;
    std::string localAlias = "m";
    std::map<std::string, PairingPeer> peers;
    std::set<std::string> inPersonPeers;
    std::vector<std::string> peerOrder;
    std::set<std::string> routes;
    std::set<std::string> additionRoutes;
    std::map<std::string, std::string> authenticated;
    std::map<std::string, std::string> recognized;
    std::set<std::string> blocked;
    std::set<std::string> permitted;
    std::set<std::string> consented;
    std::map<std::string, std::shared_ptr<FakePairingSession>> pairingSessions;
    // The exchange's timers, one per alias.
    std::map<std::string, std::unique_ptr<Timer>> pairingTimers;
    std::vector<std::string> claims;
    std::vector<MeshPairingStart> started;
    std::vector<Sent> sent;
    std::vector<std::string> received;
    std::vector<std::string> retiredWaves;
    std::vector<std::string> warnings;
};

}  // namespace ulvox::test
