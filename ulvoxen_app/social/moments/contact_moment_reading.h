// ContactMomentReading: the moments exchanged with one contact (the
// contact's moments to this account and the account's own to the contact),
// read from the journal page by page as views that check on every use
// whether they may still be shown: the runtime and the sociable policy
// current, the moment before its deadline, the contact known with the same
// keys, with consent, not blocked and shown by the community policy, not
// hidden, and an own moment signed with the present identity. It refreshes
// on every change of the journal, the contact's standing or the sociable
// state, and offers hide (with one undo), block and withdraw.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QCoroTask>

#include "ulvox_async/operation_chain.h"
#include "ulvox_async/shared_result.h"
#include "ulvoxen_app/kernel/app_lifecycle.h"
#include "ulvoxen_app/social/moments/moment_database_store.h"

namespace ulvox {

class ContactMomentReading;
class ContactMomentRuntime;
class MomentContactDirectory;
class SocialProfileAction;

class ContactMomentView {
public:
    ContactMomentView(std::weak_ptr<ContactMomentReading> reading, StoredMoment moment,
                      std::shared_ptr<const void> generation, std::function<bool()> audienceCurrent, std::string name,
                      bool outgoing);

    const StoredMoment& moment() const { return m_moment; }
    const std::string& name() const { return m_name; }
    bool outgoing() const { return m_outgoing; }
    // Sticky once false.
    bool current();
    bool audienceCurrent();
    const std::weak_ptr<ContactMomentReading>& reading() const { return m_reading; }

private:
    std::weak_ptr<ContactMomentReading> m_reading;
    StoredMoment m_moment;
    std::shared_ptr<const void> m_generation;
    std::function<bool()> m_audienceCurrent;
    std::string m_name;
    bool m_outgoing;
    bool m_retired = false;
};

class MomentHideUndo {
public:
    using Hook = std::function<QCoro::Task<bool>(std::shared_ptr<SocialProfileAction> action)>;
    explicit MomentHideUndo(Hook undo) : m_undo(std::move(undo)) {}
    // False once used or closed; an undo succeeds at most once.
    QCoro::Task<bool> call(std::shared_ptr<SocialProfileAction> action);
    void close() { m_undo = {}; }

private:
    Hook m_undo;
};

class ContactMomentReading : public AppLifecycle, public std::enable_shared_from_this<ContactMomentReading> {
    Q_OBJECT
public:
    static constexpr const char* kForeignRuntime = "Moment reading requires its original runtime";

    // Use create(): the first refresh starts at once.
    static std::shared_ptr<ContactMomentReading> create(std::shared_ptr<ContactMomentRuntime> runtime,
                                                        std::shared_ptr<MomentContactDirectory> directory,
                                                        std::string contactId);
    ~ContactMomentReading() override;

    bool current();
    SharedResult<void> ready() const { return m_ready; }
    bool loading() const { return m_loading; }
    std::exception_ptr error() const { return m_error; }
    std::vector<std::shared_ptr<ContactMomentView>> items();
    bool hasNext();
    bool hasPrevious();
    QCoro::Task<void> refresh();
    QCoro::Task<void> nextPage();
    QCoro::Task<void> previousPage();
    QCoro::Task<std::shared_ptr<MomentHideUndo>> hide(std::shared_ptr<ContactMomentView> view,
                                                      std::shared_ptr<SocialProfileAction> action, bool report);
    QCoro::Task<bool> block(std::shared_ptr<ContactMomentView> view, std::shared_ptr<SocialProfileAction> action);
    QCoro::Task<bool> withdraw(std::shared_ptr<ContactMomentView> view, std::shared_ptr<SocialProfileAction> action);
    QCoro::Task<void> onClose() override;

    const std::shared_ptr<const void>& generation() const { return m_generation; }
    const std::shared_ptr<MomentContactDirectory>& directory() const { return m_directory; }

private:
    ContactMomentReading(std::shared_ptr<ContactMomentRuntime> runtime,
                         std::shared_ptr<MomentContactDirectory> directory, std::string contactId);
    void start();
    void changed();
    void retire();
    bool belongs(const std::shared_ptr<ContactMomentView>& view) const;
    QCoro::Task<void> step(std::shared_ptr<const void> generation, std::optional<std::string> cursor);
    std::shared_ptr<ContactMomentView> view(const StoredMoment& moment, const std::shared_ptr<const void>& generation);
    QCoro::Task<void> settle();

    std::shared_ptr<ContactMomentRuntime> m_runtime;
    std::shared_ptr<MomentContactDirectory> m_directory;
    std::string m_contactId;
    std::function<bool()> m_policy;
    SharedResult<void> m_ready;
    std::vector<QMetaObject::Connection> m_listeners;
    bool m_retired = false;
    std::shared_ptr<const void> m_generation;
    std::vector<std::optional<std::string>> m_previousCursors;
    std::optional<std::string> m_pageStart;
    std::optional<std::string> m_nextCursor;
    std::vector<std::shared_ptr<ContactMomentView>> m_views;
    OperationChain m_chain;
    SharedResult<void> m_refreshTail = SharedResult<void>::completed();
    std::uint64_t m_refreshes = 0;
    std::optional<SharedResult<void>> m_closing;
    bool m_loading = false;
    std::exception_ptr m_error;
};

}  // namespace ulvox
