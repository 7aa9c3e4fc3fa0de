// A scripted public area for the public room's and the preview's tests:
// posts with their flag and use decisions as plain sets, the gates as
// fields, the sends, claims and reads recorded, and scripted room parts.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <QCoroTask>

#include "ulvox_async/shared_result.h"
#include "ulvox_async/virtual_timer_factory.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_transport/area/area_voice_listening_scope.h"
#include "ulvoxen_app/history/message_history_guards.h"
#include "ulvoxen_app/talkie/public_talkie_room.h"
#include "ulvoxen_app/talkie/testing/talkie_test_support.h"

namespace ulvox::test {

// Counts the fetches of the scopes it made; answers with the test clip,
// or holds a fetch until the case settles it.
class ScriptedAreaScopes final : public AreaVoiceScopeService {
public:
    void removeUses(const AreaVoiceListeningScope&) override {}
    QCoro::Task<std::optional<LocalAacClip>> request(std::shared_ptr<AreaVoiceListeningScope>, AreaPost post) override {
        requests.push_back(post.id);
        if (hold) {
            // Copies the shared result before waiting, so the case may replace or clear hold while
            // this fetch is suspended. The id is recorded first: with hold set, a request for "p1"
            // already shows in requests while its clip is still outstanding.
            const auto pending = *hold;
            co_await pending;
        }
        co_return talkieClip();
    }
    void forgetScope(const AreaVoiceListeningScope&) override {}

    std::vector<std::string> requests;
    std::optional<SharedResult<void>> hold;
};

// One recorded send; current is what the sender's check answered at that moment. The clip itself
// is not kept.
struct ScriptedAreaSend {
    std::shared_ptr<const void> key;
    std::string text;
    bool current = false;
};

// Answers from public fields that a case may change between calls. Changing a field tells the room
// nothing by itself: changed() has to be called for the inputs, and ready() for a post that was
// added.
class ScriptedPublicVoiceArea final : public PublicVoiceArea {
public:
    // Kept by reference, so the timers must outlive the area; the room's timers and the area's
    // clock share them.
    explicit ScriptedPublicVoiceArea(VirtualTimerFactory& timers) : m_timers(timers) {}

