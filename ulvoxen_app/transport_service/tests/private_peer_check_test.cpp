// The private-peer check over a real contact book: which peers it admits,
// when a changed identity is offered to the user, and how an accepted
// change lets only its own renewal session through.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "ulvoxen_app/transport_service/testing/transport_service_fixture.h"
#include "ulvoxen_app/transport_service/contacts/contact_identity_changes.h"
#include "ulvoxen_app/transport_service/contacts/private_peer_check.h"

namespace ulvox::test {
namespace {

using namespace std::chrono_literals;
using transport::CheckedSession;
using transport::ContactIdentityChanges;
using transport::IdentityChangeHooks;

// What one row checks: the announced and authenticated profiles, the
// session, and the flags.
struct PeerCheckInput {
    // The side checked against the announcing alias; `aliasProfile` has another id than the
    // contact it was befriended with, so the two profiles differ even for a well-known peer.
    PeerProfile announced;
    PeerProfile authenticated;
    bool automatic = false;
    CheckedSession session;
    bool allowInPerson = false;
};

// Fixture with one befriended contact and hooks that answer yes, so a refusal comes from what a
// row changes and not from the surroundings. Its members are public because the row lambdas reach
// them from outside the class.
class PrivatePeerCheckTableTest : public TransportServiceFixture {
public:
    // The service has to be built and initialized before `befriend` can use it, and befriended
    // before a row can present the contact as known.
    void SetUp() override {
        build();
        initialize();
        befriend(aliasProfile(), contact.profile());
        hooks.closed = [] { return false; };
        hooks.hasUi = [] { return true; };
        hooks.uiForeground = [] { return true; };
        hooks.captureVisibleContent = [] { return std::function<bool()>([] { return true; }); };
        hooks.canCommunicate = [] { return true; };
        // Read through `this` at each call, so a row can still turn the restriction on after
        // `SetUp` has run.
        hooks.contactsRestricted = [this] { return changesRestricted; };
        // Looks up `service` at call time rather than capturing the book, which lets the same
        // hooks serve a service that is built again later.
        hooks.blocked = [this](const std::string& id) { return service->contactBook().blocked(id); };
        hooks.now = [this] { return service->now(); };
        hooks.contactName = [](const std::string&) { return std::optional<std::string>("Bob"); };
        // Knows the one alias; any other id gets no profile.
        hooks.meshPeerProfile = [this](const std::string& alias) -> std::optional<PeerProfile> {
            if (alias != aliasDevice.id()) return std::nullopt;
            return aliasProfile();
        };
        hooks.hasRoute = [](const std::string&) { return true; };
        hooks.inPersonEgress = [](const std::string&) { return std::function<bool()>([] { return true; }); };
        hooks.requestMeshPeer = [](std::string, bool, std::optional<ProtocolTime>, std::shared_ptr<void>) {
            return PairingHooks::answer(true);
        };
        hooks.inPersonAdditionActive = [] { return true; };
        // Created last, once every hook above is filled and the contact state exists.
        changes = std::make_unique<ContactIdentityChanges>(service->contactState(), hooks, timers);
    }
    // `changes` was made from the service's contact state and the timers, so it goes before the
    // base fixture takes them down.
    void TearDown() override {
        changes.reset();
        TransportServiceFixture::TearDown();
    }

    PeerProfile aliasProfile() const {
        PeerProfile alias;
        alias.id = aliasDevice.id();
        alias.name = "Bob";
        alias.identity = aliasDevice.publicKeys();
        return alias;
    }
    // The contact authenticating with the keys of another device.
    PeerProfile changedContact() const {
        // Only the keys are swapped. The id stays the contact's own, which makes this a changed
        // identity and not a stranger.
        PeerProfile changed = contact.profile();
        changed.identity = renewedDevice.publicKeys();
        return changed;
    }
    // `key` is an address that tells sessions apart; nothing here reads what it points to.
    static CheckedSession mutualSession(const void* key) {
        CheckedSession session;
        session.key = key;
        session.mutualManualConsent = true;
        return session;
    }
    PeerCheckInput known() const {
        PeerCheckInput input;
        input.announced = aliasProfile();
        input.authenticated = contact.profile();
        // Uses `ownSession`, the same key that `acceptChange` binds to the renewal. A row with the
        // old keys therefore fails for its keys, not for its session.
        input.session = mutualSession(&ownSession);
        return input;
    }
    // The session is `otherSession` by default, so a row that wants the renewal session must set
    // the key itself. A given recipient replaces that one entry of the authenticated keys and
    // leaves the announced profile alone.
    PeerCheckInput changed(std::optional<std::string> recipient = std::nullopt) const {
        PeerCheckInput input;
        input.announced = aliasProfile();
        input.authenticated = changedContact();
        input.session = mutualSession(&otherSession);
        if (recipient) input.authenticated.identity->set("recipient", *recipient);
        return input;
    }

