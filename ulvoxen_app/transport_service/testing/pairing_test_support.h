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
    QCoro::Task<void> decline() override;
    QCoro::Task<void> close(std::string reason) override;

    std::optional<PeerProfile> hello;
    std::optional<std::string> authenticated;
    bool isConnected = false;
    bool isClosing = false;
    bool isClosed = false;
    bool waveBand = false;
    bool sociable = false;
    bool pairingCode = true;
    bool failClose = false;
    int declines = 0;
    std::vector<std::string> closeReasons;
};

PeerProfile pairingProfile(const std::string& id);

// The hooks answer from the tables below; a test changes the tables.
class PairingWorld : public AsyncTest {
public:
    PairingWorld();
    ~PairingWorld() override;

    void SetUp() override;

    // A peer the router knows under `alias`, with a route to it.
    void addPeer(const std::string& alias, std::optional<std::string> contact = std::nullopt);
    void addContact(const std::string& contactId, const std::string& fingerprint);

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
