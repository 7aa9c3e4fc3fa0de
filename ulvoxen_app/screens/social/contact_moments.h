// A contact's moments page state: the moments exchanged with one contact,
// page by page, each with its action menu (hide, report, block; delete for
// one's own), the confirmation those ask for, the undo of a hidden moment,
// and the retry of a withdrawal whose storage outcome could not be told.
// Every control is built with the page's generation; a gesture from an older
// one, or from a page no longer in front, does nothing, and results that come
// back after the action they ran under stopped counting change nothing.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include <QCoroFwd>
#include <QString>

#include "ulvox_async/shared_result.h"
#include "ulvox_async/task_owner.h"
#include "ulvoxen_app/social/moments/contact_moment_runtime.h"

namespace ulvox {

class AppLocalizations;
class MomentHideUndo;
class SocialProfileAction;

// One moment as the page shows it; `current` is sticky once false (the
// reader started a new read, or the moment may no longer be shown).
class ContactMomentEntry {
public:
    virtual ~ContactMomentEntry();
    virtual QString id() = 0;
    // The author's name: the contact's, or the local nickname for one's own.
    virtual QString author() = 0;
    virtual QString text() = 0;
    virtual bool own() = 0;
    virtual bool current() = 0;
};

// What the contact page reads and asks of the account's moment runtime, the
// contact's reading and the screens around them.
class ContactMomentsPort {
public:
    virtual ~ContactMomentsPort();
    // The runtime is current and still the graph's own.
    virtual bool account() = 0;
    // The application shell's foreground gate (no report: true).
    virtual bool foreground() = 0;
    virtual bool runtimeBusy() = 0;
    virtual std::optional<MomentPendingKind> pending() = 0;
    virtual QCoro::Task<bool> reconcileWithdrawal(std::shared_ptr<SocialProfileAction> action) = 0;

    // The reading of this contact.
    virtual bool readerCurrent() = 0;
    virtual bool readerLoading() = 0;
    virtual bool readerFailed() = 0;
    virtual std::vector<std::shared_ptr<ContactMomentEntry>> items() = 0;
    virtual bool hasNext() = 0;
    virtual bool hasPrevious() = 0;
    // Started and left to the reading, which tells its changes.
    virtual void refresh() = 0;
    virtual void nextPage() = 0;
    virtual void previousPage() = 0;
    // A null undo: nothing was hidden.
    virtual QCoro::Task<std::shared_ptr<MomentHideUndo>> hide(std::shared_ptr<ContactMomentEntry> entry,
                                                              std::shared_ptr<SocialProfileAction> action,
                                                              bool report) = 0;
    virtual QCoro::Task<bool> block(std::shared_ptr<ContactMomentEntry> entry,
                                    std::shared_ptr<SocialProfileAction> action) = 0;
    virtual QCoro::Task<bool> withdraw(std::shared_ptr<ContactMomentEntry> entry,
                                       std::shared_ptr<SocialProfileAction> action) = 0;

    // The snack bar area: taken before a wait, asked again after it.
    virtual bool messageAreaMounted() = 0;
    virtual void showSaved() = 0;
    // Offers "Show again" for the hidden moment; the offer outlives the page.
    virtual void offerUndo(std::shared_ptr<MomentHideUndo> undo, const QString& message) = 0;
};

enum class MomentAction { hide, report, block, withdraw };

// True when the text's first strongly directional character is right to
// left (Hebrew, Arabic and their presentation forms).
bool momentTextRightToLeft(const QString& text);

class ContactMomentsState : public std::enable_shared_from_this<ContactMomentsState> {
public:
    // The confirmation the page shows while one is open.
    struct Confirmation {
        std::shared_ptr<ContactMomentEntry> entry;
        QString title;
        // Empty: the author's name stands in its place.
        QString body;
        SharedResult<bool> answer;
    };

    ContactMomentsState(std::shared_ptr<ContactMomentsPort> port, const AppLocalizations& texts,
                        std::function<void()> changed);
    ~ContactMomentsState();

    void setMounted(bool mounted);
    void setRouteCurrent(bool current);
    void setResumed(bool resumed);
    // The runtime changed.
    void dependenciesChanged();
    // The reading changed: a confirmed moment no longer current closes its
    // confirmation.
    void readerChanged();

    bool account();
    bool foreground();
    bool readable();
    // The entries shown, remembered so that a control finds the one it was
    // built from; entries no longer current are left out.
    std::vector<std::shared_ptr<ContactMomentEntry>> entries();
    bool menuEnabled(const std::shared_ptr<ContactMomentEntry>& entry);
    bool pageEnabled();
    bool withdrawalPending();
    bool recoverEnabled();
    bool busy() const { return m_busy; }
    std::uint64_t generation() const { return m_generation; }
    const QString& message() const { return m_message; }
    const std::optional<Confirmation>& confirmation() const { return m_confirmation; }
    bool confirmEnabled();
    const std::shared_ptr<ContactMomentEntry>& menuTarget() const { return m_menuTarget; }

    void openMenu(const QString& id);
    void dismissMenu(const QString& id);
    void chooseMenu(const QString& id, MomentAction action);
    // The confirmation's title button (true) or "Cancel" (false).
    void answerConfirmation(bool confirmed);
    void recover(std::uint64_t generation);
    void nextPage();
    void previousPage();
    void refresh();
    QCoro::Task<void> dispose();

private:
    bool gesture(std::uint64_t generation);
    bool runtimeBusy();
    void retire();
    void notify();
    void closeConfirmation();
    std::shared_ptr<ContactMomentEntry> shown(const QString& id) const;
    std::shared_ptr<SocialProfileAction> action();
    void release(const std::shared_ptr<SocialProfileAction>& action);
    void mutate(std::shared_ptr<ContactMomentEntry> entry, MomentAction value, std::uint64_t generation);
    static QCoro::Task<void> mutateSteps(std::shared_ptr<ContactMomentsState> self,
                                         std::shared_ptr<ContactMomentEntry> entry, MomentAction value);
    static QCoro::Task<bool> confirmSteps(std::shared_ptr<ContactMomentsState> self,
                                          std::shared_ptr<ContactMomentEntry> entry, QString title, QString body);
    static QCoro::Task<void> recoverSteps(std::shared_ptr<ContactMomentsState> self);

    std::shared_ptr<ContactMomentsPort> m_port;
    QString m_unavailable;
    QString m_reportTitle;
    QString m_blockTitle;
    QString m_deleteTitle;
    QString m_reportNotice;
    QString m_withdrawalNotice;
    QString m_hidden;
    std::function<void()> m_changed;
    std::set<std::shared_ptr<SocialProfileAction>> m_actions;
    std::vector<std::shared_ptr<ContactMomentEntry>> m_shown;
    std::shared_ptr<ContactMomentEntry> m_menuTarget;
    std::optional<Confirmation> m_confirmation;
    bool m_mounted = true;
    bool m_routeCurrent = false;
    bool m_resumed = true;
    bool m_disposed = false;
    bool m_busy = false;
    std::uint64_t m_generation = 0;
    QString m_message;
    TaskOwner m_tasks;
};

}  // namespace ulvox
