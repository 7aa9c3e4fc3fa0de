// The own profile page's state over a scripted port: the save's outcomes
// as a table (saved, the revision moved before saving, a failure the page
// adopts as its own pending edit through the service or the public owner,
// one it does not adopt while the stored revision moved, one before
// anything was stored), the stored profile changing while idle, a picked
// photo dropped after 20 s out of the foreground, under a covering route
// or at disposal (and taken once the application is back), the public
// retry keeping the user's edits, the background during a save, a rebuilt
// graph's runtime, and removing a public photo.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>

#include <QCoreApplication>
#include <QCoroTask>

#include "test_support/async_test.h"
#include "ulvox_protocol/errors.h"
#include "ulvoxen_app/kernel/app_lifecycle_binding.h"
#include "ulvoxen_app/l10n/app_localizations.h"
#include "ulvoxen_app/screens/social/social_own_profile.h"
#include "ulvoxen_app/screens/social/tests/social_own_fakes.h"
#include "ulvoxen_app/screens/social/tests/social_peer_fakes.h"

namespace ulvox {
namespace {

using namespace Qt::StringLiterals;
using namespace std::chrono_literals;
using namespace social_test;

// Runs a SocialOwnProfileState over ScriptedOwnPort, whose reads, saves, picks and withdrawals
// stay open until a test completes or fails them. shown() builds the state, marks it as in the
// foreground and on the current route, starts it and finishes the first read, so port fields that
// read depends on have to be set before it. A test then changes the port, calls the state, uses
// turn() to let suspended coroutines run on, and checks what the page reports. The lifecycle
// binding is one shared instance, so the fixture sets it at the start and resets it at the end.
const AppLocalizations& english() {
    static const AppLocalizations texts = AppLocalizations::forLocaleName(u"en");
    return texts;
}

class SocialOwnProfileTest : public test::AsyncTest {
protected:
    SocialOwnProfileTest() { AppLifecycleBinding::instance().setState(AppLifecycleState::resumed); }
    // Ends every save and pick the test left open before running dispose() to its end, so nothing
    // the state started is still waiting on a scripted answer. The isFinished checks matter
    // because most tests have already given some of these answers. A null state, as after the
    // disposal test, skips all of it.
    ~SocialOwnProfileTest() override {
        if (state) {
            for (const auto& save : port->saves)
                if (!save->done.isFinished()) save->done.fail(std::make_exception_ptr(StateError("closed")));
            if (!port->picked.isFinished()) port->picked.complete(nullptr);
            test::runTask(state->dispose());
        }
        AppLifecycleBinding::instance().reset();
    }

    // One resumed coroutine may queue the event that resumes the next, so a single pass could stop
    // halfway through a chain; four passes let it run on.
    void turn() {
        for (int i = 0; i < 4; ++i) QCoreApplication::processEvents();
    }
    // The page shown and its first read done.
    void shown() {
        // Shares the fixture's timers without owning them: the empty owner means no release ever
        // deletes them. They belong to the base class, which is destroyed after this fixture's
        // state.
        const std::shared_ptr<TimerFactory> lent(std::shared_ptr<void>(), &timers);
        state = std::make_shared<SocialOwnProfileState>(port, english(), lent, [this] { ++changes; });
        state->takeLifecycle(true);
        state->setRouteCurrent(true);
        state->start();
        // Finished only after start(), because the first read waits on this result; failing it
        // instead leads to the storage notice.
        port->readyResult.complete();
        turn();
    }
    // Tells both the shared binding and the state, since the test itself passes the change on.
    // Only resumed counts as the foreground; paused and the other values reach the state as false.
    void lifecycle(AppLifecycleState value) {
        AppLifecycleBinding::instance().setState(value);
        state->setLifecycle(value == AppLifecycleState::resumed);
        turn();
    }
    void aboutEdited(const std::string& about = "Walks by the river") {
        // A failed ASSERT in a helper leaves only the helper, so the calling test would go on with
        // an unedited draft.
        ASSERT_TRUE(state->canEdit());
        state->applyAbout(about);
    }
    // Needs at least one save, since back() on an empty vector is undefined; tests assert the
    // count first.
    ScriptedOwnPort::Save& lastSave() { return *port->saves.back(); }

