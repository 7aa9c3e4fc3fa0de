// The gates of a gathering exchange, as a table of refusals over one
// admission: a full set of pending pairings, a running or retired session
// id, a second exchange with the same peer, and the handshake budget of 30
// a minute and 10 per peer on the protocol clock.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "ulvox_protocol/groups/group_errors.h"
#include "ulvoxen_app/transport_service/gatherings/gathering_exchange_admission.h"

namespace ulvox::test {
namespace {

using namespace std::chrono_literals;
using transport::GatheringExchangeAdmission;

class GatheringExchangeAdmissionTest : public ::testing::Test {
public:
    GatheringExchangeAdmission admission{
        GatheringExchangeAdmission::Ports{
            [this] { return pending; },
            [this](const std::string& id) { return retired.contains(id); },
            [this](const std::string& id) { return registered.contains(id); },
            [this](const std::string& peer) { return peers.contains(peer); },
        },
        [this] { return now; }};

    bool admits(const std::string& session, const std::string& peer,
                const std::optional<std::string>& expected = std::nullopt) {
        try {
            admission.admit(session, peer, expected);
            return true;
        } catch (const GroupAdmissionCancelled&) {
            return false;
        }
    }

    std::size_t pending = 0;
    std::set<std::string> retired;
    std::set<std::string> registered;
    std::set<std::string> peers;
    ProtocolTime now{std::chrono::hours(1000)};
};

TEST_F(GatheringExchangeAdmissionTest, RefusesAtEachGate) {
    struct Row {
        const char* name;
        std::function<void(GatheringExchangeAdmissionTest&)> arrange;
    };
    const std::vector<Row> rows{
        {"four pairings pending", [](auto& t) { t.pending = 4; }},
        {"a running session id", [](auto& t) { t.registered.insert("session"); }},
        {"a retired session id", [](auto& t) { t.retired.insert("session"); }},
        {"an exchange with the same peer", [](auto& t) { t.peers.insert("peer"); }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        pending = 0;
        retired.clear();
        registered.clear();
        peers.clear();
        row.arrange(*this);
        EXPECT_FALSE(admits("session", "peer"));
    }
    pending = 3;
    retired.clear();
    registered.clear();
    peers.clear();
    EXPECT_TRUE(admits("session", "peer"));
}

TEST_F(GatheringExchangeAdmissionTest, ABudgetOfThirtyAMinuteAndTenPerPeer) {
    for (int i = 0; i < 10; ++i) EXPECT_TRUE(admits("s" + std::to_string(i), "peer")) << i;
    EXPECT_FALSE(admits("s10", "peer"));
    // The expected member is the key once known: the same mesh peer behind
    // another member is not the same budget.
    EXPECT_TRUE(admits("s11", "peer", std::string("member")));
    for (int i = 0; i < 19; ++i) EXPECT_TRUE(admits("t" + std::to_string(i), "other" + std::to_string(i))) << i;
    EXPECT_FALSE(admits("t19", "fresh"));
    // A minute later every claim has aged out.
    now += 60s;
    EXPECT_TRUE(admits("u", "peer"));
}

TEST_F(GatheringExchangeAdmissionTest, ARefusedOpeningCostsNoBudget) {
    peers.insert("peer");
    for (int i = 0; i < 20; ++i) EXPECT_FALSE(admits("s" + std::to_string(i), "peer"));
    peers.clear();
    for (int i = 0; i < 10; ++i) EXPECT_TRUE(admits("t" + std::to_string(i), "peer")) << i;
}

}  // namespace
}  // namespace ulvox::test
