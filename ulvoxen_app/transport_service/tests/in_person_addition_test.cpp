// The in-person window: opening, reopening and ending it, what its end does
// to in-person pairings and direct sessions, the candidates it lists, and
// the pending contact confirmations and recording presentation checks.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "ulvoxen_app/transport_service/testing/pairing_test_support.h"
#include "test_support/text_and_values.h"
#include "ulvoxen_app/contact_book/book/contact_state.h"
#include "ulvoxen_app/transport_service/contacts/in_person_addition.h"
#include "ulvoxen_app/transport_service/core/transport_direct_sessions.h"

namespace ulvox::test {
namespace {

using namespace std::chrono_literals;
using transport::InPersonAddition;
using transport::InPersonHooks;
using transport::ShownContactConfirmation;

// A session whose decline fails, so the ending closes it instead.
class DeclineFails final : public PairingSessionView {
public:
    std::optional<PeerProfile> helloProfile() const override { return std::nullopt; }
    std::optional<std::string> authenticatedPeerId() const override { return std::nullopt; }
    bool connected() const override { return false; }
    bool closing() const override { return false; }
    bool closed() const override { return false; }
    bool hasWaveBand() const override { return false; }
    bool supportsSociableWaves() const override { return false; }
    bool hasPairingCode() const override { return true; }
    QCoro::Task<void> decline() override {
        throw StateError("Decline failed");
        // Never reached, but its presence makes the function a coroutine. Without it the exception
        // would leave the call itself instead of arriving when the task is awaited.
        co_return;
    }
    QCoro::Task<void> close(std::string reason) override {
        closeReasons.push_back(std::move(reason));
        co_return;
    }

    std::vector<std::string> closeReasons;
};

// The hooks read the fixture's fields each time they are called, so a test changes what the window
// sees by assigning a field, even after SetUp.
class InPersonAdditionTest : public AsyncTest {
public:
    void SetUp() override {
        hooks.closed = [this] { return closed; };
        hooks.hasUi = [this] { return ui; };
        hooks.uiForeground = [this] { return foreground; };
        hooks.canCommunicate = [this] { return communicate; };
        // Built on the same timers the window receives, so the wall clock and the timers move
        // together when a test advances time.
        hooks.now = [this] { return kPairingTestStart + timers.now(); };
        hooks.blocked = [this](const std::string& id) { return blocked.contains(id); };
        hooks.contactsRestricted = [this] { return restricted; };
        hooks.localDeviceId = [this] { return deviceId; };
        // Hands back a predicate and not a value, so visibility can change between the capture and
        // a later question.
        hooks.captureVisibleContent = [this] { return std::function<bool()>([this] { return visible; }); };
        hooks.contactName = [this](const std::string& id) -> std::optional<std::string> {
            const auto found = names.find(id);
            if (found == names.end()) return std::nullopt;
            return found->second;
        };
        hooks.meshPeers = [this] {
            std::vector<std::pair<std::string, PeerProfile>> peers;
            for (const auto& alias : meshPeers) peers.emplace_back(alias, pairingProfile(alias));
            return peers;
        };
        hooks.hasDirectAdditionRoute = [this](const std::string& alias) { return directLinks.contains(alias); };
        hooks.inPersonPeers = [this] {
            std::vector<std::string> aliases;
            for (const auto& [alias, session] : pairings) aliases.push_back(alias);
            return aliases;
        };
        // Uses find because indexing the map would insert a null entry for an unknown alias, which
        // inPersonPeers would then list.
        hooks.pairingSession = [this](const std::string& alias) -> SessionHandle {
            const auto found = pairings.find(alias);
            return found == pairings.end() ? nullptr : found->second;
        };
        // Records the alias, with " told" added when the peer is to be notified, so one string
        // checks both arguments.
        hooks.removeRequest = [this](const std::string& alias, bool notifyPeer) {
            removed.push_back(alias + (notifyPeer ? " told" : ""));
        };
        window = std::make_unique<InPersonAddition>(state, hooks, timers);
    }
    void TearDown() override {
        // Destroyed before the base class tears down, while the timers and the state it was given
        // are still in place.
        window.reset();
        AsyncTest::TearDown();
    }

    std::vector<std::string> candidateIds() const {
        std::vector<std::string> ids;
        for (const auto& profile : window->inPersonCandidates.value()) ids.push_back(profile.id);
        return ids;
    }
    // Derives the connection and the fallback name from the contact: "a" gets "connection a" and
    // "Request a". Tests that finish a confirmation rely on that connection text.
    void confirm(
        const std::string& contactId, const std::string& device, std::function<bool()> shown = [] { return true; }) {
        window->showContactConfirmation(contactId, device, "connection " + contactId, "Request " + contactId,
                                        std::move(shown));
    }

