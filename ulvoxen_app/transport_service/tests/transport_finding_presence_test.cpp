// Finding presence and the people radar over scripted state: the lease
// limit, the announcement interval each schedule, relay mode and lease count
// give, leases that close themselves when stale without nesting a refresh,
// and the radar's people: hidden, shown under their own id, one entry per
// person with the freshest reading.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ulvoxen_app/transport_service/testing/finding_fakes.h"
#include "test_support/expect_error.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/power_schedule.h"
#include "ulvoxen_app/transport_service/feature/transport_finding_presence.h"

namespace ulvox::test {
namespace {

using namespace std::chrono_literals;
using transport::FindingPresenceLease;
using transport::TransportFindingPresence;

// Only the battery band, the power mode and the announcement interval differ between cases. The
// scan settings are fixed.
PowerSchedule presenceSchedule(BatteryBand band, RuntimePowerMode mode, std::chrono::milliseconds announce) {
    return PowerSchedule(band, mode, BleScanPower::balanced, 4000ms, 8000ms, false, announce);
}

// Ports that give back a field read it when called, so a test changes the world by assigning the
// field. The base fixture supplies finding and the disposed flag.
class TransportFindingPresenceTest : public FindingFixture {
public:
    TransportFindingPresenceTest() {
        TransportFindingPresence::Ports ports;
        // One flag serves both ports, so this fixture has no state that is closed but not
        // disposed.
        ports.closed = [this] { return disposed; };
        ports.disposed = [this] { return disposed; };
        ports.meshIdentityId = [this] { return meshId; };
        ports.relayPerformance = [this] { return relay; };
        ports.powerSchedule = [this] { return powerSchedule; };
        ports.bluetoothNeighbours = [this] { return neighbours; };
        // Keeps each interval in order, so a test can check the latest value and also how often
        // one was set.
        ports.setAnnouncementInterval = [this](std::chrono::milliseconds interval) {
            intervals.push_back(interval);
        };
        // No Bluetooth in any of these tests. The ports for the interface and its focus all say
        // yes, which leaves this as the missing part.
        ports.bluetooth = [] { return nullptr; };
        ports.hasUi = [] { return true; };
        ports.uiForeground = [] { return true; };
        ports.foregroundFocus = [] { return true; };
        ports.canCommunicate = [] { return true; };
        ports.contactsRestricted = [this] { return restricted; };
        ports.shuttingDown = [] { return false; };
        ports.devicesController = [] { return std::shared_ptr<const void>(); };
        ports.devicesControllerClosed = [] { return false; };
        ports.nearbyDeviceIds = [this] { return nearby; };
        // nullopt stands for a peer that the router hides; the radar must leave such a peer out.
        ports.personOf = [this](const std::string& peer) -> std::optional<std::string> {
            const auto found = people.find(peer);
            if (found == people.end()) return std::nullopt;
            return found->second;
        };
        ports.publicAlias = [](const std::string&) { return std::optional<std::string>("alias-1"); };
        presence = std::make_unique<TransportFindingPresence>(*finding, std::move(ports));
    }

    // Zero means that no interval was set yet. No case expects zero, so a missing call cannot pass
    // unnoticed.
    std::chrono::milliseconds lastInterval() const { return intervals.empty() ? 0ms : intervals.back(); }

