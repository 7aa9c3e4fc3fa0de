// Identity changes of known contacts: what a notice requires, how long a
// change is offered, the wait for a mesh renewal, the LAN renewal's address,
// retiring one change and all of them, and the queries screens ask.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "test_support/async_test.h"
#include "ulvox_async/shared_result.h"
#include "ulvoxen_app/transport_service/contacts/contact_identity_changes.h"
#include "ulvoxen_app/contact_book/book/contact_state.h"

namespace ulvox::test {
namespace {

using namespace std::chrono_literals;
using transport::CheckedSession;
using transport::ContactIdentityChanges;
using transport::IdentityChangeCheck;
using transport::IdentityChangeHooks;
using transport::IdentityChangeNotice;
using transport::LanServiceRecord;

// Virtual time counts from here: the now hook adds the timers' time, so the age of a notice and
// the waiting timers move together when a test advances.
const ProtocolTime kStart{std::chrono::seconds(1767225600)};
// 44 base64 characters that decode to 32 bytes.
const std::string kRecipient = std::string(43, 'A') + "=";

// Profiles of different aliases differ in id, name and signing key but share the recipient key, so
// a test that needs another recipient has to pass one.
PeerProfile aliasProfile(const std::string& alias) {
    PeerProfile profile;
    profile.id = alias;
    profile.name = "Peer " + alias;
    ValueMap identity;
    identity.set("signing", "signing-" + alias);
    identity.set("recipient", kRecipient);
    profile.identity = identity;
    return profile;
}

// Each call returns a new object, even for the same answer. Cancelling compares the object and not
// what it answers, so a test that wants to cancel must keep the check it accepted with.
IdentityChangeCheck standing(bool answer = true) {
    return std::make_shared<const std::function<std::optional<bool>()>>([answer] { return answer; });
}

// The hooks read these fields when called, so a test changes the world by assigning to them. They
// are public because the row lambdas outside the fixture set them too.
class IdentityChangeWorld : public AsyncTest {
public:
    void SetUp() override {
        hooks.closed = [this] { return closed; };
        hooks.hasUi = [this] { return ui; };
        hooks.uiForeground = [this] { return foreground; };
        // Visibility is captured as a check that still reads the field later, so content hidden
        // after the capture is noticed.
        hooks.captureVisibleContent = [this] { return std::function<bool()>([this] { return visible; }); };
        hooks.canCommunicate = [this] { return communicate; };
        hooks.localDeviceId = [this] { return deviceId; };
        hooks.contactsRestricted = [this] { return restricted; };
        hooks.blocked = [this](const std::string& id) { return blocked.contains(id); };
        hooks.now = [this] { return kStart + timers.now(); };
        // Only a contact with a known identity has a name; any other id gives nullopt.
        hooks.contactName = [this](const std::string& id) -> std::optional<std::string> {
            if (!state.knownIdentities.value().contains(id)) return std::nullopt;
            return "Name " + id;
        };
        hooks.meshPeerProfile = [this](const std::string& alias) -> std::optional<PeerProfile> {
            const auto found = meshPeers.find(alias);
            if (found == meshPeers.end()) return std::nullopt;
            return found->second;
        };
        // Route and profile come from the same map, so erasing an alias from meshPeers takes both
        // away at once.
        hooks.hasRoute = [this](const std::string& alias) { return meshPeers.contains(alias); };
        // An empty function means that there is no in-person link. Otherwise the check stays live
        // and turns false once the alias leaves egress. The learned route hook below follows the
        // same pattern.
        hooks.inPersonEgress = [this](const std::string& alias) -> std::function<bool()> {
            if (!egress.contains(alias)) return {};
            return [this, alias] { return egress.contains(alias); };
        };
        hooks.captureLearnedRoute = [this](const std::string& alias) -> std::function<bool()> {
            if (!learned.contains(alias)) return {};
            return [this, alias] { return learned.contains(alias); };
        };
        hooks.lanAvailable = [this] { return lanAvailable; };
        hooks.lanServices = [this] { return services; };
        hooks.lanServiceStill = [](const std::string&, const LanServiceRecord&) { return true; };
        // Records the address and finishes at once without an error, so a LAN renewal succeeds as
        // soon as it is tried.
        hooks.lanConnect = [this](IdentityChangeHooks::LanRenewal renewal) -> QCoro::Task<void> {
            lanRenewals.push_back(renewal.address);
            co_return;
        };
        // The request is recorded before it is answered, so a refused one appears in requested as
        // well.
        hooks.requestMeshPeer = [this](std::string alias, bool inPerson, std::optional<ProtocolTime>,
                                       std::shared_ptr<void>) -> QCoro::Task<bool> {
            requested.push_back({alias, inPerson});
            co_return grantRequests;
        };
        hooks.removeRequest = [this](const std::string& alias) { removedRequests.push_back(alias); };
        // The contact counts as under way until the returned function is called, which lets a test
        // see whether a change released its hold.
        hooks.beginContactIdentityChange = [this](const std::string& contactId) {
            underWay.insert(contactId);
            return std::function<void()>([this, contactId] { underWay.erase(contactId); });
        };
        hooks.inPersonAdditionActive = [this] { return inPersonActive; };
        changes = std::make_unique<ContactIdentityChanges>(state, hooks, timers);
    }
    // The manager uses the state, the hooks and the timers, so it is destroyed while all three
    // still exist.
    void TearDown() override {
        changes.reset();
        AsyncTest::TearDown();
    }

