// Two devices that found each other only because one user typed the
// other's address (no DNS-SD, no radio between them): once paired, the one
// that joined comes back to the address it joined at after a restart, so a
// text the other sent while it was away is delivered, once, without anyone
// typing the address again.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "ulvoxen_app/contact_book/book/contact_book.h"
#include "ulvoxen_app/storage/history/message_rows.h"
#include "ulvoxen_app/messaging/testing/bed/messaging_bed_fixture.h"
#include "ulvoxen_app/transport_service/testing/bed/direct_connection.h"
#include "ulvoxen_app/transport_service/transport_service.h"

namespace ulvox::test {
namespace {

using namespace std::chrono_literals;

class AddressJoinBedTest : public MessagingBedTest {
protected:
    void SetUp() override {
        bed.announceHosts = false;
        bed.seedsContacts = false;
        addDevices({"A", "B"});
        bed.setInRange("A", "B", false);
        startAll();
    }

    bool paired() {
        return directlyJoined("A", "B") && transport("A").contactBook().hasKnownIdentity(id("B")) &&
               transport("B").contactBook().hasKnownIdentity(id("A"));
    }

    // B's user typed A's address and both users accepted.
    void joinBToA() {
        ASSERT_TRUE(connectDirectly(bed, bed.device("B"), bed.device("A"), [&] { return paired(); }, 30s))
            << "B never paired with A by its address";
    }

    void stop(const std::string& name) {
        messaging.erase(name);
        bed.shutdown(bed.device(name));
    }
    void startAgain(const std::string& name) {
        bed.buildDevices();
        start(name);
    }
};

TEST_F(AddressJoinBedTest, TheJoinerComesBackToTheAddressAfterARestartAndTakesTheTextOnce) {
    ASSERT_NO_FATAL_FAILURE(joinBToA());

    stop("B");
    ASSERT_TRUE(advanceUntil([&] { return !endpoint("A", "B").starts_with("lan:"); }))
        << "A still has B at " << endpoint("A", "B");
    const Message whileAway = send("A", "B", "while you were away");
    advanceUntil([] { return false; }, 15s);
    EXPECT_NE(statusOf("A", whileAway.uniqueId), MessageStatus::delivered);

    startAgain("B");
    EXPECT_TRUE(advanceUntil([&] { return directlyJoined("A", "B"); }, 60s))
        << "B never came back to A's address; A has B at '" << endpoint("A", "B") << "'";
    EXPECT_TRUE(reaches("A", whileAway.uniqueId, MessageStatus::delivered)) << "the waiting text was not delivered";
    advanceUntil([] { return false; }, 30s);
    EXPECT_EQ(received["B"], std::vector<std::string>{"while you were away"});
}

}  // namespace
}  // namespace ulvox::test
