// MonitorRecordingStore: the one owner of the baby-monitor recordings of the
// signed-in account. It joins the catalogue (rows and budget), the native
// recording files (bytes on disk) and the inspector (native checks of a
// closed file), and lends at most one recording use at a time: a lease that
// captures a new recording, or a read that plays a stored one.
//
// A lease reserves the remaining budget; its recording ends ready (inspected,
// digested, sealed and in the catalogue), as a closed partial whose length
// is recorded (a stop cut short, a close, a crash found at the next start or
// before the next recording), or deleted. The store takes part in every
// erasure of message history: recordings of an affected peer are deleted
// before any message goes, and one undecodable row of the account fails an
// erasure that reaches the account. Every long step asks again, after each
// wait, whether its purpose still holds (history allowed, may be
// checkpointed, still owned) and gives up when it does not.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <QPointer>
#include <QCoroFwd>

#include "ulvox_async/shared_result.h"
#include "ulvox_async/task_owner.h"
#include "ulvox_protocol/protocol_clock.h"
#include "ulvoxen_app/history/message_history_scope.h"
#include "ulvoxen_app/kernel/app_lifecycle.h"
#include "ulvoxen_app/monitor/recordings/monitor_recording.h"

namespace ulvox {

class MessageHistoryGuards;
class MonitorRecordingCatalog;
class MonitorRecordingFiles;
class MonitorRecordingInspector;
class MonitorRecordingOutput;
class MonitorRecordingReadLease;
class MonitorRecordingStore;

class MonitorRecordingLease : public std::enable_shared_from_this<MonitorRecordingLease> {
public:
    using AdmitTest = std::function<bool()>;
    using NativeStop = std::function<QCoro::Task<void>()>;

    MonitorRecordingKind kind() const { return m_kind; }
    const std::string& peer() const { return m_peer; }
    const std::optional<MonitorRecording>& recording() const { return m_recording; }
    bool isRetired() const { return m_retired; }
    // StateError "Recording output not ready" while there is none.
    std::shared_ptr<MonitorRecordingOutput> output() const;
    // The call that stops the native recorder; StateError "Recording native
    // owner unavailable" before the preparation ended, when capture is no
    // longer allowed or once bound.
    void bindNativeStop(NativeStop stop);
    // Ends the capture; StateError "Native recording still owned" when the
    // native recorder keeps the file.
    QCoro::Task<void> stop();

private:
    friend class MonitorRecordingStore;
    struct Key {};

public:
    MonitorRecordingLease(Key, MonitorRecordingStore& store, MonitorRecordingKind kind, std::string peer,
                          AdmitTest canAdmit);

private:
    bool historyAllowed() const;
    bool captureAllowed() const;

    QPointer<MonitorRecordingStore> m_store;
    MonitorRecordingKind m_kind;
    std::string m_peer;
    AdmitTest m_canAdmit;
    SharedResult<void> m_prepared;
    std::optional<MonitorRecording> m_recording;
    std::shared_ptr<MonitorRecordingOutput> m_output;
    NativeStop m_nativeStop;
    bool m_stopping = false;
    bool m_retired = false;
    bool m_stopped = false;
    SingleFlight<void> m_stop;
    SingleFlight<void> m_deletion;
    SingleFlight<void> m_checkpoint;
    SingleFlight<MonitorRecording> m_completion;
};

class MonitorRecordingRead {
public:
    using ReleaseHook = std::function<QCoro::Task<void>()>;

    const MonitorRecording& recording() const { return m_recording; }
    bool current() const;
    // The closed file's path; StateError "Recording read retired".
    const std::string& file() const;
    // StateError "Recording playback loan unavailable".
    std::shared_ptr<MonitorRecordingReadLease> claimNativeRead();
    // Runs the release hook, drains the inspection and retires the
    // playback copy; StateError "Native recording playback remains owned"
    // while a claimed native loan is not confirmed closed.
    QCoro::Task<void> close();

private:
    friend class MonitorRecordingStore;
    struct Key {};

public:
    MonitorRecordingRead(Key, MonitorRecordingStore& store, MonitorRecording recording, ReleaseHook onClose);

private:
    QPointer<MonitorRecordingStore> m_store;
    MonitorRecording m_recording;
    ReleaseHook m_onClose;
    SharedResult<void> m_opened;
    bool m_closed = false;
    std::optional<std::string> m_file;
    std::shared_ptr<MonitorRecordingOutput> m_output;
    std::shared_ptr<MonitorRecordingReadLease> m_nativeRead;
    SingleFlight<void> m_closing;
};

class MonitorRecordingStore : public AppLifecycle {
    Q_OBJECT
public:
    using CurrentTest = std::function<bool()>;
    using Clock = std::function<ProtocolTime()>;

    MonitorRecordingStore(std::unique_ptr<MonitorRecordingCatalog> catalog, CurrentTest current,
                          std::unique_ptr<MonitorRecordingFiles> files, MessageHistoryGuards& guards,
                          std::unique_ptr<MonitorRecordingInspector> inspector, Clock clock = {});
    ~MonitorRecordingStore() override;