    // A contact "c<n>" known with its old fingerprint, reachable under the
    // alias "a<n>".
    std::string contact(int n) {
        // For n = 1 this makes contact c1 with fingerprint old-c1 and a mesh peer a1. The map is
        // copied, changed and assigned back as a whole, so contacts from earlier calls are kept.
        const std::string id = "c" + std::to_string(n);
        auto known = state.knownIdentities.value();
        known.set(id, "old-" + id);
        state.knownIdentities = std::move(known);
        meshPeers["a" + std::to_string(n)] = aliasProfile("a" + std::to_string(n));
        return id;
    }

    // A session that meets the consent rule; rows and tests then change single fields.
    static CheckedSession mutual(bool lanDirect = false) {
        CheckedSession session;
        // The key serves as an address that tells sessions apart, not as text: another test uses
        // the address of an int.
        session.key = &kRecipient;
        session.mutualManualConsent = true;
        session.lanDirect = lanDirect;
        return session;
    }

    // Reports that contact c<n> appeared under alias a<n> with new-c<n> in place of old-c<n>, the
    // fingerprint that contact() stored.
    void notice(int n, CheckedSession session = mutual(), const std::string& recipient = kRecipient) {
        const std::string id = "c" + std::to_string(n);
        changes->noticeIdentityChange(session, aliasProfile("a" + std::to_string(n)), id, "old-" + id, "new-" + id,
                                      recipient);
    }

    // Starts the acceptance and returns at once, so a test can advance the time or cancel while it
    // waits. The notice is looked up here and must be the recorded object, since a copy is
    // refused.
    SharedResult<bool> accept(const std::string& contactId, IdentityChangeCheck check = standing(),
                              transport::IdentityChangeCancelled onCancelled = {}) {
        return SharedResult<bool>::fromTask(
            changes->acceptContactIdentityChange(changes->contactIdentityChange(contactId), check, onCancelled));
    }

    struct Requested {
        std::string alias;
        bool inPerson;
        bool operator==(const Requested&) const = default;
    };

