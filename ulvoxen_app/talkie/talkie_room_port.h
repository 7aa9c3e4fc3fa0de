// TalkieRoomPort: what one talkie room reads of the application: how it
// sends a recorded clip, claims, finds and loads received ones, whether it
// may act, record and be heard now, which clips and authors count, and the
// announcements of clips ready to play. The room entries make one per room
// kind over the registry's services; tests script it.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <set>
#include <string>

#include <QCoroFwd>

#include "ulvox_protocol/media/aac_container_inspection.h"
#include "ulvoxen_app/model/message.h"

namespace ulvox {

class TalkieController;

class TalkieRoomPort {
public:
    virtual ~TalkieRoomPort() = default;

    // The controller that owns the room, told once as it is made: a room
    // whose live modes ask the controller's state keeps it (the controller
    // outlives its modes).
    virtual void attach(TalkieController& controller) { (void)controller; }

    // Sends one recorded clip while `stillWanted` holds; true when accepted.
    virtual QCoro::Task<bool> send(LocalAacClip clip, std::function<bool()> stillWanted) = 0;
    // The one playback of a received clip: true for the first claimant only.
    virtual QCoro::Task<bool> claimPlayback(std::string clipId) = 0;
    // The stored message of a clip, or none.
    virtual QCoro::Task<std::optional<Message>> readMessage(std::string clipId) = 0;
    // The recorded clip of a received message, or none.
    virtual QCoro::Task<std::optional<LocalAacClip>> loadClip(Message message) = 0;

    // Received clips may be heard in this room now.
    virtual bool playbackAllowed() = 0;
    // The room may act now (login, consent, membership, transport).
    virtual bool permitted() = 0;
    // Recording is allowed now.
    virtual bool capturePermitted() { return true; }
    // Clips that must never play (hidden content).
    virtual std::set<std::string> excludedClips() = 0;
    // When given, only these authors are heard.
    virtual std::optional<std::set<std::string>> allowedAuthors() { return std::nullopt; }
    // The display name of a clip's author.
    virtual std::optional<std::string> authorName(const std::string& authorId) {
        (void)authorId;
        return std::nullopt;
    }
    // Protocol time, microseconds since the epoch.
    virtual std::chrono::microseconds clock() = 0;

    // Received clips announced as ready to play; answers the unsubscribe.
    virtual std::function<void()> watchClips(std::function<void(const Message&)> onClip) = 0;
    // Calls back whenever an input of permitted, playbackAllowed,
    // capturePermitted, excludedClips or allowedAuthors may have changed
    // (including a live mode's route); answers the unsubscribe.
    virtual std::function<void()> watchInputs(std::function<void()> onChange) = 0;
};

}  // namespace ulvox
