// The app invitation entries between two devices on loopback LAN transports
// (Alice hosts on 127.0.0.2, Bob joins from 127.0.0.3), each with its own
// in-person window, age gate and foreground, and the sharing network over
// a native that can host.
#include "ulvoxen_app/app_invitations/transport_app_invitations.h"

#include <gtest/gtest.h>
#include <QCoroTask>

#include "test_support/async_test.h"
#include "test_support/expect_error.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/lan/app_invitation_qr.h"
#include "ulvox_protocol/mesh_identity.h"
#include "ulvox_transport/lan/app_invitation.h"
#include "ulvox_transport/lan/lan_invitation_host.h"
#include "ulvox_transport/session/secure_session.h"
#include "ulvox_transport/test_support/lan_transport_test_support.h"
#include "ulvoxen_app/links/fast_lane/hotspot_lan_reservation.h"
#include "ulvoxen_app/links/hotspot/hotspot_native.h"
#include "ulvoxen_app/app_invitations/app_sharing_content.h"

namespace ulvox::transport {
namespace {

using namespace std::chrono_literals;

// Wraps a shared result in a task, the form that the fixture's run() is given throughout.
QCoro::Task<void> awaited(SharedResult<void> result) { co_await result; }

// The same for results that carry a value, which is handed through to the caller.
template <typename T>
QCoro::Task<T> awaited(SharedResult<T> result) {
    co_return co_await result;
}

// Content whose preparation waits for the test when asked to.
class GatedContent final : public AppSharingContent {
public:
    QCoro::Task<std::optional<LanContent>> load(QUrl) override { co_return std::nullopt; }
    QCoro::Task<std::optional<LanStreamContent>> loadStream(QUrl) override { co_return std::nullopt; }
    QCoro::Task<void> prepare(std::shared_ptr<AppInvitation>, std::function<bool()>) override {
        // Counted before the gate, so a test can wait for prepares to reach 1 and know that the
        // opening is held at this point.
        ++prepares;
        if (gate) {
            // Copied into the coroutine, so the wait keeps its own handle on the result even if
            // the test replaces the gate meanwhile.
            const SharedResult<void> waiting = *gate;
            co_await waiting;
        }
    }
    void retire() override { m_retired = true; }
    bool retired() const override { return m_retired; }
    // Counts the calls instead of refusing a second one, so the tests check for at least one
    // close.
    QCoro::Task<void> close() override {
        ++closes;
        co_return;
    }
    // Left empty, preparation finishes without waiting.
    std::optional<SharedResult<void>> gate;
    int prepares = 0;
    int closes = 0;

private:
    bool m_retired = false;
};

// A native that hosts one fixed network.
class HostingNative final : public HotspotNative {
public:
    QCoro::Task<HotspotNativeState> state() override { co_return HotspotNativeState{true, true}; }
    QCoro::Task<HotspotHostNetwork> host(std::string) override {
        co_return HotspotHostNetwork("UlvoxenShare", "sharing-pass-1", {"192.168.49.1"});
    }
    // Without a co_return or co_await this is an ordinary function, so the error is thrown by the
    // call itself and not through the returned task.
    QCoro::Task<HotspotJoinedNetwork> join(std::string, HotspotParameters) override {
        throw StateError("not joined here");
    }
    // The count lets a test see that ending the sharing network reached the native.
    QCoro::Task<void> stop(std::string) override {
        ++stops;
        co_return;
    }
    HotspotLostTokens& lostTokens() override { return m_lost; }
    QCoro::Task<void> close() override { co_return; }
    int stops = 0;

private:
    HotspotLostTokens m_lost;
};

// One device: its LAN transport, the state the entries read, and the entries.
struct Side {
    // The callbacks capture this and read the fields when called, so a test changes a condition by
    // assigning a field, even after construction. For the same reason a Side must stay at its
    // address, and the timer factory must outlive it.
    Side(TimerFactory& timerFactory, const std::string& name, const std::string& address)
        : lan(timerFactory, name, address) {
        // Kept apart from the LAN device's own copy, so a test can rotate the identity the entries
        // see without touching the device.
        discovery = lan.device.discovery;
        // The disposed, appHasForegroundFocus and requests ports are not set here and keep
        // whatever default the struct gives them.
        TransportAppInvitations::Ports ports;
        ports.closed = [this] { return closed; };
        ports.lanSubscribed = [] { return true; };
        ports.hasUi = [] { return true; };
        ports.uiForeground = [this] { return foreground; };
        ports.canCommunicate = [this] { return communicate; };
        ports.ageDecision = [this]() -> std::optional<AgeDecisionView> {
            if (!ageGate) return std::nullopt;
            return AgeDecisionView{this, ageValue, ageSettled};
        };
        ports.account = [this] { return lan.device.privateProfile.id; };
        ports.transportIdentity = [this] { return lan.device.device; };
        ports.discoveryIdentity = [this] { return discovery; };
        ports.lan = [this] { return withLan ? lan.transport.get() : nullptr; };
        ports.fastLaneAttempt = [this] { return fastLaneAttempt; };
        ports.sharingBackend = [this]() -> std::optional<AppSharingBackend> {
            // Without a native there is no backend, which is how a test gets a platform that
            // cannot host.
            if (!native) return std::nullopt;
            AppSharingBackend backend;
            backend.native = native;
            // The reservation is made on the real loopback transport; its two callbacks do
            // nothing.
            backend.reserveLan = [this] {
                const auto nothing = []() -> QCoro::Task<void> { co_return; };
                return std::make_shared<HotspotLanReservation>(*lan.transport, nothing, nothing);
            };
            backend.permission = [this](std::function<bool()>, SharedResult<void>) -> QCoro::Task<bool> {
                // The platform's prompt takes the foreground while it shows.
                foreground = false;
                entries->uiForegroundChanged(false);
                // Records whether the network was still held right after the background notice.
                // The field is changed before each notice, so the entries find the port and the
                // notice in agreement.
                permissionWhileOwned = entries->currentSharingNetwork() != nullptr;
                foreground = true;
                entries->uiForegroundChanged(true);
                co_return true;
            };
            return backend;
        };
        // Follows the order of a real window: retire a sharing network held for another
        // reservation, end the previous window, then open the new one. Ending raises the
        // generation, so the first window opened from generation 0 returns 1 as its token.
        ports.beginInPersonAddition = [this](std::shared_ptr<const void> network) {
            entries->retireSharingNetworkUnless(network);
            endWindow(std::nullopt);
            windowActive = true;
            lan.inPerson = true;
            return generation;
        };
        ports.endInPersonAddition = [this](std::optional<std::uint64_t> given) { endWindow(given); };
        ports.inPersonGeneration = [this] { return generation; };
        ports.inPersonActive = [this] { return windowActive; };
        // A clock of its own that moves with the elapsed field; advancing the timers' virtual time
        // does not change it.
        ports.now = [this] { return ProtocolTime{} + elapsed; };
        ports.sessions = [this] {
            std::vector<InvitationSessionView> views;
            for (const auto& session : lan.sessions) {
                if (!session) continue;
                // Starts from the flags the test has set in sessionView and overwrites what the
                // live session knows itself, so one object steers the contact check for each
                // session.
                InvitationSessionView view = sessionView;
                view.session = session.data();
                view.profile = session->peerProfile();
                view.connectedAndOpen = session->state() == SessionState::connected;
                // Without the function the fingerprint stays as sessionView has it.
                if (view.profile && knownFingerprintOf) view.knownFingerprint = knownFingerprintOf(*view.profile);
                views.push_back(view);
            }
            return views;
        };
        // Completes at once: there is no binding job to wait for here.
        ports.waitForDirectBinding = [](SecureSession*) -> QCoro::Task<void> { co_return; };
        ports.warn = [this](const std::string& text) { warnings.push_back(text); };
        ports.timers = &timerFactory;
        // Assigned last. Several callbacks dereference this pointer, so they must not be called
        // before this line has finished.
        entries = std::make_unique<TransportAppInvitations>(std::move(ports));
    }