    void blockContact() { run(awaitResult(blacklist->add(contact.profile().id))); }

    // A new check is made for each call, so whatever carries over from one call to the next lives
    // in the service or in `changes`.
    bool verify(PeerCheckInput input) {
        transport::PrivatePeerCheck check{service->contactBook(), service->discoveryIdentity(), service->contactState(),
                                          changes.get()};
        return run(check.verifyPrivatePeer(input.announced, input.authenticated, input.automatic, input.session,
                                           input.allowInPerson));
    }

    // The user accepted the contact's change to the renewed device's keys,
    // and `ownSession` renews it.
    void acceptChange() {
        // This refusal is a needed step: it records the change that the next line fetches. A
        // failed ASSERT leaves only this helper, and the calling row would go on.
        ASSERT_FALSE(verify(changed()));
        const auto notice = changes->contactIdentityChange(contact.profile().id);
        ASSERT_TRUE(notice);
        advance(40s);
        const auto check = std::make_shared<const std::function<std::optional<bool>()>>([] { return true; });
        ASSERT_TRUE(run(changes->acceptContactIdentityChange(notice, check)));
        // From here on the renewal is tied to the address of `ownSession`. The rows show that the
        // same new keys under `otherSession` stay refused.
        changes->bindRenewalSession(changes->accepted(contact.profile().id), &ownSession, nullptr);
    }

