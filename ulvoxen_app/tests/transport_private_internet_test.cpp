// Private internet on the transport service over in-memory stand-ins: the
// start and its failure, the switch and the relay with their preferences,
// the agreement state the screens read, and the binding of agreement
// messages to a contact's mesh Noise session.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

#include "ulvoxen_app/transport_service/testing/private_internet_fakes.h"
#include "ulvox_protocol/errors.h"
#include "ulvoxen_app/kernel/errors/app_errors.h"

namespace ulvox::test {
namespace {

using namespace std::chrono_literals;
using transport::TransportPrivateInternet;

// The tests start private internet on the service, act through the service's own methods, and
// check the result in up to three places: the service's getters, the preference store and the log
// of calls made to the fakes. Most begin with start(), or with startWithRoute() when Bob needs an
// established route. Operations are turned into an Outcome, so success compares equal to an empty
// Outcome and a refusal to the expected error type and text. The fakes' switches, such as
// gatewayFails and refuseWrites, are set before the step they should affect.
class PrivateInternetBindingTest : public PrivateInternetFixture {
protected:
    // Moves virtual time along while waiting, so an operation that depends on a timer can finish,
    // and captures an error as a value instead of letting it end the test.
    Outcome await(SharedResult<void> result) { return runAdvancing(captureOutcome(awaitResult(std::move(result)))); }
};

TEST_F(PrivateInternetBindingTest, StartBuildsTheObjectsAndReadsAvailable) {
    EXPECT_FALSE(service->privateInternetAvailable());
    // Taken before the start, so the later comparison shows that starting raises the revision.
    const std::int64_t revision = service->privateInternetRevision();
    start();
    EXPECT_TRUE(service->privateInternetAvailable());
    // Available and enabled are separate: a start makes the feature usable but leaves the switch
    // off when no preference turned it on.
    EXPECT_FALSE(service->privateInternetEnabled());
    EXPECT_GT(service->privateInternetRevision(), revision);
    EXPECT_EQ(log.count("catalog.restore"), 1);
    // A second start does nothing while the agreements exist.
    start();
    EXPECT_EQ(log.count("catalog.restore"), 1);
}

// The gateway fails after the agreements, events and catalog exist, so the start has to undo its
// own work: each is closed exactly once and its accessor goes back to null. The same service can
// then start again once the gateway works.
TEST_F(PrivateInternetBindingTest, AStartThatFailsHalfwayLeavesNothingAndALaterStartRuns) {
    gatewayFails = true;
    start();
    EXPECT_FALSE(service->privateInternetAvailable());
    EXPECT_EQ(internet().agreements(), nullptr);
    EXPECT_EQ(internet().catalog(), nullptr);
    EXPECT_EQ(internet().events(), nullptr);
    EXPECT_EQ(log.count("agreements.close"), 1);
    EXPECT_EQ(log.count("events.close"), 1);
    EXPECT_EQ(log.count("catalog.close"), 1);
    // The failed attempt must not leave the service looking as if a start were still running.
    EXPECT_FALSE(internet().starting());

    gatewayFails = false;
    start();
    EXPECT_TRUE(service->privateInternetAvailable());
    EXPECT_NE(internet().gateway(), nullptr);
}

TEST_F(PrivateInternetBindingTest, StoredRelayPreferenceLoadsNormalizedOrAsNone) {
    struct Case {
        const char* name;
        std::string stored;
        std::optional<std::string> loaded;
    };
    const Case cases[] = {
        {"a default relay", "wss://relay.damus.io", std::nullopt},
        {"a default relay in another spelling", "WSS://NOS.lol:443/", std::nullopt},
        {"not a secure relay address", "https://relay.example.org", std::nullopt},
        {"a local name", "wss://relay.local", std::nullopt},
        {"a relay of its own", "wss://Relay.Example.org:443/", "wss://relay.example.org"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        closeService();
        log.calls.clear();
        // The value goes in after the old service is closed and before the new one is set up and
        // started, so the new one finds it.
        preferences->stored[transport::kPrivateInternetRelayKey] = c.stored;
        SetUp();
        start();
        // An unusable stored address is dropped; it does not make the start fail.
        EXPECT_TRUE(service->privateInternetAvailable());
        EXPECT_EQ(service->configuredPrivateInternetRelay(), c.loaded);
    }
}

TEST_F(PrivateInternetBindingTest, SwitchingOnWritesAndReadsThePreferenceBack) {
    start();
    EXPECT_EQ(await(service->setPrivateInternetEnabled(true)), Outcome{});
    EXPECT_TRUE(service->privateInternetEnabled());
    EXPECT_EQ(std::get<bool>(preferences->stored.at(transport::kPrivateInternetSwitchKey)), true);
    // Switching on while on answers at once and writes nothing.
    const std::size_t writes = preferences->writes.size();
    EXPECT_EQ(await(service->setPrivateInternetEnabled(true)), Outcome{});
    EXPECT_EQ(preferences->writes.size(), writes);
}

TEST_F(PrivateInternetBindingTest, ASwitchWhoseWriteIsNotConfirmedOrDoesNotReadBackStaysOff) {
    start();
    // A confirmed write is not enough: the value must also read back. Both rows end in the same
    // error and leave the switch off.
    const std::pair<const char*, std::function<void()>> rows[] = {
        // First: a refused write still shows in what the store reads.
        {"write confirmed, not read back",
         [this] { preferences->unreadWrites.insert(transport::kPrivateInternetSwitchKey); }},
        {"write refused", [this] { preferences->refuseWrites = true; }},
    };
    for (const auto& [name, arrange] : rows) {
        SCOPED_TRACE(name);
        arrange();
        EXPECT_EQ(await(service->setPrivateInternetEnabled(true)),
                  errorOutcome<StateError>(transport::kPrivateInternetNotConfirmed));
        EXPECT_FALSE(service->privateInternetEnabled());
        // Both faults are cleared so that each row tests one alone.
        preferences->refuseWrites = false;
        preferences->unreadWrites.clear();
    }
}

// SetUp has built the service, but start() has not run, so there is nothing to switch or configure
// and both calls are refused.
TEST_F(PrivateInternetBindingTest, OperationsRefuseBeforePrivateInternetStarted) {
    EXPECT_EQ(await(service->setPrivateInternetEnabled(true)),
              errorOutcome<FeatureAdmissionCancelled>("FeatureAdmissionCancelled"));
    EXPECT_EQ(await(service->setPrivateInternetRelay("wss://relay.example.org")),
              errorOutcome<FeatureAdmissionCancelled>("FeatureAdmissionCancelled"));
}

TEST_F(PrivateInternetBindingTest, SwitchingOffWithdrawsEveryRouteAndSendsWithdrawalsOnlyOverBoundSessions) {
    startWithRoute(service->now());
    EXPECT_EQ(await(service->setPrivateInternetEnabled(false)), Outcome{});
    EXPECT_FALSE(service->privateInternetEnabled());
    EXPECT_EQ(log.count("withdraw:" + bobKey), 1);
    // Bob's route goes away locally even though he cannot be told, so switching off does not
    // depend on reaching the contact.
    EXPECT_TRUE(catalog->routes.empty());
    // Bob has no mesh Noise session: nothing to send the withdrawal over.
    EXPECT_EQ(log.count("sendWithdrawals:"), 0);
    EXPECT_EQ(std::get<bool>(preferences->stored.at(transport::kPrivateInternetSwitchKey)), false);
}

TEST_F(PrivateInternetBindingTest, RelayAddressesAreCheckedAndConfirmed) {
    start();
    struct Case {
        const char* address;
        Outcome outcome;
    };
    // A default relay is an error when the user enters it, whereas a stored one quietly loads as
    // none. The trailing slash on nos.lol does not hide that it is a default.
    const Case cases[] = {
        {"wss://relay.damus.io", errorOutcome<FormatError>(transport::kRelayEnabledByDefault)},
        {"wss://nos.lol/", errorOutcome<FormatError>(transport::kRelayEnabledByDefault)},
        {"ws://relay.example.org", errorOutcome<FormatError>("Invalid secure relay address")},
        {"wss://printer.home.arpa", errorOutcome<FormatError>("Relay needs a public DNS name")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.address);
        EXPECT_EQ(await(service->setPrivateInternetRelay(std::string(c.address))), c.outcome);
        EXPECT_EQ(service->configuredPrivateInternetRelay(), std::nullopt);
    }
    EXPECT_EQ(await(service->setPrivateInternetRelay(std::string("wss://Relay.Example.org"))), Outcome{});
    EXPECT_EQ(service->configuredPrivateInternetRelay(), "wss://relay.example.org");
    // The store receives the normalized address, the same text the getter returns, and not the
    // spelling that was typed in.
    EXPECT_EQ(std::get<std::string>(preferences->stored.at(transport::kPrivateInternetRelayKey)),
              "wss://relay.example.org");

    preferences->refuseWrites = true;
    // Unlike the switch, which stays off when its write fails, the relay is already cleared in
    // memory when this error arrives.
    EXPECT_EQ(await(service->setPrivateInternetRelay(std::nullopt)),
              errorOutcome<StateError>(transport::kPrivateInternetRelayNotConfirmed));
    // Clearing took effect before the write failed.
    EXPECT_EQ(service->configuredPrivateInternetRelay(), std::nullopt);
}

TEST_F(PrivateInternetBindingTest, ARouteExpiresSevenDaysAfterItWasEstablished) {
    // Established an hour in the past, the route should expire 167 hours from now. Counting the
    // seven days from the start of the service would give 168 and fail.
    const ProtocolTime established = service->now() - 1h;
    startWithRoute(established);
    EXPECT_EQ(service->privateInternetExpiresAt(bobId()), established + std::chrono::hours(24 * 7));
    EXPECT_TRUE(service->canQueuePrivateInternetText(bobId()));
    EXPECT_EQ(service->privateInternetExpiresAt("nobody"), std::nullopt);
    // Off, nothing is offered.
    run(awaitResult(service->setPrivateInternetEnabled(false)));
    EXPECT_FALSE(service->canQueuePrivateInternetText(bobId()));
}

TEST_F(PrivateInternetBindingTest, OperatorNamesListDistinctHostsInOrder) {
    // This works before any start and lists the default relays alone.
    EXPECT_EQ(service->privateInternetOperatorNames(std::nullopt), "relay.damus.io, nos.lol");
    startWithRoute(service->now());
    run(awaitResult(service->setPrivateInternetRelay(std::string("wss://relay.example.org:7447/nostr"))));
    // Only the host is shown: port 7447 and the path /nostr are left out, and the user's own relay
    // follows the defaults.
    EXPECT_EQ(service->privateInternetOperatorNames(std::nullopt), "relay.damus.io, nos.lol, relay.example.org");
    transport::PrivateInternetProposal review{"p-2", {"wss://other.example.net", "wss://relay.example.org"}, {}, {}};
    // The proposal is stored under Bob's key, while the service is asked by his contact id and has
    // to map one to the other.
    agreements->toReview[bobKey] = review;
    // For a contact the list is not built on all the defaults: nos.lol is gone. The proposal names
    // relay.example.org second, yet it appears once and ahead of other.example.net.
    EXPECT_EQ(service->privateInternetOperatorNames(bobId()), "relay.damus.io, relay.example.org, other.example.net");
    EXPECT_EQ(service->privateInternetRelayProposal(bobId())->id, "p-2");
}

// An established route and a callback that answers true are not enough; without a bound session
// neither agreeing nor receiving a control message is admitted.
TEST_F(PrivateInternetBindingTest, AgreeingNeedsABoundMeshNoiseSession) {
    startWithRoute(service->now());
    EXPECT_FALSE(service->canAgreePrivateInternet(bobId()));
    EXPECT_EQ(runAdvancing(captureOutcome(service->agreePrivateInternet(
                  bobId(), [] { return true; }, std::nullopt))),
              errorOutcome<FeatureAdmissionCancelled>("FeatureAdmissionCancelled"));
    EXPECT_EQ(runAdvancing(captureOutcome(internet().receivePrivateInternetControl(bobId(), nullptr, Bytes{1}))),
              errorOutcome<FeatureAdmissionCancelled>("FeatureAdmissionCancelled"));
    // Both refusals come before the agreements are reached, so no request goes out and the
    // received byte is not handed on.
    EXPECT_EQ(log.count("request:"), 0);
    EXPECT_EQ(log.count("receive:"), 0);
}

// After a full start the reminders and the gateway exist as well, so disposal has to close them
// too, each once.
TEST_F(PrivateInternetBindingTest, DisposalClosesTheObjects) {
    start();
    closeService();
    EXPECT_EQ(log.count("reminders.close"), 1);
    EXPECT_EQ(log.count("gateway.close"), 1);
    EXPECT_EQ(log.count("events.close"), 1);
    EXPECT_EQ(log.count("agreements.close"), 1);
}

}  // namespace
}  // namespace ulvox::test