    // Ends the window for a matching token or for none. At generation 3 a token of 2 is stale and
    // does nothing, while 3 or an empty one ends the window and moves on to 4.
    void endWindow(std::optional<std::uint64_t> given) {
        if (given && *given != generation) return;
        // Raised before the entries are told, so that if they answer by ending the window with
        // their old token, that call matches nothing and returns at once.
        ++generation;
        windowActive = false;
        lan.inPerson = false;
        // Passes on whether a token was given, not its value; an opened invitation reacts
        // differently to the two.
        entries->inPersonWindowEnded(given.has_value());
    }

    test::LanDevice lan;
    std::shared_ptr<const MeshIdentity> discovery;
    bool closed = false;
    bool foreground = true;
    bool communicate = true;
    bool ageGate = true;
    bool ageSettled = true;
    std::string ageValue = "adult";
    bool withLan = true;
    bool fastLaneAttempt = false;
    bool windowActive = false;
    std::uint64_t generation = 0;
    std::chrono::microseconds elapsed{0};
    std::shared_ptr<HostingNative> native;
    bool permissionWhileOwned = false;
    // The template for the views that the sessions port hands out.
    InvitationSessionView sessionView;
    std::function<std::optional<std::string>(const PeerProfile&)> knownFingerprintOf;
    std::vector<std::string> warnings;
    // Declared last and so destroyed first, while the LAN device and the fields its callbacks read
    // still exist.
    std::unique_ptr<TransportAppInvitations> entries;
};

class TransportAppInvitationsTest : public test::AsyncTest {
protected:
    // Works from the outside in: invitations and sharing networks close on both sides while both
    // transports still run, then the transports are disposed, then the sides are destroyed, and
    // the base goes last.
    void TearDown() override {
        for (Side* side : {alice.get(), bob.get()}) {
            if (const auto& operation = side->entries->currentInvitation()) {
                // A close can fail by design, as after a test that took the LAN transport away;
                // the error is dropped so that the rest of the cleanup still runs.
                try {
                    run(awaited(operation->close()));
                } catch (const std::exception&) {
                }
            }
            if (const auto& network = side->entries->currentSharingNetwork()) run(network->close());
        }
        for (Side* side : {alice.get(), bob.get()}) run(side->lan.transport->dispose());
        bob.reset();
        alice.reset();
        test::AsyncTest::TearDown();
    }

