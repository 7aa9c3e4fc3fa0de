// The binding snapshot of the feature ports: every item it copies stales
// the binding when it changes, latching checks stay stale when the state
// comes back, and the incoming streams end when their broadcast closes.
#include "ulvoxen_app/transport_service/feature/feature_binding.h"

#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ulvoxen_app/transport_service/feature/feature_stream.h"

namespace ulvox::transport {
namespace {

// Each binding case builds a FakeTransport, passes its state() and a set of items to a
// FeatureBinding, then edits the fake's fields and asks holds() or a Check again. The callbacks in
// state() read those fields through a captured pointer, so an edit shows at the next question
// without any notification. The kItemChanges table supplies the edits for the binding that copies
// everything. The stream cases at the end need no transport: they publish integers through a
// FeatureBroadcast and count what the listeners hear.
constexpr const char* kContact = "contact-a";
constexpr const char* kKey = "lan:endpoint";

// A transport state whose every item a case can change.
struct FakeTransport {
    bool open = true;
    std::string localDevice = "own";
    std::map<std::string, std::string> fingerprints{{kContact, "fingerprint-1"}};
    // Left empty on purpose: the lookup in state() uses operator[], so a contact without an entry
    // reads as revision 0 and the first += 1 makes it 1.
    std::map<std::string, std::uint64_t> conversation;
    std::map<std::string, std::uint64_t> verification;
    std::int64_t policy = 0;
    // Compared by pointer, not by the number it holds: the table replaces it with another
    // make_shared<int>(1), and that equal value must still stale the binding.
    std::shared_ptr<int> discovery = std::make_shared<int>(1);
    std::map<std::string, std::string> aliases{{kContact, "alias-1"}};
    std::shared_ptr<int> ageGate = std::make_shared<int>(2);
    std::shared_ptr<int> ageDecision = std::make_shared<int>(3);
    std::unique_ptr<QObject> session = std::make_unique<QObject>();
    // What the transport reports as registered, kept apart from the owned session so that a row
    // can clear it while the object the binding copied stays alive. It must be declared after
    // session, because members are initialized in declaration order.
    QObject* registered = session.get();
    std::shared_ptr<int> channel = std::make_shared<int>(4);
    // Starts as the same pointer as channel. A row replaces only this one, so the copied channel
    // and the committed one then differ.
    std::shared_ptr<int> registeredChannel = channel;
    bool link = true;
    bool egressOwned = true;

    // The callbacks capture this, so the FakeTransport must outlive the returned state and every
    // binding or check that still asks it, and must not be moved meanwhile.
    std::shared_ptr<FeatureBindingState> state() {
        auto live = std::make_shared<FeatureBindingState>();
        live->open = [this] { return open; };
        live->localDeviceId = [this] { return localDevice; };
        // A missing contact gives nullopt rather than an empty string, which keeps "no
        // fingerprint" distinct from any stored value.
        live->fingerprint = [this](const std::string& id) -> std::optional<std::string> {
            const auto found = fingerprints.find(id);
            if (found == fingerprints.end()) return std::nullopt;
            return found->second;
        };
        live->conversationRevision = [this](const std::string& id) { return conversation[id]; };
        live->verificationRevision = [this](const std::string& id) { return verification[id]; };
        live->contactPolicyRevision = [this] { return policy; };
        // The conversion to const void drops the type and leaves only the pointer identity to
        // compare.
        live->discoveryIdentity = [this] { return std::shared_ptr<const void>(discovery); };
        live->publicProfileId = [this](const std::string& id) -> std::optional<std::string> {
            const auto found = aliases.find(id);
            if (found == aliases.end()) return std::nullopt;
            return found->second;
        };
        live->ageGate = [this] { return std::shared_ptr<const void>(ageGate); };
        live->ageDecision = [this] { return std::shared_ptr<const void>(ageDecision); };
        // Another key finds no session, so a binding that asked with the wrong sessionKey would
        // fail even before a change.
        live->session = [this](const std::string& key) { return key == kKey ? registered : nullptr; };
        live->committedChannel = [this](const std::string& key) {
            return key == kKey ? std::shared_ptr<const void>(registeredChannel) : nullptr;
        };
        live->hasLink = [this](const std::string& key) { return key == kKey && link; };
        // The egress passed in is ignored; the flag alone answers, which is why a default
        // MeshDirectEgress is enough in everyItem().
        live->ownsEgress = [this](const MeshDirectEgress&) { return egressOwned; };
        return live;
    }

