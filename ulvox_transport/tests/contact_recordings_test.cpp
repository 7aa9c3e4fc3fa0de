// In-person contact recordings and identity replacement: the compare-and-
// swap writes of the contact book over real secure sessions (Alice records
// Bob while both sessions wait for the users' confirmation), against an
// in-memory store that matches, writes, reads back and puts the old record
// back, and that can fail, hold or be overwritten by another writer.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ulvox_protocol/crypto.h"
#include "ulvox_protocol/encoding.h"
#include "ulvox_protocol/iso_time.h"
#include "ulvox_async/cancellation.h"
#include "ulvox_transport/discovery/discovery_identity.h"
#include "ulvox_transport/test_support/discovery_test_support.h"
#include "ulvox_transport/test_support/secure_session_test_support.h"

namespace ulvox {
namespace {

using namespace std::chrono_literals;

using test::settled;

// The fingerprint of the identity keys in a profile's JSON.
std::string identityFingerprint(const Value& profile) { return MeshIdentity::publicId(profile["identity"].asMap()); }

// Alice's side of a recording, run over a real session pair. The usual order is readyToRecord,
// stage, confirmBoth, bindRecorded: staging stores a marker for the session, and binding turns it
// into a contact once both users have confirmed. Tests compare what the discovery identity holds
// in memory with what the store holds, since the two may differ while a write is under way or
// after one has failed.
class ContactRecordingTest : public test::SessionPairTest {
protected:
    // Waits for the user's tap, confirms, then holds the session in its
    // recording state until the test lets it connect.
    struct Recorder {
        // Completing it stands for the user's tap: the recording callback goes on and calls
        // confirm.
        SharedResult<void> tapped;
        // While this is open the callback has not returned, which keeps the session from reaching
        // the connected state.
        SharedResult<void> done;
    };

    ContactRecordingTest()
        : aliceIdentity(std::make_shared<MeshIdentity>(MeshIdentity::create())),
          store(std::make_unique<test::FakeIdentityStore>(timers, aliceIdentity)) {
        // Alice's sessions prove the identity her discovery identity keeps.
        alice.device = aliceIdentity;
        // The id and the keys are replaced together, so that the profile Alice sends names the
        // same identity as her device.
        alice.privateProfile.id = aliceIdentity->id();
        alice.privateProfile.identity = aliceIdentity->publicKeys();
    }

    // Opens the identity with the store's own swap writes. A derived fixture that needs other
    // write functions overrides this.
    void SetUp() override { discovery = open(store->saveContactSnapshot(), store->saveRecordedContact()); }

    // Lets callbacks that still wait run to their end before the base class takes the sessions
    // down. Some tests have completed these results already, so complete() has to accept a second
    // call.
    void TearDown() override {
        for (Recorder* recorder : {&aliceRecorder, &bobRecorder}) {
            recorder->tapped.complete();
            recorder->done.complete();
        }
        test::SessionPairTest::TearDown();
    }

    // The identity gets two kinds of write: saveIdentity for ordinary changes, and the two
    // functions passed in for the compare-and-swap writes of staging, replacing and binding.
    std::unique_ptr<DiscoveryIdentity> open(SaveContactSnapshot saveSnapshot, SaveRecordedContact saveRecorded) {
        return run(DiscoveryIdentity::create(aliceIdentity, manual.function(), store->saveIdentity(),
                                             std::move(saveSnapshot), std::move(saveRecorded)));
    }

    static SecureSessionOptions recording(Recorder& recorder) {
        SecureSessionOptions options = SecureSessionOptions::lan(8s);
        // The recorder is captured by reference and must outlive the session. The capture itself
        // lives in the function object, not in the coroutine, so the function in the options must
        // also exist for as long as the coroutine is suspended.
        options.recordPrivateContact = [&recorder](SecureSession&, ContactConfirmation confirm) -> QCoro::Task<void> {
            co_await recorder.tapped;
            std::function<bool()> gesture = [] { return true; };
            co_await confirm(std::move(gesture));
            co_await recorder.done;
        };
        return options;
    }

    // Both users consented (with the code compared when `approve`): Alice
    // may record Bob.
    void readyToRecord(bool approve = true) {
        // Each side gets its own recorder, so both sessions stop in their recording callbacks.
        // Approving makes recordedContactCodeApproved() true later on; plain consent allows the
        // recording but leaves the codes uncompared.
        build(recording(aliceRecorder), recording(bobRecorder));
        startBoth();
        if (approve) {
            run(a->approve());
            run(b->approve());
        } else {
            run(a->consent());
            run(b->consent());
        }
        settle();
        // ASSERT_TRUE leaves just this helper, not the calling test, and compiles here because the
        // helper returns void.
        ASSERT_TRUE(a->canRecordContact());
    }