    bool installed() override { return installedNow; }
    bool voiceAvailable() override { return available; }
    bool areaVoicePermitted() override { return permitted; }
    bool canPublishAreaVoice() override { return canPublish; }
    // The set names the exceptions: a post is usable unless its id is listed.
    bool mayUseAreaVoice(const AreaPost& post) override { return !unusable.contains(post.id); }
    bool isAreaFlagged(const AreaPost& post) override { return flagged.contains(post.id); }
    std::vector<AreaPost> areaPosts() override { return posts; }
    // A fixed base plus virtual time, so the clock moves only with the timers. With now() at 2
    // seconds the answer is 1'700'000'002'000'000 microseconds.
    std::chrono::microseconds areaNow() override {
        return std::chrono::microseconds(1'700'000'000'000'000) + m_timers.now();
    }
    std::vector<std::string> hiddenContent() override { return hidden; }
    bool termsAccepted() override { return terms; }
    std::string deviceId() override { return device; }

    std::shared_ptr<AreaVoiceListeningScope> listen(bool autoplay) override {
        // Thrown before a scope is made, so scopes lists only those handed out. The list shares
        // ownership, which lets a case inspect a scope after the room let go of it.
        if (failListen) throw StateError("Public voice listener unavailable");
        auto scope = std::make_shared<AreaVoiceListeningScope>(scopeService, autoplay);
        scopes.push_back(scope);
        return scope;
    }
    QCoro::Task<void> send(std::shared_ptr<const void> key, std::string text, LocalAacClip,
                           std::function<bool()> check) override {
        // Recorded before the scripted failure, so a failed send is listed too. A check that
        // answers false is noted as current = false but does not refuse the send.
        sends.push_back({key, text, check()});
        if (sendFailure) throw StateError(*sendFailure);
        co_return;
    }
    QCoro::Task<bool> claim(std::string postId, std::function<bool()> check) override {
        claims.push_back(postId);
        // The check comes first: when it fails, the id is not entered and a later claim can still
        // win. With a passing check, claiming "p1" twice answers true and then false, while claims
        // lists both attempts.
        co_return check() && claimed.insert(postId).second;
    }
    // Answers the test clip for any id, even one that is not in posts.
    QCoro::Task<std::optional<LocalAacClip>> read(std::string postId) override {
        reads.push_back(postId);
        co_return std::optional<LocalAacClip>(talkieClip());
    }
    std::function<void()> watchReadyClips(std::function<void(const AreaPost&)> onPost) override {
        // Holds a single watcher, so a second call replaces the first. The returned function
        // captures the area and must not be called after it is gone.
        m_onPost = std::move(onPost);
        return [this] { m_onPost = nullptr; };
    }
    std::function<void()> watchInputs(std::function<void()> onChange) override {
        // The id lets an unsubscribe remove just its own entry, whatever was added or removed
        // meanwhile; calling it again removes nothing.
        const auto id = ++m_nextWatch;
        m_onInputs.emplace_back(id, std::move(onChange));
        return [this, id] { std::erase_if(m_onInputs, [id](const auto& entry) { return entry.first == id; }); };
    }

    transport::TalkieFloorPort floor() override { return floorScript.port(256); }
    std::shared_ptr<MessageHistoryGuards> guards() override { return historyGuards; }
    std::unique_ptr<TalkieAudioInput> input() override {
        // No input stands for a room without a microphone, which the controller accepts. lastInput
        // only borrows the object the room owns, so it is valid no longer than that input.
        if (!withInput) return nullptr;
        auto made = std::make_unique<ScriptedTalkieInput>();
        lastInput = made.get();
        return made;
    }
    std::unique_ptr<TalkieAudioOutput> output() override {
        auto made = std::make_unique<ScriptedTalkieOutput>();
        // An output is made even when withOutput is false, because the controller refuses a room
        // without one. The flag is read only here; later changes go through lastOutput.
        made->availableNow = withOutput;
        lastOutput = made.get();
        return made;
    }
    TimerFactory& timers() override { return m_timers; }

    // A post of `author` with a voice clip, received now.
    AreaPost& add(const std::string& id, const std::string& authorId, const std::string& name) {
        AreaPost post;
        post.id = id;
        post.author.id = authorId;
        post.author.name = name;
        post.receivedAt = ProtocolTime(areaNow());
        posts.push_back(post);
        // The reference points into the vector, so a further add may invalidate it.
        return posts.back();
    }
    // The area voice service announces the post's clip as ready.
    void ready(const std::string& id) {
        // An unknown id, or no watcher, announces nothing. The posts are walked in place, so the
        // watcher must not add posts from its callback.
        for (const auto& post : posts) {
            if (post.id == id && m_onPost) m_onPost(post);
        }
    }
    void changed() {
        // Walks a copy, because a watcher may subscribe or unsubscribe while it is called. One
        // removed during the round is still called in that round, and one added waits for the
        // next.
        const auto watchers = m_onInputs;
        for (const auto& [id, onChange] : watchers) onChange();
    }
    bool watchingClips() const { return m_onPost != nullptr; }

    bool installedNow = true;
    bool available = true;
    bool permitted = true;
    bool canPublish = true;
    bool terms = true;
    bool withInput = true;
    bool withOutput = true;
    bool failListen = false;
    std::string device = "me";
    std::vector<AreaPost> posts;
    std::set<std::string> unusable;
    std::set<std::string> flagged;
    std::vector<std::string> hidden;
    std::optional<std::string> sendFailure;
    std::vector<ScriptedAreaSend> sends;
    std::vector<std::string> claims;
    std::set<std::string> claimed;
    std::vector<std::string> reads;
    std::shared_ptr<ScriptedAreaScopes> scopeService = std::make_shared<ScriptedAreaScopes>();
    std::vector<std::shared_ptr<AreaVoiceListeningScope>> scopes;
    ScriptedFloor floorScript;
    std::shared_ptr<MessageHistoryGuards> historyGuards = std::make_shared<MessageHistoryGuards>();
    ScriptedTalkieInput* lastInput = nullptr;
    ScriptedTalkieOutput* lastOutput = nullptr;

private:
    VirtualTimerFactory& m_timers;
    std::function<void(const AreaPost&)> m_onPost;
    std::vector<std::pair<int, std::function<void()>>> m_onInputs;
    int m_nextWatch = 0;
};

}  // namespace ulvox::test