    // Opens with no reservation and with the side's own loopback address as the one allowed
    // address; content that does not wait is supplied when the test passes none.
    QCoro::Task<std::shared_ptr<AppInvitationRun>> open(Side& side, std::shared_ptr<AppSharingContent> content = {},
                                                        TransportAppInvitations::Check current = {}) {
        if (!content) content = std::make_shared<GatedContent>();
        return side.entries->openAppInvitation(std::move(content), std::set<std::string>{side.lan.address}, nullptr,
                                               {}, std::move(current));
    }

    AppInvitationQr linkOf(const std::shared_ptr<AppInvitationRun>& operation) {
        const auto started = run(awaited(operation->start()));
        // The start result is a variant, and std::get throws if it holds something other than a
        // host, which fails the test here.
        const auto& host = std::get<std::shared_ptr<LanInvitationHost>>(started);
        const auto links = run(host->addresses());
        // One allowed address gives one link.
        EXPECT_EQ(links.size(), 1u);
        return AppInvitationQr::parse(links.at(0));
    }

    // Bob joins Alice's link; both approve the code and connect.
    std::shared_ptr<AppInvitationRun> join(const AppInvitationQr& link) {
        // The task yields the run before the session is connected, so the steps after it wait for
        // each stage in turn: the session on Alice's side, the codes on both sides, and the
        // connected state on both sides.
        auto joining = bob->entries->joinAppInvitation(link, {}, {});
        auto operation = run(std::move(joining));
        EXPECT_TRUE(test::runTask(test::waitUntil(timers, [&] { return alice->lan.sessions.size() == 1; })));
        // Falls back to an empty pointer when Bob has no session, so the wait below fails as an
        // expectation instead of reading an empty list.
        auto outgoing = bob->lan.sessions.empty() ? QPointer<SecureSession>() : bob->lan.sessions.front();
        auto incoming = alice->lan.sessions.front();
        EXPECT_TRUE(test::runTask(test::waitUntil(
            timers, [&] { return outgoing && incoming && outgoing->readyCode() && incoming->readyCode(); })));
        // Approval comes after both codes are ready, and both sides give it before either is
        // expected to be connected.
        run(outgoing->approve());
        run(incoming->approve());
        EXPECT_TRUE(test::runTask(test::waitUntil(timers, [&] {
            return outgoing->state() == SessionState::connected && incoming->state() == SessionState::connected;
        })));
        return operation;
    }

