// The transfer page's ports over the real wire between two in-process
// devices on loopback: the receiver's codes, the source's scan, one
// comparison code on both, the states the page hears, the channel opened
// only once confirmed, frames seen by kind before and after their receipt,
// and the results of a page that withdrew.
#include "ulvoxen_app/app/profile_transfer_wire.h"

#include <gtest/gtest.h>

#include "test_support/expect_error.h"
#include "ulvoxen_app/app/profile_migration_kept_transfer.h"
#include "ulvoxen_app/app/profile_migration_wire_transfer.h"
#include "ulvoxen_app/kernel/app_services.h"
#include "ulvoxen_app/storage/testing/fake_secure_key_store.h"

#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/mesh_identity.h"
#include "ulvox_protocol/migration/profile_migration_frame.h"
#include "ulvox_transport/migration/profile_migration_channel.h"
#include "ulvox_transport/test_support/lan_test_support.h"

namespace ulvox {
namespace {

using Kind = ProfileTransferFrame::Kind;

// Turns a shared result into a task that the test can run or expect an error from. The result is
// taken by value, so the coroutine holds it for the whole wait.
template <typename T>
QCoro::Task<T> awaitShared(SharedResult<T> result) {
    co_return co_await result;
}

// One device of the page's side: its wire, its page's current check and
// what its link and channel told it.
struct TransferDevice {
    TransferDevice(TimerFactory& timers, std::string address) : addresses{std::move(address)} {
        ProfileMigrationLinkSettings settings;
        // The page may go while the host lists its addresses.
        settings.interfaceAddresses = [this]() -> QCoro::Task<std::vector<std::string>> {
            // The hook runs in the middle of making the codes, before the addresses are handed
            // back, which lets a test change the page's state at that exact moment.
            if (whileListing) whileListing();
            co_return std::vector<std::string>(addresses);
        };
        settings.listLoopbackAliases = true;
        wire = std::make_unique<ProfileTransferWire>(timers, settings);
    }
    // The returned function reads the flag at each call, so clearing presented withdraws a page
    // whose link is already open.
    std::function<bool()> current() {
        return [this] { return presented; };
    }
    ProfileTransferChannelCallbacks callbacks() {
        ProfileTransferChannelCallbacks made;
        made.incoming = [this](const ProfileTransferFrame& frame) {
            // Kind and body are noted before the refusal is decided, so a refused frame still
            // shows up in incoming but not in accepted.
            incoming.push_back(frame.kind);
            bodies.push_back(frame.body);
            if (refuse && frame.kind == *refuse) return SharedResult<void>::failed(StateError("Refused frame"));
            return SharedResult<void>::completed();
        };
        made.accepted = [this](const ProfileTransferFrame& frame) { accepted.push_back(frame.kind); };
        made.failed = [this](std::exception_ptr) { ++failures; };
        return made;
    }

    std::vector<std::string> addresses;
    std::function<void()> whileListing;
    std::unique_ptr<ProfileTransferWire> wire;
    bool presented = true;
    std::shared_ptr<ProfileTransferLink> link;
    std::vector<std::shared_ptr<ProfileTransferPeer>> peers;
    // Kept with the device so that the listening goes on after openLink() has returned.
    ProfileTransferStream<std::shared_ptr<ProfileTransferPeer>>::Subscription listening;
    std::vector<ProfileTransferSessionState> states;
    ProfileTransferStream<ProfileTransferSessionState>::Subscription watching;
    std::vector<Kind> incoming;
    std::vector<Bytes> bodies;
    std::vector<Kind> accepted;
    // Frames of this kind fail their step: no receipt goes back.
    std::optional<Kind> refuse;
    int failures = 0;
};

class ProfileTransferWireTest : public test::AsyncTest {
protected:
    // The links are closed while the fixture can still run tasks, so this comes before the base
    // class's own teardown. A device that never opened a link has a null one and is skipped.
    void TearDown() override {
        for (auto* device : {&receiver, &source}) {
            if (device->link) run(awaitShared(device->link->close()));
        }
        test::AsyncTest::TearDown();
    }