    std::shared_ptr<ScriptedOwnPort> port = std::make_shared<ScriptedOwnPort>();
    std::shared_ptr<SocialOwnProfileState> state;
    int changes = 0;
};

TEST_F(SocialOwnProfileTest, TheFirstReadGivesTheDraftAndItsRevision) {
    shown();
    EXPECT_FALSE(state->loading());
    ASSERT_TRUE(state->draftProfile().has_value());
    EXPECT_EQ(state->revisionSeen(), port->currentRevision);
    EXPECT_FALSE(state->busy());
}

TEST_F(SocialOwnProfileTest, AReadFailureShowsTheStorageNoticeAndRetryReadsAgain) {
    // Built by hand rather than with shown(), which would complete the read this test has to fail.
    const std::shared_ptr<TimerFactory> lent(std::shared_ptr<void>(), &timers);
    state = std::make_shared<SocialOwnProfileState>(port, english(), lent, [] {});
    state->takeLifecycle(true);
    state->setRouteCurrent(true);
    port->record = nullptr;
    state->start();
    port->readyResult.fail(std::make_exception_ptr(StateError("unreadable")));
    turn();
    EXPECT_FALSE(state->loading());
    EXPECT_FALSE(state->draftProfile().has_value());
    EXPECT_EQ(state->status(), english().storageUnavailableBody());
    port->record = ownRecord(SocialProfile());
    // The retry waits on its own result, retryResult, because readyResult has already failed. The
    // record is put back first so that the second read finds it.
    state->load(true);
    port->retryResult.complete();
    turn();
    EXPECT_TRUE(state->draftProfile().has_value());
}

// What one save ends with.
struct SaveCase {
    const char* name;
    // Attaches the public owner and finishes its readiness before the page starts; the save must
    // then carry the revision the page saw.
    bool withPublic;
    bool succeeds;
    // The service's revision moves when the save starts (its own new one).
    bool revisionMoves;
    // The port reports a failed pending edit. A failure is adopted only with this set and with one
    // of the next two flags.
    bool pendingFailed;
    // Files the new revision under this save's own action, which lets the page recognise the move
    // as its own.
    bool serviceProduced;
    // The public owner vouches for the change instead, used in rows where the service has no
    // revision filed for the action.
    bool ownerAdmits;
    // Expected.
    const char* status;
    bool stale;
    // Whether the page ends up holding the new token; false also when the revision never moved.
    bool seesNewRevision;
};

class SocialOwnSaveTest : public SocialOwnProfileTest, public testing::WithParamInterface<SaveCase> {};

TEST_P(SocialOwnSaveTest, TheSaveEndsAsTheTableSays) {
    const SaveCase& c = GetParam();
    port->attached = c.withPublic;
    if (c.withPublic) port->publicReadyResult.complete();
    shown();
    aboutEdited();
    // Taken before save(), so the check below compares with what the page knew when the user
    // pressed save.
    const SocialPageToken seen = state->revisionSeen();
    state->save();
    turn();
    ASSERT_EQ(port->saves.size(), 1u);
    EXPECT_TRUE(state->saving());
    EXPECT_TRUE(state->busy());
    EXPECT_EQ(lastSave().profile.about(), "Walks by the river");
    if (c.withPublic) EXPECT_EQ(lastSave().revision, seen);
    // Always made, but given to the port only if the row says so. In the last row the port never
    // gets it, so revisionSeen() cannot equal it.
    const SocialPageToken moved = newPageToken();
    // The port is fully set up before the save is finished below, because the page reads these
    // values when its coroutine resumes.
    if (c.revisionMoves) port->currentRevision = moved;
    if (c.serviceProduced) port->produced[lastSave().action.get()] = moved;
    port->admitted = c.ownerAdmits;
    port->failedPending = c.pendingFailed;
    if (c.succeeds) {
        port->record = ownRecord(lastSave().profile);
        lastSave().done.complete();
    } else {
        lastSave().done.fail(std::make_exception_ptr(StateError("write failed")));
    }
    turn();
    EXPECT_FALSE(state->saving());
    EXPECT_EQ(state->status().value_or(QString()), QString::fromUtf8(c.status));
    EXPECT_EQ(state->stale(), c.stale);
    EXPECT_EQ(state->revisionSeen() == moved, c.seesNewRevision);
    // An action left alive after the save would let a late answer still act on the page, so none
    // may remain and the save's own one must be retired.
    EXPECT_EQ(state->liveActions(), 0u);
    EXPECT_TRUE(lastSave().action->retired());
    // The draft stays the user's edit in every case.
    EXPECT_EQ(state->draftProfile()->about(), "Walks by the river");
    // A page that is not stale and sees the service's revision may save again.
    state->save();
    turn();
    // The comparison binds before the && and the conditional. "saved" gives not stale and true ==
    // true, so 2 saves; "failedBeforeAnythingWasStored" gives false == false, so also 2;
    // "notAdoptedForAnotherRevision" is stale, so the second save is refused and the count stays
    // 1.
    EXPECT_EQ(port->saves.size(), !c.stale && c.revisionMoves == c.seesNewRevision ? 2u : 1u);
}

constexpr const char* kStorage = "Your local data cannot be read or saved right now. Please try again.";
// The four rows with a moved revision and a failure vary the adoption rule one part at a time:
// pending with the service's revision, pending with the owner's word, the service's revision
// without pending, and pending with neither. The last two leave the page stale. The lambda's
// result becomes part of the test name, where gtest accepts only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Outcomes, SocialOwnSaveTest,
    testing::Values(
        SaveCase{"saved", false, true, true, false, true, false, "Profile updated successfully", false, true},
        SaveCase{"savedThroughTheOwner", true, true, true, false, false, true, "Profile updated successfully", false,
                 true},
        SaveCase{"adoptedByItsOwnRevision", false, false, true, true, true, false, kStorage, false, true},
        SaveCase{"adoptedByTheOwner", true, false, true, true, false, true, kStorage, false, true},
        SaveCase{"notAdoptedWithoutAPendingFailure", false, false, true, false, true, false, "", true, false},
        SaveCase{"notAdoptedForAnotherRevision", false, false, true, true, false, false, "", true, false},
        SaveCase{"failedBeforeAnythingWasStored", false, false, false, false, false, false, kStorage, false, false}),
    [](const testing::TestParamInfo<SaveCase>& info) { return std::string(info.param.name); });

// The page is not told of the move here: localChanged() is not called, so save() has to compare
// the revisions itself before it asks the port for anything.
TEST_F(SocialOwnProfileTest, SavingWhileTheRevisionDiffersDoesNothing) {
    shown();
    aboutEdited();
    port->currentRevision = newPageToken();
    state->save();
    turn();
    EXPECT_TRUE(port->saves.empty());
    EXPECT_FALSE(state->saving());
}

TEST_F(SocialOwnProfileTest, TheStoredProfileChangingWhileIdleMakesThePageStaleAndRetryReloads) {
    shown();
    aboutEdited();
    port->currentRevision = newPageToken();
    port->record = ownRecord(SocialProfile({.about = std::string("Stored elsewhere")}));
    // The notification makes the idle page compare revisions. With no save of its own to explain
    // the move, it turns stale and blocks editing until reload().
    state->localChanged();
    EXPECT_TRUE(state->stale());
    EXPECT_TRUE(state->busy());
    EXPECT_FALSE(state->canEdit());
    EXPECT_TRUE(state->noticeShown());
    state->reload();
    EXPECT_FALSE(state->stale());
    // Reloading takes the stored profile whole, so the unsaved "Walks by the river" is gone and
    // the draft is no longer dirty.
    EXPECT_EQ(state->draftProfile()->about(), "Stored elsewhere");
    EXPECT_FALSE(state->dirty());
}

TEST_F(SocialOwnProfileTest, ThePublicPhotoOwnerIsUsedOnlyWhenAttached) {
    shown();
    aboutEdited();
    state->save();
    turn();
    ASSERT_EQ(port->saves.size(), 1u);
    // Without an attached owner the save carries no revision token, unlike the withPublic rows of
    // the table.
    EXPECT_EQ(lastSave().revision, nullptr);
    EXPECT_FALSE(state->publicOffered());
    // Asked while the save is still open, so no visibility sheet can start from a draft that is
    // being written.
    const auto request = state->visibilityRequest(SocialProfileField::photo);
    EXPECT_FALSE(request.has_value()) << "not while saving";
    lastSave().done.complete();
    turn();
    const auto photo = state->visibilityRequest(SocialProfileField::photo);
    ASSERT_TRUE(photo.has_value());
    EXPECT_FALSE(photo->publicOffered);
    EXPECT_FALSE(photo->publicAllowed);
}

TEST_F(SocialOwnProfileTest, SavingWithAnAttachedRuntimeNoLongerCurrentFailsBeforeAnyWrite) {
    port->attached = true;
    port->publicReadyResult.complete();
    shown();
    aboutEdited();
    // Changed only after the page is shown, so the first read still succeeds and it is the save
    // that meets the outdated runtime.
    port->publicIsCurrent = false;
    state->save();
    turn();
    EXPECT_TRUE(port->saves.empty());
    EXPECT_EQ(state->status(), english().storageUnavailableBody());
    EXPECT_FALSE(state->saving());
}

// --- the photo ------------------------------------------------------------

class SocialOwnPhotoTest : public SocialOwnProfileTest {
protected:
    // Leaves the page with an open picker: choosePhoto() has reached the port, and port->picked is
    // still unanswered.
    void picking() {
        shown();
        state->choosePhoto();
        turn();
        ASSERT_EQ(port->picks, 1);
        EXPECT_TRUE(state->photoBusy());
        EXPECT_TRUE(state->pickerWaiting());
    }
    // Pauses before the picker answers, so the file arrives while the page may not use it. The
    // page has to hold it or drop it; the tests below decide which.
    void pickedInTheBackground() {
        picking();
        lifecycle(AppLifecycleState::paused);
        port->picked.complete(std::make_shared<NamedMemoryFile>(Bytes{1, 2, 3}, "photo.jpg"));
        turn();
    }
    // A dropped file leaves no trace: nothing was prepared, no photo entered the draft, and no
    // message tells the user about it.
    void expectDropped() {
        EXPECT_TRUE(port->preparations.empty());
        EXPECT_FALSE(state->photoBusy());
        EXPECT_FALSE(state->pickerWaiting());
        EXPECT_FALSE(state->draftPhoto().has_value());
        EXPECT_FALSE(state->status().has_value());
    }
};

TEST_F(SocialOwnPhotoTest, APickedFileIsTakenOnceTheApplicationIsBack) {
    pickedInTheBackground();
    // Still busy although the picker has answered: the file is held, and preparing it starts only
    // on the return.
    EXPECT_TRUE(state->photoBusy());
    lifecycle(AppLifecycleState::resumed);
    ASSERT_EQ(port->preparations.size(), 1u);
    port->prepared.complete(ProfileThumbnail::make(peerJpeg()));
    turn();
    EXPECT_TRUE(state->draftPhoto().has_value());
    EXPECT_TRUE(state->dirty());
    EXPECT_FALSE(state->photoBusy());
    EXPECT_EQ(state->liveActions(), 0u);
}

TEST_F(SocialOwnPhotoTest, APickedFileIsDroppedAfterTwentySecondsOutOfTheForeground) {
    pickedInTheBackground();
    // No virtual time passed since the pause, so 19 s leaves the file held and one more second
    // reaches the limit of 20 s.
    advance(19s);
    turn();
    EXPECT_TRUE(state->photoBusy());
    advance(1s);
    turn();
    expectDropped();
    // Coming back after the limit must not revive the file, so there is still no preparation.
    lifecycle(AppLifecycleState::resumed);
    EXPECT_TRUE(port->preparations.empty());
}

TEST_F(SocialOwnPhotoTest, APickedFileIsDroppedAtOnceUnderACoveringRoute) {
    pickedInTheBackground();
    const std::uint64_t generation = state->generation();
    // A covered route drops the file without any timer: time is not advanced here, and the
    // generation has to rise so that work begun under the old one is refused.
    state->setRouteCurrent(false);
    turn();
    EXPECT_GT(state->generation(), generation);
    expectDropped();
}

TEST_F(SocialOwnPhotoTest, APickedFileIsDroppedAtDisposal) {
    pickedInTheBackground();
    test::runTask(state->dispose());
    EXPECT_TRUE(port->preparations.empty());
    // The guard handed to the picker must answer false after disposal, so a picker still holding
    // it can tell that the page is gone.
    EXPECT_FALSE(port->pickGuard());
    // Keeps the fixture's destructor from disposing the same state a second time.
    state.reset();
}

TEST_F(SocialOwnPhotoTest, AFileThatCannotBePreparedShowsItsMessage) {
    picking();
    port->picked.complete(std::make_shared<NamedMemoryFile>(Bytes{1, 2, 3}, "photo.txt"));
    turn();
    // The name photo.txt does not stop the file earlier; the refusal comes from the preparation,
    // and its FormatError is turned into the page's own message.
    ASSERT_EQ(port->preparations.size(), 1u);
    port->prepared.fail(std::make_exception_ptr(FormatError("Invalid profile thumbnail")));
    turn();
    EXPECT_EQ(state->status(), english().attachmentUnavailable());
    EXPECT_FALSE(state->draftPhoto().has_value());
    EXPECT_FALSE(state->photoBusy());
}

TEST_F(SocialOwnPhotoTest, RemovingAPublicPhotoClearsThePublicChoice) {
    port->attached = true;
    port->approved = true;
    port->record = ownRecord(SocialProfile({.photoVisibility = ProfileVisibility::everyone}),
                             ProfileThumbnail::make(peerJpeg()));
    port->publicReadyResult.complete();
    shown();
    // The choice is public because the stored photo is for everyone and the port reports it as
    // approved; both are set before the first read.
    ASSERT_TRUE(state->publicChoice());
    EXPECT_TRUE(state->publicChoiceCurrent());
    EXPECT_EQ(state->photoMenuHint(), english().socialPublicPhotoNotice());
    // Removing the photo has to take the public choice with it, and marks the photo as touched so
    // the draft differs from what is stored.
    state->removePhoto();
    EXPECT_FALSE(state->publicChoice());
    EXPECT_FALSE(state->draftPhoto().has_value());
    EXPECT_TRUE(state->photoTouched());
    EXPECT_EQ(state->photoMenuHint(), english().socialProfilePhotoHint());
}

// --- public retry, background, rebuilt graph -------------------------------

TEST_F(SocialOwnProfileTest, APublicRetryKeepsTheEditsButNotTheEveryonePhoto) {
    port->attached = true;
    // Together with the stored everyone photo, this makes the first read show the public failure
    // that offers the retry.
    port->failedChoice = true;
    port->record = ownRecord(SocialProfile({.photoVisibility = ProfileVisibility::everyone}),
                             ProfileThumbnail::make(peerJpeg()));
    port->publicReadyResult.complete();
    shown();
    EXPECT_TRUE(state->publicFailureShown());
    aboutEdited("Edited before the retry");
    state->retryPublic();
    turn();
    EXPECT_EQ(port->withdrawals, 1);
    // The withdrawal counts as a save while it is open.
    EXPECT_TRUE(state->saving());
    // The stored state after the withdrawal is put in place before it completes, since the page
    // reads it again on resuming.
    port->failedChoice = false;
    port->record = ownRecord(SocialProfile({.photoVisibility = ProfileVisibility::contacts}),
                             ProfileThumbnail::make(peerJpeg()));
    port->withdrawal.complete();
    turn();
    EXPECT_FALSE(state->saving());
    // The result is a merge: the text comes from the user's draft, the visibility from the newly
    // stored record, where contacts has replaced everyone.
    EXPECT_EQ(state->draftProfile()->about(), "Edited before the retry");
    EXPECT_EQ(state->draftProfile()->photoVisibility(), ProfileVisibility::contacts);
    EXPECT_TRUE(state->dirty());
    EXPECT_TRUE(state->photoTouched());
    EXPECT_FALSE(state->publicChoice());
    EXPECT_FALSE(state->publicFailureShown());
}

TEST_F(SocialOwnProfileTest, TheBackgroundDuringASaveRetiresItAndTheReturnFindsThePageStale) {
    shown();
    aboutEdited();
    state->save();
    turn();
    ASSERT_EQ(port->saves.size(), 1u);
    lifecycle(AppLifecycleState::paused);
    // The action is retired at the pause itself, before the write has ended, so its later result
    // can no longer change the page.
    EXPECT_FALSE(lastSave().action->current());
    port->currentRevision = newPageToken();
    // Even a pending failure is not adopted here: the save is retired, so the moved revision makes
    // the page stale on return.
    port->failedPending = true;
    lastSave().done.fail(std::make_exception_ptr(StateError("retired")));
    turn();
    lifecycle(AppLifecycleState::resumed);
    EXPECT_TRUE(state->stale());
    EXPECT_EQ(port->refreshes, 1);
    EXPECT_FALSE(state->saving());
}

TEST_F(SocialOwnProfileTest, ARebuiltGraphsRuntimeLeavesThePageInert) {
    shown();
    aboutEdited();
    // Only the port's runtime flag changes and the state gets no call, so current() and the edit
    // guards must ask the port each time.
    port->runtime = false;
    EXPECT_FALSE(state->current());
    EXPECT_TRUE(state->busy());
    EXPECT_FALSE(state->canEdit());
    state->save();
    state->choosePhoto();
    // Ignored like the save and the pick: the draft keeps the text entered before the runtime
    // went.
    state->applyAbout("late");
    turn();
    EXPECT_TRUE(port->saves.empty());
    EXPECT_EQ(port->picks, 0);
    EXPECT_EQ(state->draftProfile()->about(), "Walks by the river");
}

TEST_F(SocialOwnProfileTest, AResultOfACoveredSheetIsNotApplied) {
    shown();
    state->setRouteCurrent(false);
    // A sheet's result arriving while the page is covered is discarded, not kept for later:
    // uncovering the route does not bring it back, and only the next edit is applied.
    state->applyAbout("under a sheet");
    EXPECT_EQ(state->draftProfile()->about(), "");
    state->setRouteCurrent(true);
    state->applyAbout("after the sheet");
    EXPECT_EQ(state->draftProfile()->about(), "after the sheet");
    EXPECT_TRUE(state->dirty());
}

}  // namespace
}  // namespace ulvox