    // Both users confirmed: Alice may make Bob a contact.
    void confirmBoth() {
        // The `done` results stay open on purpose: the contact is bound while the session is still
        // recording, before it connects.
        aliceRecorder.tapped.complete();
        bobRecorder.tapped.complete();
        settle();
        ASSERT_TRUE(a->canActivateRecordedContact());
    }

    // allowTemporary decides what a failed store write means. When true, staging goes on in memory
    // and reports success; when false, the recording is removed and the store's error is returned.
    SharedResult<void> stage(bool allowTemporary = true) {
        return discovery->stageContactRecording(*a, allowTemporary, [] { return true; });
    }
    // The two flags are claims that the binding checks against the session and its staged
    // recording; they are not simply copied into the contact.
    SharedResult<void> bindRecorded(bool inPersonAuthorized = true, bool verified = true) {
        return discovery->bindRecordedContact(
            *a, inPersonAuthorized, manual.time, [] { return true; }, verified);
    }

    // Turns success or an exception into a value that can be compared. Outcome{} stands for
    // success.
    test::Outcome outcome(const SharedResult<void>& result) { return run(test::captureOutcome(result)); }

    std::string bobId() const { return bob.device->id(); }
    // This and storedMarker() read what the store holds, while record() reads memory. An absent
    // entry compares equal to an empty Value().
    Value storedContact() const { return store->storedDiscovery()["contacts"][bobId()]; }
    Value storedMarker() const { return store->storedDiscovery()["contactRecordings"][bobId()]; }
    // Null when Bob is no contact. The pointer leads into the identity's own records, so fetch it
    // again after an operation instead of keeping it.
    const ValueMap* record() const {
        const Value* found = discovery->contactRecords().find(std::string_view(bobId()));
        return found != nullptr ? found->map() : nullptr;
    }
    // Bob's record as it is written: the secret held apart, in its place.
    Value storedForm() const {
        // Dereferences record(), so the contact must exist. In memory the secret is kept outside
        // the record; without this step the comparison with the stored JSON would fail on that
        // field.
        ValueMap written = *record();
        const SecretBytes* secret = discovery->recognitionSecret(bobId());
        if (secret != nullptr) written.set("secret", base64Encode(secret->view()));
        return written;
    }

    // A contact record for Bob's id made by an earlier session.
    void bindEarlier(const MeshIdentity& keys, bool verified) {
        ContactBinding binding;
        binding.aliasProfile = bob.publicProfile;
        binding.contactProfile = bob.privateProfile;
        // Bob's contact id stays and just the keys change, which is how a test makes a record of
        // another device under the same contact. It goes through the ordinary bind, so no staged
        // recording is needed.
        binding.contactProfile.identity = keys.publicKeys();
        binding.secret = SecretBytes(crypto::randomBytes(32));
        binding.consentGestureAt = manual.time;
        binding.verified = verified;
        run(settled(discovery->bind(std::move(binding))));
    }

