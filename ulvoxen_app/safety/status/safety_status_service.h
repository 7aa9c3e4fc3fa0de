// SafetyStatusService: tells the private groups chosen for it how the user
// is, with one short text. One send becomes one stored request addressed to
// each chosen group at its epoch; each group gets it as a safety-status
// post named by the request's per-group token, so a post made before a
// restart is recognised and never made twice. The request survives restarts
// and is tried again every 30 seconds until every group has it, it is a day
// old or it is cleared; groups that can never be reached (gone, left, at
// another epoch) are named in a notice kept until the user dismisses it.
//
// One action (a send or a resume) runs at a time: a second caller gets the
// one in flight. Notice writes form their own chain.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QCoroFwd>
#include <QProperty>

#include "ulvox_async/operation_chain.h"
#include "ulvox_async/shared_result.h"
#include "ulvox_async/task_owner.h"
#include "ulvoxen_app/contact_book/ports/safety_ports.h"
#include "ulvoxen_app/kernel/app_lifecycle.h"
#include "ulvoxen_app/safety/status/safety_status_ports.h"
#include "ulvoxen_app/safety/status/safety_status_records.h"

namespace ulvox {

class PreferencesStore;
class Timer;
class TimerFactory;

namespace safety {

inline constexpr const char* kServiceUnavailable = "Safety service unavailable";
inline constexpr const char* kNoGroupsSelected = "No safety groups selected";
inline constexpr const char* kInvalidText = "Invalid safety text";
inline constexpr const char* kRequestPending = "Safety request is pending";
inline constexpr const char* kSelectionNotSaved = "Could not save safety groups";

inline constexpr std::chrono::seconds kResumePeriod{30};
inline constexpr std::chrono::hours kRequestLifetime{24};

class SafetyStatusService final : public AppLifecycle, public ulvox::SafetyStatusService {
    Q_OBJECT
public:
    // Touches no storage; every collaborator outlives the service.
    SafetyStatusService(PreferencesStore& preferences, SafetyStatusRecords& records, SafetyStatusHost& host,
                        TimerFactory& timers);
    ~SafetyStatusService() override;

    // Starts the 30-second resume timer and the first load.
    void onInit() override;
    QCoro::Task<void> onClose() override;

    // --- the cells (changed() follows every change)
    QBindable<std::vector<std::string>> selectionCell() { return &m_selection; }
    QBindable<bool> sendingCell() { return &m_sending; }
    QBindable<bool> hasPendingCell() { return &m_hasPending; }
    QBindable<std::optional<SafetyNotice>> noticeCell() { return &m_notice; }
    std::vector<std::string> selection() const { return m_selection.value(); }
    bool sending() const { return m_sending.value(); }
    bool hasPending() const { return m_hasPending.value(); }
    std::optional<SafetyNotice> notice() const { return m_notice.value(); }
    // The pending request as stored, for the dialog's retry question.
    const std::optional<SafetyRequest>& pendingRequest() const { return m_request; }

    // Completes when the first load has ended; never fails.
    SharedResult<void> ready();

    // The groups the user may choose, in the transport's order: permitted,
    // accepted and not declined, this device in the roster and joined with
    // at least one other joined member.
    std::vector<SafetyGroupView> availableGroups() const;

    // The number of groups posted or found posted in this pass. A call while
    // an action runs gets that action, whatever its text.
    SharedResult<int> send(std::string text);
    SharedResult<int> resume();
    // Keeps the available ones of `groupIds`, in their order, without
    // repeats, at most kMaxGroups.
    QCoro::Task<void> select(std::vector<std::string> groupIds);
    QCoro::Task<void> clearPending() override;
    QCoro::Task<void> dismissNotice(SafetyNotice shown);

private:
    template <typename Action>
    SharedResult<int> runAction(Action action);
    QCoro::Task<void> load();
    QCoro::Task<void> loadIfNeeded();
    QCoro::Task<int> sendPass(std::string text);
    QCoro::Task<int> dispatch();
    bool permanentTarget(const std::string& groupId, std::int64_t epoch) const;
    SharedResult<void> recordNotice(bool expired, std::optional<std::string> group);
    QCoro::Task<void> writeNotice(bool expired, std::optional<std::string> group);
    QCoro::Task<void> dropRequest();
    void tick();
    template <typename T, typename V>
    void setCell(QProperty<T>& cell, V value);

    PreferencesStore& m_preferences;
    SafetyStatusRecords& m_records;
    SafetyStatusHost& m_host;
    TimerFactory& m_timers;

    QProperty<std::vector<std::string>> m_selection;
    QProperty<bool> m_sending{false};
    QProperty<bool> m_hasPending{false};
    QProperty<std::optional<SafetyNotice>> m_notice;

    std::optional<SafetyRequest> m_request;
    std::optional<SharedResult<int>> m_inFlight;
    std::uint64_t m_actionSerial = 0;
    int m_clearing = 0;
    bool m_loaded = false;
    std::optional<SharedResult<void>> m_ready;
    std::unique_ptr<Timer> m_timer;
    OperationChain m_notices;
    TaskOwner m_tasks{kServiceUnavailable};
};

}  // namespace safety
}  // namespace ulvox