    const std::string& account() const;
    // The erasures the store takes part in: the recording screens follow
    // their changes to drop what an erasure covers at once.
    MessageHistoryGuards& historyGuards() const { return m_guards; }

    QCoro::Task<bool> initialize();
    QCoro::Task<std::shared_ptr<MonitorRecordingLease>> prepare(MonitorRecordingKind kind, std::string peer,
                                                                MonitorRecordingLease::AdmitTest canAdmit);
    QCoro::Task<MonitorRecording> complete(std::shared_ptr<MonitorRecordingLease> lease);
    QCoro::Task<void> releaseClosedPartial(std::shared_ptr<MonitorRecordingLease> lease);
    QCoro::Task<void> discard(std::shared_ptr<MonitorRecordingLease> lease);
    QCoro::Task<void> keepClosedPartial(std::shared_ptr<MonitorRecordingLease> lease);
    QCoro::Task<MonitorRecording> keep(MonitorRecording recording);
    QCoro::Task<void> remove(MonitorRecording recording);
    QCoro::Task<std::shared_ptr<MonitorRecordingRead>> openRead(MonitorRecording recording,
                                                                MonitorRecordingRead::ReleaseHook onClose);
    QCoro::Task<MonitorRecordingPage> recentPage(std::optional<std::string> cursor);
    // Protects every stored file once; failures are swallowed.
    QCoro::Task<void> protectStoredFiles();
    // The same, started as the store's own work.
    void startProtectingStoredFiles();
    // Keeps a collaborator of the files (the backup exclusion) as long as
    // the store lives.
    void holdForLife(std::shared_ptr<void> held) { m_held.push_back(std::move(held)); }
    QCoro::Task<void> onClose() override;

    // For the screens and tests: the live leases and the open read.
    std::size_t liveLeases() const { return m_leases.size(); }
    std::shared_ptr<MonitorRecordingRead> openedRead() const { return m_read; }

private:
    friend class MonitorRecordingLease;
    friend class MonitorRecordingRead;

    bool erasing(const std::string& peer) const;
    bool affectsAccount(const MessageHistoryScope& scope) const;
    bool allowed(const std::string& peer) const;
    void guardPeer(const std::string& peer) const;
    void guardEntry(const MonitorRecording& recording) const;
    bool owns(const std::shared_ptr<MonitorRecordingLease>& lease) const;
    bool canCheckpoint(const MonitorRecordingLease& lease) const;
    std::shared_ptr<MonitorRecordingLease> leaseOf(const std::string& id) const;
    void forgetLease(const std::shared_ptr<MonitorRecordingLease>& lease);
    void onGuardsChanged();

    QCoro::Task<void> prepareSteps(std::shared_ptr<MonitorRecordingLease> lease);
    QCoro::Task<void> reconcilePartials(std::shared_ptr<MonitorRecordingLease> lease);
    QCoro::Task<MonitorRecording> completion(std::shared_ptr<MonitorRecordingLease> lease);
    QCoro::Task<void> checkpoint(std::shared_ptr<MonitorRecordingLease> lease);
    QCoro::Task<void> retireAndDelete(std::shared_ptr<MonitorRecordingLease> lease);
    QCoro::Task<void> deleteLease(std::shared_ptr<MonitorRecordingLease> lease);
    QCoro::Task<void> stopLease(std::shared_ptr<MonitorRecordingLease> lease);
    QCoro::Task<void> removalSteps(MonitorRecording recording);
    QCoro::Task<void> removeStored(MonitorRecording recording);
    QCoro::Task<void> openSteps(std::shared_ptr<MonitorRecordingRead> read);
    QCoro::Task<void> closeRead(std::shared_ptr<MonitorRecordingRead> read);
    QCoro::Task<void> protectStored();
    QCoro::Task<void> protectOne(MonitorRecording recording);
    QCoro::Task<void> duringErasure(MessageHistoryScope scope, std::function<QCoro::Task<void>()> next);
    QCoro::Task<void> closeSteps();

    std::vector<std::shared_ptr<void>> m_held;
    std::unique_ptr<MonitorRecordingCatalog> m_catalog;
    CurrentTest m_current;
    std::unique_ptr<MonitorRecordingFiles> m_files;
    MessageHistoryGuards& m_guards;
    std::unique_ptr<MonitorRecordingInspector> m_inspector;
    Clock m_clock;
    std::function<void()> m_unregister;
    QMetaObject::Connection m_changes;

    std::vector<std::shared_ptr<MonitorRecordingLease>> m_leases;
    std::map<std::uint64_t, SharedResult<void>> m_erasures;
    std::uint64_t m_nextErasure = 1;
    std::map<std::string, SharedResult<void>> m_removals;
    std::set<std::string> m_removing;
    std::map<std::string, SharedResult<void>> m_protections;
    std::shared_ptr<MonitorRecordingLease> m_active;
    std::shared_ptr<MonitorRecordingRead> m_read;
    SingleFlight<void> m_protecting;
    SingleFlight<void> m_closing;
    bool m_closingFlag = false;
    // Last: destroyed first.
    TaskOwner m_tasks;
};

}  // namespace ulvox