    test::ManualClock manual;
    std::shared_ptr<MeshIdentity> aliceIdentity;
    std::unique_ptr<test::FakeIdentityStore> store;
    // Declared after the clock and the store, whose functions it holds, so it is destroyed before
    // them.
    std::unique_ptr<DiscoveryIdentity> discovery;
    Recorder aliceRecorder;
    Recorder bobRecorder;
};

// --- staging and binding -----------------------------------------------------

TEST_F(ContactRecordingTest, StagedRecordingBecomesAContactOnceBothUsersConfirm) {
    readyToRecord();
    // Staging writes the marker alone. It ties the recording to this session's transcript and to
    // the peer's fingerprint, and no contact exists yet in the store or in memory.
    EXPECT_EQ(outcome(stage()), test::Outcome{});
    EXPECT_TRUE(discovery->hasContactRecording(bobId()));
    EXPECT_EQ(storedMarker(), Value(ValueMap{{"transcript", a->connectionId()}, {"fingerprint", bobId()}}));
    EXPECT_EQ(storedContact(), Value());
    EXPECT_EQ(record(), nullptr);

    confirmBoth();
    ASSERT_TRUE(a->recordedContactCodeApproved());
    EXPECT_EQ(outcome(bindRecorded()), test::Outcome{});
    ASSERT_NE(record(), nullptr);
    EXPECT_EQ(record()->get("verified"), Value(true));
    EXPECT_EQ(record()->get("inPersonAuthorized"), Value(true));
    EXPECT_EQ(record()->get("profile"), Value(bob.privateProfile.toJson()));
    EXPECT_EQ(record()->get("currentAlias"), Value(bob.publicProfile.id));
    EXPECT_EQ(record()->get("lastConsentGesture"), Value(isoTimeText(manual.time)));
    const SecretBytes* secret = discovery->recognitionSecret(bobId());
    ASSERT_NE(secret, nullptr);
    EXPECT_TRUE(sameBytes(secret->view(), a->recognitionSecret().view()));
    EXPECT_EQ(discovery->authenticated(bob.publicProfile.id), bob.privateProfile);
    EXPECT_FALSE(discovery->hasContactRecording(bobId()));
    EXPECT_EQ(storedContact(), storedForm());
    EXPECT_EQ(storedMarker(), Value());
    // One swap for staging and one for binding. The second adds the contact and removes the marker
    // in the same write, so the store does not pass through a state with both or neither.
    EXPECT_EQ(store->swapWrites, 2);

    aliceRecorder.done.complete();
    settle();
    EXPECT_EQ(a->state(), SessionState::connected);
    // Retiring afterwards finds nothing to retire.
    const std::size_t writes = store->writeCount();
    EXPECT_EQ(outcome(discovery->retireContactRecording(*a)), test::Outcome{});
    EXPECT_EQ(store->writeCount(), writes);
}

TEST_F(ContactRecordingTest, StagingRefusesASecondRecordingAndSessionsItCannotRecord) {
    readyToRecord();
    // The last argument says whether the recording is still wanted; a false answer refuses it
    // before anything is staged.
    EXPECT_EQ(outcome(discovery->stageContactRecording(*a, true, [] { return false; })),
              test::errorOutcome<StateError>("Contact recording unavailable"));
    // Bob's session proves Bob's device identity, not Alice's.
    EXPECT_EQ(outcome(discovery->stageContactRecording(*b, true, [] { return true; })),
              test::errorOutcome<StateError>("Contact recording unavailable"));
    EXPECT_EQ(outcome(stage()), test::Outcome{});
    const std::size_t writes = store->writeCount();
    // Even the same session cannot stage twice. The refusal writes nothing and leaves the first
    // recording in place.
    EXPECT_EQ(outcome(stage()), test::errorOutcome<StateError>("Contact recording unavailable"));
    EXPECT_EQ(store->writeCount(), writes);
    EXPECT_TRUE(discovery->hasContactRecording(bobId()));
}

TEST_F(ContactRecordingTest, ConnectedSessionCannotBeRecorded) {
    // Without recording options no callback holds the sessions back, so they connect, and a
    // connected session is past the point where it can be staged.
    build();
    connectBoth();
    EXPECT_EQ(outcome(discovery->stageContactRecording(*a, true, [] { return true; })),
              test::errorOutcome<StateError>("Contact recording unavailable"));
    EXPECT_FALSE(discovery->hasContactRecording(bobId()));
}

TEST_F(ContactRecordingTest, FailedStagingWriteRemovesTheRecordingSoItCanBeStagedAgain) {
    readyToRecord();
    const Value before = store->storedDiscovery();
    // Makes one write fail, so the second attempt below meets a working store. That attempt would
    // be refused as a second recording if the failed one had stayed in memory.
    store->failWrites = 1;
    EXPECT_EQ(outcome(stage(false)), test::errorOutcome<StateError>(test::kStoreWriteFailed));
    EXPECT_FALSE(discovery->hasContactRecording(bobId()));
    EXPECT_EQ(store->storedDiscovery(), before);

    EXPECT_EQ(outcome(stage(false)), test::Outcome{});
    EXPECT_TRUE(storedMarker().isMap());
}

TEST_F(ContactRecordingTest, RefusedStagingGoesOnInMemoryAndItsBindWritesNothing) {
    readyToRecord();
    const Value before = store->storedDiscovery();
    // The same failure as in the test before, but with a temporary recording allowed: staging
    // succeeds and the store keeps its old state.
    store->failWrites = 1;
    EXPECT_EQ(outcome(stage(true)), test::Outcome{});
    EXPECT_TRUE(discovery->hasContactRecording(bobId()));
    EXPECT_EQ(store->storedDiscovery(), before);

    confirmBoth();
    const std::size_t writes = store->writeCount();
    const int swaps = store->swapWrites;
    // The store would accept writes again by now. The bind still skips it, because the store has
    // no marker for the swap to match, and the contact exists in memory alone.
    EXPECT_EQ(outcome(bindRecorded()), test::Outcome{});
    EXPECT_EQ(store->writeCount(), writes);
    EXPECT_EQ(store->swapWrites, swaps);
    ASSERT_NE(record(), nullptr);
    EXPECT_EQ(storedContact(), Value());

    // The next ordinary write makes the contact durable.
    run(settled(discovery->setRecognition(bobId(), true)));
    EXPECT_EQ(storedContact(), storedForm());
}

TEST_F(ContactRecordingTest, BindingRefusesWhatTheRecordingDoesNotVouchFor) {
    readyToRecord(false);
    const std::size_t beforeStaging = store->writeCount();
    // The same arguments succeed at the end of this test, so the missing recording is the one
    // reason for this refusal.
    EXPECT_EQ(outcome(bindRecorded(false, false)),
              test::errorOutcome<StateError>("Original contact recording unavailable"));
    EXPECT_EQ(store->writeCount(), beforeStaging);
    ASSERT_EQ(outcome(stage()), test::Outcome{});
    confirmBoth();
    const std::size_t writes = store->writeCount();
    // The codes were not compared, so three of the four flag pairs fail and just {false, false}
    // binds. {true, false} would fail after a comparison too, since in-person authorization needs
    // verification.
    struct Case {
        bool inPersonAuthorized;
        bool verified;
    };
    // In person without verification; verified while the codes were not compared.
    for (const Case c : {Case{true, false}, Case{false, true}, Case{true, true}}) {
        EXPECT_EQ(outcome(bindRecorded(c.inPersonAuthorized, c.verified)),
                  test::errorOutcome<StateError>("Original contact recording unavailable"));
    }
    // Refused binds use nothing up: no write is made, and the recording is still there for the
    // accepted bind that follows.
    EXPECT_EQ(store->writeCount(), writes);
    EXPECT_EQ(outcome(bindRecorded(false, false)), test::Outcome{});
    EXPECT_EQ(record()->get("verified"), Value(false));
}

TEST_F(ContactRecordingTest, BindingRequiresThePresentRecordToShowTheRecordedIdentity) {
    const MeshIdentity otherDevice = MeshIdentity::create();
    bindEarlier(otherDevice, false);
    readyToRecord();
    ASSERT_EQ(outcome(stage()), test::Outcome{});
    confirmBoth();
    // The present record shows otherDevice's keys, the recording shows those of bob.device. A bind
    // does not swap one identity for another under the same contact id; that is the work of
    // replaceContact.
    EXPECT_EQ(outcome(bindRecorded()), test::errorOutcome<StateError>("Original contact recording unavailable"));
    EXPECT_EQ(identityFingerprint(record()->get("profile")), otherDevice.id());
}

TEST_F(ContactRecordingTest, SameDeviceRecordedAgainKeepsItsVerification) {
    bindEarlier(*bob.device, true);
    readyToRecord(false);
    ASSERT_EQ(outcome(stage()), test::Outcome{});
    confirmBoth();
    // The bind itself claims no verification. The earlier record has the same keys and was
    // verified, so the result stays true: a weaker recording of the same device does not lower it.
    EXPECT_EQ(outcome(bindRecorded(false, false)), test::Outcome{});
    EXPECT_EQ(record()->get("verified"), Value(true));
    EXPECT_EQ(storedContact()["verified"], Value(true));
}

TEST_F(ContactRecordingTest, ForgettingWhileTheBindIsWrittenKeepsTheContactForgotten) {
    readyToRecord();
    ASSERT_EQ(outcome(stage()), test::Outcome{});
    confirmBoth();
    // The exact stored text after staging, marker included; it is what the store must put back
    // when the bind is withdrawn.
    const std::string staged = *store->stored;
    // Stops the store after it has written the new record and before it confirms it, which leaves
    // a window for the forget.
    store->confirmGate.hold();
    const auto binding = bindRecorded();
    settle();
    ASSERT_EQ(store->confirmGate.waiting(), 1);
    // Called while the bind waits at the gate. It withdraws the bind, and its own write comes
    // after the store has restored the staged state, so the last write has neither contact nor
    // marker.
    const auto forgetting = discovery->forget(bobId());
    store->confirmGate.release();
    EXPECT_EQ(outcome(binding), test::errorOutcome<StateError>(test::kWriteNotConfirmed));
    EXPECT_EQ(outcome(forgetting), test::Outcome{});
    // The new record was written, the staged state put back, then the forget written.
    ASSERT_GE(store->written.size(), 3u);
    // The write list ends with new record, staged state, forgotten state, so the second to last
    // entry must equal the saved text.
    EXPECT_EQ(store->written[store->written.size() - 2], staged);
    EXPECT_EQ(record(), nullptr);
    EXPECT_FALSE(discovery->hasContactRecording(bobId()));
    EXPECT_EQ(storedContact(), Value());
    // The whole key is gone, not just Bob's entry: an empty set of markers is not written.
    EXPECT_FALSE(store->storedDiscovery().asMap().contains("contactRecordings"));
}

// --- retiring ----------------------------------------------------------------

TEST_F(ContactRecordingTest, RetiringNeedsTheRecordingSessionsTranscript) {
    readyToRecord();
    ASSERT_EQ(outcome(stage()), test::Outcome{});
    // Another session with Bob, connected without recording.
    auto otherLinks = InMemoryFrameLink::createPair();
    auto otherA = makeSession(alice, *otherLinks.first, true);
    auto otherB = makeSession(bob, *otherLinks.second, false);
    run(otherA->start());
    run(otherB->start());
    settle();
    run(otherA->consent());
    run(otherB->consent());
    settle();
    // Both sessions prove the same Bob, so a check of the fingerprint alone would match. The
    // connection ids differ, and that difference must protect the staged recording.
    ASSERT_EQ(otherA->peerProfile(), bob.privateProfile);
    ASSERT_NE(otherA->connectionId(), a->connectionId());

    const std::size_t writes = store->writeCount();
    // Retiring from the wrong session reports success and does nothing, so callers need not know
    // whether their session owns a recording.
    EXPECT_EQ(outcome(discovery->retireContactRecording(*otherA)), test::Outcome{});
    EXPECT_TRUE(discovery->hasContactRecording(bobId()));
    EXPECT_EQ(store->writeCount(), writes);

    // Retiring the stored recording writes the state without its marker.
    EXPECT_EQ(outcome(discovery->retireContactRecording(*a)), test::Outcome{});
    EXPECT_FALSE(discovery->hasContactRecording(bobId()));
    EXPECT_EQ(store->writeCount(), writes + 1);
    EXPECT_FALSE(store->storedDiscovery().asMap().contains("contactRecordings"));
}

TEST_F(ContactRecordingTest, RetiringARecordingThatWasNeverStoredWritesNothing) {
    readyToRecord();
    // The staging write fails, so the marker exists in memory alone. Retiring then has nothing to
    // remove from the store and just drops the recording.
    store->failWrites = 1;
    ASSERT_EQ(outcome(stage(true)), test::Outcome{});
    const std::size_t writes = store->writeCount();
    EXPECT_EQ(outcome(discovery->retireContactRecording(*a)), test::Outcome{});
    EXPECT_FALSE(discovery->hasContactRecording(bobId()));
    EXPECT_EQ(store->writeCount(), writes);
}

// --- identity replacement ----------------------------------------------------

class ContactReplacementTest : public ContactRecordingTest {
protected:
    // Bob's record from his previous device, bound under his contact id.
    void SetUp() override {
        // The base class must open the identity first, because the earlier contact is bound
        // through it.
        ContactRecordingTest::SetUp();
        bindEarlier(previousDevice, true);
        // Switches recognition off, so that a test can see whether a replacement carries the
        // setting over or resets it.
        run(settled(discovery->setRecognition(bobId(), false)));
        oldAlias = bob.publicProfile.id;
    }

