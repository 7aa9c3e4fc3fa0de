// The finding runtime on virtual time: two devices, each with its own
// in-memory history, a native finding host over the in-memory native double
// and transport ports the test steers (contacts' fingerprints, the beacon
// mode, the user interface), joined by contact ports that hand a control to
// the other device's runtime on a later turn. Everything a screen does goes
// through the runtime's operations, and everything a contact sends through
// its one receiver.
#include "ulvoxen_app/finding/tests/finding_runtime_fixture.h"

namespace ulvox::finding::runtime_test {
namespace {

using namespace std::chrono_literals;
using ulvox::test::awaitResult;
using ulvox::test::runTask;

// ------------------------------------------------------------------ ready

TEST_F(FindingRuntimeTest, ReadyIsOneResultAndAFailureIsKept) {
    a.build();
    const auto first = a.runtime->ready();
    // A second call hands out the same result and does not begin another start.
    EXPECT_TRUE(first.sameAs(a.runtime->ready()));
    runTask(awaitResult(first));
    EXPECT_TRUE(a.runtime->started());
    EXPECT_TRUE(a.runtime->available());

    b.ownershipFails = true;
    b.build();
    const auto failing = b.runtime->ready();
    quiesce();
    ASSERT_TRUE(failing.isFailed());
    // Removing the cause changes nothing for this runtime: ready() returns the kept failure and
    // the start is not tried again.
    b.ownershipFails = false;
    const auto again = b.runtime->ready();
    EXPECT_TRUE(again.sameAs(failing));
    EXPECT_FALSE(b.runtime->started());
}

TEST_F(FindingRuntimeTest, ANonCurrentProfileIsRefusedAtEveryStep) {
    struct Case {
        const char* name;
        std::function<void(Device&)> spoil;
    };
    // Each row breaks one condition after build() and before ready(). The device's account is
    // kAlice, so an identity of kBob no longer matches it.
    const std::vector<Case> cases{
        {"closed before ready", [](Device& d) { d.runtime->close(); }},
        {"profile predicate false", [](Device& d) { d.profile = false; }},
        {"ownership released", [](Device& d) { d.ownership->held = false; }},
        {"transport closed", [](Device& d) { d.ports.open = false; }},
        {"another identity", [](Device& d) { d.ports.identity = kBob; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A device of its own for each row, so what one row breaks does not carry over to the
        // next.
        Device device{kAlice, [this] { return clock.now(); }, timers};
        device.build();
        c.spoil(device);
        const auto ready = device.runtime->ready();
        // Drains only a and b, which have no runtime here, but its settling runs the event loop
        // this device shares.
        quiesce();
        ASSERT_TRUE(ready.isFailed());
        EXPECT_THROW(std::rethrow_exception(ready.error()), FeatureAdmissionCancelled);
        // Must come before the device goes out of scope, because the runtime's callbacks point
        // into it.
        device.shut();
        quiesce();
    }
}

TEST_F(FindingRuntimeTest, AClosedRuntimeOrReleasedOwnershipRefusesWork) {
    startBoth();
    const auto control = exitControl(FindingMethod::beaconExitRequest);
    // Nothing tells the runtime of the loss; each call has to ask the ownership itself.
    a.ownership->held = false;
    EXPECT_THROW(runTask(a.runtime->receive(a.ports.contactPort("bob"), control)), FeatureAdmissionCancelled);
    EXPECT_THROW(a.runtime->query("bob", [] { return true; }), FeatureAdmissionCancelled);
    EXPECT_FALSE(a.runtime->available());
    // The loss is not remembered: with the lock back, the runtime is available again. Closing,
    // below, is final.
    a.ownership->held = true;
    EXPECT_TRUE(a.runtime->available());
    runTask(awaitResult(a.runtime->close()));
    EXPECT_THROW(runTask(a.runtime->receive(a.ports.contactPort("bob"), control)), FeatureAdmissionCancelled);
    EXPECT_THROW(runTask(a.runtime->setAllowed("bob", true, [] { return true; })), FeatureAdmissionCancelled);
    // Closing has run both detach functions, the receiver's and the contact list's.
    EXPECT_FALSE(a.ports.receiver);
    EXPECT_FALSE(a.contactsChanged);
}

TEST_F(FindingRuntimeTest, AControlBeforeTheStartIsRefused) {
    // Built but not started: ready() is not called, so the control finds no running runtime.
    a.build();
    EXPECT_THROW(runTask(a.runtime->receive(a.ports.contactPort("bob"),
                                            exitControl(FindingMethod::beaconExitAck))),
                 FeatureAdmissionCancelled);
}

TEST_F(FindingRuntimeTest, TheErrorSinksOwnFailureIsSwallowed) {
    a.build();
    a.sinkThrows = true;
    // The sink stores the message and then throws; the throw must not leave report(), which would
    // fail the test here.
    a.runtime->report(std::make_exception_ptr(StateError("boom")));
    ASSERT_EQ(a.reports.size(), 1u);
    EXPECT_EQ(a.reports[0], "boom");
}

// ---------------------------------------------------------------- refresh

TEST_F(FindingRuntimeTest, RequestsDuringARefreshMakeOneMoreRun) {
    startBoth();
    allowBob();
    // Starting and granting have already caused runs, so the test counts from here.
    const auto before = a.runtime->refreshRuns();
    // The run waits on the native host's state while the requests come.
    a.native.hold("state");
    const auto running = a.runtime->refresh();
    quiesce();
    EXPECT_EQ(a.runtime->refreshRuns(), before + 1);
    // Requests during a run share its result, and all five together ask for a single follow-up.
    for (int i = 0; i < 5; ++i) EXPECT_TRUE(a.runtime->refresh().sameAs(running));
    a.native.release("state");
    quiesce();
    EXPECT_TRUE(running.isFinished());
    // The run that was held plus one more gives before + 2, where a run for each request would
    // give before + 6.
    EXPECT_EQ(a.runtime->refreshRuns(), before + 2);
}

// ---------------------------------------------------------- announcements

TEST_F(FindingRuntimeTest, AGrantIsAnnouncedAndMarked) {
    startBoth();
    allowBob();
    // One send, not one for each refresh: once marked as announced, the grant is no longer
    // pending.
    EXPECT_EQ(a.sentCount(FindingMethod::permission, "bob"), 1u);
    const auto remote = b.runtime->remote()->forPeer("alice");
    ASSERT_TRUE(remote);
    EXPECT_TRUE(remote->grants());
    EXPECT_TRUE(a.runtime->permissions()->pendingAnnouncements().empty());
}

TEST_F(FindingRuntimeTest, AnUnsentGrantIsNotAnnouncedAgainWithin30Seconds) {
    startBoth();
    // The send throws after it has been recorded, so the attempt below counts as 1 although
    // nothing arrived. The grant stays pending and the failure is reported.
    a.ports.failing.insert(FindingMethod::permission);
    allowBob();
    EXPECT_EQ(a.sentCount(FindingMethod::permission, "bob"), 1u);
    EXPECT_FALSE(a.reports.empty());
    EXPECT_EQ(a.runtime->permissions()->pendingAnnouncements().size(), 1u);
    a.ports.failing.clear();
    // 20 s after the attempt is still within the wait, so observe() sends nothing. The 11 s
    // further down make 31 s, and the next observe() tries again.
    advance(20s);
    a.runtime->observe();
    quiesce();
    EXPECT_EQ(a.sentCount(FindingMethod::permission, "bob"), 1u);
    advance(11s);
    a.runtime->observe();
    quiesce();
    EXPECT_EQ(a.sentCount(FindingMethod::permission, "bob"), 2u);
    EXPECT_TRUE(a.runtime->permissions()->pendingAnnouncements().empty());
}

TEST_F(FindingRuntimeTest, AtMost1000AnnouncementsAreInFlight) {
    a.start();
    // Sends that do not end keep their places, so the number in flight can only grow up to the
    // limit.
    a.ports.hanging.insert(FindingMethod::permission);
    for (int i = 0; i < 1001; ++i) {
        const std::string peer = "c" + std::to_string(i);
        // Without a standing fingerprint the grant would be refused. No link is needed, because a
        // hanging send stops before it looks for one.
        a.ports.contacts.standing[peer] = std::string(64, 'e');
        runTask(a.runtime->setAllowed(peer, true, [] { return true; }));
    }
    quiesce();
    EXPECT_EQ(a.runtime->announcementsInFlight(), FindingRuntime::kAnnouncementLimit);
    std::set<std::string> announced;
    // Counts different peers, so repeated sends to one peer cannot make up the number.
    for (const auto& [peer, control] : a.ports.sent) announced.insert(peer);
    EXPECT_EQ(announced.size(), FindingRuntime::kAnnouncementLimit);
}

TEST_F(FindingRuntimeTest, AGrantWhoseFingerprintChangedIsWithdrawnAndNotAnnounced) {
    startBoth();
    // Holds the announcement back while the grant is stored, so the fingerprint can change between
    // the two.
    a.ports.ordinary = false;
    allowBob();
    EXPECT_EQ(a.sentCount(FindingMethod::permission, "bob"), 0u);
    a.ports.contacts.standing["bob"] = std::string(64, 'f');
    a.ports.ordinary = true;
    // The runtime learns of the new fingerprint through this notice.
    a.contactsChanged();
    quiesce();
    const auto held = a.runtime->permissions()->permissionOf("bob");
    ASSERT_TRUE(held);
    // The record is still there but no longer grants.
    EXPECT_FALSE(held->grants());
    for (const auto& [peer, control] : a.ports.sent) {
        // A control announcing the withdrawal is acceptable; one that says true is not.
        if (control.method() == FindingMethod::permission) EXPECT_FALSE(control.state().value_or(false));
    }
}

TEST_F(FindingRuntimeTest, BeaconModeWithoutOrdinaryUseAnnouncesNothing) {
    startBoth();
    a.ports.ordinary = false;
    allowBob();
    EXPECT_EQ(a.sentCount(FindingMethod::permission, "bob"), 0u);
    a.ports.ordinary = true;
    // Ordinary use is back but the beacon now fences it. Either condition alone is enough to hold
    // the announcement, which goes out once both are lifted.
    a.ports.fenced = true;
    a.runtime->observe();
    quiesce();
    EXPECT_EQ(a.sentCount(FindingMethod::permission, "bob"), 0u);
    a.ports.fenced = false;
    a.runtime->observe();
    quiesce();
    EXPECT_EQ(a.sentCount(FindingMethod::permission, "bob"), 1u);
}

TEST_F(FindingRuntimeTest, BeaconModeWithoutOrdinaryUseResumesNoRing) {
    startBoth();
    allowBob();
    b.ports.ordinary = false;
    // The call succeeds and returns the queued ring although nothing can be sent yet.
    const auto queued = runTask(b.runtime->ring("alice", [] { return true; }));
    b.runtime->observe();
    quiesce();
    // Time passes and another observe() runs with no result, so it is the mode and not a wait that
    // holds the ring back.
    advance(31s);
    b.runtime->observe();
    quiesce();
    EXPECT_EQ(b.sentCount(FindingMethod::ring, "alice"), 0u);
    // Still queued: it goes once ordinary use is back.
    ASSERT_EQ(b.runtime->outbox()->pending().size(), 1u);
    b.ports.ordinary = true;
    b.runtime->observe();
    quiesce();
    EXPECT_EQ(b.sentCount(FindingMethod::ring, "alice"), 1u);
    // The same id shows that the stored ring was sent and not a new one made in its place.
    EXPECT_EQ(b.ports.sent.back().second.id(), queued.control.id());
}

// --------------------------------------------------------------- dispatch

TEST_F(FindingRuntimeTest, BeaconExitControlsGoToTheHandlerUnchanged) {
    startBoth();
    // One control for each of the four methods, compared whole; the count at the end shows that
    // none was handed over twice.
    for (const auto method : {FindingMethod::beaconExitRequest, FindingMethod::beaconExitChallenge,
                              FindingMethod::beaconExitConfirm, FindingMethod::beaconExitAck}) {
        const FindingControl control = exitControl(method);
        runTask(a.runtime->receive(a.ports.contactPort("bob"), control));
        ASSERT_FALSE(a.beaconExits.empty());
        EXPECT_EQ(a.beaconExits.back().first, "bob");
        EXPECT_EQ(a.beaconExits.back().second, control);
    }
    EXPECT_EQ(a.beaconExits.size(), 4u);
}

TEST_F(FindingRuntimeTest, StatusesKeepOrRetireQueuedRings) {
    startBoth();
    allowBob();
    const auto remote = b.runtime->remote()->forPeer("alice");
    ASSERT_TRUE(remote);
    // The id of the permission control A sent serves as the grant that later controls name.
    const std::string grant = remote->control().id();
    const std::int64_t revision = remote->revision();
    struct Case {
        const char* name;
        bool state;
        std::string grant;
        std::int64_t revision;
        bool kept;
    };
    const std::vector<Case> cases{
        {"same grant and revision", true, grant, revision, true},
        {"refusing", false, grant, revision, false},
        {"another grant", true, std::string(24, 'z'), revision, false},
        {"another revision", true, grant, revision + 1, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The ring stays unacknowledged and therefore queued, so what removes it below can only be
        // the status.
        b.ports.hanging.insert(FindingMethod::ring);
        runTask(b.runtime->ring("alice", [] { return true; }));
        ASSERT_EQ(b.runtime->outbox()->pending().size(), 1u);
        // A status is matched to a query by its id, so each row needs a query of its own to
        // answer.
        auto query = b.runtime->query("alice", [] { return true; });
        ASSERT_FALSE(query->control().id().empty());
        FindingControlFields fields;
        fields.grant = c.grant;
        fields.state = c.state;
        // Only a granting status carries a challenge here.
        fields.challenge = c.state ? std::optional<std::string>(std::string(24, 'q')) : std::nullopt;
        const FindingControl status(query->control().id(), FindingMethod::status, c.revision, fields);
        runTask(b.runtime->receive(b.ports.contactPort("alice"), status));
        EXPECT_EQ(b.runtime->outbox()->pending().size(), c.kept ? 1u : 0u);
        b.ports.hanging.clear();
        if (c.kept) {
            // The ring that was kept is removed by hand, so that the next row again starts from an
            // empty outbox.
            runTask(b.runtime->outbox()->retirePeer("alice"));
        }
        quiesce();
    }
}

TEST_F(FindingRuntimeTest, RemoteMatchesRows) {
    startBoth();
    // With no stored record there is nothing to contradict the queued ring.
    EXPECT_TRUE(b.runtime->remoteMatches("alice", kAliceFingerprint, "any", 1)) << "no stored record";
    allowBob();
    const auto remote = b.runtime->remote()->forPeer("alice");
    ASSERT_TRUE(remote);
    const std::string grant = remote->control().id();
    const std::int64_t revision = remote->revision();
    struct Case {
        const char* name;
        std::string fingerprint;
        std::string grant;
        std::int64_t revision;
        bool matches;
    };
    // The record has a say only if it stands under the same fingerprint and the queued revision is
    // not newer. So revision + 1 passes even with the grant "x", while revision - 1 fails even
    // with the right grant.
    const std::vector<Case> cases{
        {"the same grant", kAliceFingerprint, grant, revision, true},
        {"another fingerprint's record", std::string(64, '9'), "x", revision, true},
        {"a newer queued revision", kAliceFingerprint, "x", revision + 1, true},
        {"an older queued revision", kAliceFingerprint, grant, revision - 1, false},
        {"another grant", kAliceFingerprint, "x", revision, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(b.runtime->remoteMatches("alice", c.fingerprint, c.grant, c.revision), c.matches);
    }
    // A withdrawn grant under the same revision matches nothing.
    runTask(a.runtime->setAllowed("bob", false, [] { return true; }));
    quiesce();
    const auto withdrawn = b.runtime->remote()->forPeer("alice");
    ASSERT_TRUE(withdrawn);
    // Asked with the withdrawn record's own revision, so the refusal cannot come from an older
    // number.
    EXPECT_FALSE(b.runtime->remoteMatches("alice", kAliceFingerprint, grant, withdrawn->revision()));

    FindingControlFields stopFields;
    stopFields.grant = grant;
    // A stop is still current after the withdrawal, under the old grant and with revision 1, so a
    // ring that is sounding can be ended once the permission is gone.
    const auto stop = QueuedFindingRing::fresh(
        kBob, "alice", kAliceFingerprint, FindingControl(std::string(24, 's'), FindingMethod::ringStop, 1, stopFields),
        clock.now());
    EXPECT_TRUE(b.runtime->queuedCurrent(stop));
}

TEST_F(FindingRuntimeTest, DrainBeaconWorkRunsTheCleanUps) {
    a.build();
    runTask(a.runtime->drainBeaconWork());  // not started: nothing
    // Once started, and with nothing owned, the drain must end without a report.
    runTask(awaitResult(a.runtime->ready()));
    runTask(a.runtime->drainBeaconWork());
    EXPECT_TRUE(a.reports.empty());
}

TEST_F(FindingRuntimeTest, ARingThatCouldNotBeReleasedFailsTheBeaconDrainUntilItIs) {
    startBoth();
    allowBob();
    const auto queued = runTask(b.runtime->ring("alice", [] { return true; }));
    quiesce();
    ASSERT_EQ(a.native.count("soundRing"), 1u);
    // The stop uses up the first failed close and the first drain the second, so that drain throws
    // and the next one releases the ring.
    a.native.failCloses(2);
    runTask(b.runtime->stop(queued, [] { return true; }));
    quiesce();
    EXPECT_EQ(a.runtime->ringReceiver()->liveOperations(), 1u);
    ulvox::test::expectTaskError<StateError>(a.runtime->drainBeaconWork(), kFindingCleanupRemainsOwned);
    runTask(a.runtime->drainBeaconWork());
    EXPECT_EQ(a.runtime->ringReceiver()->liveOperations(), 0u);
    EXPECT_EQ(a.runtime->host()->ringCount(), 0u);
}

// ---------------------------------------------------------- operations

TEST_F(FindingRuntimeTest, StartSearchNeedsAChallengeAndUsesTheQueryUp) {
    startBoth();
    allowBob();
    // An answer that grants without a challenge.
    {
        // Answered by hand with a status that has a grant and a true state but no challenge. The
        // query takes it as its answer; it is startSearch() that refuses.
        auto query = b.runtime->query("alice", [] { return true; });
        FindingControlFields fields;
        fields.grant = b.runtime->remote()->forPeer("alice")->control().id();
        fields.state = true;
        const FindingControl status(query->control().id(), FindingMethod::status,
                                    b.runtime->remote()->forPeer("alice")->revision(), fields);
        runTask(b.runtime->receive(b.ports.contactPort("alice"), status));
        ASSERT_TRUE(query->answer());
        EXPECT_THROW(b.runtime->startSearch(query, [] { return true; }), FeatureAdmissionCancelled);
    }
    quiesce();
    // This answer comes from A's own runtime and carries the challenge a search needs.
    auto query = queryAlice();
    ASSERT_TRUE(query->answer());
    ASSERT_TRUE(query->answer()->challenge());
    // A refusal through the caller's check does not use the query up: the next call with the same
    // query succeeds, and only the one after that is refused.
    EXPECT_THROW(b.runtime->startSearch(query, [] { return false; }), FeatureAdmissionCancelled);
    const auto session = b.runtime->startSearch(query, [] { return true; });
    ASSERT_TRUE(session);
    EXPECT_THROW(b.runtime->startSearch(query, [] { return true; }), FeatureAdmissionCancelled);
    quiesce();
    // B's search has reached A, which prepared it and holds it as one active search.
    EXPECT_EQ(a.native.count("prepareSearch"), 1u);
    EXPECT_EQ(a.runtime->searchReceiver()->activeSearches().size(), 1u);
}

TEST_F(FindingRuntimeTest, RingWithAndWithoutAQuery) {
    startBoth();
    EXPECT_THROW(runTask(b.runtime->ring("alice", [] { return true; })), FeatureAdmissionCancelled)
        << "no remote permission";
    allowBob();
    // Without a query: under the remote permission.
    b.ports.hanging.insert(FindingMethod::ring);
    // The ring hangs, so it remains queued while its grant is compared with the remote
    // permission's.
    const auto queued = runTask(b.runtime->ring("alice", [] { return true; }));
    EXPECT_EQ(queued.control.grant(), b.runtime->remote()->forPeer("alice")->control().id());
    // Takes the hanging ring out of the outbox, so the part with a query starts from an empty one.
    runTask(b.runtime->outbox()->retirePeer("alice"));
    b.ports.hanging.clear();
    quiesce();

    // With a query whose answer is replaced after the call: the queued
    // work's check fails, so nothing goes out.
    auto query = queryAlice();
    ASSERT_TRUE(query->answer());
    b.ports.hanging.insert(FindingMethod::ring);
    const auto withQuery = runTask(b.runtime->ring("alice", [] { return true; }, query));
    // With a query, the grant is the one named in its answer.
    EXPECT_EQ(withQuery.control.grant(), query->answer()->grant());
    runTask(b.runtime->outbox()->retirePeer("alice"));
    quiesce();
    auto again = queryAlice();
    ASSERT_TRUE(again->answer());
    auto ringing = b.runtime->ring("alice", [] { return true; }, again);
    // A newer query for the same peer makes the earlier one stale while the ring's task is still
    // unfinished, so the task, awaited only below, ends cancelled.
    auto replacement = b.runtime->query("alice", [] { return true; });
    EXPECT_FALSE(again->current());
    EXPECT_THROW(runTask(std::move(ringing)), FeatureAdmissionCancelled);
    EXPECT_THROW(runTask(b.runtime->ring("bob", [] { return true; }, replacement)), FeatureAdmissionCancelled)
        << "a query for another peer";
    b.ports.hanging.clear();
    quiesce();
}

TEST_F(FindingRuntimeTest, SetAllowedNeedsARingReceivingDevice) {
    startBoth();
    // The stranger has no standing fingerprint to tie a permission to.
    EXPECT_THROW(runTask(a.runtime->setAllowed("stranger", true, [] { return true; })), FeatureAdmissionCancelled);
    EXPECT_THROW(runTask(a.runtime->setAllowed("bob", true, [] { return false; })), FeatureAdmissionCancelled);
    allowBob();
    // The caller's check is false here as well, yet the withdrawal goes through: only granting
    // depends on it.
    const auto withdrawn = runTask(a.runtime->setAllowed("bob", false, [] { return false; }));
    ASSERT_TRUE(withdrawn && *withdrawn);
    EXPECT_FALSE((*withdrawn)->grants());
}

TEST_F(FindingRuntimeTest, CanRecoverBeaconRows) {
    startBoth();
    allowBob();
    const auto remote = b.runtime->remote()->forPeer("alice");
    ASSERT_TRUE(remote);
    FindingControlFields fields;
    // Grant and revision match B's remote permission, so the rows below differ from the accepted
    // one only in the beacon name or the user interface.
    fields.grant = remote->control().id();
    fields.state = true;
    fields.beaconName = "Alice's beacon";
    const FindingControl named(std::string(24, 'n'), FindingMethod::status, remote->revision(), fields);
    const auto port = b.ports.contactPort("alice");
    EXPECT_TRUE(b.runtime->canRecoverBeacon(port, named));
    fields.beaconName.reset();
    EXPECT_FALSE(b.runtime->canRecoverBeacon(port, FindingControl(std::string(24, 'n'), FindingMethod::status, remote->revision(),
                                                                  fields)));
    // The control with the name was accepted above; without a user interface it no longer is.
    b.ports.ui = false;
    EXPECT_FALSE(b.runtime->canRecoverBeacon(port, named));
}

// ------------------------------------------------------------------- bed

TEST_F(FindingRuntimeTest, TwoDevicesFindEachOtherThroughTheRuntime) {
    startBoth();
    allowBob();

    // B queries A and rings it; A's ring sounds; B stops it.
    auto query = queryAlice();
    ASSERT_TRUE(query->answer());
    EXPECT_TRUE(query->answer()->state().value_or(false));
    const auto queued = runTask(b.runtime->ring("alice", [] { return true; }, query));
    quiesce();
    EXPECT_EQ(a.native.count("soundRing"), 1u);
    // A's acknowledgement has travelled back and cleared the ring from B's outbox.
    EXPECT_TRUE(b.runtime->outbox()->pending().empty()) << "acknowledged";
    const auto stopping = runTask(b.runtime->stop(queued, [] { return true; }));
    ASSERT_TRUE(stopping);
    quiesce();
    EXPECT_EQ(a.native.count("closeRing"), 1u);

    // B searches and reads bands.
    auto search = queryAlice();
    const auto session = b.runtime->startSearch(search, [] { return true; });
    ASSERT_TRUE(session);
    quiesce();
    EXPECT_EQ(a.native.count("prepareSearch"), 1u);
    // Twenty samples 100 ms apart make 2 s of a steady -80. Time moves before each sample, so no
    // two share an instant. They go into the filter captured when the session opened.
    for (int i = 0; i < 20; ++i) {
        advance(100ms);
        b.ports.signals.at("alice")->filter.observe(-80, clock.now());
    }
    const auto reading = session->reading();
    ASSERT_TRUE(reading);
    EXPECT_EQ(reading->band, FindingSignalBand::cold);

    // A withdraws; B's next query finds no grant.
    runTask(a.runtime->setAllowed("bob", false, [] { return true; }));
    quiesce();
    auto after = queryAlice();
    // A still answers after the withdrawal: B gets a refusal and not silence.
    ASSERT_TRUE(after->answer());
    EXPECT_FALSE(after->answer()->state().value_or(false));
    // The search begun under the earlier grant ends with it, although B did nothing to close it.
    EXPECT_FALSE(session->current());
}

}  // namespace
}  // namespace ulvox::finding::runtime_test