    MeshIdentity aliasDevice = MeshIdentity::create();
    MeshIdentity renewedDevice = MeshIdentity::create();
    ServicePeer contact;
    IdentityChangeHooks hooks;
    std::unique_ptr<ContactIdentityChanges> changes;
    bool changesRestricted = false;
    // These two only lend their addresses as distinct session keys; their values don't matter.
    int ownSession = 0;
    int otherSession = 0;
};

struct PeerCheckRow {
    const char* name;
    // Runs on the test's own fixture after `SetUp`, so it may block the contact or accept a change
    // before it returns the input.
    std::function<PeerCheckInput(PrivatePeerCheckTableTest&)> arrange;
    bool admitted;
    // A change was offered to the user afterwards.
    bool noticed = false;
};

// Lets GoogleTest print a row by name in place of its raw bytes.
void PrintTo(const PeerCheckRow& row, std::ostream* out) { *out << row.name; }

class PeerCheckRowTest : public PrivatePeerCheckTableTest, public ::testing::WithParamInterface<PeerCheckRow> {};

TEST_P(PeerCheckRowTest, AdmitsOrRefuses) {
    const PeerCheckInput input = GetParam().arrange(*this);
    EXPECT_EQ(verify(input), GetParam().admitted);
    // Looked up after the check. Rows that call `acceptChange` already have a notice by then, and
    // the lookup still finds it, so they expect true whether or not the session is admitted.
    EXPECT_EQ(changes->contactIdentityChange(contact.profile().id) != nullptr, GetParam().noticed);
}

// 43 characters carry 258 bits, which is 32 bytes and two spare bits. With its padding such a text
// has 44 characters, so this one is a character short and the next one a character long.
const std::string kRecipient43(43, 'A');
const std::string kRecipient45 = std::string(43, 'A') + "==";
// 44 characters that decode to 33 bytes.
const std::string kRecipientOf33Bytes(44, 'A');

// Leaves the session at its defaults, without a key or consent set here.
PeerCheckInput profiles(PeerProfile announced, PeerProfile authenticated, bool automatic = false) {
    PeerCheckInput input;
    input.announced = std::move(announced);
    input.authenticated = std::move(authenticated);
    input.automatic = automatic;
    return input;
}

const std::vector<PeerCheckRow> kPeerCheckRows = {
    PeerCheckRow{"TheKnownFingerprint", [](auto& t) { return t.known(); }, true},
    PeerCheckRow{"ANewcomer",
                 [](auto&) {
                     ServicePeer stranger;
                     PeerProfile alias = stranger.profile();
                     // Gives the alias an id of its own, so the announced and authenticated ids
                     // differ as they do for the befriended contact.
                     alias.id = MeshIdentity::create().id();
                     return profiles(alias, stranger.profile());
                 },
                 true},
    PeerCheckRow{"AChangedFingerprintIsRefusedAndOffered", [](auto& t) { return t.changed(); }, false, true},
    PeerCheckRow{"AChangeWithoutMutualConsentIsNotOffered",
                 [](auto& t) {
                     auto input = t.changed();
                     // The one difference from the row above; the peer is refused either way, but
                     // now no notice appears.
                     input.session.mutualManualConsent = false;
                     return input;
                 },
                 false},
    PeerCheckRow{"ARecipientOf43Characters", [](auto& t) { return t.changed(kRecipient43); }, false},
    PeerCheckRow{"ARecipientOf45Characters", [](auto& t) { return t.changed(kRecipient45); }, false},
    PeerCheckRow{"ARecipientOfAnotherDecodedLength", [](auto& t) { return t.changed(kRecipientOf33Bytes); }, false},
    PeerCheckRow{"ABlockedContact",
                 [](auto& t) {
                     // The input is that of the first row, which is admitted, so the block alone
                     // turns the result.
                     t.blockContact();
                     return t.known();
                 },
                 false},
    PeerCheckRow{"AnAutomaticSessionOfAnUnrecognizedPeer",
                 [](auto&) {
                     ServicePeer stranger;
                     // The last argument marks the session as automatic, unlike the newcomer
                     // above, who is admitted.
                     return profiles(stranger.profile(), stranger.profile(), true);
                 },
                 false},
    PeerCheckRow{"DuringAnAcceptedChangeItsRenewalSession",
                 [](auto& t) {
                     t.acceptChange();
                     auto input = t.changed();
                     // `changed` brings the new keys under `otherSession`; swapping in the bound
                     // key completes the pair that the accepted change lets through.
                     input.session.key = &t.ownSession;
                     return input;
                 },
                 true, true},
    PeerCheckRow{"DuringAnAcceptedChangeAnotherSessionWithTheNewKeys",
                 [](auto& t) {
                     t.acceptChange();
                     // New keys, but still under `otherSession`, which was never bound.
                     return t.changed();
                 },
                 false, true},
    PeerCheckRow{"DuringAnAcceptedChangeTheOldKeys",
                 [](auto& t) {
                     t.acceptChange();
                     // The reverse case: the bound session key with the contact's former keys.
                     return t.known();
                 },
                 false, true},
    PeerCheckRow{"UnderTheRestrictionTheRenewalWithCodeApproval",
                 [](auto& t) {
                     // Set before accepting, which shows that the restriction doesn't stop the
                     // acceptance itself. This row and the next two differ only in code approval
                     // and `allowInPerson`; both are needed.
                     t.changesRestricted = true;
                     t.acceptChange();
                     auto input = t.changed();
                     input.session.key = &t.ownSession;
                     input.session.codeApprovalRequired = true;
                     input.allowInPerson = true;
                     return input;
                 },
                 true, true},
    PeerCheckRow{"UnderTheRestrictionTheRenewalWithoutCodeApproval",
                 [](auto& t) {
                     t.changesRestricted = true;
                     t.acceptChange();
                     auto input = t.changed();
                     input.session.key = &t.ownSession;
                     input.allowInPerson = true;
                     return input;
                 },
                 false, true},
    PeerCheckRow{"UnderTheRestrictionTheRenewalNotInPerson",
                 [](auto& t) {
                     t.changesRestricted = true;
                     t.acceptChange();
                     auto input = t.changed();
                     input.session.key = &t.ownSession;
                     input.session.codeApprovalRequired = true;
                     return input;
                 },
                 false, true}};

// GoogleTest needs unique suffixes of letters, digits and underscores, so row names must keep to
// that.
std::string rowName(const ::testing::TestParamInfo<PeerCheckRow>& row) { return row.param.name; }

INSTANTIATE_TEST_SUITE_P(PrivatePeerCheck, PeerCheckRowTest, ::testing::ValuesIn(kPeerCheckRows), rowName);

TEST_F(PrivatePeerCheckTableTest, ContactsRestrictedAdmitANewcomerOnlyInPerson) {
    // Must go before the service closes, since it was built on that service's contact state.
    changes.reset();
    closeService();
    // Set before the new service is built and initialized, so the service starts out restricted.
    // `changesRestricted` stays false, so the refusal below doesn't come from that hook.
    restrict = true;
    services = std::make_unique<AppServices>();
    build();
    initialize();
    ServicePeer stranger;
    PeerCheckInput input = profiles(stranger.profile(), stranger.profile());
    changes = std::make_unique<ContactIdentityChanges>(service->contactState(), hooks, timers);
    EXPECT_FALSE(verify(input));
    // The same input again with only this flag turned, so being in person decides the result.
    input.allowInPerson = true;
    EXPECT_TRUE(verify(input));
}

}  // namespace
}  // namespace ulvox::test
