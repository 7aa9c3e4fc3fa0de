// The public room of the people around and the public voice preview, bound
// to the public area through one port: the posts the transport holds with
// their flag and use decisions, the gates of public voice, the area voice
// service's listening, claiming, reading and publishing, and the parts a
// room is made of (floor, guards, microphone, clip output, timers). The
// composition root binds it over the graph; tests script it.
//
// A usable post is one the transport's mayUseAreaVoice admits and its flag
// policy does not collapse: only their authors are heard, only their clips
// are read.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <QCoroFwd>

#include "ulvox_protocol/media/aac_container_inspection.h"
#include "ulvox_transport/area/area_post.h"
#include "ulvoxen_app/media/ports/audio_ports.h"
#include "ulvoxen_app/talkie/public_voice_preview_controller.h"
#include "ulvoxen_app/talkie/talkie_room_controllers.h"
#include "ulvoxen_app/talkie/talkie_room_port.h"
#include "ulvoxen_app/talkie/transport_talkie_floors.h"

namespace ulvox {

class AreaVoiceListeningScope;
class MessageHistoryGuards;
class TimerFactory;

class PublicVoiceArea {
public:
    virtual ~PublicVoiceArea() = default;

    // The area voice service is installed at all.
    virtual bool installed() = 0;
    // The area voice service reports itself available.
    virtual bool voiceAvailable() = 0;
    virtual bool areaVoicePermitted() = 0;
    // A discoverable profile that acknowledged the public notice.
    virtual bool canPublishAreaVoice() = 0;
    virtual bool mayUseAreaVoice(const AreaPost& post) = 0;
    virtual bool isAreaFlagged(const AreaPost& post) = 0;
    virtual std::vector<AreaPost> areaPosts() = 0;
    // The protocol clock's present time.
    virtual std::chrono::microseconds areaNow() = 0;
    virtual std::vector<std::string> hiddenContent() = 0;
    virtual bool termsAccepted() = 0;
    // The login's present device id.
    virtual std::string deviceId() = 0;

    // A new listening scope of the area voice service, not in context.
    virtual std::shared_ptr<AreaVoiceListeningScope> listen(bool autoplay) = 0;
    // Publishes an own clip as a new voice post, once per key.
    virtual QCoro::Task<void> send(std::shared_ptr<const void> key, std::string text, LocalAacClip clip,
                                   std::function<bool()> check) = 0;
    virtual QCoro::Task<bool> claim(std::string postId, std::function<bool()> check) = 0;
    virtual QCoro::Task<std::optional<LocalAacClip>> read(std::string postId) = 0;
    // The posts whose clips are ready to play by themselves; answers the
    // unsubscribe.
    virtual std::function<void()> watchReadyClips(std::function<void(const AreaPost&)> onPost) = 0;
    // Calls back when the posts, flags, hidden content, terms, notice,
    // login or the service's availability may have changed; answers the
    // unsubscribe.
    virtual std::function<void()> watchInputs(std::function<void()> onChange) = 0;

    // What a room is made of.
    virtual transport::TalkieFloorPort floor() = 0;
    virtual std::shared_ptr<MessageHistoryGuards> guards() = 0;
    // None when no microphone is free.
    virtual std::unique_ptr<TalkieAudioInput> input() = 0;
    virtual std::unique_ptr<TalkieAudioOutput> output() = 0;
    virtual TimerFactory& timers() = 0;
};

// The public room's bindings: its permission holds while the screen wants
// it, the login still has the device id it opened with, the terms are
// accepted, the area voice service is available and public voice is
// permitted.
class PublicTalkieRoom final : public TalkieRoomPort {
public:
    PublicTalkieRoom(std::shared_ptr<PublicVoiceArea> area, std::function<bool()> wanted, std::string postText);

    QCoro::Task<bool> send(LocalAacClip clip, std::function<bool()> stillWanted) override;
    QCoro::Task<bool> claimPlayback(std::string clipId) override;
    QCoro::Task<std::optional<Message>> readMessage(std::string clipId) override;
    QCoro::Task<std::optional<LocalAacClip>> loadClip(Message message) override;
    bool playbackAllowed() override { return true; }
    bool permitted() override;
    bool capturePermitted() override;
    std::set<std::string> excludedClips() override;
    std::optional<std::set<std::string>> allowedAuthors() override;
    std::optional<std::string> authorName(const std::string& authorId) override;
    std::chrono::microseconds clock() override;
    std::function<void()> watchClips(std::function<void(const Message&)> onClip) override;
    std::function<void()> watchInputs(std::function<void()> onChange) override;

    const std::string& deviceId() const { return m_deviceId; }

private:
    std::vector<AreaPost> usablePosts();

    std::shared_ptr<PublicVoiceArea> m_area;
    std::function<bool()> m_wanted;
    std::string m_postText;
    std::string m_deviceId;
};

// The public room over the area, listening off; its listening scope
// autoplays and belongs to it.
std::shared_ptr<PublicTalkieController> makePublicTalkieController(std::shared_ptr<PublicVoiceArea> area,
                                                                   std::function<bool()> wanted, std::string postText);

// Saves a clip's bytes under a file name while the check holds; true when
// saved. The preview's screen gives its own.
using PublicVoiceSave =
    std::function<QCoro::Task<bool>(LocalAacClip clip, std::string fileName, std::function<bool()> current)>;

// The preview of one post over the area, its clip fetched through a scope
// of its own that does not autoplay.
std::shared_ptr<PublicVoicePreviewController> makePublicVoicePreviewController(std::shared_ptr<PublicVoiceArea> area,
                                                                               AreaPost post, PublicVoiceSave save);

}  // namespace ulvox
