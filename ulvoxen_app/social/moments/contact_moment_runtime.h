// ContactMomentRuntime: the moments of one account. It owns the account's
// journal, attaches the moment endpoint to the transport, and moves signed
// moments between this device and each contact with a direct secure
// session: it pushes every own deliverable record to a contact whenever a
// moment port to it becomes available and right after a publication or
// withdrawal, admits what contacts push, and wakes a contact's session when
// there is something to push. There is no request or acknowledgement: the
// receiver's journal deduplicates and every retry comes from the next
// connection.
//
// Publishing, withdrawing and the settling of a doubtful outcome run one at
// a time (busy); while an outcome is in doubt (pending) no new change starts.
#pragma once

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <QCoroTask>

#include "ulvox_async/shared_result.h"
#include "ulvox_async/task_owner.h"
#include "ulvoxen_app/history/message_history_scope.h"
#include "ulvoxen_app/kernel/app_lifecycle.h"
#include "ulvoxen_app/social/moments/contact_moment_ports.h"
#include "ulvoxen_app/social/moments/moment_database_store.h"

namespace ulvox {

class MessageHistoryGuards;
class MessageRepository;
class MomentAudiencePlan;
class MomentDraftText;
class SociableRuntime;
class SocialProfileAction;
class TimerFactory;

// Logs a tolerated failure as a warning.
using FailureLogger = std::function<void(const std::string& text)>;

enum class MomentPendingKind { publication, withdrawal };
const char* momentPendingKindName(MomentPendingKind kind);

// Storing a withdrawal failed and whether it is in effect is unknown.
class MomentWithdrawalUncertain : public Error {
public:
    static constexpr const char* kMessage = "Moment withdrawal uncertain";
    MomentWithdrawalUncertain() : Error(kMessage) {}
};

class ContactMomentRuntime : public AppComponent, public std::enable_shared_from_this<ContactMomentRuntime> {
    Q_OBJECT
public:
    static constexpr const char* kForeignGraph = "Moments require the original account graph";

    // ArgumentError kForeignGraph unless the sociable runtime is this
    // registry's over its database, and the guards are the registered
    // repository's.
    ContactMomentRuntime(std::shared_ptr<MessageRepository> guards, FailureLogger logger, AppServices& services,
                         std::shared_ptr<SociableRuntime> sociable, std::shared_ptr<ContactMomentTransport> transport,
                         MomentJournalBounds bounds = {});
    ~ContactMomentRuntime() override;

    bool current();
    virtual QCoro::Task<void> ready();
    bool busy() const { return m_busy; }
    std::optional<MomentPendingKind> pending() const;
    // The pending item's identity, for the screens to compare.
    const void* pendingItem() const { return m_pending.get(); }

    QCoro::Task<bool> publish(std::shared_ptr<SocialProfileAction> action, std::shared_ptr<MomentAudiencePlan> plan,
                              MomentDraftText text);
    QCoro::Task<bool> withdraw(StoredMoment moment, std::shared_ptr<SocialProfileAction> action);
    QCoro::Task<bool> reconcilePublication(std::shared_ptr<SocialProfileAction> action);
    QCoro::Task<bool> reconcileWithdrawal(std::shared_ptr<SocialProfileAction> action);

    const std::shared_ptr<SociableRuntime>& sociable() const { return m_sociable; }
    const std::string& account() const { return m_account; }
    // Set by onInit.
    const std::shared_ptr<MomentDatabaseStore>& store() const { return m_store; }
    const std::shared_ptr<ContactMomentTransport>& transport() const { return m_transport; }

    void onInit() override;
    QCoro::Task<void> onClose() override;

private:
    struct Operation {
        std::set<std::string> contacts;
        bool cancelled = false;
        SharedResult<void> finished;
    };
    struct Pending {
        std::optional<MomentPublicationUncertain> uncertain;
        std::optional<StoredMoment> withdrawal;
        std::vector<transport::ContactMomentAuthor> authors;
        MomentPendingKind kind() const {
            return withdrawal ? MomentPendingKind::withdrawal : MomentPendingKind::publication;
        }
    };
    using Body = std::function<QCoro::Task<void>(std::function<bool()> allowed)>;

    QCoro::Task<void> runFor(std::set<std::string> contacts, Body body);
    void report(const std::exception_ptr& error) const;
    void resumeReadyPeer(const std::string& contactId);
    void sendAdmitted(transport::ContactMomentAuthor author, bool synchronizeConnected = true);
    QCoro::Task<void> synchronize(transport::ContactMomentPort port);
    QCoro::Task<void> receive(transport::ContactMomentReceipt receipt);
    QCoro::Task<void> eraseHistory(MessageHistoryScope scope, std::function<QCoro::Task<void>()> next);
    bool matches(const StoredMoment& moment, const std::string& contactId, const std::string& recipientFingerprint,
                 const std::string& authorFingerprint) const;
    QCoro::Task<bool> reconcilePending(MomentPendingKind kind, std::shared_ptr<SocialProfileAction> action);
    void setBusy(bool busy);
    static QCoro::Task<void> readySteps(std::shared_ptr<ContactMomentRuntime> self);
    static QCoro::Task<void> closeSteps(std::shared_ptr<ContactMomentRuntime> self);

    MessageHistoryGuards& m_guards;
    FailureLogger m_logger;
    std::shared_ptr<SociableRuntime> m_sociable;
    std::shared_ptr<ContactMomentTransport> m_transport;
    MomentJournalBounds m_bounds;
    std::string m_account;
    std::shared_ptr<TimerFactory> m_timers;
    std::shared_ptr<MomentDatabaseStore> m_store;
    std::shared_ptr<transport::ContactMomentEndpoint> m_endpoint;
    std::set<std::shared_ptr<Operation>> m_operations;
    std::function<QCoro::Task<void>()> m_detachTransport;
    std::function<void()> m_stopDeviceEvents;
    std::function<void()> m_detachOwner;
    std::function<void()> m_unregisterGuard;
    std::optional<SharedResult<void>> m_ready;
    std::optional<SharedResult<void>> m_closing;
    bool m_closingStarted = false;
    bool m_busy = false;
    std::shared_ptr<Pending> m_pending;
    // Last: destroyed first.
    TaskOwner m_tasks;
};

}  // namespace ulvox
