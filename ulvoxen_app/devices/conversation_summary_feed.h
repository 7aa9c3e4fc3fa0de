// ConversationSummaryFeed: the conversation summaries of the history in the
// conversation list's order (latest activity first, then the partner), kept
// current as the repository announces changes.
//
// load() reads every summary; its failure reaches the caller, and a read
// started later wins over one that ends later. Once following, each change
// the repository announces reloads what it touched: the one conversation of
// a stored or erased text (its row alone, read again and put in its place),
// every summary when any conversation may have changed. Changes that arrive
// while a reload runs are gathered into the next one, so a burst of texts
// costs one reload after the running one, never one per text. The reloads
// run one after another and their failures go to the failure handler.
// rowsChanged is emitted whenever the rows changed, with the partners whose
// rows alone changed (came, went or moved), or none when any may have.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <QCoroFwd>
#include <QMetaObject>
#include <QObject>

#include "ulvox_async/operation_chain.h"
#include "ulvox_async/task_owner.h"
#include "ulvoxen_app/storage/history/conversation_partners.h"

namespace ulvox {

class MessageRepository;

class ConversationSummaryFeed : public QObject {
    Q_OBJECT

public:
    // `localDevice` answers the device whose conversations are listed, asked
    // at each read.
    ConversationSummaryFeed(std::shared_ptr<MessageRepository> repository, std::function<std::string()> localDevice);
    ~ConversationSummaryFeed() override;

    // From now on the repository's changes reload the rows; a failed reload
    // goes to `onFailure` with the error's text.
    void follow(std::function<void(const std::string& error)> onFailure);
    // Every summary read again.
    QCoro::Task<void> load();
    const std::vector<ConversationSummary>& rows() const { return m_rows; }
    // No reload after a change is waiting or running.
    bool isSettled() const;
    // Stops following; reloads already started end at their next check.
    QCoro::Task<void> close();

Q_SIGNALS:
    void rowsChanged(const std::vector<std::string>& partners);
    // The reloads after changes have caught up with every change so far.
    void settled();

private:
    void changed(const std::string& deviceId1, const std::string& deviceId2);
    QCoro::Task<void> reloadChanged();
    QCoro::Task<void> loadPartners(std::vector<std::string> partners);

    std::shared_ptr<MessageRepository> m_repository;
    std::function<std::string()> m_localDevice;
    std::function<void(const std::string& error)> m_onFailure;
    QMetaObject::Connection m_changes;
    std::vector<ConversationSummary> m_rows;
    // Each read takes the next ticket as it starts. A whole read applies
    // only when no later whole one has, a partner's only when no later
    // whole one has; a whole read older than a partner's applied since puts
    // that partner back among the changed ones, to be read again.
    void schedule();
    std::uint64_t m_tickets = 0;
    std::uint64_t m_appliedWholeTicket = 0;
    std::map<std::string, std::uint64_t> m_mergedAt;
    // What the changes since the running reload started touched.
    bool m_everyPartner = false;
    std::set<std::string> m_changedPartners;
    bool m_reloading = false;
    bool m_closed = false;
    // Declared last, so its work ends before the members it uses.
    TaskOwner m_owned;
};

}  // namespace ulvox