    ContactState state;
    InPersonHooks hooks;
    std::unique_ptr<InPersonAddition> window;
    bool closed = false;
    bool ui = true;
    bool foreground = true;
    bool communicate = true;
    bool restricted = false;
    bool visible = true;
    std::string deviceId = "me";
    std::set<std::string> blocked;
    std::map<std::string, std::string> names;
    std::vector<std::string> meshPeers;
    std::set<std::string> directLinks;
    std::map<std::string, std::shared_ptr<FakePairingSession>> pairings;
    std::vector<std::string> removed;
};

TEST_F(InPersonAdditionTest, OpeningNeedsAForegroundInterfaceAndCommunication) {
    // Switches off one condition at a time and restores it, so each must be enough to refuse the
    // opening alone.
    for (bool* off : {&ui, &foreground, &communicate}) {
        *off = false;
        expectError<StateError>([&] { window->beginInPersonAddition(); }, transport::kInPersonAdditionUnavailable);
        EXPECT_FALSE(window->inPersonAdditionOpen.value());
        // A refused opening uses up no generation, so the number is still at its initial 0 after
        // each attempt.
        EXPECT_EQ(window->inPersonAdditionGeneration(), 0u);
        *off = true;
    }
    window->beginInPersonAddition();
    EXPECT_TRUE(window->inPersonAdditionActive());
    // The predicate follows the interface; the flag is the window's.
    foreground = false;
    EXPECT_FALSE(window->inPersonAdditionActive());
    EXPECT_TRUE(window->inPersonAdditionOpen.value());
}

TEST_F(InPersonAdditionTest, ReopeningMakesTheOldGenerationStaleAndItsTimerInert) {
    // The second opening comes at 60 s. At 120 s the first timer would have ended the window, yet
    // it stays active, and at 180 s, 120 s after the second opening, it has ended.
    const auto first = window->beginInPersonAddition();
    advance(60s);
    const auto second = window->beginInPersonAddition();
    EXPECT_NE(first, second);
    // The first window's screen closing, or its timer, end nothing.
    window->endInPersonAddition(first);
    EXPECT_TRUE(window->inPersonAdditionActive());
    advance(60s);
    EXPECT_TRUE(window->inPersonAdditionActive());
    advance(60s);
    EXPECT_FALSE(window->inPersonAdditionActive());
    EXPECT_FALSE(window->inPersonAdditionOpen.value());
    // Ending moves the generation on as well, so the number held by the last opening is stale from
    // then on.
    EXPECT_GT(window->inPersonAdditionGeneration(), second);
}

TEST_F(InPersonAdditionTest, EndingDeclinesUnconnectedInPersonPairingsAndDirectSessions) {
    window->beginInPersonAddition();
    // Of the two pairings, the connected one must survive the end and the waiting one must be
    // removed with its peer told.
    pairings["connected"] = std::make_shared<FakePairingSession>();
    pairings["connected"]->isConnected = true;
    pairings["waiting"] = std::make_shared<FakePairingSession>();
    auto bound = std::make_shared<FakePairingSession>();
    auto unbound = std::make_shared<FakePairingSession>();
    auto connected = std::make_shared<FakePairingSession>();
    connected->isConnected = true;
    int unboundRequests = 0;
    // The second member decides whether an unconnected direct session stays: true spares it, false
    // gets it declined and its third member called. The connected session is left alone without
    // either function.
    window->addInPersonDirectSession({bound, [] { return true; }, {}});
    window->addInPersonDirectSession({unbound, [] { return false; }, [&] { ++unboundRequests; }});
    window->addInPersonDirectSession({connected, {}, {}});
    // The background ends the window without a generation.
    window->endInPersonAddition();
    // The declines run as asynchronous tasks, so they must finish before anything is counted. The
    // last check confirms that no ending is still pending.
    settle();
    EXPECT_EQ(removed, std::vector<std::string>{"waiting told"});
    EXPECT_EQ(unbound->declines, 1);
    EXPECT_EQ(unboundRequests, 1);
    EXPECT_EQ(bound->declines, 0);
    EXPECT_EQ(connected->declines, 0);
    EXPECT_EQ(window->inPersonEndings(), 0u);
}

TEST_F(InPersonAdditionTest, AnEndingThatCannotDeclineClosesWithTheReason) {
    auto session = std::make_shared<DeclineFails>();
    bool inputClosed = false;
    // The second argument closes the input, and it must run even though the decline threw. It
    // captures a local by reference, so the test has to settle before that local goes away.
    window->finishInPersonSession(session, [&]() -> QCoro::Task<void> {
        inputClosed = true;
        co_return;
    });
    settle();
    // Comparing the whole list also proves that close ran once.
    EXPECT_EQ(session->closeReasons, std::vector<std::string>{transport::kInPersonAdditionEnded});
    EXPECT_TRUE(inputClosed);
}

TEST_F(InPersonAdditionTest, CandidatesAreDirectlyLinkedPeersThatAreNotBlocked) {
    meshPeers = {"ble-peer", "lan-peer", "mesh-only", "blocked"};
    directLinks = {"ble-peer", "lan-peer", "blocked"};
    blocked = {"blocked"};
    // Refreshing while the window is shut lists nobody, although suitable peers exist.
    window->refreshInPersonPeers();
    EXPECT_TRUE(candidateIds().empty());
    window->beginInPersonAddition();
    // Opening fills the list without another refresh, in the order of the mesh peers. "mesh-only"
    // drops out for lack of a direct link, and "blocked" despite having one.
    EXPECT_EQ(candidateIds(), (std::vector<std::string>{"ble-peer", "lan-peer"}));
    window->endInPersonAddition();
    EXPECT_TRUE(candidateIds().empty());
}

TEST_F(InPersonAdditionTest, ASeventeenthConfirmationEvictsTheOldest) {
    // The limit is 16, so adding c17 pushes out c1 and leaves c2 at the front.
    for (int n = 1; n <= 17; ++n) confirm(test::numbered("c", n), test::numbered("d", n));
    const auto shown = window->contactConfirmations();
    ASSERT_EQ(shown.size(), 16u);
    EXPECT_EQ(shown.front().person, "c2");
    EXPECT_EQ(shown.back().person, "c17");
    // A newer one for the same contact replaces it at the end.
    confirm("c2", "d2-again");
    // c2 moves from the front to the end with its new device. No name is stored for it, so the
    // text passed with the request is shown.
    EXPECT_EQ(window->contactConfirmations().back(), (ShownContactConfirmation{"d2-again", "Request c2", "c2"}));
}

TEST_F(InPersonAdditionTest, ConfirmationsAreFoundByContactOrDeviceWhileVisible) {
    names["alice"] = "Alice";
    bool shown = true;
    confirm("alice", "device-a", [&] { return shown; });
    // The members are device, name and person. "Alice" from the contact book replaces the "Request
    // alice" passed in.
    const ShownContactConfirmation expected{"device-a", "Alice", "alice"};
    EXPECT_EQ(window->contactConfirmationFor("alice"), expected);
    EXPECT_EQ(window->contactConfirmationFor("device-a"), expected);
    EXPECT_EQ(window->contactConfirmationFor("nobody"), std::nullopt);
    // The predicate is asked again at each lookup, so hiding the confirmation takes effect without
    // any call to the window.
    shown = false;
    EXPECT_EQ(window->contactConfirmationFor("alice"), std::nullopt);
}

TEST_F(InPersonAdditionTest, AConfirmationEndsWithItsConnectionOrAfterTwoMinutes) {
    confirm("a", "da");
    confirm("b", "db");
    // Both the contact and the connection must match, so the end of some other connection leaves
    // the confirmation standing.
    window->finishContactConfirmation("a", "another connection");
    EXPECT_EQ(window->contactConfirmations().size(), 2u);
    window->finishContactConfirmation("a", "connection a");
    EXPECT_EQ(window->contactConfirmations().size(), 1u);
    // Nothing finished b, so its own two minutes remove it.
    advance(120s);
    EXPECT_TRUE(window->contactConfirmations().empty());
}

TEST_F(InPersonAdditionTest, ARecordingPresentationOnceHiddenStaysHidden) {
    EXPECT_FALSE(window->captureContactRecordingPresentation(false));
    const auto presented = window->captureContactRecordingPresentation(true);
    // Must hold before the calls below, because an empty function, as returned for false above,
    // cannot be called.
    ASSERT_TRUE(presented);
    EXPECT_TRUE(presented());
    visible = false;
    EXPECT_FALSE(presented());
    visible = true;
    // The hidden answer is remembered: once the check has returned false, making the content
    // visible again does not revive it.
    EXPECT_FALSE(presented());
    // A new capture sees the device as it is now; retiring the identity
    // changes replaces the token it compares.
    const auto again = window->captureContactRecordingPresentation(true);
    EXPECT_TRUE(again());
    // Content is still visible here, so the changed token alone turns the second check false.
    state.contactPresentationToken += 1;
    EXPECT_FALSE(again());
}

}  // namespace
}  // namespace ulvox::test