    // Bob on his new device, announcing a new alias.
    ContactReplacement change() {
        // A complete replacement that is accepted as it stands. Other tests change single fields
        // of it, so a refusal points at the changed field.
        ContactReplacement replacement;
        replacement.aliasProfile = bob.publicProfile;
        replacement.aliasProfile.id = newAlias.id();
        replacement.contactProfile = bob.privateProfile;
        replacement.secret = SecretBytes(crypto::randomBytes(32));
        // Reads the member at each call instead of fixing an answer now, so a test can withdraw
        // the change while it is being stored.
        replacement.current = [this] { return wanted; };
        replacement.verified = true;
        replacement.consentGestureAt = manual.time;
        // Must be the fingerprint of the keys in contactProfile, just as oldFingerprint must be
        // that of the record now held in memory.
        replacement.newFingerprint = bob.device->id();
        replacement.onCommitted = [this] { ++committed; };
        replacement.generation = 2;
        replacement.oldFingerprint = previousDevice.id();
        return replacement;
    }

    std::string fingerprintInMemory() const { return identityFingerprint(record()->get("profile")); }

    MeshIdentity previousDevice = MeshIdentity::create();
    MeshIdentity newAlias = MeshIdentity::create();
    std::string oldAlias;
    bool wanted = true;
    int committed = 0;
};

TEST_F(ContactReplacementTest, ReplacementKeepsTheRecognitionSwitchAndDropsTheOldBindings) {
    // The starting point: the old alias still leads to the previous device's keys. After the
    // replacement it must lead nowhere, or an announcement under that alias would still count as
    // Bob.
    EXPECT_EQ(discovery->authenticated(oldAlias)->identity, previousDevice.publicKeys());
    EXPECT_EQ(outcome(discovery->replaceContact(change())), test::Outcome{});
    EXPECT_EQ(committed, 1);
    EXPECT_EQ(fingerprintInMemory(), bob.device->id());
    EXPECT_EQ(record()->get("recognitionDisabled"), Value(true));
    EXPECT_EQ(record()->get("verified"), Value(true));
    EXPECT_EQ(record()->get("inPersonAuthorized"), Value(true));
    EXPECT_EQ(record()->get("currentAlias"), Value(newAlias.id()));
    EXPECT_EQ(discovery->authenticated(oldAlias), std::nullopt);
    EXPECT_EQ(discovery->authenticated(newAlias.id()), bob.privateProfile);
    // One entry means that the new alias took the old one's place instead of being added beside
    // it.
    EXPECT_EQ(discovery->aliasBindings().size(), 1u);
    EXPECT_EQ(storedContact(), storedForm());
    EXPECT_EQ(store->storedDiscovery()["bindings"], Value(discovery->aliasBindings()));
    // Key and value are the same text here, because Bob's contact id is the id of his current
    // device. The map must hold this one pin and none for the previous device.
    EXPECT_EQ(discovery->pins(), (std::map<std::string, std::string>{{bobId(), bob.device->id()}}));
}

TEST_F(ContactReplacementTest, ReplacementRefusesChangesItCannotVouchFor) {
    const std::size_t writes = store->writeCount();
    ContactReplacement same = change();
    // Old and new are the same identity, so there is nothing to replace.
    same.oldFingerprint = same.newFingerprint;
    ContactReplacement shortSecret = change();
    // One byte short of the 32 that change() supplies.
    shortSecret.secret = SecretBytes(crypto::randomBytes(31));
    ContactReplacement stranger = change();
    // No contact is held under this id, so there is no old identity to compare with.
    stranger.contactProfile.id = "unknown";
    ContactReplacement wrongOld = change();
    // Differs from the identity in the present record, as when the caller decided on outdated
    // information.
    wrongOld.oldFingerprint = newAlias.id();
    ContactReplacement wrongNew = change();
    // Differs from the keys in the new profile, so the claimed fingerprint and the keys to be
    // stored would not belong together.
    wrongNew.newFingerprint = newAlias.id();
    ContactReplacement withoutKeys = change();
    withoutKeys.contactProfile.identity.reset();
    std::vector<ContactReplacement> cases;
    for (auto* replacement : {&same, &shortSecret, &stranger, &wrongOld, &wrongNew, &withoutKeys}) {
        // The cases are gathered through pointers and moved one at a time, because the elements of
        // a braced list can be copied but not moved out.
        cases.push_back(std::move(*replacement));
    }
    for (auto& replacement : cases) {
        EXPECT_EQ(outcome(discovery->replaceContact(std::move(replacement))),
                  test::errorOutcome<StateError>("Contact identity change unavailable"));
    }
    // The refusals come before the store is reached; memory and the commit callback are untouched
    // as well.
    EXPECT_EQ(store->writeCount(), writes);
    EXPECT_EQ(fingerprintInMemory(), previousDevice.id());
    EXPECT_EQ(committed, 0);
}

TEST_F(ContactReplacementTest, ReplacementIsPublishedOnlyAfterTheStoreReadItBack) {
    // The gate separates the write from its confirmation, so the test can look at store and memory
    // between the two.
    store->confirmGate.hold();
    const auto replacing = discovery->replaceContact(change());
    settle();
    ASSERT_EQ(store->confirmGate.waiting(), 1);
    // Written, but not yet confirmed: memory still shows the old identity.
    EXPECT_EQ(identityFingerprint(storedContact()["profile"]), bob.device->id());
    EXPECT_EQ(fingerprintInMemory(), previousDevice.id());
    EXPECT_EQ(committed, 0);
    store->confirmGate.release();
    EXPECT_EQ(outcome(replacing), test::Outcome{});
    EXPECT_EQ(fingerprintInMemory(), bob.device->id());
    EXPECT_EQ(committed, 1);
}

TEST_F(ContactReplacementTest, ReadBackMismatchPutsTheOldRecordBackAndPublishesNothing) {
    const Value before = store->storedDiscovery();
    // The write itself goes through, but what is read back does not match. The store then restores
    // the old record and does not publish, so the alias binding and the record in memory stay as
    // they were.
    store->corruptReadBack = true;
    EXPECT_EQ(outcome(discovery->replaceContact(change())), test::errorOutcome<StateError>(test::kWriteNotConfirmed));
    EXPECT_EQ(store->storedDiscovery(), before);
    EXPECT_EQ(fingerprintInMemory(), previousDevice.id());
    EXPECT_EQ(discovery->authenticated(oldAlias)->identity, previousDevice.publicKeys());
    EXPECT_EQ(committed, 0);
}

TEST_F(ContactReplacementTest, ConcurrentChangeOfTheStoredStateFailsTheSwapAndLosesNeither) {
    // Another writer stored a state in which Bob's record is gone.
    ValueMap theirs = store->storedDiscovery().asMap();
    theirs.set("contacts", ValueMap{});
    theirs.set("trusted", ValueMap{});
    // Changes the stored text behind the identity's back: memory still holds Bob's record, the
    // store does not. The swap expects the old record there and must not write over the other
    // writer's state.
    store->overwriteDiscovery(theirs);
    const std::string stored = *store->stored;

    EXPECT_EQ(outcome(discovery->replaceContact(change())),
              test::errorOutcome<StateError>(test::kOriginalStoredUnavailable));
    // Compares the raw text, which shows that the other writer's state was left alone.
    EXPECT_EQ(*store->stored, stored);
    EXPECT_EQ(fingerprintInMemory(), previousDevice.id());
    EXPECT_EQ(committed, 0);
}

TEST_F(ContactReplacementTest, ChangeThatStopsBeingWantedRetires) {
    // Withdrawn from the start, the change fails with the identity's own error. Withdrawn during
    // the write, as further down, it fails with the store's error, since by then the store has to
    // undo the write.
    wanted = false;
    EXPECT_EQ(outcome(discovery->replaceContact(change())),
              test::errorOutcome<StateError>("Contact identity change retired"));

    // Withdrawn while the store confirms: the store puts the old record back.
    wanted = true;
    const Value before = store->storedDiscovery();
    store->confirmGate.hold();
    const auto replacing = discovery->replaceContact(change());
    settle();
    wanted = false;
    store->confirmGate.release();
    EXPECT_EQ(outcome(replacing), test::errorOutcome<StateError>(test::kWriteNotConfirmed));
    EXPECT_EQ(store->storedDiscovery(), before);
    EXPECT_EQ(fingerprintInMemory(), previousDevice.id());
    EXPECT_EQ(committed, 0);
}

TEST_F(ContactReplacementTest, IdentityGoneWhileTheStoreConfirmsIsNeverReached) {
    const Value before = store->storedDiscovery();
    store->confirmGate.hold();
    const auto replacing = discovery->replaceContact(change());
    settle();
    // Destroys the identity while the store still waits at the gate. The caller gets its
    // cancellation without waiting for the gate, and the store's later callbacks must not touch
    // the destroyed object.
    discovery.reset();
    EXPECT_EQ(outcome(replacing), test::errorOutcome<OperationCancelled>(OperationCancelled::kMessage));
    // The store asks the gone identity whether the change is still wanted,
    // hears no, and puts the old record back.
    store->confirmGate.release();
    settle();
    EXPECT_EQ(store->storedDiscovery(), before);
    EXPECT_EQ(store->published, 0);
    EXPECT_EQ(committed, 0);
}

TEST_F(ContactReplacementTest, InPersonReplacementWritesOverTheRecordingsMarker) {
    readyToRecord();
    // Staged without the temporary fallback, so the marker is certain to be in the store; the
    // replacement relies on it.
    ASSERT_EQ(outcome(stage(false)), test::Outcome{});
    EXPECT_EQ(storedMarker()["fingerprint"], Value(bob.device->id()));
    // Staging did not touch the contact: it still shows the previous device.
    EXPECT_EQ(fingerprintInMemory(), previousDevice.id());
    confirmBoth();

    ContactReplacement replacement = change();
    // Naming the session makes this an in-person replacement. The pointer does not own the
    // session, and the alias, secret and discovery profile below are taken from that session
    // instead of the made-up values of change().
    replacement.session = a.get();
    replacement.aliasProfile = *a->peerHelloProfile();
    replacement.secret = a->recognitionSecret().copy();
    replacement.currentProfile = a->peerDiscoveryProfile();
    EXPECT_EQ(outcome(discovery->replaceContact(std::move(replacement))), test::Outcome{});
    EXPECT_EQ(fingerprintInMemory(), bob.device->id());
    // The replacement uses the recording up: the new contact is stored and the marker goes with
    // it, so no separate bind or retire is needed.
    EXPECT_FALSE(discovery->hasContactRecording(bobId()));
    EXPECT_EQ(storedMarker(), Value());
    EXPECT_EQ(storedContact(), storedForm());
    EXPECT_EQ(committed, 1);
}

TEST_F(ContactReplacementTest, InPersonReplacementNeedsAStoredRecordingOfTheNewIdentity) {
    readyToRecord();
    store->failWrites = 1;
    ASSERT_EQ(outcome(stage(true)), test::Outcome{});  // temporary, never stored
    confirmBoth();
    ContactReplacement replacement = change();
    // Without a session this change would be accepted, as other tests show. With one it needs a
    // marker in the store, and a recording held in memory alone does not count.
    replacement.session = a.get();
    EXPECT_EQ(outcome(discovery->replaceContact(std::move(replacement))),
              test::errorOutcome<StateError>("Contact identity change unavailable"));
}

// --- stores that do not keep their promise -----------------------------------

class MisbehavingStoreTest : public ContactRecordingTest {
protected:
    enum class Publish { never, twice };

