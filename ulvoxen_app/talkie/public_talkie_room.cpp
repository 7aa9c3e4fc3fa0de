/*
 * Adapts the public voice area to the interfaces that the talkie room and the single-post preview
 * work with. Reads go through the usable posts or straight to the area, while sending and claiming
 * first test the room's permission and hand the area a check to repeat it later. Two factories
 * assemble the controllers from the area's parts, and the room and the preview port each share
 * ownership of the area.
 */
#include "ulvoxen_app/talkie/public_talkie_room.h"

#include <utility>

#include <QCoroTask>

#include "ulvox_protocol/errors.h"
#include "ulvox_transport/area/area_voice_listening_scope.h"
#include "ulvoxen_app/history/talkie_scopes.h"

namespace ulvox {

PublicTalkieRoom::PublicTalkieRoom(std::shared_ptr<PublicVoiceArea> area, std::function<bool()> wanted,
                                   std::string postText)
    : m_area(std::move(area)), m_wanted(std::move(wanted)), m_postText(std::move(postText)) {
    // Must come before the device id is read, which dereferences the area.
    if (!m_area) throw StateError(TalkieController::kIncomplete);
    // The profile the room opened for: another login later leaves it inert.
    m_deviceId = m_area->deviceId();
}

bool PublicTalkieRoom::permitted() {
    // An empty wanted callback counts as yes. The tests run left to right and stop at the first
    // no.
    return (!m_wanted || m_wanted()) && m_area->deviceId() == m_deviceId && m_area->termsAccepted() &&
           m_area->voiceAvailable() && m_area->areaVoicePermitted();
}

bool PublicTalkieRoom::capturePermitted() { return m_area->canPublishAreaVoice(); }

std::vector<AreaPost> PublicTalkieRoom::usablePosts() {
    std::vector<AreaPost> usable;
    for (auto& post : m_area->areaPosts()) {
        // The area returns its posts by value, so an admitted post can be moved out of that
        // temporary list.
        if (m_area->mayUseAreaVoice(post) && !m_area->isAreaFlagged(post)) usable.push_back(std::move(post));
    }
    return usable;
}

QCoro::Task<bool> PublicTalkieRoom::send(LocalAacClip clip, std::function<bool()> stillWanted) {
    // An empty stillWanted refuses the send instead of being called.
    if (!permitted() || !stillWanted || !stillWanted()) co_return false;
    // A new key for every recording: each one becomes a post of its own,
    // and a send resumed under the same key is never published twice.
    auto key = std::make_shared<const int>(0);
    // Captures the room by plain pointer, so the room must live as long as the area may call this
    // check. It joins the room's permission with the caller's wish, and either one turning false
    // fails it.
    std::function<bool()> check = [this, stillWanted] { return permitted() && stillWanted(); };
    co_await m_area->send(std::move(key), m_postText, std::move(clip), std::move(check));
    // Reached once the area's send completes without throwing; the permission is not read again
    // here.
    co_return true;
}

QCoro::Task<bool> PublicTalkieRoom::claimPlayback(std::string clipId) {
    if (!permitted()) co_return false;
    co_return co_await m_area->claim(std::move(clipId), [this] { return permitted(); });
}

QCoro::Task<std::optional<Message>> PublicTalkieRoom::readMessage(std::string clipId) {
    // A clip id is the id of its post. A post that has since been flagged or refused is not found,
    // even if the caller learned its id earlier.
    for (const auto& post : usablePosts()) {
        if (post.id == clipId) co_return std::optional<Message>(publicTalkieMessage(post));
    }
    co_return std::nullopt;
}

QCoro::Task<std::optional<LocalAacClip>> PublicTalkieRoom::loadClip(Message message) {
    // The public room's message is named by its post.
    co_return co_await m_area->read(message.uniqueId);
}

std::set<std::string> PublicTalkieRoom::excludedClips() {
    // Starts from the hidden ids and adds flagged posts; the set merges duplicates. Hidden a and b
    // with flagged b and c give a, b and c.
    const auto hidden = m_area->hiddenContent();
    std::set<std::string> ids(hidden.begin(), hidden.end());
    for (const auto& post : m_area->areaPosts()) {
        if (m_area->isAreaFlagged(post)) ids.insert(post.id);
    }
    return ids;
}

// With no usable post this returns an empty set, not nullopt, so the caller can tell "nobody" from
// "no list".
std::optional<std::set<std::string>> PublicTalkieRoom::allowedAuthors() {
    std::set<std::string> authors;
    for (const auto& post : usablePosts()) authors.insert(post.author.id);
    return authors;
}

std::optional<std::string> PublicTalkieRoom::authorName(const std::string& authorId) {
    for (const auto& post : usablePosts()) {
        // With several posts by one author, the name on the first usable one in the area's order
        // wins.
        if (post.author.id == authorId) return post.author.name;
    }
    return std::nullopt;
}

std::chrono::microseconds PublicTalkieRoom::clock() { return m_area->areaNow(); }

std::function<void()> PublicTalkieRoom::watchClips(std::function<void(const Message&)> onClip) {
    // Each ready post is turned into a message before it reaches the callback; no usable-post
    // filter is applied here.
    return m_area->watchReadyClips(
        [onClip = std::move(onClip)](const AreaPost& post) { onClip(publicTalkieMessage(post)); });
}

std::function<void()> PublicTalkieRoom::watchInputs(std::function<void()> onChange) {
    return m_area->watchInputs(std::move(onChange));
}

std::shared_ptr<PublicTalkieController> makePublicTalkieController(std::shared_ptr<PublicVoiceArea> area,
                                                                   std::function<bool()> wanted, std::string postText) {
    if (!area) throw StateError(TalkieController::kIncomplete);
    // The area is copied, not moved, because the parts below are still drawn from it.
    auto room = std::make_unique<PublicTalkieRoom>(area, std::move(wanted), std::move(postText));
    TalkieControllerParts parts;
    // Reads the device id from the room, so it has to run before the room is moved into the parts.
    // Scope and room thus share the id captured at construction.
    parts.scope = std::make_shared<PublicTalkieScope>(room->deviceId());
    parts.room = std::move(room);
    parts.port = area->floor();
    parts.guards = area->guards();
    parts.input = area->input();
    parts.output = area->output();
    // A plain pointer to the area's timers, which the parts do not own.
    parts.timers = &area->timers();
    parts.initiallyListening = false;
    auto scope = area->listen(true);
    return std::make_shared<PublicTalkieController>(std::move(parts), std::move(scope));
}

namespace {

// Forwards the preview's calls to the area and its save to the callback the screen supplied.
class AreaPreviewPort final : public PublicVoicePreviewPort {
public:
    AreaPreviewPort(std::shared_ptr<PublicVoiceArea> area, PublicVoiceSave save)
        : m_area(std::move(area)), m_save(std::move(save)) {}