    // State and hooks are declared before the manager that is built on them, so they also outlive
    // it when the fixture is destroyed.
    ContactState state;
    IdentityChangeHooks hooks;
    std::unique_ptr<ContactIdentityChanges> changes;
    bool closed = false;
    bool ui = true;
    bool foreground = true;
    bool visible = true;
    bool communicate = true;
    bool restricted = false;
    bool lanAvailable = true;
    bool grantRequests = true;
    bool inPersonActive = false;
    std::string deviceId = "me";
    std::set<std::string> blocked;
    std::map<std::string, PeerProfile> meshPeers;
    std::set<std::string> egress;
    std::set<std::string> learned;
    std::vector<LanServiceRecord> services;
    std::vector<std::string> lanRenewals;
    std::vector<Requested> requested;
    std::vector<std::string> removedRequests;
    // Contacts whose change was begun and not yet released.
    std::set<std::string> underWay;
};

// --- notices -------------------------------------------------------------------------

struct NoticeRefusal {
    const char* name;
    std::function<void(IdentityChangeWorld&, CheckedSession&)> arrange;
};

// GoogleTest finds this by argument-dependent lookup and prints the row's name in place of its raw
// bytes.
void PrintTo(const NoticeRefusal& refusal, std::ostream* out) { *out << refusal.name; }

class NoticeRefusalTest : public IdentityChangeWorld, public ::testing::WithParamInterface<NoticeRefusal> {};

// Starts from a notice that would be recorded and breaks one condition, so each row proves that
// its own condition is required.
TEST_P(NoticeRefusalTest, RecordsNothing) {
    contact(1);
    CheckedSession session = mutual();
    GetParam().arrange(*this, session);
    // Taken after the row's change, because a row may edit the state itself; only what the notice
    // does is measured.
    const auto revision = state.pairingRevision();
    notice(1, session);
    EXPECT_EQ(changes->presentedCount(), 0u);
    EXPECT_EQ(state.pairingRevision(), revision);
}

const std::vector<NoticeRefusal> kNoticeRefusals = {
    NoticeRefusal{"no mutual manual consent", [](auto&, auto& s) { s.mutualManualConsent = false; }},
    NoticeRefusal{"no user interface", [](auto& w, auto&) { w.ui = false; }},
    NoticeRefusal{"in the background", [](auto& w, auto&) { w.foreground = false; }},
    NoticeRefusal{"content not visible", [](auto& w, auto&) { w.visible = false; }},
    NoticeRefusal{"not a known contact",
                  [](auto& w, auto&) {
                      // Undoes the part of contact() that made c1 known and leaves its mesh peer
                      // in place, so the missing identity is the only reason for the refusal.
                      auto known = w.state.knownIdentities.value();
                      known.erase("c1");
                      w.state.knownIdentities = std::move(known);
                  }},
    NoticeRefusal{"restricted without an in-person link", [](auto& w, auto&) { w.restricted = true; }}};

// GoogleTest allows only letters, digits and underscores in these names, so "no user interface"
// becomes no_user_interface. The cast is needed because isalnum is undefined for negative char
// values.
std::string refusalName(const ::testing::TestParamInfo<NoticeRefusal>& row) {
    std::string name = row.param.name;
    std::replace_if(
        name.begin(), name.end(), [](char c) { return !std::isalnum(static_cast<unsigned char>(c)); }, '_');
    return name;
}

INSTANTIATE_TEST_SUITE_P(IdentityChanges, NoticeRefusalTest, ::testing::ValuesIn(kNoticeRefusals), refusalName);

// At the limit of 16 the new change is dropped and none of the older ones gives way: c16 is still
// offered while c17 gives null.
TEST_F(IdentityChangeWorld, SixteenChangesAreOfferedAndTheSeventeenthIsNot) {
    for (int n = 1; n <= 17; ++n) {
        contact(n);
        notice(n);
    }
    EXPECT_EQ(changes->presentedCount(), 16u);
    EXPECT_EQ(changes->contactIdentityChange("c17"), nullptr);
    ASSERT_NE(changes->contactIdentityChange("c16"), nullptr);
    EXPECT_EQ(changes->contactIdentityChange("c16")->contactName, "Name c16");
    // A second session of the same contact records nothing new.
    const auto first = changes->contactIdentityChange("c1");
    // The object has to stay the same, not just equal, because an acceptance is valid only for the
    // very notice the screen was given.
    notice(1);
    EXPECT_EQ(changes->contactIdentityChange("c1"), first);
}

TEST_F(IdentityChangeWorld, AChangeIsGoneAfterTwoMinutes) {
    contact(1);
    notice(1);
    // The offer still stands at 119 seconds and is gone at exactly 120.
    advance(119s);
    EXPECT_EQ(changes->contactIdentityChangeNotices().size(), 1u);
    advance(1s);
    EXPECT_TRUE(changes->contactIdentityChangeNotices().empty());
    EXPECT_EQ(changes->presentedCount(), 0u);
}

// One change is only offered and the other is already accepted and waiting for its renewal;
// retiring has to end both.
TEST_F(IdentityChangeWorld, TheBackgroundRetiresEveryChangeAndStalesCapturedRetries) {
    contact(1);
    contact(2);
    notice(1);
    notice(2);
    // Without a learned route the acceptance would fail at once, and there would be no waiting
    // change to retire.
    learned.insert("a2");
    const auto waiting = accept("c2");
    ASSERT_TRUE(changes->accepted("c2"));
    const auto token = state.contactPresentationToken;
    changes->retireContactIdentityChanges();
    EXPECT_TRUE(changes->contactIdentityChangeNotices().empty());
    EXPECT_FALSE(changes->accepted("c2"));
    // A new token is what makes retries captured under the old one stale.
    EXPECT_NE(state.contactPresentationToken, token);
    settle();
    // The waiting acceptance ends with false and is not left hanging, and no mesh request goes out
    // afterwards.
    ASSERT_TRUE(waiting.isFinished());
    EXPECT_FALSE(waiting.value());
    EXPECT_TRUE(requested.empty());
}

// --- acceptance ----------------------------------------------------------------------

TEST_F(IdentityChangeWorld, AcceptedAtTenSecondsTheRenewalWaitsUntilThirty) {
    contact(1);
    notice(1);
    // The learned route is what lets an early acceptance wait; the next test leaves it out and
    // fails at once.
    learned.insert("a1");
    advance(10s);
    const auto notice = changes->contactIdentityChange("c1");
    const auto accepting = accept("c1");
    EXPECT_TRUE(changes->isWaitingForContactIdentityChange(notice));
    EXPECT_TRUE(changes->isSendingContactIdentityChange(notice));
    // The thirty seconds run from the notice and not from the acceptance: 10 + 19 = 29 is still
    // too early, and one more second sends the request.
    advance(19s);
    EXPECT_FALSE(accepting.isFinished());
    EXPECT_TRUE(requested.empty());
    advance(1s);
    ASSERT_TRUE(accepting.isFinished());
    EXPECT_TRUE(accepting.value());
    EXPECT_EQ(requested, (std::vector<Requested>{{"a1", false}}));
    // Sending is over once the request is granted, but the contact stays under way, because the
    // renewal itself has yet to arrive.
    EXPECT_FALSE(changes->isSendingContactIdentityChange(notice));
    EXPECT_TRUE(underWay.contains("c1"));
}

TEST_F(IdentityChangeWorld, AcceptedWithoutALearnedRouteItFailsAtOnce) {
    contact(1);
    notice(1);
    // The same ten seconds as in the test before, but with no learned route to wait on.
    advance(10s);
    const auto accepting = accept("c1");
    ASSERT_TRUE(accepting.isFinished());
    EXPECT_FALSE(accepting.value());
    EXPECT_FALSE(changes->accepted("c1"));
    EXPECT_TRUE(requested.empty());
}

// Thirty seconds have already passed, so there is nothing left to wait for and no learned route is
// needed.
TEST_F(IdentityChangeWorld, AcceptedAtFortySecondsTheRenewalStartsAtOnce) {
    contact(1);
    notice(1);
    advance(40s);
    const auto accepting = accept("c1");
    ASSERT_TRUE(accepting.isFinished());
    EXPECT_TRUE(accepting.value());
    EXPECT_EQ(requested, (std::vector<Requested>{{"a1", false}}));
}

TEST_F(IdentityChangeWorld, ARefusedMeshRequestReportsTheFailureWithARetryCheck) {
    contact(1);
    notice(1);
    advance(40s);
    grantRequests = false;
    // The failure callback receives a check that tells whether trying again is allowed.
    std::function<bool()> retry;
    const auto accepting = accept("c1", standing(), [&](std::function<bool()> allowed) { retry = allowed; });
    ASSERT_TRUE(accepting.isFinished());
    EXPECT_FALSE(accepting.value());
    ASSERT_TRUE(retry);
    EXPECT_TRUE(retry());
    // The failed request released its hold on the contact; otherwise a retry would find the change
    // still under way.
    EXPECT_FALSE(underWay.contains("c1"));
    // The retry check looks at the current state each time, so blocking the contact later turns it
    // from true to false.
    blocked.insert("c1");
    EXPECT_FALSE(retry());
}

TEST_F(IdentityChangeWorld, AReplacedChangeNeverCallsOnCancelled) {
    contact(1);
    notice(1);
    advance(40s);
    int cancelled = 0;
    run(awaitResult(accept("c1", standing(), [&](std::function<bool()>) { ++cancelled; })));
    const auto change = changes->accepted("c1");
    ASSERT_TRUE(change);
    // Marking the change as replaced means that it reached its goal. Retiring it still removes the
    // accepted entry but must not report a cancellation.
    change->replaced = true;
    changes->retireIdentityChange(change, false, true);
    EXPECT_EQ(cancelled, 0);
    EXPECT_FALSE(changes->accepted("c1"));
}

TEST_F(IdentityChangeWorld, CancellingWithAnotherCheckObjectDoesNothing) {
    contact(1);
    notice(1);
    learned.insert("a1");
    advance(10s);
    const auto notice = changes->contactIdentityChange("c1");
    const auto check = standing();
    const auto accepting = accept("c1", check);
    // This check gives the same answer but is another object, so it belongs to another screen and
    // may not cancel this acceptance.
    changes->cancelPendingContactIdentityChange(notice, standing());
    EXPECT_TRUE(changes->isSendingContactIdentityChange(notice));
    changes->cancelPendingContactIdentityChange(notice, check);
    settle();
    ASSERT_TRUE(accepting.isFinished());
    EXPECT_FALSE(accepting.value());
    EXPECT_FALSE(changes->isWaitingForContactIdentityChange(notice));
}

// The time is past the wait and a route exists, so the copied notice and the check that answers
// false are the only reasons to refuse. The change stays on offer afterwards.
TEST_F(IdentityChangeWorld, AcceptanceRefusalsChangeNothing) {
    contact(1);
    notice(1);
    advance(40s);
    const auto notice = changes->contactIdentityChange("c1");
    // Another notice object, a screen that no longer stands behind it.
    auto copy = std::make_shared<const transport::ContactIdentityChangeNotice>(*notice);
    EXPECT_FALSE(run(changes->acceptContactIdentityChange(copy, standing())));
    EXPECT_FALSE(run(changes->acceptContactIdentityChange(notice, standing(false))));
    EXPECT_TRUE(changes->presented("c1"));
    EXPECT_TRUE(requested.empty());
}

// With contacts restricted, an in-person link takes the place of the ordinary routes, so the
// request has to carry the in-person flag.
TEST_F(IdentityChangeWorld, RestrictedContactsRenewInPersonAndOfferNoRetry) {
    restricted = true;
    inPersonActive = true;
    contact(1);
    egress.insert("a1");
    // The session is LAN direct, yet the change must not take the LAN route while contacts are
    // restricted.
    notice(1, mutual(true));
    ASSERT_TRUE(changes->presented("c1"));
    EXPECT_FALSE(changes->presented("c1")->lanRoute);
    advance(40s);
    std::function<bool()> retry;
    grantRequests = false;
    run(awaitResult(accept("c1", standing(), [&](std::function<bool()> allowed) { retry = allowed; })));
    EXPECT_EQ(requested, (std::vector<Requested>{{"a1", true}}));
    // The callback still gets a retry check, but one that answers false.
    ASSERT_TRUE(retry);
    EXPECT_FALSE(retry());
}

// --- the LAN renewal -----------------------------------------------------------------

LanServiceRecord lanService(const std::string& alias, std::vector<std::string> hosts) {
    LanServiceRecord service;
    service.type = "_ulvoxen._tcp";
    service.name = "device " + alias;
    service.port = 45821;
    service.hostAddresses = std::move(hosts);
    // The id attribute ties a discovered service to the peer's alias; the service name plays no
    // part in the match that the renewal test checks.
    service.attributes.emplace_back("id", alias);
    return service;
}

TEST(IdentityChangeLanAddress, SkipsLinkLocalHostsAndBracketsIPv6) {
    struct Case {
        std::vector<std::string> hosts;
        std::optional<std::string> address;
    };
    // Link-local addresses are recognised in either case, so FE80::1 is skipped and the next host
    // is taken. IPv6 hosts need brackets to keep their colons apart from the port. With no usable
    // host there is no address.
    const std::vector<Case> cases = {
        {{"192.168.1.10"}, "ws://192.168.1.10:45821/ulvox/v1"},
        {{"FE80::1", "fd00::2"}, "ws://[fd00::2]:45821/ulvox/v1"},
        {{"fe80::1"}, std::nullopt},
        {{}, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(transport::identityChangeLanAddress(lanService("a1", c.hosts)), c.address);
    }
}

TEST_F(IdentityChangeWorld, AChangeOverALanSessionRenewsOverItsDiscoveredService) {
    contact(1);
    services = {lanService("other", {"10.0.0.9"}), lanService("a1", {"fe80::1", "10.0.0.7"})};
    notice(1, mutual(true));
    // Ten seconds with no learned route would fail on the mesh. Over the LAN there is no wait, and
    // the renewal finishes at once.
    advance(10s);
    const auto accepting = accept("c1");
    ASSERT_TRUE(accepting.isFinished());
    EXPECT_TRUE(accepting.value());
    EXPECT_EQ(lanRenewals, std::vector<std::string>{"ws://10.0.0.7:45821/ulvox/v1"});
    EXPECT_TRUE(requested.empty());
    // Without a LAN transport the route check fails as such.
    lanAvailable = false;
    const auto change = changes->accepted("c1");
    ASSERT_TRUE(change);
    EXPECT_THROW(changes->identityChangeRouteCurrent(change), UnsupportedError);
}

// --- the private-peer check's side ---------------------------------------------------

TEST_F(IdentityChangeWorld, OnlyTheRenewalSessionOfAnAcceptedChangePasses) {
    contact(1);
    notice(1);
    advance(40s);
    run(awaitResult(accept("c1")));
    const auto change = changes->accepted("c1");
    ASSERT_TRUE(change);
    // Only its address matters: it stands for the session bound to the change.
    int renewal = 0;
    changes->bindRenewalSession(change, &renewal, nullptr);
    CheckedSession own = mutual();
    own.key = &renewal;
    const PeerProfile announced = aliasProfile("a1");
    EXPECT_EQ(changes->admitRenewal("c1", announced, "new-c1", &kRecipient, own, false), std::optional<bool>(true));
    // The old keys, another session, another recipient, another alias.
    EXPECT_EQ(changes->admitRenewal("c1", announced, "old-c1", &kRecipient, own, false), std::optional<bool>(false));
    EXPECT_EQ(changes->admitRenewal("c1", announced, "new-c1", &kRecipient, mutual(), false),
              std::optional<bool>(false));
    // It has the same 44 characters as the expected recipient, so the refusal is about the value
    // and not the length.
    const std::string other = std::string(42, 'B') + "==";
    EXPECT_EQ(changes->admitRenewal("c1", announced, "new-c1", &other, own, false), std::optional<bool>(false));
    EXPECT_EQ(changes->admitRenewal("c1", aliasProfile("a2"), "new-c1", &kRecipient, own, false),
              std::optional<bool>(false));
    // A contact without an accepted change is the check's own business.
    EXPECT_EQ(changes->admitRenewal("c2", announced, "new-c2", &kRecipient, own, false), std::nullopt);
}

// --- a mesh pairing joins its renewal ---------------------------------------------------

// One start of a mesh pairing with the peer under "a1" while c1's accepted
// change waits for its invite.
struct PairingStart {
    // Whether the caller hands over the change itself or leaves it to be found by the peer and the
    // awaited invite.
    bool given = false;
    bool requestedByUser = true;
    bool awaitingInvite = true;
    PeerProfile peer = aliasProfile("a1");
};

// With refused and joined both false the pairing goes on as an ordinary one that has nothing to do
// with the change; no row sets both.
struct JoinCase {
    const char* name;
    std::function<void(IdentityChangeWorld&, ContactIdentityChanges::Change&, PairingStart&)> arrange;
    bool refused;
    bool joined;
};

void PrintTo(const JoinCase& row, std::ostream* out) { *out << row.name; }

class JoinMeshPairingTest : public IdentityChangeWorld, public ::testing::WithParamInterface<JoinCase> {};

TEST_P(JoinMeshPairingTest, TakesTheChangeOrRefusesThePairing) {
    contact(1);
    notice(1);
    advance(40s);
    run(awaitResult(accept("c1")));
    auto change = changes->accepted("c1");
    ASSERT_TRUE(change);
    // Set by hand to put the change into the state in which it waits for an invite.
    change->invitePending = true;
    PairingStart start;
    // Runs last, so a row can spoil anything prepared above, including the change itself.
    GetParam().arrange(*this, change, start);
    const auto renewal = changes->joinMeshPairing(start.given ? change : nullptr, start.peer, start.requestedByUser,
                                                  start.awaitingInvite);
    EXPECT_EQ(renewal.refused, GetParam().refused);
    EXPECT_EQ(renewal.change, GetParam().joined ? change : nullptr);
    // Only a joined change stops waiting for its invite.
    EXPECT_EQ(change->invitePending, !GetParam().joined);
}

// The first two rows join and the next three leave the pairing alone. The rest refuse it, because
// the pairing names or matches the change but one of the change's conditions no longer holds.
const std::vector<JoinCase> kJoinCases = {
    JoinCase{"the change given", [](auto&, auto&, auto& s) { s.given = true; }, false, true},
    JoinCase{"the change waiting on the awaited invite", [](auto&, auto&, auto&) {}, false, true},
    JoinCase{"no invite awaited", [](auto&, auto&, auto& s) { s.awaitingInvite = false; }, false, false},
    JoinCase{"a pairing the user did not ask for", [](auto&, auto&, auto& s) { s.requestedByUser = false; }, false,
             false},
    JoinCase{"the change waits on another peer", [](auto&, auto&, auto& s) { s.peer = aliasProfile("a2"); }, false,
             false},
    JoinCase{"the change given to a pairing the user did not ask for",
             [](auto&, auto&, auto& s) {
                 // Without the change given, a pairing the user did not ask for is merely left
                 // alone; handing it the change turns that into a refusal.
                 s.given = true;
                 s.requestedByUser = false;
             },
             true, false},
    JoinCase{"the change has its session",
             [](auto&, auto& c, auto&) { c->renewalSession = &kRecipient; }, true, false},
    JoinCase{"the change was retired",
             [](auto&, auto& c, auto& s) {
                 // The change is passed explicitly, so being retired leads to a refusal and not
                 // just to a search that finds nothing.
                 s.given = true;
                 c->retired = true;
             },
             true, false},
    JoinCase{"the change lost its route", [](auto& w, auto&, auto&) { w.meshPeers.erase("a1"); }, true, false},
    JoinCase{"the screen no longer stands behind it",
             [](auto&, auto& c, auto&) { c->acceptCurrent = standing(false); }, true, false},
    JoinCase{"the peer shows other keys under the alias",
             [](auto&, auto&, auto& s) {
                 // The alias matches, but the signing key differs from the one in the notice, so
                 // this could be someone else using the alias.
                 s.given = true;
                 s.peer.identity->set("signing", "signing-other");
             },
             true, false},
    JoinCase{"the peer shows another alias",
             [](auto&, auto&, auto& s) {
                 // Another alias alone is no concern of the change, as an earlier row shows; it is
                 // refused here because the change was given.
                 s.given = true;
                 s.peer = aliasProfile("a2");
             },
             true, false}};

INSTANTIATE_TEST_SUITE_P(Rows, JoinMeshPairingTest, ::testing::ValuesIn(kJoinCases),
                         [](const ::testing::TestParamInfo<JoinCase>& row) {
                             std::string name;
                             for (const char c : std::string(row.param.name)) {
                                 // Turns each character GoogleTest does not accept in a test name
                                 // into an underscore, as refusalName() does for the notice rows.
                                 name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
                             }
                             return name;
                         });

// --- completion ----------------------------------------------------------------------

TEST_F(IdentityChangeWorld, InPersonCompletionHoldsOnceTheContactIsReplacedAndAuthorized) {
    contact(1);
    notice(1);
    const auto notice = changes->contactIdentityChange("c1");
    // Captured while the change is still offered and asked again later, so it has to keep working
    // after the change is retired.
    const auto completed = changes->captureInPersonContactChangeCompletion(notice);
    EXPECT_FALSE(completed());
    bool authorized = false;
    // Assigned after the manager was built, so this relies on the manager reading the fixture's
    // hooks and not an earlier copy.
    hooks.isAuthorizedContact = [&](const std::string&) { return authorized; };
    const auto change = changes->presented("c1");
    // Builds the finished state by hand: the change is marked replaced, its two generations match
    // those in the state, and the new fingerprint is both known and verified.
    change->replaced = true;
    change->contactGeneration = 1;
    change->verificationGeneration = 1;
    state.contactGenerations["c1"] = 1;
    state.verificationGenerations["c1"] = 1;
    auto known = state.knownIdentities.value();
    known.set("c1", "new-c1");
    state.knownIdentities = known;
    state.verifiedIdentities = known;
    changes->retireIdentityChange(change, false);
    // Everything but the authorization is in place, so this false and the true after it single out
    // that last condition.
    EXPECT_FALSE(completed());
    authorized = true;
    EXPECT_TRUE(completed());
    // Equal contents are not enough here either: the check made from a copied notice stays false
    // though the original now holds.
    const auto other = std::make_shared<const transport::ContactIdentityChangeNotice>(*notice);
    EXPECT_FALSE(changes->captureInPersonContactChangeCompletion(other)());
}

}  // namespace
}  // namespace ulvox::test
