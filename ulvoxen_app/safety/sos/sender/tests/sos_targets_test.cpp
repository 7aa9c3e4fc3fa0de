// The targets the SOS dialog offers and preselects, and the remembered
// choice: which contacts and groups are offered, what is preselected with
// and without a remembered choice, when the choice cannot be trusted, and
// the refusals of remembering one.
#include <gtest/gtest.h>

#include "test_support/expect_error.h"
#include "ulvox_protocol/json.h"
#include "ulvoxen_app/safety/sos/sender/tests/sos_sender_fixture.h"

namespace ulvox::test {
namespace {

// Sets up a contact or group for each outcome: a verified contact, a merely consented one, one
// without consent, a safety group, an ordinary group and a group with nobody else in it.
class SosTargetsTest : public SosSenderTest {
protected:
    void SetUp() override {
        host.communicate = false;
        host.addContact("verified", true);
        host.addContact("plain");
        // Put into the list directly and not through addContact, so the contact is known but has
        // given no consent.
        host.contacts.emplace_back("lapsed", "Name lapsed");
        host.addGroup("safety");
        host.addGroup("other");
        host.addGroup("alone", 1, 0);
        host.safety = {"safety"};
    }
    // Keeps the order of the targets, so the comparisons below check order as well as content.
    static std::vector<std::string> keysOf(const std::vector<PrivateTarget>& targets) {
        std::vector<std::string> keys;
        for (const PrivateTarget& target : targets) keys.push_back(target.key());
        return keys;
    }
};

TEST_F(SosTargetsTest, OffersConsentedContactsAndGroupsWithSomeoneElse) {
    open();
    EXPECT_EQ(keysOf(service->availableTargets()),
              (std::vector<std::string>{"contact:verified", "contact:plain", "group:safety", "group:other"}));
    // The group where this device is alone is revoked for stored work too.
    EXPECT_TRUE(service->revoked(group("alone")));
}

TEST_F(SosTargetsTest, PreselectsVerifiedContactsAndSafetyGroupsUntilAChoiceIsRemembered) {
    open();
    EXPECT_EQ(keysOf(service->initialTargets()), (std::vector<std::string>{"contact:verified", "group:safety"}));
    // Chosen with the group first: selectionKeys keeps that order, while initialTargets follows
    // the order of the offer, contacts before groups.
    run(service->rememberSelection(true, {group("other", 1), contact("plain")}));
    EXPECT_EQ(service->selectionKeys(), (std::vector<std::string>{"group:other", "contact:plain"}));
    EXPECT_EQ(keysOf(service->initialTargets()), (std::vector<std::string>{"contact:plain", "group:other"}));
    EXPECT_EQ(service->rememberedNearby(), std::optional<bool>(true));
    // The second look comes from the stored record, not from memory.
    reopen();
    EXPECT_TRUE(service->selectionRemembered());
    EXPECT_EQ(keysOf(service->initialTargets()), (std::vector<std::string>{"contact:plain", "group:other"}));
}

// The stored choice is well formed and names a consented contact, so what withholds it is the
// failed pass alone.
TEST_F(SosTargetsTest, NothingIsPreselectedWhileTheLastPassNeedsARetry) {
    records.put(sos::kPendingNamespace, sos::kSelectionId,
                R"({"owner":"device-me","keys":["contact:plain"],"nearby":false})");
    // SetUp turns communication off; it has to be on here for the pass to try the waiting work and
    // meet the planned queue failure.
    host.communicate = true;
    host.failQueues = 1;
    const PendingSos waiting = work(host.newToken(), contact("plain"), host.clock);
    plantWork(waiting);
    open();
    ASSERT_TRUE(service->retryNeeded());
    EXPECT_TRUE(service->selectionUnreadable());
    EXPECT_TRUE(service->initialTargets().empty());
}

TEST_F(SosTargetsTest, RememberingRefusals) {
    open();
    // The baseline that each refusal must leave alone. The rows ask for nearby true, so even a
    // half-applied choice would show against this false.
    run(service->rememberSelection(false, {contact("plain")}));
    std::vector<PrivateTarget> thousandAndOne;
    for (int index = 0; index < 1001; ++index) thousandAndOne.emplace_back("c" + std::to_string(index), "C");
    host.consented.clear();
    // All 1001 get consent, so missing consent is not what refuses them. The contact plain gets
    // its consent back below, so that its row fails for the repetition alone.
    for (const PrivateTarget& target : thousandAndOne) host.consented.insert(target.id());
    host.consented.insert("plain");
    struct Case {
        const char* name;
        std::vector<PrivateTarget> targets;
    };
    const std::vector<Case> table{
        {"1001 targets", thousandAndOne},
        {"the same contact twice", {contact("plain"), contact("plain")}},
        {"a revoked contact", {contact("lapsed")}},
        {"a group of another epoch", {group("safety", 2)}},
    };
    for (const Case& row : table) {
        SCOPED_TRACE(row.name);
        expectTaskError<StateError>(service->rememberSelection(true, row.targets), "SOS selection unavailable");
        EXPECT_EQ(service->selectionKeys(), std::vector<std::string>{"contact:plain"});
        EXPECT_EQ(service->rememberedNearby(), std::optional<bool>(false));
    }
}

// With contacts restricted, a request for nearby is saved as false instead of being refused. An
// empty choice is saved too, as an empty list, which differs from having no remembered choice.
TEST_F(SosTargetsTest, NearbyIsRememberedOnlyWhileContactsAreOpen) {
    host.restricted = true;
    open();
    run(service->rememberSelection(true, {}));
    EXPECT_EQ(service->rememberedNearby(), std::optional<bool>(false));
    const auto stored = records.get(sos::kPendingNamespace, sos::kSelectionId);
    ASSERT_TRUE(stored);
    EXPECT_EQ(*stored, R"({"owner":"device-me","keys":[],"nearby":false})");
}

}  // namespace
}  // namespace ulvox::test
