// The link and the peer of a profile move over loopback on virtual time:
// codes per address, the scan and the connection, the one comparison code
// both sides show, confirmation and the fingerprint, a decline, the owner's
// guard withdrawing for good, and the one session a link allows.
#include "ulvox_transport/migration/profile_migration_link.h"

#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/migration/profile_migration_binding.h"
#include "ulvox_protocol/migration/profile_migration_transfer_code.h"
#include "ulvox_transport/migration/testing/profile_migration_bed.h"

namespace ulvox {
namespace {

using test::awaitVoid;

class ProfileMigrationLinkTest : public test::MigrationBed {};

TEST_F(ProfileMigrationLinkTest, ShowsOneCodePerAddressAndBothSidesCompareOneCode) {
    // SetUp already opened this link on one address. open() closes that link, forgets its peers
    // and starts again with two addresses, hence the two codes below.
    open(receiver, {"127.0.0.2", "127.0.0.4"});
    const auto codes = run(receiver.link->showCodes());
    ASSERT_EQ(codes.size(), 2u);
    for (const auto& code : codes) {
        SCOPED_TRACE(code);
        const auto link = ProfileMigrationTransferCode::parse(code);
        // Both codes carry the same invitation keys, those of the link's identity, although the
        // code strings differ.
        EXPECT_TRUE(link.keys().same(InvitationKeys::fromIdentity(receiver.link->identity()->publicKeys())));
    }
    EXPECT_NE(codes[0], codes[1]);
    // Asking again while the invitation lives gives the same codes.
    EXPECT_EQ(run(receiver.link->showCodes()), codes);

    // The second code is scanned here because pairUp() always takes the first. This proves that
    // the other address accepts a connection too.
    auto scanned = run(source.link->scan(codes.at(1)));
    ASSERT_TRUE(waitFor([&] { return receiver.peers.size() == 1; }));
    auto incoming = receiver.peers.at(0);
    ASSERT_TRUE(waitFor([&] { return scanned->code() && incoming->code(); }));
    EXPECT_EQ(*scanned->code(), *incoming->code());
    EXPECT_FALSE(scanned->confirmed());
    EXPECT_FALSE(incoming->fingerprint());
    EXPECT_FALSE(scanned->fingerprint());

    // One yes is not enough: with the source's answer alone, neither confirmed() nor fingerprint()
    // changes on its side until the receiver agrees as well.
    run(scanned->compareCode(true));
    EXPECT_FALSE(scanned->confirmed());
    EXPECT_FALSE(scanned->fingerprint());
    run(incoming->compareCode(true));
    ASSERT_TRUE(waitFor([&] { return scanned->confirmed() && incoming->confirmed(); }));
    // Each side's fingerprint names the other device's endpoint.
    EXPECT_EQ(incoming->fingerprint(),
              ProfileMigrationBinding::fingerprint(source.link->endpoint()->identity()->publicKeys()));
    EXPECT_EQ(scanned->fingerprint(),
              ProfileMigrationBinding::fingerprint(receiver.link->endpoint()->identity()->publicKeys()));
    EXPECT_EQ(scanned->fingerprint()->size(), 32u);
    // The comparison is over once both sides are confirmed, so a further answer is an error and
    // not a harmless repeat.
    test::expectTaskError<StateError>(scanned->compareCode(true), kProfileMigrationCodeUnavailable);

    // Packets pass both ways while confirmed.
    std::vector<Bytes> received;
    QObject::connect(incoming.get(), &ProfileMigrationPeer::packetReceived,
                     [&](const Bytes& packet) { received.push_back(packet); });
    run(scanned->send(toBytes("hello")));
    ASSERT_TRUE(waitFor([&] { return received.size() == 1; }));
    EXPECT_EQ(received[0], toBytes("hello"));
}

TEST_F(ProfileMigrationLinkTest, ACodeWithoutThePrefixIsRefusedAndTheLinkStaysOpen) {
    const auto codes = run(receiver.link->showCodes());
    const std::string link = codes.at(0).substr(ProfileMigrationTransferCode::kPrefix.size());
    // The bare link, a leading space and an upper-case prefix all fail, so the prefix must match
    // exactly, with no trimming and no case folding.
    for (const std::string& bad : {link, " " + codes[0], "ULVOX-PROFILE-TRANSFER:" + link}) {
        SCOPED_TRACE(bad);
        test::expectTaskError<FormatError>(source.link->scan(bad), ProfileMigrationTransferCode::kCodeRequired);
    }
    EXPECT_TRUE(source.link->current());
    // A full pairing says more than current(): three refused scans have not used up the one
    // session the source's link allows.
    const auto paired = pairUp();
    const auto scanned = paired.first;
    const auto incoming = paired.second;
    EXPECT_TRUE(scanned->code());
}

TEST_F(ProfileMigrationLinkTest, ADeclineClosesTheSession) {
    const auto paired = pairUp();
    const auto scanned = paired.first;
    const auto incoming = paired.second;
    std::vector<SessionState> states;
    // Connected before the decline, so that the change to closed is recorded even if the state has
    // moved on by the time the wait below looks.
    QObject::connect(scanned.get(), &ProfileMigrationPeer::stateChanged,
                     [&](SessionState state) { states.push_back(state); });
    run(incoming->compareCode(false));
    ASSERT_TRUE(waitFor([&] { return scanned->state() != SessionState::pairing; }));
    EXPECT_FALSE(scanned->confirmed());
    EXPECT_FALSE(incoming->confirmed());
    EXPECT_NE(std::find(states.begin(), states.end(), SessionState::closed), states.end());
    // The side that did not decline loses its comparison as well, with the same error that a late
    // answer gets after a confirmation.
    test::expectTaskError<StateError>(scanned->compareCode(true), kProfileMigrationCodeUnavailable);
}

TEST_F(ProfileMigrationLinkTest, AGuardTurningFalseWithdrawsForGood) {
    const auto paired = pairUp();
    const auto scanned = paired.first;
    const auto incoming = paired.second;
    confirm(scanned, incoming);
    std::vector<Bytes> received;
    QObject::connect(incoming.get(), &ProfileMigrationPeer::packetReceived,
                     [&](const Bytes& packet) { received.push_back(packet); });

    // The guard installed by open() reads side.wanted at each call, so this assignment takes
    // effect without telling the link. Once current() has seen false, setting the flag back to
    // true revives nothing; the owner needs a new link.
    receiver.wanted = false;
    EXPECT_FALSE(receiver.link->current());
    receiver.wanted = true;
    EXPECT_FALSE(receiver.link->current());
    EXPECT_FALSE(incoming->confirmed());
    EXPECT_FALSE(incoming->code());
    EXPECT_FALSE(incoming->fingerprint());
    test::expectTaskError<StateError>(incoming->send(toBytes("late")), kProfileMigrationCodeUnavailable);
    test::expectTaskError<StateError>(receiver.link->showCodes(), kProfileMigrationWithdrawn);
    // A stub code is enough here: the error reports the withdrawal and not the code's form, unlike
    // the FormatError that an open link gives for a bad prefix.
    test::expectTaskError<StateError>(receiver.link->scan("ulvox-profile-transfer:x"), kProfileMigrationWithdrawn);
    test::expectTaskError<StateError>(incoming->compareCode(true), kProfileMigrationCodeUnavailable);

    // What the source still sends is not passed on.
    if (scanned->confirmed()) {
        // The source may or may not have heard that the receiver withdrew, so a send that succeeds
        // and one that fails with an Error are both accepted. What counts is that the receiver's
        // peer passes nothing on.
        try {
            run(scanned->send(toBytes("unheard")));
        } catch (const Error&) {
        }
    }
    // Pending work runs first; without this the empty list could just mean that the packet had not
    // come yet.
    settle();
    EXPECT_TRUE(received.empty());

    // A link whose guard is false from the start never opens.
    bool wanted = false;
    const auto endpoint = run(ProfileMigrationEndpoint::create());
    test::expectTaskError<StateError>(ProfileMigrationLink::open(timers, endpoint, [&] { return wanted; }),
                                      kProfileMigrationWithdrawn);
}

TEST_F(ProfileMigrationLinkTest, OneSessionAtMostAndCloseEndsTheLink) {
    // Taken before pairUp(), which asks for the codes again and gets the same ones while the
    // invitation lives. The third device therefore scans the very code the source used.
    const auto codes = run(receiver.link->showCodes());
    const auto paired = pairUp();
    const auto scanned = paired.first;
    const auto incoming = paired.second;
    // A third device scanning the same code gets no session of this link.
    test::MigrationSide third;
    open(third, {"127.0.0.5"});
    bool refused = false;
    try {
        auto late = run(third.link->scan(codes.at(0)));
        // A refusal may show in two ways: scan() throws, or it returns a peer whose comparison
        // code does not appear before the wait gives up. Either one sets refused.
        refused = !waitFor([&] { return late->code().has_value(); });
    } catch (const Error&) {
        refused = true;
    }
    EXPECT_TRUE(refused);
    EXPECT_EQ(receiver.peers.size(), 1u);
    // TearDown closes just the receiver and the source. This link's guard and its peerOpened
    // handler refer to the local `third`, so it is closed before that goes out of scope.
    run(awaitVoid(third.link->close()));

    // Closing the peer closes its link, and both calls hand back the same shared result, so
    // waiting on one covers the other.
    const auto first = incoming->close();
    const auto second = receiver.link->close();
    EXPECT_TRUE(first.sameAs(second));
    run(awaitVoid(first));
    EXPECT_FALSE(receiver.link->current());
    EXPECT_TRUE(receiver.link->transport().isDisposed());
    test::expectTaskError<StateError>(receiver.link->showCodes(), kProfileMigrationWithdrawn);
    ASSERT_TRUE(waitFor([&] { return scanned->state() != SessionState::pairing; }));
    EXPECT_EQ(receiver.peers.size(), 1u);
}

}  // namespace
}  // namespace ulvox
