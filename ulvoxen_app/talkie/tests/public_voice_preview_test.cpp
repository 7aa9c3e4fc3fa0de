// The public voice preview over a scripted area voice service and output:
// focus, erasures of public history, the save where no player exists, and
// failures after the screen lost focus.
#include "ulvoxen_app/talkie/public_voice_preview_controller.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QCoroTask>

#include "test_support/async_test.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_transport/area/area_voice_listening_scope.h"
#include "ulvoxen_app/history/message_history_guards.h"
#include "ulvoxen_app/history/message_history_scope.h"
#include "ulvoxen_app/talkie/testing/talkie_test_support.h"

namespace ulvox {
namespace {

// Answers each request with the clip, or holds it until the case settles it.
class ScriptedScopeService final : public AreaVoiceScopeService {
public:
    // Only counts the call. No clip is cached here, so there is nothing to release.
    void removeUses(const AreaVoiceListeningScope&) override { ++removals; }
    // The hold comes before the failure on purpose: a case can suspend the request, change the
    // screen's state, and only then let it fail.
    QCoro::Task<std::optional<LocalAacClip>> request(std::shared_ptr<AreaVoiceListeningScope>, AreaPost) override {
        ++requests;
        if (hold) {
            // The coroutine awaits its own copy, so a case may reset or replace `hold` while the
            // request is suspended.
            const auto pending = *hold;
            co_await pending;
        }
        if (failRequest) throw StateError("fetch failed");
        co_return test::talkieClip();
    }
    void forgetScope(const AreaVoiceListeningScope&) override {}

    int requests = 0;
    int removals = 0;
    bool failRequest = false;
    // Shares its state with the gate the case keeps, so completing that gate resumes the request.
    // When empty, requests are answered without waiting.
    std::optional<SharedResult<void>> hold;
};

// The controller owns the port, so what the port reads and records lives out here, where a case
// can still reach it. It also lasts over several openings within one case, which is why looping
// cases put back what they changed.
struct PreviewState {
    std::shared_ptr<ScriptedScopeService> service = std::make_shared<ScriptedScopeService>();
    bool allowed = true;
    std::function<void()> onAllowed;
    std::vector<std::string> claims;
    std::vector<std::string> savedNames;
    std::optional<SharedResult<void>> holdSave;
    bool disallowDuringSave = false;
};

// Holds a reference to the state, which therefore has to outlive the port and the controller that
// owns it.
class ScriptedPreviewPort final : public PublicVoicePreviewPort {
public:
    explicit ScriptedPreviewPort(PreviewState& state) : m_state(state) {}
    // Each call makes a new scope, but all of them ask the one scripted service, so its settings
    // apply to whichever scope is in use.
    std::shared_ptr<AreaVoiceListeningScope> listen() override {
        return std::make_shared<AreaVoiceListeningScope>(m_state.service, false);
    }
    // Grants every claim without asking the caller's check, and records the post so that a case
    // can tell a play from a save.
    QCoro::Task<bool> claim(std::string postId, std::function<bool()>) override {
        m_state.claims.push_back(postId);
        co_return true;
    }
    bool allowed(const AreaPost&) override { return m_state.allowed; }
    // Holds one watcher at a time. The returned function clears it through `this`, so it may only
    // be called while the port lives.
    std::function<void()> watchAllowed(std::function<void()> onChange) override {
        m_state.onAllowed = std::move(onChange);
        return [this] { m_state.onAllowed = nullptr; };
    }
    // The name is recorded when the save begins. The answer comes from `current()` after the hold,
    // so a post withdrawn while the save was waiting gives false even though the save itself went
    // through.
    QCoro::Task<bool> save(LocalAacClip, std::string fileName, std::function<bool()> current) override {
        m_state.savedNames.push_back(fileName);
        if (m_state.holdSave) {
            const auto pending = *m_state.holdSave;
            co_await pending;
        }
        co_return current();
    }

private:
    PreviewState& m_state;
};

// A case opens the preview over the scripted state, starts it, and compares the output with what
// the state recorded. The controller owns the output, so `output` is valid only until `preview` is
// reset or opened anew.
class PublicVoicePreviewTest : public test::AsyncTest {
protected:
    ~PublicVoicePreviewTest() override {
        if (preview) {
            try {
                run(preview->onClose());
            } catch (const std::exception&) {
            }
        }
    }
    // With `player` false the output reports itself unavailable, which sends a start down the save
    // path instead of playback.
    void open(bool player = true) {
        auto made = std::make_unique<test::ScriptedTalkieOutput>();
        made->availableNow = player;
        // The raw pointer has to be taken before the output is moved into the controller.
        output = made.get();
        AreaPost post;
        post.id = "post-1";
        preview = std::make_shared<PublicVoicePreviewController>(post, std::make_unique<ScriptedPreviewPort>(state),
                                                                 guards, std::move(made));
        preview->onInit();
        preview->context(true, true);
    }
    // The flag is set before the watcher is told, because the watcher may ask `allowed()` at once.
    // There is no watcher before opening or after closing.
    void setAllowed(bool allowed) {
        state.allowed = allowed;
        if (state.onAllowed) state.onAllowed();
    }