    std::string meshId = "mesh";
    bool relay = false;
    std::optional<PowerSchedule> powerSchedule;
    int neighbours = 0;
    std::vector<std::chrono::milliseconds> intervals;
    std::vector<std::string> nearby;
    std::map<std::string, std::string> people;
    // Declared last and so destroyed first, before the fields that its ports read.
    std::unique_ptr<TransportFindingPresence> presence;
};

TEST_F(TransportFindingPresenceTest, AThousandLeasesAtMost) {
    std::vector<std::shared_ptr<FindingPresenceLease>> held;
    // 999 leases here and one more below reach the limit of 1000 exactly; the next one is refused.
    for (int i = 0; i < 999; ++i) held.push_back(presence->openFindingPresence([] { return true; }));
    held.push_back(presence->openFindingPresence([] { return true; }));
    EXPECT_EQ(presence->presenceLeases(), 1000u);
    expectError<StateError>([&] { presence->openFindingPresence([] { return true; }); },
                            transport::kFindingPresenceUnavailable);
    // Closing a lease gives its place back at once, so the next one can open.
    held.back()->close();
    EXPECT_NO_THROW(presence->openFindingPresence([] { return true; }));
    expectError<StateError>([&] { presence->openFindingPresence([] { return false; }); },
                            transport::kFindingPresenceUnavailable);
}

TEST_F(TransportFindingPresenceTest, TheIntervalEachScheduleGives) {
    struct Case {
        const char* name;
        std::optional<PowerSchedule> schedule;
        bool relay;
        bool leaseHeld;
        std::chrono::milliseconds interval;
    };
    const auto balanced = presenceSchedule(BatteryBand::normal, RuntimePowerMode::balanced, 30000ms);
    const auto saver = presenceSchedule(BatteryBand::low, RuntimePowerMode::powerSaver, 60000ms);
    const auto ultraLow = presenceSchedule(BatteryBand::critical, RuntimePowerMode::ultraLowPower, 60000ms);
    // The saver schedule alone gives 60000ms, and a lease on a low battery does not shorten it.
    // Relay mode does, to 30000ms, with or without a lease. Without a schedule the interval is
    // 30000ms as well.
    const Case cases[] = {
        {"balanced", balanced, false, false, 30000ms},
        {"balanced with a lease", balanced, false, true, 30000ms},
        {"power saver", saver, false, false, 60000ms},
        {"power saver with a lease on a low battery", saver, false, true, 60000ms},
        {"ultra low power", ultraLow, false, false, 60000ms},
        {"relay on a low battery", saver, true, false, 30000ms},
        {"relay with a lease", saver, true, true, 30000ms},
        {"no schedule and no neighbours, with a lease", std::nullopt, false, true, 30000ms},
        {"no schedule and no neighbours", std::nullopt, false, false, 30000ms},
    };
    for (const Case& entry : cases) {
        SCOPED_TRACE(entry.name);
        // All rows use the same presence object. A lease opened in one row is closed at its end,
        // so the next row starts with none.
        powerSchedule = entry.schedule;
        relay = entry.relay;
        std::shared_ptr<FindingPresenceLease> lease;
        if (entry.leaseHeld) lease = presence->openFindingPresence([] { return true; });
        presence->refreshFindingPresence();
        EXPECT_EQ(lastInterval(), entry.interval);
        if (lease) {
            lease->close();
            // The last lease closed: back to the schedule's own interval.
            EXPECT_EQ(lastInterval(), entry.relay ? 30000ms : entry.schedule ? entry.schedule->announceInterval()
                                                                              : 30000ms);
        }
    }
}

TEST_F(TransportFindingPresenceTest, AReplacedIdentityClosesItsLease) {
    const auto lease = presence->openFindingPresence([] { return true; });
    EXPECT_TRUE(lease->current());
    // The lease belongs to the identity it was opened under, and nothing tells it about the
    // change. It finds out when it is next asked.
    meshId = "other";
    // Asking has an effect: a lease that finds itself stale closes, and so leaves the count below.
    EXPECT_FALSE(lease->current());
    EXPECT_TRUE(lease->closed());
    EXPECT_EQ(presence->presenceLeases(), 0u);
    meshId = "mesh";
    // The first identity is back, but a closed lease does not come to life again.
    EXPECT_FALSE(lease->current());
}

TEST_F(TransportFindingPresenceTest, AConditionThatThrowsClosesTheLease) {
    // False at first because the condition must hold when the lease is opened.
    bool fail = false;
    const auto lease = presence->openFindingPresence([&fail] {
        if (fail) throw StateError("session gone");
        return true;
    });
    fail = true;
    // The error does not reach the caller. A condition that cannot be read counts as one that no
    // longer holds.
    EXPECT_FALSE(lease->current());
    EXPECT_EQ(presence->presenceLeases(), 0u);
}

TEST_F(TransportFindingPresenceTest, StaleLeasesCloseDuringARefreshWithoutNesting) {
    bool stale = false;
    const auto first = presence->openFindingPresence([&stale] { return !stale; });
    const auto second = presence->openFindingPresence([&stale] { return !stale; });
    const auto kept = presence->openFindingPresence([] { return true; });
    // Forgets what opening the leases set, so the count below belongs to the refresh alone.
    intervals.clear();
    // Turns both leases stale without asking either, so the refresh is the first to notice.
    stale = true;
    presence->refreshFindingPresence();
    // One interval, computed once both stale leases were gone.
    EXPECT_EQ(intervals.size(), 1u);
    EXPECT_TRUE(first->closed());
    EXPECT_TRUE(second->closed());
    EXPECT_FALSE(kept->closed());
    EXPECT_EQ(presence->presenceLeases(), 1u);
}

TEST_F(TransportFindingPresenceTest, TheDisposalClosesEveryLease) {
    const auto first = presence->openFindingPresence([] { return true; });
    const auto second = presence->openFindingPresence([] { return true; });
    presence->closeAll();
    EXPECT_TRUE(first->closed());
    EXPECT_TRUE(second->closed());
    EXPECT_EQ(presence->presenceLeases(), 0u);
    // closeAll() ends the leases that are there; this flag is what refuses new ones afterwards.
    disposed = true;
    expectError<StateError>([&] { presence->openFindingPresence([] { return true; }); },
                            transport::kFindingPresenceUnavailable);
}

TEST_F(TransportFindingPresenceTest, WithoutBluetoothNoRoleScanOrRadar) {
    EXPECT_EQ(presence->openFindingRole(finding->findingContactPort(kFindingContact), true, [] { return true; }),
              nullptr);
    EXPECT_EQ(presence->openFindingScan([] { return true; }), nullptr);
    EXPECT_FALSE(presence->supportsPeopleRadar());
    EXPECT_FALSE(presence->openPeopleRadar([] { return true; }).has_value());
    int changes = 0;
    // The callable that comes back is invoked at once, so it must be valid even without Bluetooth.
    // The listener is never called.
    presence->findingSignalChanges([&changes] { ++changes; })();
    EXPECT_EQ(changes, 0);
}

// The flag is captured by value, so a reading keeps the answer it was made with.
BlePeopleSignalLease::Reading peopleReading(std::chrono::seconds age, bool current = true) {
    FindingSignalReading signal;
    signal.age = age;
    return {[current] { return current; }, signal};
}

TEST_F(TransportFindingPresenceTest, RadarPeople) {
    // Two aliases of one contact, a stranger, a peer the router hides
    // (declined, blocked or invisible) and a person not among the devices.
    people = {{"peer-a", "anna"}, {"peer-b", "anna"}, {"peer-s", "stranger"}, {"peer-x", "away"}};
    nearby = {"anna", "stranger"};
    // The two peers that must not appear, peer-h and peer-x, have the freshest readings at 1s, so
    // a filter that failed would show in the result.
    const std::map<std::string, BlePeopleSignalLease::Reading> raw{{"peer-a", peopleReading(5s)},
                                                                    {"peer-b", peopleReading(3s)},
                                                                    {"peer-h", peopleReading(1s)},
                                                                    {"peer-s", peopleReading(7s)},
                                                                    {"peer-x", peopleReading(1s)}};
    auto shown = presence->radarPeople(raw);
    ASSERT_EQ(shown.size(), 2u);
    // Both aliases lead to anna, and peer-b with 3s wins over peer-a with 5s.
    EXPECT_EQ(shown.at("anna").reading.age, std::chrono::microseconds(3s));
    EXPECT_EQ(shown.at("stranger").reading.age, std::chrono::microseconds(7s));
    EXPECT_TRUE(shown.at("anna").current());
    // On a tie the first met stays.
    const std::map<std::string, BlePeopleSignalLease::Reading> tie{{"peer-a", peopleReading(4s, true)},
                                                                    {"peer-b", peopleReading(4s, false)}};
    shown = presence->radarPeople(tie);
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_TRUE(shown.at("anna").current());
    // An entry goes stale once its peer means someone else or the person
    // left the devices.
    shown = presence->radarPeople(raw);
    // Kept from before the changes below, then asked after them, so each must look at the present
    // state and not at the one it was made in.
    const auto anna = shown.at("anna").current;
    const auto stranger = shown.at("stranger").current;
    // Anna's entry came from peer-b, the fresher alias. It goes stale when peer-b moves to bert,
    // although peer-a still leads to anna and she is still among the devices.
    people["peer-b"] = "bert";
    // The stranger's peer still leads to the same person; leaving the devices is enough to end
    // that entry.
    nearby = {"anna"};
    EXPECT_FALSE(anna());
    EXPECT_FALSE(stranger());
    EXPECT_TRUE(presence->radarPeople({}).empty());
}

}  // namespace
}  // namespace ulvox::test
