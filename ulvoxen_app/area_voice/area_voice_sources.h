// AreaVoiceSources: the device's own clips offered for publication as public
// voice posts, one per caller's key. Each is published once: a caller that
// sends the same clip again under the same key gets the same post back for
// as long as the post lives. The clip is written into the store as this
// device's own source in the step in which the mesh stores the signed post,
// so the device can serve it at once. A companion of the area voice service,
// which it reaches through AreaVoiceSourceHost.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <QCoroFwd>

#include "ulvox_async/shared_result.h"
#include "ulvox_protocol/media/aac_container_inspection.h"
#include "ulvox_protocol/protocol_clock.h"
#include "ulvox_transport/area/area_post.h"
#include "ulvox_transport/area/area_voice_descriptor.h"

namespace ulvox {

class AreaVoiceBinding;
class AreaVoiceStore;

// What the sources ask of the service.
class AreaVoiceSourceHost {
public:
    virtual ~AreaVoiceSourceHost() = default;
    // The service's base gate holds.
    virtual bool open() const = 0;
    virtual std::int64_t generation() const = 0;
    virtual bool retired(const std::string& postId) const = 0;
    virtual bool canPublish() const = 0;
    virtual ProtocolTime now() const = 0;
    // 18 secure random bytes in base64url.
    virtual std::string newVoiceId() = 0;
    virtual AreaVoiceBinding binding(const AreaPost& post) = 0;
    virtual AreaVoiceStore& store() = 0;
    virtual QCoro::Task<AreaPost> publishOnce(std::string voiceId, std::string text, AreaVoiceDescriptor descriptor,
                                              std::function<QCoro::Task<void>(std::string, std::string)> admit,
                                              std::function<bool()> current) = 0;
    // False, and the work dropped, once the service's work is closed.
    virtual bool own(QCoro::Task<void> work, const char* label) = 0;
    virtual void schedulePrune(ProtocolTime time) = 0;
};

class AreaVoiceSources {
public:
    static constexpr std::size_t kMaximumSources = 128;
    static constexpr std::size_t kMaximumPublishing = 2;
    static constexpr std::chrono::seconds kUnpublishedLifetime{10800};

    static constexpr const char* kChangedCapture = "Changed public capture";
    static constexpr const char* kSourceUnavailable = "Public voice source unavailable";
    static constexpr const char* kNoLongerRetained = "Public voice no longer retained";

    // The host outlives the sources.
    explicit AreaVoiceSources(AreaVoiceSourceHost& host);
    ~AreaVoiceSources();
    AreaVoiceSources(const AreaVoiceSources&) = delete;
    AreaVoiceSources& operator=(const AreaVoiceSources&) = delete;

    // The published post of the key's clip (the service waited for its
    // start). IncomingFileCapacityReached for a new key while 128 sources
    // exist or 2 publications are in flight; StateError kChangedCapture,
    // kSourceUnavailable or kNoLongerRetained; the publication's failures.
    QCoro::Task<AreaPost> send(std::shared_ptr<const void> key, std::string text, LocalAacClip clip,
                               std::function<bool()> check);
    // The post is being written into the store as an own clip.
    bool admitting(const std::string& postId) const { return m_admitting.contains(postId); }
    // Drops the sources past their expiry with no publication in flight.
    void dropExpired();
    // Close and every erasure of public history (after their work ended).
    void clear() { m_sources.clear(); }

private:
    struct Source {
        std::shared_ptr<const void> key;
        std::string id;
        std::string text;
        AreaVoiceDescriptor descriptor;
        LocalAacClip clip;
        ProtocolTime createdAt;
        std::optional<AreaPost> post;
        std::int64_t generation = 0;
        std::optional<SharedResult<AreaPost>> publishing;
    };

    QCoro::Task<AreaPost> publish(Source* source, std::function<bool()> purpose, std::function<bool()> check);
    QCoro::Task<void> admitOwn(std::string postId, std::string frameText, LocalAacClip clip,
                               std::function<bool()> check);
    static ProtocolTime expiryOf(const Source& source);

    AreaVoiceSourceHost& m_host;
    std::vector<std::unique_ptr<Source>> m_sources;
    std::multiset<std::string> m_admitting;
};

}  // namespace ulvox