    // Makes a new endpoint for each link. It replaces the device's link without closing the
    // earlier one, so a test that connects twice closes the old link first.
    std::shared_ptr<ProfileTransferLink> openLink(TransferDevice& device) {
        const auto endpoint = run(ProfileTransferWire::createEndpoint());
        device.link = run(awaitShared(device.wire->openLink(endpoint, device.current())));
        // The listener is set before any code is shown, so the peer made by the other device's
        // scan is noted. It holds the device by reference.
        device.listening = device.link->peers().listen(
            [&device](const std::shared_ptr<ProfileTransferPeer>& peer) { device.peers.push_back(peer); });
        return device.link;
    }

    // Each device has one slot for this subscription, so watching a second peer replaces the
    // first.
    void watch(TransferDevice& device, const std::shared_ptr<ProfileTransferPeer>& peer) {
        device.watching = peer->states().listen(
            [&device](const ProfileTransferSessionState& state) { device.states.push_back(state); });
    }

    bool waitFor(std::function<bool()> condition) {
        return test::runTask(test::waitUntil(timers, std::move(condition)));
    }

    // Two loopback addresses let both devices live in one process and still differ by address. The
    // timers belong to the base class and so exist before the devices take them.
    TransferDevice receiver{timers, "127.0.0.2"};
    TransferDevice source{timers, "127.0.0.3"};
};

TEST_F(ProfileTransferWireTest, TwoDevicesCompareOneCodeAndCarryFramesOnceConfirmed) {
    openLink(receiver);
    const auto codes = run(awaitShared(receiver.link->showCodes()));
    // Each device lists a single address, and one address gives one code.
    ASSERT_EQ(codes.size(), 1u);
    // Searching backwards from position 0 can match only at the very start, so a result of 0 means
    // that the code begins with the prefix.
    EXPECT_EQ(codes[0].rfind(kTransferCodePrefix, 0), 0u);

    openLink(source);
    const auto scanned = run(awaitShared(source.link->scan(codes[0])));
    // The scan returns the source's peer directly, but the receiver learns of its own peer through
    // the listener, possibly later, so the test has to wait for it.
    ASSERT_TRUE(waitFor([&] { return receiver.peers.size() == 1; }));
    const auto incoming = receiver.peers[0];
    watch(source, scanned);
    watch(receiver, incoming);
    // The comparison code is not there as soon as the peers are. Both sides need one before they
    // can be compared or answered.
    ASSERT_TRUE(waitFor([&] { return scanned->code() && incoming->code(); }));
    EXPECT_EQ(scanned->code(), incoming->code());
    // The other device's fingerprint is withheld until the code is confirmed; the same call gives
    // 32 bytes further down.
    EXPECT_FALSE(scanned->fingerprint());
    test::expectError<StateError>([&] { ProfileTransferWire::openChannel(scanned, source.callbacks()); },
                                  ProfileMigrationChannel::kNotConfirmed);

    // Each side answers for itself, and the channels are opened only after both peers report that
    // they are confirmed.
    run(awaitShared(scanned->compareCode(true)));
    run(awaitShared(incoming->compareCode(true)));
    ASSERT_TRUE(waitFor([&] { return scanned->confirmed() && incoming->confirmed(); }));
    // The whole list is searched because other states may come after verified.
    EXPECT_NE(std::find(source.states.begin(), source.states.end(), ProfileTransferSessionState::verified),
              source.states.end());
    ASSERT_TRUE(scanned->fingerprint());
    EXPECT_EQ(scanned->fingerprint()->size(), 32u);

    const auto sending = ProfileTransferWire::openChannel(scanned, source.callbacks());
    const auto taking = ProfileTransferWire::openChannel(incoming, receiver.callbacks());
    // The channel underneath lets the test send single frames by hand, without the steps of a real
    // transfer.
    const auto wire = ProfileTransferWire::channelOf(*sending);
    ASSERT_TRUE(wire);
    const Bytes id(18, 3);
    const auto account = MeshIdentity::create();
    // The binding repeats what the other frames say: the same transfer id, the fingerprint the
    // offer carries and the digest the prepared frame carries. Its receiver is the fingerprint the
    // source learned by confirming.
    const auto binding = ProfileMigrationBinding::create(id, ProfileMigrationBinding::fingerprint(account.publicKeys()),
                                                         *scanned->fingerprint(), Bytes(32, 4), 0);
    // The frames follow the order of a real move. Records 0, 1 and 2 are the profile, the contact
    // and the message, the file part belongs to record 2, and the prepared frame counts 3 records.
    const std::vector<ProfileMigrationFrame> frames{
        ProfileMigrationOffer::create(id, binding.accountFingerprint()),
        ProfileMigrationRecordPart::create(id, 0, ProfileMigrationRecordType::profile, 1, 0, Bytes(1, 1)),
        ProfileMigrationRecordPart::create(id, 1, ProfileMigrationRecordType::contact, 1, 0, Bytes(1, 1)),
        ProfileMigrationRecordPart::create(id, 2, ProfileMigrationRecordType::message, 1, 0, Bytes(1, 1)),
        ProfileMigrationFilePart::create(id, 2, 0, Bytes(5, 1)),
        ProfileMigrationPrepared::create(id, 3, Bytes(32, 4)),
        ProfileMigrationRetirement(binding),
        ProfileMigrationProof(ProfileMigrationActivation::sign(binding, account)),
    };
    // Each send is awaited before the next one starts, which keeps the frames in list order.
    for (const auto& frame : frames) run(wire->send(frame));
    // The three record parts share one frame class and are told apart by their record type, so
    // they give three different kinds.
    const std::vector<Kind> kinds{Kind::offer, Kind::profile,  Kind::contact,    Kind::message,
                                  Kind::file,  Kind::prepared, Kind::retirement, Kind::proof};
    // Waits on accepted because it is filled after incoming. Comparing the whole lists then also
    // finds a frame that came twice or out of order.
    ASSERT_TRUE(waitFor([&] { return receiver.accepted.size() == kinds.size(); }));
    EXPECT_EQ(receiver.incoming, kinds);
    EXPECT_EQ(receiver.accepted, kinds);
    EXPECT_EQ(receiver.failures, 0);

    // Closing the receiver's channel ends the move for both; no failure is told.
    run(awaitShared(taking->close()));
    // The source has not closed its own channel yet, so the closed state it sees comes from the
    // receiver's side.
    ASSERT_TRUE(
        waitFor([&] { return !source.states.empty() && source.states.back() == ProfileTransferSessionState::closed; }));
    EXPECT_EQ(receiver.failures, 0);
    run(awaitShared(sending->close()));
}

TEST_F(ProfileTransferWireTest, ARetiringSourceBindsThePreparedContentToTheReceiverAndProvesIt) {
    openLink(receiver);
    const auto codes = run(awaitShared(receiver.link->showCodes()));
    ASSERT_EQ(codes.size(), 1u);
    openLink(source);
    const auto scanned = run(awaitShared(source.link->scan(codes[0])));
    ASSERT_TRUE(waitFor([&] { return receiver.peers.size() == 1; }));
    const auto incoming = receiver.peers[0];
    ASSERT_TRUE(waitFor([&] { return scanned->code() && incoming->code(); }));
    run(awaitShared(scanned->compareCode(true)));
    run(awaitShared(incoming->compareCode(true)));
    ASSERT_TRUE(waitFor([&] { return scanned->confirmed() && incoming->confirmed(); }));
    const auto sending = ProfileTransferWire::openChannel(scanned, source.callbacks());
    const auto taking = ProfileTransferWire::openChannel(incoming, receiver.callbacks());

    const auto account = std::make_shared<const MeshIdentity>(MeshIdentity::create());
    const Bytes accountFingerprint = ProfileMigrationBinding::fingerprint(account->publicKeys());
    // The prepared content is made up and no record was sent. That is enough here, because the
    // receiver's callbacks only note the frames and check no digest.
    const auto prepared = std::make_shared<const ProfileMigrationPreparedContent>(
        ProfileMigrationPreparedContent{Bytes(18, 6), accountFingerprint, Bytes(32, 7)});
    // Built without application services and without a key store: keeping and sending the
    // retirement must work with neither.
    ProfileMigrationWireTransfer transfer{std::weak_ptr<AppServices>()};
    // Binds the prepared content to the fingerprint of the confirmed receiver and returns the
    // activation signed by the account, which retire() then sends.
    const ProfileMigrationActivation kept = run(transfer.keepRetirement(prepared, *scanned->fingerprint(), account));
    // Only a channel of the wire carries the retirement.
    test::expectTaskError<StateError>(transfer.retire(nullptr, kept), ProfileMigrationChannel::kNotConfirmed);
    // One call sends two frames, the retirement with the binding and then the proof.
    run(transfer.retire(sending, kept));
    ASSERT_TRUE(waitFor([&] { return receiver.accepted.size() == 2; }));
    EXPECT_EQ(receiver.incoming, (std::vector<Kind>{Kind::retirement, Kind::proof}));
    // The bodies are the encoded frames, noted in the same order as the kinds, so index 0 is the
    // retirement and index 1 the proof.
    const auto retirement = ProfileMigrationFrame::decode(receiver.bodies.at(0));
    // Asking a frame for another type gives a null pointer, so this is asserted before the pointer
    // is used.
    ASSERT_NE(retirement.get<ProfileMigrationRetirement>(), nullptr);
    const ProfileMigrationBinding& binding = retirement.get<ProfileMigrationRetirement>()->binding();
    EXPECT_EQ(binding.transferId(), Bytes(18, 6));
    EXPECT_EQ(binding.accountFingerprint(), accountFingerprint);
    EXPECT_EQ(binding.receiverFingerprint(), *scanned->fingerprint());
    EXPECT_EQ(binding.manifestDigest(), Bytes(32, 7));
    const auto proof = ProfileMigrationFrame::decode(receiver.bodies.at(1));
    ASSERT_NE(proof.get<ProfileMigrationProof>(), nullptr);
    // The proof carries a binding of its own, which must equal the one in the retirement frame
    // before it.
    EXPECT_EQ(proof.get<ProfileMigrationProof>()->activation().binding(), binding);
    run(awaitShared(taking->close()));
    run(awaitShared(sending->close()));
}

// The receiver stops before it confirmed the proof: the retired source
// keeps the proof (with its binding) in its key store and, once it reaches
// the receiver again, sends both again; after their receipts nothing is kept.
TEST_F(ProfileTransferWireTest, ARetiredSourceKeepsItsProofUntilTheReceiverTookIt) {
    // Connects both devices from the start and returns the two confirmed peers. Earlier links are
    // closed and the noted frames cleared, so the sizes and indexes checked afterwards count this
    // connection alone.
    const auto pair = [this] {
        for (auto* device : {&receiver, &source}) {
            if (device->link) run(awaitShared(device->link->close()));
            device->peers.clear();
            device->incoming.clear();
            device->bodies.clear();
            device->accepted.clear();
        }
        openLink(receiver);
        const auto codes = run(awaitShared(receiver.link->showCodes()));
        openLink(source);
        const auto scanned = run(awaitShared(source.link->scan(codes.at(0))));
        // EXPECT is used because ASSERT returns without a value and this lambda has one to return.
        // The at() calls then throw on an empty list instead of reading past it.
        EXPECT_TRUE(waitFor([&] { return receiver.peers.size() == 1; }));
        const auto incoming = receiver.peers.at(0);
        EXPECT_TRUE(waitFor([&] { return scanned->code() && incoming->code(); }));
        run(awaitShared(scanned->compareCode(true)));
        run(awaitShared(incoming->compareCode(true)));
        EXPECT_TRUE(waitFor([&] { return scanned->confirmed() && incoming->confirmed(); }));
        return std::make_pair(scanned, incoming);
    };
    // The desktop keyring answers on a later turn: the steps must keep what
    // they read from alive across each wait.
    for (const bool later : {false, true}) {
        SCOPED_TRACE(later ? "key store answering later" : "key store answering at once");
        const auto secrets = std::make_shared<test::FakeSecureKeyStore>();
        secrets->answersLater = later;
        ProfileMigrationWireTransfer transfer{std::weak_ptr<AppServices>(), secrets};
        const auto account = std::make_shared<const MeshIdentity>(MeshIdentity::create());
        const auto prepared = std::make_shared<const ProfileMigrationPreparedContent>(ProfileMigrationPreparedContent{
            Bytes(18, 6), ProfileMigrationBinding::fingerprint(account->publicKeys()), Bytes(32, 7)});

        // The receiver takes the binding but fails on the proof, which stands for a device that
        // stops between the two.
        receiver.refuse = Kind::proof;
        auto [scanned, incoming] = pair();
        auto sending = ProfileTransferWire::openChannel(scanned, source.callbacks());
        auto taking = ProfileTransferWire::openChannel(incoming, receiver.callbacks());
        const Bytes receiverFingerprint = *scanned->fingerprint();
        const ProfileMigrationActivation kept = run(transfer.keepRetirement(prepared, receiverFingerprint, account));
        // The proof is in the key store before anything has been sent, so a send that fails later
        // can't lose it.
        ASSERT_TRUE(secrets->entries.contains(ProfileMigrationKeptTransfer::kProofEntry));
        // The proof gets no receipt, so the call fails although the retirement before it was
        // accepted.
        EXPECT_ANY_THROW(run(transfer.retire(sending, kept)));
        EXPECT_EQ(receiver.accepted, (std::vector<Kind>{Kind::retirement}));
        ASSERT_TRUE(secrets->entries.contains(ProfileMigrationKeptTransfer::kProofEntry));
        // A copy, because the next pair() clears the list of bodies.
        const Bytes firstBinding = receiver.bodies.at(0);

        receiver.refuse.reset();
        // The peers and channels of the first connection can't be used again, so both peers are
        // replaced here and both channels right after.
        std::tie(scanned, incoming) = pair();
        sending = ProfileTransferWire::openChannel(scanned, source.callbacks());
        taking = ProfileTransferWire::openChannel(incoming, receiver.callbacks());
        // Only the channel is passed in: the binding and the proof come from the key store. True
        // means that something was kept and sent.
        EXPECT_TRUE(run(transfer.retireAgain(sending)));
        ASSERT_TRUE(waitFor([&] { return receiver.accepted.size() == 2; }));
        EXPECT_EQ(receiver.incoming, (std::vector<Kind>{Kind::retirement, Kind::proof}));
        // The same binding, and the proof over it.
        EXPECT_EQ(receiver.bodies.at(0), firstBinding);
        const auto retirement = ProfileMigrationFrame::decode(receiver.bodies.at(0));
        const auto proof = ProfileMigrationFrame::decode(receiver.bodies.at(1));
        ASSERT_NE(proof.get<ProfileMigrationProof>(), nullptr);
        // The proof is checked against the binding from the other frame and the account's public
        // keys, so the two frames must belong together and the signature must be the account's.
        EXPECT_TRUE(proof.get<ProfileMigrationProof>()->activation().verifies(
            retirement.get<ProfileMigrationRetirement>()->binding(), account->publicKeys()));
        // The entry goes only once the receiver has taken both frames; after the refused attempt
        // it was still there.
        EXPECT_FALSE(secrets->entries.contains(ProfileMigrationKeptTransfer::kProofEntry));
        // Nothing kept: nothing to send.
        EXPECT_FALSE(run(transfer.retireAgain(sending)));
        run(awaitShared(taking->close()));
        run(awaitShared(sending->close()));
    }
}

// The receiving device's kept endpoint, offer and binding through the
// transfer's own steps, over a key store that answers at once and one that
// answers on a later turn (a step whose kept-transfer object died at the
// first wait read freed memory at every start).
TEST_F(ProfileTransferWireTest, TheReceiversKeptStepsReadBackOverAKeyStoreAnsweringAtOnceOrLater) {
    for (const bool later : {false, true}) {
        SCOPED_TRACE(later ? "key store answering later" : "key store answering at once");
        const auto secrets = std::make_shared<test::FakeSecureKeyStore>();
        secrets->answersLater = later;
        ProfileMigrationWireTransfer transfer{std::weak_ptr<AppServices>(), secrets};
        const auto endpoint = run(transfer.createEndpoint());
        const auto account = MeshIdentity::create();
        // The binding names the endpoint made by this transfer, and the offer is derived from the
        // binding, so both agree on transfer id and account.
        const auto binding =
            ProfileMigrationBinding::create(Bytes(18, 0x61), ProfileMigrationBinding::fingerprint(account.publicKeys()),
                                            transfer.endpointFingerprint(*endpoint), Bytes(32, 0x07), 2);
        const auto offer = ProfileMigrationOffer::create(binding.transferId(), binding.accountFingerprint());
        // An empty key store means that nothing is kept, which is an empty result and not an
        // error.
        EXPECT_FALSE(run(transfer.keptReceiving()).has_value());

        // First stage: the endpoint and the offer are kept, and no binding is known yet.
        run(transfer.keepSealed(*endpoint, offer));
        const auto sealed = run(transfer.keptReceiving());
        ASSERT_TRUE(sealed.has_value());
        EXPECT_EQ(sealed->offer, offer);
        EXPECT_FALSE(sealed->binding.has_value());
        EXPECT_EQ(transfer.endpointFingerprint(*sealed->endpoint), transfer.endpointFingerprint(*endpoint));

        // Second stage: the endpoint is kept again, now with the binding, and reading back must
        // give that instead of the sealed state.
        run(transfer.keepReceiving(*endpoint, binding));
        const auto bound = run(transfer.keptReceiving());
        ASSERT_TRUE(bound.has_value());
        // The kept binding is optional, and comparing it with a plain binding is true only if it
        // is there and equal.
        EXPECT_EQ(bound->binding, binding);
        EXPECT_EQ(transfer.endpointFingerprint(*bound->endpoint), transfer.endpointFingerprint(*endpoint));

        run(transfer.forgetReceiving());
        // The transfer is the only writer of this store, so it must be completely empty and not
        // just lack one entry.
        EXPECT_TRUE(secrets->entries.empty());
        EXPECT_FALSE(run(transfer.keptReceiving()).has_value());
    }
}

TEST_F(ProfileTransferWireTest, AWithdrawnPageGetsNoLateResult) {
    openLink(receiver);
    // The first call succeeds, which shows that the link itself works and that the errors below
    // come from the page going away.
    EXPECT_EQ(run(awaitShared(receiver.link->showCodes())).size(), 1u);
    // The page goes while the codes are being made: they never reach it.
    receiver.whileListing = [this] { receiver.presented = false; };
    test::expectTaskError<StateError>(awaitShared(receiver.link->showCodes()), kProfileTransferWithdrawn);
    receiver.presented = true;
    test::expectTaskError<StateError>(awaitShared(receiver.link->showCodes()), kProfileTransferWithdrawn);
    // What follows the prefix is not a usable code. The expected error is still the withdrawal, so
    // that has to be noticed before the code is judged.
    test::expectTaskError<StateError>(awaitShared(receiver.link->scan("ulvox-profile-transfer:x")),
                                      kProfileTransferWithdrawn);

    // A link asked for by a page that already went never opens.
    source.presented = false;
    const auto endpoint = run(ProfileTransferWire::createEndpoint());
    test::expectTaskError<StateError>(awaitShared(source.wire->openLink(endpoint, source.current())),
                                      kProfileTransferWithdrawn);
    // An endpoint of another kind is not the wire's.
    struct Foreign final : ProfileMigrationEndpointHandle {};
    // The page check passed here is true at each call, which leaves the foreign endpoint as the
    // only reason for the refusal.
    test::expectTaskError<ArgumentError>(
        awaitShared(source.wire->openLink(std::make_shared<Foreign>(), [] { return true; })),
        "Unknown transfer endpoint");
}

}  // namespace
}  // namespace ulvox