    std::shared_ptr<AreaVoiceListeningScope> listen() override { return m_area->listen(false); }
    QCoro::Task<bool> claim(std::string postId, std::function<bool()> current) override {
        co_return co_await m_area->claim(std::move(postId), std::move(current));
    }
    bool allowed(const AreaPost& post) override { return m_area->mayUseAreaVoice(post); }
    std::function<void()> watchAllowed(std::function<void()> onChange) override {
        return m_area->watchInputs(std::move(onChange));
    }
    QCoro::Task<bool> save(LocalAacClip clip, std::string fileName, std::function<bool()> current) override {
        // An empty save callback means nothing can be saved and answers false. The current check
        // runs here before it is moved into the callback, which can test it again.
        if (!m_save || !current()) co_return false;
        co_return co_await m_save(std::move(clip), std::move(fileName), std::move(current));
    }

private:
    std::shared_ptr<PublicVoiceArea> m_area;
    PublicVoiceSave m_save;
};

}  // namespace

std::shared_ptr<PublicVoicePreviewController> makePublicVoicePreviewController(std::shared_ptr<PublicVoiceArea> area,
                                                                               AreaPost post, PublicVoiceSave save) {
    if (!area) throw StateError(PublicVoicePreviewController::kIncomplete);
    auto guards = area->guards();
    auto output = area->output();
    // The preview port keeps its own share of the area, so the area lives at least as long as the
    // port.
    return std::make_shared<PublicVoicePreviewController>(std::move(post),
                                                          std::make_unique<AreaPreviewPort>(area, std::move(save)),
                                                          std::move(guards), std::move(output));
}

}  // namespace ulvox