    // Declared before `preview` and so destroyed after it, which keeps the port's reference valid
    // for as long as the controller exists.
    PreviewState state;
    std::shared_ptr<MessageHistoryGuards> guards = std::make_shared<MessageHistoryGuards>();
    test::ScriptedTalkieOutput* output = nullptr;
    std::shared_ptr<PublicVoicePreviewController> preview;
};

TEST_F(PublicVoicePreviewTest, LosingTheWantedStateStopsPlayback) {
    enum class Loss { focus, route, notAllowed };
    for (const Loss loss : {Loss::focus, Loss::route, Loss::notAllowed}) {
        SCOPED_TRACE(static_cast<int>(loss));
        state.allowed = true;
        open();
        (void)preview->start();
        settle();
        ASSERT_TRUE(output->isPlaying());
        EXPECT_EQ(state.claims, std::vector<std::string>{"post-1"});
        EXPECT_FALSE(preview->canStart()) << "one run at a time";
        // A stopped run must raise the generation, so work begun under the old number can be told
        // from the present run.
        const auto before = preview->generation();
        switch (loss) {
        case Loss::focus:
            preview->context(false, true);
            break;
        case Loss::route:
            preview->context(true, false);
            break;
        case Loss::notAllowed:
            setAllowed(false);
            break;
        }
        settle();
        EXPECT_FALSE(output->isPlaying());
        EXPECT_GT(preview->generation(), before);
        EXPECT_FALSE(preview->running());
        EXPECT_FALSE(preview->canStart());
        // Puts back both the permission and the context, whichever was lost. That alone only makes
        // a start possible again; playback needs the explicit start below.
        setAllowed(true);
        preview->context(true, true);
        EXPECT_TRUE(preview->canStart());
        (void)preview->start();
        settle();
        EXPECT_TRUE(output->isPlaying()) << "a later start plays again";
        run(preview->onClose());
        preview.reset();
        // The state outlives the preview, so claims from this pass would otherwise break the next
        // pass's check for exactly one.
        state.claims.clear();
    }
}

TEST_F(PublicVoicePreviewTest, AnErasureOfPublicHistoryStopsPlaybackBeforeItRuns) {
    open();
    (void)preview->start();
    settle();
    ASSERT_TRUE(output->isPlaying());
    // Optional, so that an erasure whose body never ran leaves them empty and fails the comparison
    // with false below.
    std::optional<bool> playingWhenErased;
    std::optional<bool> startableWhenErased;
    // The guard has to stop the preview before it enters the body. The body notes what is playing
    // at that moment, since a look after the run could not tell stopping before from stopping
    // during.
    run(guards->run(MessageHistoryScope::publicHistoryOnly(), [&]() -> QCoro::Task<void> {
        playingWhenErased = output->isPlaying();
        startableWhenErased = preview->canStart();
        co_return;
    }));
    EXPECT_EQ(playingWhenErased, false);
    EXPECT_EQ(startableWhenErased, false);
    EXPECT_TRUE(preview->canStart()) << "the erasure ended";

    // A private erasure leaves the preview alone.
    (void)preview->start();
    settle();
    ASSERT_TRUE(output->isPlaying());
    // Same guards, but a scope that does not cover public history, so the playback started above
    // has to go on.
    run(guards->run(MessageHistoryScope::privateConversation("a", "b"), []() -> QCoro::Task<void> { co_return; }));
    EXPECT_TRUE(output->isPlaying());
}

TEST_F(PublicVoicePreviewTest, WithoutAPlayerTheClipIsSaved) {
    open(false);
    ASSERT_FALSE(preview->playerAvailable());
    run(test::awaitResult(preview->start()));
    EXPECT_EQ(state.savedNames, std::vector<std::string>{"Ulvoxen-voice.m4a"});
    EXPECT_TRUE(preview->saved());
    // Saving takes no playback claim; only a play does.
    EXPECT_TRUE(state.claims.empty());
    EXPECT_EQ(output->plays, 0);
}

TEST_F(PublicVoicePreviewTest, ASaveEndingAfterThePostWasWithdrawnDoesNotCount) {
    open(false);
    SharedResult<void> gate;
    // The save will wait on this gate, which gives the case a moment in which the save has begun
    // but not ended.
    state.holdSave = gate;
    const auto running = preview->start();
    settle();
    ASSERT_TRUE(preview->saving());
    // Withdrawn before the gate opens, so the port's `current()` is asked only after the
    // permission is gone and `saved()` stays false.
    setAllowed(false);
    gate.complete();
    run(test::awaitResult(running));
    EXPECT_FALSE(preview->saved());
    EXPECT_FALSE(preview->saving());
}

TEST_F(PublicVoicePreviewTest, AFailureAfterFocusWasLostIsNotShown) {
    // The pass without the loss is the control: it shows that the same failure does reach
    // `error()` when the focus stays.
    for (const bool loseFocus : {false, true}) {
        SCOPED_TRACE(loseFocus);
        open();
        SharedResult<void> gate;
        state.service->hold = gate;
        // The request waits first and fails once the gate completes, so the focus can be lost
        // while the clip is still being prepared.
        state.service->failRequest = true;
        const auto running = preview->start();
        settle();
        ASSERT_TRUE(preview->preparing());
        if (loseFocus) preview->context(false, true);
        gate.complete();
        run(test::awaitResult(running));
        // One comparison for both passes: an error is expected exactly when the focus was kept.
        EXPECT_EQ(preview->error() != nullptr, !loseFocus);
        EXPECT_FALSE(preview->preparing());
        run(preview->onClose());
        preview.reset();
        state.service->hold.reset();
    }
}

TEST_F(PublicVoicePreviewTest, CancelStopsTheRunAndTheScopeComesBack) {
    open();
    (void)preview->start();
    settle();
    ASSERT_TRUE(output->isPlaying());
    run(test::awaitResult(preview->cancel()));
    EXPECT_FALSE(output->isPlaying());
    EXPECT_FALSE(preview->running());
    EXPECT_TRUE(preview->canStart());
    run(preview->onClose());
    EXPECT_TRUE(output->closed);
    EXPECT_FALSE(state.onAllowed) << "no longer watching";
    // Reset only after the checks, because `output` points into the controller.
    preview.reset();
}

}  // namespace
}  // namespace ulvox
