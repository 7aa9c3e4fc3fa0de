// The moment people page's state: the contacts whose moments can be read
// (the candidates of the account's audience selection, renewed when the
// sociable policy replaced it), the entry to the composer, and the retry of
// a withdrawal whose storage outcome could not be told. Every control is
// built with the page's generation; a gesture from an older one, or from a
// page no longer in front, does nothing, and the page's late results count
// only while the action they ran under is still current.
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

namespace ulvox {

class AppLocalizations;
class MomentAudienceChoice;
class SocialProfileAction;

// What the people page reads and asks of the account's moment runtime and
// of the screens around it.
class MomentPeoplePort {
public:
    static constexpr const char* kForeignRuntime = "Moment pages require their original runtime";

    virtual ~MomentPeoplePort();
    // The runtime is current and still the graph's own.
    virtual bool account() = 0;
    // The application shell's foreground gate (no report: true).
    virtual bool foreground() = 0;
    // The sociable runtime reports an age band.
    virtual bool band() = 0;
    virtual bool runtimeBusy() = 0;
    virtual std::optional<MomentPendingKind> pending() = 0;
    virtual QCoro::Task<void> ready() = 0;
    // The audience selection that supplies the people.
    virtual bool contactsCurrent() = 0;
    virtual std::vector<std::shared_ptr<MomentAudienceChoice>> candidates() = 0;
    // Closes the selection and makes a new one for the present policy.
    virtual void renewContacts() = 0;
    // The composer; true when it published a moment.
    virtual QCoro::Task<bool> compose() = 0;
    virtual QCoro::Task<bool> reconcileWithdrawal(std::shared_ptr<SocialProfileAction> action) = 0;
    virtual void openContact(const QString& peerId, const QString& name) = 0;
    // The snack bar area: taken before a wait, asked again after it.
    virtual bool messageAreaMounted() = 0;
    virtual void showSaved() = 0;
};

// A person as the page lists them.
struct MomentPerson {
    QString peerId;
    QString name;
};

class MomentPeopleState : public std::enable_shared_from_this<MomentPeopleState> {
public:
    MomentPeopleState(std::shared_ptr<MomentPeoplePort> port, const AppLocalizations& texts,
                      std::function<void()> changed);
    ~MomentPeopleState();

    void setMounted(bool mounted);
    void setRouteCurrent(bool current);
    void setResumed(bool resumed);
    // The runtime or the selection changed.
    void dependenciesChanged();
    // The sociable runtime or its mode changed.
    void policyChanged();
    void start();

    void compose(std::uint64_t generation);
    void recover(std::uint64_t generation);
    void openPerson(std::uint64_t generation, const QString& peerId);
    QCoro::Task<void> dispose();

    bool account();
    bool foreground();
    bool available();
    // The people shown, in the selection's order; none while unavailable.
    // Remembers the choices so that a tap checks the one it was built from.
    std::vector<MomentPerson> people();
    bool composeRetries();
    bool composeEnabled();
    bool publicationPending();
    bool withdrawalPending();
    bool recoverEnabled();
    bool loading() const { return m_loading; }
    std::uint64_t generation() const { return m_generation; }
    const QString& message() const { return m_message; }

private:
    bool gesture(std::uint64_t generation);
    bool runtimeBusy();
    void retireActions();
    void notify();
    static QCoro::Task<void> readySteps(std::shared_ptr<MomentPeopleState> self);
    static QCoro::Task<void> composeSteps(std::shared_ptr<MomentPeopleState> self);
    static QCoro::Task<void> recoverSteps(std::shared_ptr<MomentPeopleState> self);

    std::shared_ptr<MomentPeoplePort> m_port;
    QString m_unavailable;
    std::function<void()> m_changed;
    std::set<std::shared_ptr<SocialProfileAction>> m_actions;
    std::vector<std::shared_ptr<MomentAudienceChoice>> m_shown;
    bool m_mounted = true;
    bool m_routeCurrent = false;
    bool m_resumed = true;
    bool m_disposed = false;
    bool m_loading = true;
    bool m_composing = false;
    bool m_recovering = false;
    std::uint64_t m_generation = 0;
    QString m_message;
    TaskOwner m_tasks;
};

}  // namespace ulvox
