// LiveVideoSurface: the controller behind one live video screen. It runs at
// most one session at a time in one of six shapes (a broadcast to a contact,
// to a group or to everybody nearby; watching a contact's offer, a group
// member's or a public live video), owns every resource of that session,
// publishes its state through changed(), ends the session when anything it
// rests on goes, and lets the broadcaster remove or block LAN viewers.
//
// Every step of a start re-checks the session: its token, the caller's
// admission predicate and, for a private session, the offer or session it
// rests on. A stop clears the token first, closes everything native before
// and after the start in flight settled, and waits for every admission.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QCoroTask>

#include "ulvox_async/shared_result.h"
#include "ulvox_async/task_owner.h"
#include "ulvoxen_app/kernel/app_lifecycle.h"
#include "ulvoxen_app/live_video/live_video_surface_transport.h"

namespace ulvox {

class AudioRecordingService;
class LanLiveVideoHost;
class LanLiveVideoPeer;
class LiveVideoBroadcast;
class LiveVideoCall;
class LiveVideoSignal;
class LocalMonitorVideoOutput;
class TimerFactory;

class LiveVideoSurface final : public AppLifecycle {
    Q_OBJECT

public:
    using Check = std::function<bool()>;
    using Undo = std::function<void()>;
    static constexpr std::size_t kTakenOffersKept = 64;

    struct Watcher {
        std::shared_ptr<LanLiveVideoPeer> peer;
        std::string id;
        std::optional<std::string> name;
    };

    LiveVideoSurface(std::shared_ptr<LiveVideoSurfaceTransport> transport, AudioRecordingService& recording,
                     TimerFactory& timers);
    ~LiveVideoSurface() override;

    bool broadcasting();
    bool viewing();
    bool connected();
    LocalMonitorVideoOutput* output();
    std::vector<Watcher> watchers();
    std::size_t viewerCount();
    bool canStart() const;
    bool canRetryStop() const;
    bool mayWatchPrivate(const transport::PrivateLiveVideoOffer& offer) const;
    bool hasFailed() const { return m_hasFailed; }
    bool stopping() const { return m_stopping.has_value(); }
    bool starting() const { return m_starting.has_value(); }
    bool active() const { return m_active; }
    bool publicBroadcast() const { return m_publicHost != nullptr; }

    // Never fail: a failed start shows as hasFailed().
    SharedResult<void> broadcast(std::optional<std::string> contactId, Check allowed,
                                 std::optional<std::string> groupId = std::nullopt);
    SharedResult<void> watchPublic(transport::NearbyLiveVideo video, Check allowed);
    SharedResult<void> watchGroup(transport::GroupLiveVideoOffer offer, Check allowed);
    SharedResult<void> watchPrivate(std::string contactId, transport::PrivateLiveVideoOffer offer, Check allowed);
    // An undo of the removal when `block` is false and a viewer was removed.
    std::optional<Undo> exclude(const std::shared_ptr<LanLiveVideoPeer>& peer, bool block);
    SharedResult<void> stop();
    void synchronize();
    QCoro::Task<void> onClose() override;

private:
    using Operation = std::function<QCoro::Task<void>(Check current)>;
    struct Exclusion {
        std::string id;
        std::shared_ptr<const char> marker;
    };

    SharedResult<void> begin(Check allowed, Operation operation);
    QCoro::Task<void> finishStart(std::shared_ptr<const char> session, SharedResult<void> operating);
    bool sessionHolds(const std::shared_ptr<const char>& session);
    QCoro::Task<void> broadcastTo(std::optional<std::string> contactId, std::optional<std::string> groupId,
                                  Check current);
    QCoro::Task<void> watchPublicLive(transport::NearbyLiveVideo video, Check current);
    QCoro::Task<void> watchGroupLive(transport::GroupLiveVideoOffer offer, Check current);
    QCoro::Task<void> watchPrivateLive(std::string contactId, transport::PrivateLiveVideoOffer offer, Check current);
    QCoro::Task<void> play(transport::LiveVideoPort port, std::string sessionId, Check current,
                           std::function<QCoro::Task<std::optional<LiveVideoGroupProof>>(std::string)> groupProof);
    void accept(const std::shared_ptr<LanLiveVideoHost>& host, bool group, std::optional<std::string> groupId);
    QCoro::Task<void> admit(std::shared_ptr<LanLiveVideoPeer> peer, bool group, std::optional<std::string> groupId);
    bool excluded(const std::string& id) const;
    bool watcherKnown(const std::string& id) const;
    void onSessionChanged();
    QCoro::Task<void> runStop();
    QCoro::Task<void> closeNative();
    void failAndStop();
    void track(SharedResult<void> work);

    std::shared_ptr<LiveVideoSurfaceTransport> m_transportOwner;
    LiveVideoSurfaceTransport& m_transport;
    AudioRecordingService& m_recording;
    TimerFactory& m_timers;
    std::vector<Exclusion> m_excluded;
    std::vector<Watcher> m_watchers;
    std::vector<SharedResult<void>> m_pending;
    std::deque<std::string> m_takenOffers;
    QMetaObject::Connection m_peerSubscription;
    std::shared_ptr<LiveVideoBroadcast> m_broadcaster;
    std::shared_ptr<LiveVideoCall> m_viewerCall;
    std::shared_ptr<LocalMonitorVideoOutput> m_output;
    std::shared_ptr<transport::GroupLiveVideoHost> m_groupHost;
    std::shared_ptr<LanLiveVideoHost> m_publicHost;
    std::shared_ptr<LanLiveVideoPeer> m_link;
    std::optional<SharedResult<void>> m_starting;
    std::optional<SharedResult<void>> m_stopping;
    Check m_allowed;
    Check m_offered;
    std::shared_ptr<const char> m_sessionToken;
    bool m_started = false;
    bool m_closing = false;
    bool m_active = false;
    bool m_attached = false;
    bool m_hasFailed = false;
    std::shared_ptr<char> m_lifetime = std::make_shared<char>();
    TaskOwner m_tasks;
};

}  // namespace ulvox
