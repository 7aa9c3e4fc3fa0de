// The moment composer's page state: the draft checked as it is typed, the
// audience plan the picker returned (dropped and closed once it stops being
// current or another one replaces it), and the publication, one at a time,
// admitted by a gesture token that retires as soon as the page leaves the
// foreground. A publication whose storage outcome could not be told leaves
// the runtime a pending outcome that the page offers to settle ("Retry");
// settled for this page's own publication, it counts as published.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include <QCoroFwd>
#include <QString>

#include "ulvox_async/task_owner.h"
#include "ulvoxen_app/social/moments/contact_moment_runtime.h"
#include "ulvoxen_app/social/moments/moment_draft_text.h"

namespace ulvox {

class AppLocalizations;
class SocialProfileAction;

// The chosen audience as the composer holds it.
class MomentComposerPlan {
public:
    virtual ~MomentComposerPlan();
    virtual bool current() = 0;
    virtual std::vector<QString> names() = 0;
    // Calls `changed` whenever the plan may have stopped being current.
    virtual void watch(std::function<void()> changed) = 0;
    virtual void close() = 0;
};

// What the page reads and asks of the account's moment runtime.
class MomentComposerPort {
public:
    virtual ~MomentComposerPort();
    // The runtime is current.
    virtual bool account() = 0;
    // The application shell's foreground gate (no report: true).
    virtual bool foreground() = 0;
    // The sociable runtime reports an age band.
    virtual bool band() = 0;
    virtual bool runtimeBusy() = 0;
    virtual std::optional<MomentPendingKind> pending() = 0;
    virtual const void* pendingItem() = 0;
    virtual QCoro::Task<void> ready() = 0;
    // The audience picker; none when left without a plan.
    virtual QCoro::Task<std::shared_ptr<MomentComposerPlan>> chooseAudience() = 0;
    // MomentPublicationUncertain when the stored outcome cannot be told.
    virtual QCoro::Task<bool> publish(std::shared_ptr<SocialProfileAction> action,
                                      std::shared_ptr<MomentComposerPlan> plan, MomentDraftText text) = 0;
    virtual QCoro::Task<bool> reconcile(std::shared_ptr<SocialProfileAction> action) = 0;
    virtual void selectionFeedback() = 0;
};

// The draft view's reading of the typed text.
struct MomentDraftReading {
    std::optional<MomentDraftText> draft;
    // The status line; empty for none.
    QString status;
    bool interactive = false;
    bool shareEnabled = false;
};

// The prepared draft, or none when the draft rule refuses the text.
std::optional<MomentDraftText> prepareMomentDraft(const QString& text);
MomentDraftReading readMomentDraft(const QString& text, bool enabled, bool busy, const QString& firstRecipient,
                                   const QString& blockedMessage, const AppLocalizations& texts);

class MomentComposerState : public std::enable_shared_from_this<MomentComposerState> {
public:
    // `finished` runs once, when a publication of this page closes it.
    MomentComposerState(std::shared_ptr<MomentComposerPort> port, const AppLocalizations& texts,
                        std::function<void()> changed, std::function<void()> finished);
    ~MomentComposerState();

    void setMounted(bool mounted);
    void setRouteCurrent(bool current);
    void setResumed(bool resumed);
    // The runtime, its sociable runtime or its mode changed.
    void dependenciesChanged();
    void start();

    void chooseAudience(std::uint64_t generation);
    void share(std::uint64_t generation, const QString& text);
    void reconcile(std::uint64_t generation);
    QCoro::Task<void> dispose();

    bool account();
    bool foreground();
    bool enabled();
    bool busy();
    QString blockedMessage();
    // The plan's names while it is current.
    std::vector<QString> recipients();
    bool retryShown();
    bool retryEnabled();
    bool loading() const { return m_loading; }
    bool published() const { return m_published; }
    std::uint64_t generation() const { return m_generation; }
    const QString& message() const { return m_message; }

private:
    bool gesture(std::uint64_t generation);
    void retireActions();
    void notify();
    void dropPlan();
    static QCoro::Task<void> readySteps(std::shared_ptr<MomentComposerState> self);
    static QCoro::Task<void> chooseSteps(std::shared_ptr<MomentComposerState> self);
    using Operation = std::function<QCoro::Task<bool>(std::shared_ptr<SocialProfileAction>)>;
    static QCoro::Task<void> perform(std::shared_ptr<MomentComposerState> self, Operation operation, bool recovery);

    std::shared_ptr<MomentComposerPort> m_port;
    QString m_unavailable;
    QString m_saved;
    QString m_modeRequired;
    std::function<void()> m_changed;
    std::function<void()> m_finished;
    std::set<std::shared_ptr<SocialProfileAction>> m_actions;
    std::shared_ptr<MomentComposerPlan> m_plan;
    bool m_mounted = true;
    bool m_routeCurrent = false;
    bool m_resumed = true;
    bool m_disposed = false;
    bool m_loading = true;
    bool m_busy = false;
    bool m_choosing = false;
    bool m_published = false;
    std::uint64_t m_generation = 0;
    QString m_message;
    const void* m_uncertain = nullptr;
    TaskOwner m_tasks;
};

}  // namespace ulvox