    // Opens nothing, so `discovery` is null until a test calls openWith.
    void SetUp() override {}

    // A store that matches nothing and calls publish as told.
    void openWith(Publish publish) {
        // Stands in for both kinds of swap write. It ends normally in either mode, so with
        // Publish::never the missing callback is the caller's one sign that nothing was saved.
        auto hook = [publish, this](std::function<void()> callback) -> QCoro::Task<void> {
            ++calls;
            if (publish == Publish::twice) {
                callback();
                try {
                    // The second call is expected to throw. Catching the error here keeps its text
                    // for the test and lets the write end normally, so the first publication
                    // stands.
                    callback();
                } catch (const StateError& error) {
                    secondPublish = error.what();
                }
            }
            co_return;
        };
        // Both functions drop the snapshot and the check whether the change is still wanted, and
        // pass on the publish callback alone.
        discovery = open([hook](DiscoverySnapshot, ExpectedContactState, std::function<bool()>, std::function<void()> callback,
                                std::optional<PendingContactPair>, bool) { return hook(std::move(callback)); },
                         [hook](DiscoverySnapshot, RecordedContactWrite, std::function<bool()>, std::function<void()> callback) {
                             return hook(std::move(callback));
                         });
    }

    int calls = 0;
    std::string secondPublish;
};

TEST_F(MisbehavingStoreTest, WriteThatNeverPublishesFailsEachOperation) {
    openWith(Publish::never);
    readyToRecord();
    // A store that returns without publishing has not saved anything. allowTemporary is true here
    // and does not help: the fallback covers a write that fails, not one that ends without
    // publishing.
    EXPECT_EQ(outcome(stage()), test::errorOutcome<StateError>("Contact recording was not saved"));
    EXPECT_FALSE(discovery->hasContactRecording(bobId()));

    // Opens a new identity with no recording in memory, so the same session can be staged once
    // more.
    openWith(Publish::twice);
    ASSERT_EQ(outcome(stage()), test::Outcome{});
    EXPECT_EQ(secondPublish, "Contact recording retired during storage");
    confirmBoth();
    // Cleared so that the next check sees the text from the bind and not the one left by staging.
    secondPublish.clear();
    EXPECT_EQ(outcome(bindRecorded()), test::Outcome{});
    // The second activation finds its recording gone.
    EXPECT_EQ(secondPublish, "Contact recording retired");
}

TEST_F(MisbehavingStoreTest, ReplacementThatIsNeverPublishedIsNotCommitted) {
    openWith(Publish::never);
    // The ordinary bind uses the fake store's saveIdentity, so it works although the swap writes
    // do not. In these tests bob.device is the old identity and newDevice the new one.
    bindEarlier(*bob.device, true);
    ContactReplacement replacement;
    const MeshIdentity newDevice = MeshIdentity::create();
    replacement.aliasProfile = bob.publicProfile;
    replacement.contactProfile = bob.privateProfile;
    replacement.contactProfile.identity = newDevice.publicKeys();
    replacement.secret = SecretBytes(crypto::randomBytes(32));
    replacement.newFingerprint = newDevice.id();
    replacement.oldFingerprint = bob.device->id();
    EXPECT_EQ(outcome(discovery->replaceContact(std::move(replacement))),
              test::errorOutcome<StateError>("Contact identity was not committed"));
    EXPECT_EQ(identityFingerprint(record()->get("profile")), bob.device->id());
}

TEST_F(MisbehavingStoreTest, SecondPublicationOfAReplacementIsRefused) {
    openWith(Publish::twice);
    bindEarlier(*bob.device, false);
    int notified = 0;
    const MeshIdentity newDevice = MeshIdentity::create();
    ContactReplacement replacement;
    replacement.aliasProfile = bob.publicProfile;
    replacement.contactProfile = bob.privateProfile;
    replacement.contactProfile.identity = newDevice.publicKeys();
    replacement.secret = SecretBytes(crypto::randomBytes(32));
    replacement.newFingerprint = newDevice.id();
    replacement.oldFingerprint = bob.device->id();
    replacement.onCommitted = [&notified] { ++notified; };
    EXPECT_EQ(outcome(discovery->replaceContact(std::move(replacement))), test::Outcome{});
    EXPECT_EQ(secondPublish, "Contact identity change retired during storage");
    // The refused second publication must not notify again: two callbacks from the store, one
    // commit.
    EXPECT_EQ(notified, 1);
}

}  // namespace
}  // namespace ulvox