    // Lets virtual time and the sockets move on until the condition holds:
    // a session's close waits on both.
    bool settleUntil(const std::function<bool()>& condition) {
        // At most 400 rounds of 50 ms, which is 20 s of virtual time, with a 5 ms spin for the
        // sockets in each round.
        for (int round = 0; round < 400; ++round) {
            if (condition()) return true;
            advance(50ms);
            run(test::spin(5ms));
        }
        // Looks once more, since the last round may have been the one that met the condition.
        return condition();
    }

    std::unique_ptr<Side> alice = std::make_unique<Side>(timers, "Alice", "127.0.0.2");
    std::unique_ptr<Side> bob = std::make_unique<Side>(timers, "Bob", "127.0.0.3");
};

// A link of another device, for a join that must not start.
std::string otherLink() {
    // Fresh identities make the link parse correctly while belonging to neither Alice nor Bob.
    const MeshIdentity account = MeshIdentity::create();
    const MeshIdentity discovery = MeshIdentity::create();
    auto invitation = AppInvitation::create(account.id(), account, [] { return true; }, discovery,
                                            [] { return std::chrono::microseconds(0); });
    return invitation->qrAt("http://127.0.0.9:45821").encode();
}

TEST_F(TransportAppInvitationsTest, AnOpenedInvitationHostsItsLinkInsideItsOwnWindow) {
    auto content = std::make_shared<GatedContent>();
    std::shared_ptr<AppInvitationRun> told;
    // The callback stores the run it is given, so the test can check that it is the same one the
    // opening returns.
    auto operation = run(alice->entries->openAppInvitation(content, std::set<std::string>{"127.0.0.2"}, nullptr,
                                                           [&](const auto& created) { told = created; }, {}));
    EXPECT_EQ(told, operation);
    EXPECT_EQ(alice->entries->currentInvitation(), operation);
    EXPECT_FALSE(alice->entries->invitationOpening());
    EXPECT_TRUE(alice->windowActive);
    EXPECT_EQ(content->prepares, 1);
    const auto link = linkOf(operation);
    EXPECT_EQ(link.origin().host, "127.0.0.2");
    // The link carries the keys of the discovery identity, not those of the account.
    EXPECT_TRUE(link.keys().same(InvitationKeys::fromIdentity(alice->discovery->publicKeys())));

    // Closing the run also ends the in-person window that the opening began, as the last check
    // shows.
    run(awaited(operation->close()));
    EXPECT_TRUE(content->retired());
    EXPECT_GE(content->closes, 1);
    EXPECT_FALSE(alice->windowActive);
}

TEST_F(TransportAppInvitationsTest, ASecondOpeningWhileOneRunsIsRefusedAndLeavesItRunning) {
    auto content = std::make_shared<GatedContent>();
    SharedResult<void> gate;
    // Holds the first opening inside its preparation, so the second opening and the join meet it
    // halfway.
    content->gate = gate;
    // Turned into a shared result so that the opening proceeds while the test goes on, and can be
    // awaited later.
    auto first = SharedResult<std::shared_ptr<AppInvitationRun>>::fromTask(open(*alice, content));
    ASSERT_TRUE(test::runTask(test::waitUntil(timers, [&] { return content->prepares == 1; })));
    EXPECT_TRUE(alice->entries->invitationOpening());
    test::expectTaskError<StateError>(open(*alice), "Invitation opening");
    test::expectTaskError<StateError>(
        alice->entries->joinAppInvitation(AppInvitationQr::parse(otherLink()), {}, {}), "Invitation opening");
    // Releasing the gate shows that the two refused attempts left the first one unharmed.
    gate.complete();
    auto operation = run(awaited(first));
    EXPECT_TRUE(operation->current());
    EXPECT_FALSE(alice->entries->invitationOpening());
}

// Each case breaks one condition of an otherwise valid side, so a refusal can be traced to that
// condition.
TEST_F(TransportAppInvitationsTest, TheParentMustHoldBeforeAnythingOpens) {
    struct Case {
        const char* name;
        std::function<void(Side&)> change;
        TransportAppInvitations::Check current;
    };
    const std::vector<Case> cases = {
        {"closed", [](Side& s) { s.closed = true; }, {}},
        {"in the background", [](Side& s) { s.foreground = false; }, {}},
        {"may not communicate", [](Side& s) { s.communicate = false; }, {}},
        {"no age gate", [](Side& s) { s.ageGate = false; }, {}},
        {"age decision not settled", [](Side& s) { s.ageSettled = false; }, {}},
        {"caller no longer wants it", [](Side&) {}, [] { return false; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new side for each case, so that no state carries over. The fixture's teardown does not
        // know it, which is why its transport is disposed at the end of the loop.
        Side side(timers, "Carol", "127.0.0.4");
        c.change(side);
        test::expectTaskError<StateError>(open(side, nullptr, c.current), kLocalInvitationUnavailable);
        // A refusal must leave nothing behind: no opening in progress, no window and no current
        // run.
        EXPECT_FALSE(side.entries->invitationOpening());
        EXPECT_FALSE(side.windowActive);
        EXPECT_EQ(side.entries->currentInvitation(), nullptr);
        run(side.lan.transport->dispose());
    }
}

TEST_F(TransportAppInvitationsTest, ReservationsAndMissingNetworksAreRefusedWithTheirErrors) {
    auto reservation = std::make_shared<HotspotLanReservation>(
        *alice->lan.transport, []() -> QCoro::Task<void> { co_return; }, []() -> QCoro::Task<void> { co_return; });
    // With a reservation, a missing address set and an empty one are refused alike.
    for (const auto& addresses :
         {std::optional<std::set<std::string>>(), std::optional<std::set<std::string>>(std::set<std::string>{})}) {
        test::expectTaskError<StateError>(
            alice->entries->openAppInvitation(std::make_shared<GatedContent>(), addresses, reservation, {}, {}),
            kTemporaryNetworkAddressRequired);
    }
    EXPECT_FALSE(alice->entries->invitationOpening());

    // Removes the transport behind the port while the device itself keeps running.
    alice->withLan = false;
    test::expectTaskError<UnsupportedError>(open(*alice), kLocalNetworkUnavailable);
    // Its close cannot reach a LAN transport either: the run stays ended.
    const auto& left = alice->entries->currentInvitation();
    EXPECT_TRUE(left == nullptr || left->isEnded());
    EXPECT_FALSE(alice->windowActive);
    EXPECT_FALSE(alice->entries->invitationOpening());
}

TEST_F(TransportAppInvitationsTest, AJoinOverLoopbackEndsVerifiedAndTheInvitationEndsWithTheWindow) {
    auto hosted = run(open(*alice));
    auto joined = join(linkOf(hosted));
    ASSERT_EQ(bob->entries->currentInvitation(), joined);
    QPointer<SecureSession> session = bob->lan.sessions.front();

    // The contact: only once bound, consented both ways, verified, with
    // conversation consent and secure-ready, under the announced fingerprint.
    bob->knownFingerprintOf = [](const PeerProfile& profile) { return MeshIdentity::publicId(*profile.identity); };
    // Every condition is met in this view; each case below takes one away and must lose the
    // contact.
    InvitationSessionView ready;
    ready.consented = true;
    ready.peerVerified = true;
    ready.conversationConsent = true;
    ready.secureReady = true;
    struct Case {
        const char* name;
        std::function<void(InvitationSessionView&)> change;
    };
    const std::vector<Case> missing = {
        {"binding pending", [](auto& v) { v.bindingPending = true; }},
        {"not consented", [](auto& v) { v.consented = false; }},
        {"peer not verified", [](auto& v) { v.peerVerified = false; }},
        {"no conversation consent", [](auto& v) { v.conversationConsent = false; }},
        {"not secure-ready", [](auto& v) { v.secureReady = false; }},
    };
    for (const auto& c : missing) {
        SCOPED_TRACE(c.name);
        // Reset before each change, so the cases do not add up.
        bob->sessionView = ready;
        c.change(bob->sessionView);
        EXPECT_EQ(bob->entries->appInvitationContact(joined), std::nullopt);
    }
    bob->sessionView = ready;
    // With every flag set, a recorded fingerprint that differs from the announced identity must
    // still block the contact.
    bob->knownFingerprintOf = [](const PeerProfile&) { return std::string(64, '0'); };
    EXPECT_EQ(bob->entries->appInvitationContact(joined), std::nullopt);
    bob->knownFingerprintOf = [](const PeerProfile& profile) { return MeshIdentity::publicId(*profile.identity); };
    const auto contact = bob->entries->appInvitationContact(joined);
    ASSERT_TRUE(contact.has_value());
    EXPECT_EQ(contact->id, session->peerProfile()->id);
    // Another run's question is not answered.
    EXPECT_EQ(bob->entries->appInvitationContact(hosted), std::nullopt);
    EXPECT_TRUE(alice->entries->appInvitationRequests(hosted).empty());

    // Ending Bob's window ends the joined invitation; the verified session stays.
    bob->endWindow(std::nullopt);
    // The run is retired by asynchronous work that the window's end sets off, so the result has to
    // be waited for.
    ASSERT_TRUE(test::runTask(test::waitUntil(timers, [&] { return bob->entries->currentInvitation() == nullptr; })));
    EXPECT_TRUE(joined->isClosed());
    ASSERT_TRUE(session);
    EXPECT_TRUE(session->isVerified());
    EXPECT_EQ(session->state(), SessionState::connected);
    // The session alone is not enough: once the run is no longer current, its contact is not
    // answered.
    EXPECT_EQ(bob->entries->appInvitationContact(joined), std::nullopt);
}

TEST_F(TransportAppInvitationsTest, ARotationRetiresAJoinedInvitationButNotAnOpenedOne) {
    auto hosted = run(open(*alice));
    auto joined = run(bob->entries->joinAppInvitation(linkOf(hosted), {}, {}));

    // Both sides rotate, so the different outcomes come from having joined or opened and not from
    // who rotated.
    for (Side* side : {alice.get(), bob.get()}) {
        side->discovery = std::make_shared<const MeshIdentity>(MeshIdentity::create());
    }
    // Virtual time alone would not do here, because closing the run also waits on the sockets.
    ASSERT_TRUE(settleUntil([&] { return bob->entries->currentInvitation() == nullptr; }));
    EXPECT_TRUE(joined->isEnded());
    EXPECT_EQ(alice->entries->currentInvitation(), hosted);
    EXPECT_TRUE(hosted->current());
    // The opened invitation itself follows the identity: it serves no more.
    const auto started = run(awaited(hosted->start()));
    const auto host = std::get<std::shared_ptr<LanInvitationHost>>(started);
    EXPECT_FALSE(host->invitation()->live());
}

TEST_F(TransportAppInvitationsTest, AnOpenedInvitationEndsWithTheWindowOnlyWhenEndedWithoutAToken) {
    auto hosted = run(open(*alice));
    const std::uint64_t own = alice->generation;
    // Calls the entries directly and leaves the window and its generation alone, which separates
    // the effect of the flag from that of the window.
    alice->entries->inPersonWindowEnded(true);
    // Gives a retirement time to run if one was wrongly started; without it the checks below could
    // pass too early.
    advance(10ms);
    EXPECT_EQ(alice->entries->currentInvitation(), hosted);
    EXPECT_TRUE(hosted->current());

    // The same end without a token closes the run, and the generation has moved on from the one it
    // held.
    alice->endWindow(std::nullopt);
    ASSERT_TRUE(test::runTask(test::waitUntil(timers, [&] { return alice->entries->currentInvitation() == nullptr; })));
    EXPECT_TRUE(hosted->isClosed());
    EXPECT_NE(alice->generation, own);
}

// Alice has no native here, so her backend port answers none. The approval would say yes, so the
// refusals do not come from it.
TEST_F(TransportAppInvitationsTest, WithoutAHotspotTheSharingNetworkIsUnavailable) {
    const auto approve = [](std::function<bool()>, SharedResult<void>) -> QCoro::Task<bool> { co_return true; };
    test::expectTaskError<StateError>(alice->entries->openAppSharingNetwork(approve, {}, {}, {}),
                                      kSharingNetworkPlatformUnavailable);
    EXPECT_FALSE(alice->entries->sharingNetworkOpening());
    EXPECT_FALSE(alice->entries->sharingNetworkOwned());

    alice->withLan = false;
    test::expectTaskError<UnsupportedError>(alice->entries->openAppSharingNetwork(approve, {}, {}, {}),
                                            kLocalNetworkUnavailable);
    // The transport is put back so that the busy fast lane is the one obstacle left.
    alice->withLan = true;
    alice->fastLaneAttempt = true;
    test::expectTaskError<StateError>(alice->entries->openAppSharingNetwork(approve, {}, {}, {}), kLocalNetworkInUse);
}

TEST_F(TransportAppInvitationsTest, ThePermissionPromptKeepsTheNetworkAndTheBackgroundEndsIt) {
    alice->native = std::make_shared<HostingNative>();
    std::vector<std::string> events;
    const auto approve = [&events](std::function<bool()>, SharedResult<void>) -> QCoro::Task<bool> {
        events.push_back("approve");
        co_return true;
    };
    std::shared_ptr<AppSharingHotspot> told;
    // Runs through approval, the permission prompt and hosting; the prompt sends the background
    // and foreground notices while the network is being opened.
    auto network = run(alice->entries->openAppSharingNetwork(
        approve, {}, [&](const auto& created) { told = created; }, {}));
    EXPECT_EQ(told, network);
    EXPECT_EQ(events, std::vector<std::string>{"approve"});
    // Set during the prompt: the network was still held although the entries had just been told of
    // the background.
    EXPECT_TRUE(alice->permissionWhileOwned);
    EXPECT_TRUE(network->current());
    EXPECT_TRUE(alice->entries->sharingNetworkOwned());
    EXPECT_EQ(network->network()->ssid(), "UlvoxenShare");

    // Held: another network, or an invitation not for its reservation.
    test::expectTaskError<StateError>(alice->entries->openAppSharingNetwork(approve, {}, {}, {}), kLocalNetworkInUse);
    test::expectTaskError<StateError>(open(*alice), kSharingNetworkAlreadyOwned);

    // The same notice as during the prompt, but with no prompt waiting, so this time it ends the
    // network.
    alice->foreground = false;
    alice->entries->uiForegroundChanged(false);
    ASSERT_TRUE(settleUntil([&] { return !alice->entries->sharingNetworkOwned(); }));
    EXPECT_EQ(alice->entries->currentSharingNetwork(), nullptr);
    // The native was really told to stop; clearing the entry alone would not raise this count.
    EXPECT_GE(alice->native->stops, 1);
}

TEST_F(TransportAppInvitationsTest, AFailedRetirementRaisesTheConnectionProblem) {
    auto hosted = run(open(*alice));
    // The LAN transport is gone by the time the invitation closes.
    alice->withLan = false;
    // Ending the window starts the retirement, and its close then finds no LAN transport.
    alice->endWindow(std::nullopt);
    ASSERT_TRUE(test::runTask(test::waitUntil(timers, [&] { return alice->entries->connectionProblem.value(); })));
    EXPECT_FALSE(alice->warnings.empty());
    // The failed run stays the current one instead of being dropped. The teardown therefore tries
    // to close it again, still without a transport, and ignores the error.
    EXPECT_EQ(alice->entries->currentInvitation(), hosted);
}

}  // namespace
}  // namespace ulvox::transport