    // Has to run before the change under test, since it copies the session and channel as they are
    // now. The conversation, verification and policy items are not set here: they come from
    // contactItems(), and the table rows for them depend on that.
    FeatureBindingItems everyItem() {
        FeatureBindingItems items = FeatureBindingItems::contactItems(kContact);
        items.discovery = true;
        items.publicProfile = true;
        items.ageGate = true;
        items.sessionKey = kKey;
        items.session = session.get();
        items.channel = channel;
        items.link = true;
        items.egress = MeshDirectEgress{};
        return items;
    }
};

struct ItemChange {
    const char* item;
    // A plain function pointer, so the lambdas in the table cannot capture and must reach
    // everything through the FakeTransport they are given.
    void (*change)(FakeTransport&);
};

// Rows that replace a shared pointer build the new object while the old one is still held, so the
// two addresses cannot coincide.
const std::vector<ItemChange> kItemChanges = {
    {"local device identifier", [](FakeTransport& t) { t.localDevice = "other"; }},
    {"contact fingerprint", [](FakeTransport& t) { t.fingerprints[kContact] = "fingerprint-2"; }},
    {"contact fingerprint removed", [](FakeTransport& t) { t.fingerprints.erase(kContact); }},
    {"conversation revision", [](FakeTransport& t) { t.conversation[kContact] += 1; }},
    {"verification revision", [](FakeTransport& t) { t.verification[kContact] += 1; }},
    {"contact-policy revision", [](FakeTransport& t) { t.policy += 1; }},
    {"discovery identity", [](FakeTransport& t) { t.discovery = std::make_shared<int>(1); }},
    {"public profile id", [](FakeTransport& t) { t.aliases[kContact] = "alias-2"; }},
    {"age gate", [](FakeTransport& t) { t.ageGate = std::make_shared<int>(2); }},
    {"age decision", [](FakeTransport& t) { t.ageDecision = std::make_shared<int>(3); }},
    {"carrying session", [](FakeTransport& t) { t.registered = nullptr; }},
    {"committed channel", [](FakeTransport& t) { t.registeredChannel = std::make_shared<int>(4); }},
    {"mesh link", [](FakeTransport& t) { t.link = false; }},
    {"direct egress", [](FakeTransport& t) { t.egressOwned = false; }},
    {"transport gone", [](FakeTransport& t) { t.open = false; }},
};

TEST(FeatureBindingTest, EachItemChangedInTurnStalesTheBinding) {
    for (const ItemChange& row : kItemChanges) {
        SCOPED_TRACE(row.item);
        // A fresh transport for each row keeps one row's change from staling the next row's
        // binding.
        FakeTransport transport;
        const auto state = transport.state();
        FeatureBinding binding(state, transport.everyItem());
        const FeatureBinding::Check check = binding.check();
        // Both must hold before the change; otherwise a binding that was stale from the start
        // would pass the expectations below.
        ASSERT_TRUE(binding.holds());
        ASSERT_TRUE(check());
        row.change(transport);
        EXPECT_FALSE(binding.holds());
        EXPECT_FALSE(check());
    }
}

TEST(FeatureBindingTest, AnItemNotCopiedDoesNotStaleIt) {
    FakeTransport transport;
    // Built by hand instead of with contactItems(), so that only the fingerprint is asked for and
    // the four edits below touch nothing it copied.
    FeatureBindingItems items;
    items.contact = kContact;
    items.fingerprint = true;
    FeatureBinding binding(transport.state(), items);
    transport.conversation[kContact] += 1;
    transport.policy += 1;
    transport.discovery = std::make_shared<int>(1);
    transport.link = false;
    EXPECT_TRUE(binding.holds());
}

TEST(FeatureBindingTest, ALatchingCheckStaysStaleWhenTheStateComesBack) {
    FakeTransport transport;
    FeatureBinding binding(transport.state(), transport.everyItem());
    const FeatureBinding::Check latching = binding.check();
    // The second argument turns latching off, so this check follows the state back to valid.
    const FeatureBinding::Check plain = binding.check({}, false);
    transport.link = false;
    // Both checks have to be asked while the link is down: this is the failure the latching one
    // remembers after the link returns.
    EXPECT_FALSE(latching());
    EXPECT_FALSE(plain());
    transport.link = true;
    EXPECT_TRUE(binding.holds());
    EXPECT_TRUE(plain());
    EXPECT_FALSE(latching());
}

// Comparing an absent copy with an absent value would find them equal, so absence has to count as
// failure by itself. The later arrival of a fingerprint does not repair the binding either.
TEST(FeatureBindingTest, AnItemAbsentWhenCopiedNeverHolds) {
    FakeTransport transport;
    transport.fingerprints.clear();
    FeatureBinding binding(transport.state(), FeatureBindingItems::contactItems(kContact));
    EXPECT_FALSE(binding.holds());
    transport.fingerprints[kContact] = "fingerprint-1";
    EXPECT_FALSE(binding.holds());
}

TEST(FeatureBindingTest, TheExtraCheckIsAskedAfterTheComparisons) {
    FakeTransport transport;
    FeatureBinding binding(transport.state(), FeatureBindingItems::contactItems(kContact));
    int asked = 0;
    bool extra = true;
    // Captures by reference, so the counter records how often the extra check was really reached.
    const FeatureBinding::Check check = binding.check([&] {
        ++asked;
        return extra;
    });
    EXPECT_TRUE(check());
    transport.policy += 1;
    EXPECT_FALSE(check());
    // The first check passed its comparisons and asked once; the second failed on the policy
    // revision, 0 copied against 1 now, and stopped before asking.
    EXPECT_EQ(asked, 1);
    extra = false;
    EXPECT_FALSE(check());
}

TEST(FeatureBindingTest, BothHoldAsksThePortAndTheCaller) {
    struct Row {
        bool port;
        // nullopt leaves the caller's Check empty, which bothHold must accept as no objection:
        // {true, nullopt} gives true, {false, nullopt} gives false.
        std::optional<bool> caller;
        bool expected;
    };
    for (const Row& row : std::vector<Row>{{true, true, true}, {true, false, false}, {false, true, false},
                                           {true, std::nullopt, true}, {false, std::nullopt, false}}) {
        FeatureBinding::Check caller;
        if (row.caller) caller = [value = *row.caller] { return value; };
        EXPECT_EQ(bothHold([value = row.port] { return value; }, caller)(), row.expected);
    }
}

TEST(FeatureStreamTest, ClosingEndsEveryStreamAndLaterListenersAreDoneAtOnce) {
    FeatureBroadcast<int> broadcast;
    // The view filters and maps in one step: 1 gives nullopt and is dropped, 2 becomes 20 and 4
    // becomes 40.
    const FeatureStream<int> evens = broadcast.view<int>([](const int& value) -> std::optional<int> {
        if (value % 2 != 0) return std::nullopt;
        return value * 10;
    });
    std::vector<int> heard;
    int done = 0;
    // The subscription has to stay in a variable, because releasing it ends the listening, as the
    // next case shows.
    const auto subscription = evens.listen([&](const int& value) { heard.push_back(value); }, [&] { ++done; });
    broadcast.publish(1);
    broadcast.publish(2);
    broadcast.publish(4);
    EXPECT_EQ(heard, (std::vector<int>{20, 40}));
    broadcast.close();
    // The second close must not report done again, and the 6 published after it would otherwise
    // arrive as 60.
    broadcast.close();
    broadcast.publish(6);
    EXPECT_EQ(done, 1);
    EXPECT_EQ(heard.size(), 2U);
    int lateDone = 0;
    // The done callback runs inside listen() itself, so a late listener is not left waiting for a
    // close that has already happened.
    const auto late = evens.listen([](const int&) {}, [&] { ++lateDone; });
    EXPECT_EQ(lateDone, 1);
}

TEST(FeatureStreamTest, ADroppedSubscriptionHearsNothingMore) {
    FeatureBroadcast<int> broadcast;
    const FeatureStream<int> all = broadcast.view<int>([](const int& value) -> std::optional<int> { return value; });
    int heard = 0;
    int done = 0;
    auto subscription = all.listen([&](const int&) { ++heard; }, [&] { ++done; });
    broadcast.publish(1);
    // Dropping the subscription is the listener's own choice, so the later close must not call its
    // done callback: heard stays at 1 and done at 0.
    subscription.reset();
    EXPECT_EQ(broadcast.listeners(), 0U);
    broadcast.publish(2);
    broadcast.close();
    EXPECT_EQ(heard, 1);
    EXPECT_EQ(done, 0);
}

}  // namespace
}  // namespace ulvox::transport
