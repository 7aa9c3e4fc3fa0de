// AreaVoiceService: public voice clips for the whole application. A voice
// post is a public area post of reach close that carries a clip's
// descriptor; the clip itself moves between neighbours through the area
// voice transfer and is kept in the area voice store. The service binds
// them together: it decides whether anything may happen at all (its gates),
// reacts to changes of posts and permission, keeps the transfer's upkeep
// every second, takes part in every erasure of public history, fetches
// clips for the listening scopes of the screens (announcing fresh ones on
// autoplaying screens), and publishes the device's own clips once each.
//
// Everything runs on the one event loop, without locks: after every wait it
// tests again the generation, the post's token, the scope's generation or
// the closed state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <QCoroFwd>
#include <QProperty>

#include "ulvox_async/shared_result.h"
#include "ulvox_async/task_owner.h"
#include "ulvox_protocol/media/aac_container_inspection.h"
#include "ulvox_protocol/protocol_clock.h"
#include "ulvox_transport/area/area_post.h"
#include "ulvox_transport/area/area_voice_control.h"
#include "ulvox_transport/area/area_voice_listening_scope.h"
#include "ulvoxen_app/area_voice/area_voice_sources.h"
#include "ulvoxen_app/kernel/app_lifecycle.h"

namespace ulvox {

class AreaVoiceBinding;
class AreaVoiceDatabaseFiles;
class AreaVoiceStore;
class AreaVoiceTransfer;
class DatabaseService;
class MessageHistoryGuards;
class Timer;
class TimerFactory;
struct MessageHistoryScope;

namespace transport {
struct AreaVoiceEndpoint;
}

namespace test {
class AreaVoiceServiceProbe;
}

// What the service is given once, by start-up or by a test.
struct AreaVoiceServiceInputs {
    // The account key: the local device id, ":" and the mesh identity's id.
    std::function<std::string()> account;
    // Not collapsed by the flag policy.
    std::function<bool(const AreaPost& post)> unflagged;
    std::function<bool()> canPublish;
    std::shared_ptr<DatabaseService> database;
    std::shared_ptr<MessageHistoryGuards> guards;
    // Attaches the endpoint to the transport; answers the detach.
    std::function<std::function<void()>(transport::AreaVoiceEndpoint endpoint)> attach;
    std::function<std::vector<AreaVoiceLink>()> links;
    std::function<bool(const AreaPost& post)> mayUse;
    // Subscribes to the new area voice posts; answers the unsubscribe.
    std::function<std::function<void()>(std::function<void(const AreaPost&)> receive)> newPosts;
    std::function<ProtocolTime()> now;
    std::function<void(std::exception_ptr error)> onError;
    std::function<bool(const AreaPost& post)> isOwn;
    std::function<bool()> permitted;
    // The area posts the transport holds, and a subscription to their
    // changes (answers the unsubscribe; may be empty: the upkeep reads the
    // list every second as well).
    std::function<std::vector<AreaPost>()> posts;
    std::function<std::function<void()>(std::function<void()> changed)> postsChanged;
    std::function<QCoro::Task<AreaPost>(std::string voiceId, std::string text, AreaVoiceDescriptor descriptor,
                                        std::function<QCoro::Task<void>(std::string postId, std::string frameText)>
                                            admit,
                                        std::function<bool()> current)>
        publishOnce;
    // The upkeep's timer; outlives the service.
    TimerFactory* timers = nullptr;
    // Secure random bytes; by default the system's source.
    std::function<Bytes(std::size_t count)> random;
};

class AreaVoiceService : public AppLifecycle,
                         public AreaVoiceScopeService,
                         public std::enable_shared_from_this<AreaVoiceService> {
    Q_OBJECT
    Q_PROPERTY(bool available READ available NOTIFY availableChanged)
public:
    static constexpr std::size_t kMaximumScopes = 128;
    static constexpr std::size_t kMaximumPending = 128;
    static constexpr std::size_t kMaximumFetches = 2;
    static constexpr std::chrono::seconds kUpkeep{1};

    static constexpr const char* kListenerUnavailable = "Public voice listener unavailable";
    static constexpr const char* kChangedCapture = AreaVoiceSources::kChangedCapture;
    static constexpr const char* kSourceUnavailable = AreaVoiceSources::kSourceUnavailable;
    static constexpr const char* kNoLongerRetained = AreaVoiceSources::kNoLongerRetained;

    // Attaches the endpoint and registers the erasure guard at once; no
    // storage work happens before ready(). Fails with the attach's error or
    // the guards' "Message history is closed".
    explicit AreaVoiceService(AreaVoiceServiceInputs inputs);
    ~AreaVoiceService() override;

    void onInit() override;
    // Shared while it runs; at once once started; a failed start is tried
    // again by the next call.
    virtual QCoro::Task<void> ready();
    QCoro::Task<void> onClose() override;
    bool available() const { return m_available; }

    // A new listening scope, not in context. StateError
    // kListenerUnavailable when closing or 128 scopes are open.
    std::shared_ptr<AreaVoiceListeningScope> listen(bool autoplay = true);
    // The stored clip of the post, or none.
    QCoro::Task<std::optional<LocalAacClip>> read(std::string postId);
    // True only for the first claim of a complete, unplayed clip.
    QCoro::Task<bool> claim(std::string postId, std::function<bool()> check);
    // Publishes an own clip as a voice post, once per key.
    QCoro::Task<AreaPost> send(std::shared_ptr<const void> key, std::string text, LocalAacClip clip,
                               std::function<bool()> check);

    // The scopes' side (AreaVoiceScopeService).
    void removeUses(const AreaVoiceListeningScope& scope) override;
    QCoro::Task<std::optional<LocalAacClip>> request(std::shared_ptr<AreaVoiceListeningScope> scope,
                                                     AreaPost post) override;
    void forgetScope(const AreaVoiceListeningScope& scope) override;

    // For tests and the benchmark.
    AreaVoiceStore& store() const { return *m_store; }
    const std::shared_ptr<AreaVoiceTransfer>& transfer() const { return m_transfer; }
    std::int64_t generation() const { return m_generation; }
    std::size_t fetchingCount() const { return m_fetching.size(); }
    std::size_t queuedCount() const { return m_queued.size(); }
    // Runs one upkeep now, as the timer would.
    QCoro::Task<void> tick();

Q_SIGNALS:
    void availableChanged();
    // The post's clip is in the store and should play by itself on
    // autoplaying screens.
    void readyClips(const ulvox::AreaPost& post);

private:
    // Makes bindings as the service's own steps do.
    friend class test::AreaVoiceServiceProbe;

    using ClipResult = SharedResult<std::optional<LocalAacClip>>;
    struct Use {
        std::weak_ptr<AreaVoiceListeningScope> scope;
        std::int64_t generation = 0;
        bool current() const;
        bool of(const AreaVoiceListeningScope& other) const;
    };
    struct Pending {
        std::weak_ptr<AreaVoiceListeningScope> scope;
        std::int64_t generation = 0;
        std::string postId;
        std::uint64_t serial = 0;
        ClipResult result;
    };
    // The sources' way back into the service.
    class SourceHost;

    // Gates.
    bool closing() const { return isClosed() || m_closeBegun; }
    bool base() const;
    bool allowed(const AreaPost& post) const;
    bool permittedNow() const;
    std::optional<AreaPost> postById(const std::string& id) const;
    static bool samePost(const AreaPost& bound, const AreaPost& present);
    std::shared_ptr<const int> tokenOf(const std::string& id);
    AreaVoiceBinding binding(const AreaPost& post);
    bool storeAllows(const AreaVoiceBinding& binding) const;
    void setAvailable(bool available);

    // Life cycle.
    QCoro::Task<void> startOnce();
    QCoro::Task<void> start();
    void newNetwork();
    void refresh();
    void retirePost(const std::string& id);
    QCoro::Task<void> maintain();
    void schedulePrune(ProtocolTime time);
    QCoro::Task<void> duringErasure(MessageHistoryScope scope, std::function<QCoro::Task<void>()> rest);
    QCoro::Task<void> prepareErasure();
    QCoro::Task<void> closeSteps();
    QCoro::Task<void> waitOwned();
    // False, and the work dropped, once the service's work is closed.
    bool own(QCoro::Task<void> work, const char* label);
    void error(std::exception_ptr error) const;
    transport::AreaVoiceEndpoint endpoint();

    // Fetching.
    QCoro::Task<std::optional<LocalAacClip>> requestOnce(std::shared_ptr<AreaVoiceListeningScope> scope,
                                                         AreaPost post);
    void newPost(const AreaPost& post);
    QCoro::Task<void> fill();
    void clipCompleted(const AreaPost& post, bool now);
    void clipAbandoned(const std::string& postId, std::exception_ptr error);
    void finish(const AreaPost& post);
    QCoro::Task<void> completed(AreaPost post);
    void cancel(const std::string& postId);
    void removeScope(const AreaVoiceListeningScope& scope);
    void cancelAll();
    bool hasUse(const std::string& postId) const;
    void queue(const AreaPost& post);


    AreaVoiceServiceInputs m_inputs;
    std::string m_accountKey;
    std::unique_ptr<AreaVoiceStore> m_store;
    std::function<void()> m_detach;
    std::function<void()> m_removeGuard;
    std::function<void()> m_incoming;
    QMetaObject::Connection m_historyChanges;
    std::function<void()> m_postsChanges;
    bool m_available = false;
    bool m_readyClosed = false;

    std::vector<std::weak_ptr<AreaVoiceListeningScope>> m_scopes;
    std::map<std::string, std::vector<Use>> m_uses;
    std::map<std::string, std::vector<ClipResult>> m_waiters;
    std::vector<std::pair<std::string, AreaPost>> m_queued;
    std::set<std::string> m_fetching;
    std::vector<Pending> m_pending;
    std::uint64_t m_nextSerial = 1;
    std::map<std::string, SharedResult<void>> m_finishing;
    std::map<std::string, bool> m_fresh;

    std::set<std::string> m_retired;
    std::set<std::string> m_refused;
    std::map<std::string, std::shared_ptr<const int>> m_tokens;
    std::set<std::string> m_knownIds;
    std::optional<ProtocolTime> m_nextExpiry;
    std::unique_ptr<SourceHost> m_sourceHost;
    std::unique_ptr<AreaVoiceSources> m_sources;

    std::shared_ptr<AreaVoiceDatabaseFiles> m_files;
    std::shared_ptr<AreaVoiceTransfer> m_transfer;
    QProperty<QString> m_watched;
    QPropertyNotifier m_watcher;
    bool m_watching = false;
    std::optional<SharedResult<void>> m_starting;
    std::optional<SharedResult<void>> m_closing;
    std::optional<SharedResult<void>> m_ticking;
    std::optional<SharedResult<void>> m_erasureGate;
    std::unique_ptr<Timer> m_timer;
    std::int64_t m_generation = 0;
    std::int64_t m_erasures = 0;
    bool m_started = false;
    bool m_wasPermitted = false;
    bool m_closeBegun = false;
    std::map<std::uint64_t, SharedResult<void>> m_owned;
    std::uint64_t m_nextOwned = 1;
    // Last: destroyed first.
    TaskOwner m_tasks;
};

}  // namespace ulvox
