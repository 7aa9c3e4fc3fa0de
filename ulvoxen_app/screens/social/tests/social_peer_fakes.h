// Scripted ports of a person's profile page: each answer waits until the
// test gives it, so the tests decide what arrives and when.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <QCoroTask>

#include "ulvox_async/shared_result.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/social/social_profile_action.h"
#include "ulvoxen_app/screens/social/social_peer_profile.h"
#include "ulvoxen_app/screens/social/social_peer_profile_controller.h"

namespace ulvox::social_test {

using namespace Qt::StringLiterals;

// Gives the profile page tests a person whose links, profile, photo, hello, block and report are
// all steered by plain fields. ScriptedPort hands out ScriptedQuery and ScriptedDownload objects
// and keeps each in a vector, so a test can reach the request the page is waiting on and finish
// it. ScriptedPagePort covers the actions around the profile and shares the same ScriptedPort,
// which is how a report can hide the profile. Fields are read when the page asks, so a change acts
// on the next call, but the page is not notified of it.
inline Bytes peerJpeg() {
    Bytes bytes{0xFF, 0xD8, 0xFF, 0xC0, 0x00, 0x0B, 0x08, 0x00, 0x40, 0x00, 0x40, 0x01, 0x01, 0x11, 0x00};
    // Adds the values 0 to 39, making 15 + 40 + 2 = 57 bytes in all. Tests hand the result to
    // ProfileThumbnail::make and expect a thumbnail from it.
    for (int i = 0; i < 40; ++i) bytes.push_back(static_cast<std::uint8_t>(i));
    bytes.push_back(0xFF);
    bytes.push_back(0xD9);
    return bytes;
}

// One profile request. result() stays suspended until the test completes the answer or the page
// cancels.
class ScriptedQuery final : public SocialPeerProfileQuery {
public:
    SharedResult<std::optional<ReceivedSocialProfile>> answer;
    bool cancelled = false;
    QCoro::Task<std::optional<ReceivedSocialProfile>> result() override { co_return co_await answer; }
    // Failing the answer wakes a coroutine suspended in result() with a StateError; setting the
    // flag alone would leave it waiting.
    void cancel() override {
        cancelled = true;
        answer.fail(std::make_exception_ptr(StateError("cancelled")));
    }
};

// One photo download, finished by the test through answer. The guard passed to request() is not
// consulted.
class ScriptedDownload final : public ProfilePhotoDownload {
public:
    SharedResult<std::optional<ProfileThumbnail>> answer;
    bool closed = false;
    QCoro::Task<std::optional<ProfileThumbnail>> request(std::function<bool()>) override { co_return co_await answer; }
    bool current() override { return !closed; }
    // Fails the answer only when it is still open, so closing after a finished download, or
    // closing twice, changes nothing but the flag.
    void close() override {
        if (!closed && !answer.isFinished()) answer.fail(std::make_exception_ptr(StateError("closed")));
        closed = true;
    }
};

// The defaults describe a stranger who can be viewed: no conversation consent, a public link
// available, the viewer permitted and no hello pending.
class ScriptedPort final : public SocialPeerProfilePort {
public:
    bool runtime = true;
    bool viewable = true;
    bool supports = true;
    bool consent = false;
    bool linkCurrent = true;
    bool publicAvailable = true;
    bool viewerPermitted = true;
    // Compared by pointer, not by the number inside: another make_shared<int>(1) would be a
    // different scope, so a test restoring the scope must keep the original pointer.
    std::shared_ptr<const void> scope = std::make_shared<int>(1);
    bool owner = true;
    bool pending = false;
    // Shared by all hellos and finished only once, so a test sending several puts a new
    // SharedResult here before each.
    SharedResult<bool> wave;
    // Stands still until a test moves it and is separate from the virtual timers; letting 30
    // minutes pass means advancing both.
    ProtocolTime clock{std::chrono::seconds(1'900'000'000)};
    std::vector<ProfileSurface> linksAsked;
    std::vector<std::shared_ptr<ScriptedQuery>> queries;
    std::vector<std::shared_ptr<ScriptedDownload>> downloads;
    std::vector<std::shared_ptr<SocialProfileAction>> waves;

    SocialProfileLink linkOf(ProfileSurface surface) {
        SocialProfileLink link;
        link.deviceId = "peer-b";
        link.surface = surface;
        // Reads linkCurrent at each call, so clearing it also ends links already handed out. It
        // captures this, so the port has to outlive its links.
        link.current = [this] { return linkCurrent; };
        return link;
    }
    bool runtimeCurrent() override { return runtime; }
    bool canView() override { return viewable; }
    bool supportsSocialProfile() override { return supports; }
    bool foreground() override { return true; }
    bool hasConversationConsent() override { return consent; }
    QCoro::Task<std::optional<SocialProfileLink>> preparePrivateLink(std::function<bool()>) override {
        linksAsked.push_back(ProfileSurface::encryptedProfile);
        co_return linkOf(ProfileSurface::encryptedProfile);
    }
    std::optional<SocialProfileLink> publicLink() override {
        // Recorded before the availability check, so an attempt without a public link is visible
        // to the test too.
        linksAsked.push_back(ProfileSurface::encryptedPublicProfile);
        if (!publicAvailable) return std::nullopt;
        return linkOf(ProfileSurface::encryptedPublicProfile);
    }
    // Makes a new query for each call, so the size of queries is the number of requests and back()
    // is the latest one.
    std::shared_ptr<SocialPeerProfileQuery> request(const SocialProfileLink&, std::function<bool()>) override {
        queries.push_back(std::make_shared<ScriptedQuery>());
        return queries.back();
    }
    std::shared_ptr<const void> publicPhotoScope() override { return scope; }
    // Both conditions count: a permitted viewer is still refused when the scope taken earlier is
    // no longer the port's current pointer.
    bool publicPhotoPermitted(const std::shared_ptr<const void>& taken) override {
        return viewerPermitted && taken == scope;
    }
    std::optional<ProfilePhotoLink> photoLink(bool) override {
        ProfilePhotoLink link;
        link.deviceId = "peer-b";
        link.current = [] { return true; };
        return link;
    }
    std::shared_ptr<ProfilePhotoDownload> openPhoto(ProfilePhotoLink, std::function<bool()>) override {
        downloads.push_back(std::make_shared<ScriptedDownload>());
        return downloads.back();
    }
    bool waveOwner() override { return owner; }
    bool canSendWave() override { return !pending; }
    bool wavePending() override { return pending; }
    bool canRequestPeer() override { return true; }
    QCoro::Task<bool> sendWave(std::shared_ptr<SocialProfileAction> action) override {
        // Keeps the action so a test can check later whether the page has retired it.
        waves.push_back(action);
        co_return co_await wave;
    }
    ProtocolTime now() override { return clock; }
};

// Leaving out remaining gives an availability with no end; received(false, 30min) gives one
// without a photo that runs out.
inline ReceivedSocialProfile received(bool photo = true, std::optional<std::chrono::microseconds> remaining = {}) {
    ReceivedSocialProfile profile;
    profile.about = "Bakes bread";
    profile.availability = ProfileAvailability::available;
    profile.photo = photo;
    profile.remaining = remaining;
    return profile;
}

class ScriptedPagePort final : public SocialPeerPagePort {
public:
    std::shared_ptr<ScriptedPort> profile;
    bool known = true;
    // The reply to the block question: true by default, so a tap on Block goes straight on to
    // blockDevice().
    std::optional<bool> answer = true;
    bool failWrite = false;
    bool chatGiven = false;
    bool chatWorks = true;
    int chats = 0;
    int reports = 0;
    std::vector<std::string> blocks;
    std::optional<ReceivedSocialProfile> announced;

    // Takes the same port the page's state uses, so runtimeCurrent() and report() act on one
    // shared set of fields.
    explicit ScriptedPagePort(std::shared_ptr<ScriptedPort> port) : profile(std::move(port)) {}
    bool runtimeCurrent() override { return profile->runtime; }
    bool canCommunicate() override { return true; }
    // blockDevice() lists the id even when it fails, so failWrite is checked as well: with blocks
    // holding "peer-b" and failWrite set, the person does not count as blocked.
    bool blocked(const std::string& peerId) override {
        return std::find(blocks.begin(), blocks.end(), peerId) != blocks.end() && !failWrite;
    }
    bool hasKnownIdentity(const std::string&) override { return known; }
    QCoro::Task<std::optional<bool>> confirm(SocialBlockQuestion) override { co_return answer; }
    QCoro::Task<void> blockDevice(std::string peerId) override {
        // Listed before the throw, so tests can count failed attempts too.
        blocks.push_back(peerId);
        if (failWrite) throw StateError("Block could not be saved");
        co_return;
    }
    std::string peerId() override { return "peer-b"; }
    QString nickname() override { return u"Jonas"_s; }
    std::optional<ReceivedSocialProfile> announcement() override { return announced; }
    bool hasChat() override { return chatGiven; }
    bool chat() override {
        // Counts the tap whether or not the chat opens.
        ++chats;
        return chatWorks;
    }
    void report() override {
        ++reports;
        // The report dialog hides the profile's content on this device.
        profile->viewable = false;
    }
};

}  // namespace ulvox::social_test
