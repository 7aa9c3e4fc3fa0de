// Two secure sessions connected over an in-memory link on virtual time, as
// the session benchmarks and the bounds of the application benchmarks use
// them; no timer ever fires, so only the records' own work is measured.
#pragma once

#include <cstddef>
#include <memory>
#include <utility>

#include <QObject>

#include "ulvox_async/virtual_timer_factory.h"
#include "ulvox_protocol/mesh_identity.h"
#include "ulvox_transport/link/in_memory_frame_link.h"
#include "ulvox_transport/session/secure_session.h"

namespace ulvox::bench {

// Each device holds two separate identities, a private one and an alias, with a profile built from
// each. Both profiles carry the same display name, so they differ only in id and public keys.
struct SessionBenchDevice {
    explicit SessionBenchDevice(const char* name)
        : identity(std::make_shared<const MeshIdentity>(MeshIdentity::create())),
          alias(std::make_shared<const MeshIdentity>(MeshIdentity::create())) {
        // The initialiser list has already created both identities, so each profile takes its id
        // and keys from the very object the session will be given.
        privateProfile = PeerProfile{.id = identity->id(), .name = name, .identity = identity->publicKeys()};
        publicProfile = PeerProfile{.id = alias->id(), .name = name, .identity = alias->publicKeys()};
    }
    std::shared_ptr<const MeshIdentity> identity;
    std::shared_ptr<const MeshIdentity> alias;
    PeerProfile privateProfile;
    PeerProfile publicProfile;
};

// Started and consented on construction; counts the packets each side
// received.
struct ConnectedSessionPair {
    // The lambdas below capture `this`, so a pair has to stay at the address it was built at. The
    // sessions are declared after the links, timers and clock they use, and are therefore
    // destroyed before them.
    ConnectedSessionPair() : links(InMemoryFrameLink::createPair()), clock(makeProtocolClock(timers)) {
        SecureSessionOptions options;
        options.keepAlive = false;
        const auto now = [this] { return clock.now(); };
        alice = std::make_unique<SecureSession>(timers, now, *links.first, aliceDevice.identity, true,
                                                aliceDevice.privateProfile, aliceDevice.alias,
                                                aliceDevice.publicProfile, options);
        bob = std::make_unique<SecureSession>(timers, now, *links.second, bobDevice.identity, false,
                                              bobDevice.privateProfile, bobDevice.alias, bobDevice.publicProfile,
                                              options);
        // Connected before start(), so that no packet can arrive uncounted.
        QObject::connect(alice.get(), &SecureSession::packetReceived, [this](const Bytes&) { ++atAlice; });
        QObject::connect(bob.get(), &SecureSession::packetReceived, [this](const Bytes&) { ++atBob; });
        // Both sides start before the loop runs, so each is there to answer the other. Consent
        // follows only once the events of the start have been delivered.
        [[maybe_unused]] auto aliceStarted = alice->start();
        [[maybe_unused]] auto bobStarted = bob->start();
        VirtualTimerFactory::settle();
        [[maybe_unused]] auto aliceConsent = alice->consent();
        [[maybe_unused]] auto bobConsent = bob->consent();
        VirtualTimerFactory::settle();
    }

    // The constructor reports no failure, so a benchmark has to ask here before it measures. Both
    // ends are checked, since one alone could reach the state.
    bool connected() const {
        return alice->state() == SessionState::connected && bob->state() == SessionState::connected;
    }

    SessionBenchDevice aliceDevice{"Alice"};
    SessionBenchDevice bobDevice{"Bob"};
    std::pair<std::unique_ptr<InMemoryFrameLink>, std::unique_ptr<InMemoryFrameLink>> links;
    VirtualTimerFactory timers;
    ProtocolClock clock;
    std::unique_ptr<SecureSession> alice;
    std::unique_ptr<SecureSession> bob;
    std::size_t atAlice = 0;
    // A running total that is not reset between iterations: a caller waits for the present value
    // plus one, or compares the total with all it has sent.
    std::size_t atBob = 0;
};

}  // namespace ulvox::bench
