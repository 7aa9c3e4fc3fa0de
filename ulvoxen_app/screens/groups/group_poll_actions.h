// The poll actions of the group conversation: the surface guard every poll
// action runs under, posting a new poll from the form, voting, the close
// dialog and the voters list. The conversation hands in its state and the
// engine's calls as ports, so the rules run without a window; the guard is
// taken when an action starts and asked again after every wait, and once
// the screen was paused, its group's roster changed or the poll post was
// replaced or hidden, a late result does nothing.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <QCoroFwd>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QtQml/qqmlregistration.h>

#include "ulvox_async/task_owner.h"
#include "ulvox_protocol/groups/group_poll.h"
#include "ulvox_protocol/groups/private_group.h"
#include "ulvoxen_app/l10n/app_localizations.h"
#include "ulvoxen_app/screens/conversation/group_poll_form_model.h"

namespace ulvox {

using GroupPollCheck = std::function<bool()>;

// What the guard reads of the conversation and the services, each time it
// is asked.
struct GroupPollScreen {
    // Mounted and resumed.
    std::function<bool()> resumed;
    // Grows each time the application leaves the foreground.
    std::function<std::uint64_t()> pauseGeneration;
    std::function<std::string()> shownGroupId;
    // Grows when the registry or the transport's group engine is replaced.
    std::function<std::uint64_t()> engineGeneration;
    // The screen's route and whether it is the current one.
    std::function<std::uint64_t()> route;
    std::function<bool()> routeCurrent;
    std::function<GroupPollCheck()> captureVisibleContent;
    std::function<bool()> groupsAvailable;
    std::function<bool(const PrivateGroup&)> groupPermitted;
    std::function<std::vector<std::shared_ptr<const PrivateGroup>>()> groups;
    // The community policy shows the message.
    std::function<bool(const PrivateGroup&, const ValueMap&)> showsGroupMessage;
};

// Holds while the screen is resumed in the same pause generation, shows the
// group on the same route and engine, content stays visible, groups are
// available and the group permitted, the groups cell holds the group
// accepted with the same manifest and signature, and (with a message) the
// group holds a shown message of that id with the same poll.
GroupPollCheck captureGroupPollSurface(const GroupPollScreen& screen, std::shared_ptr<const PrivateGroup> group,
                                       GroupEntryMap message = nullptr);

// The roster members in roster order who chose the option, leaving out the
// blocked and the muted.
std::vector<const PeerProfile*> groupPollVoters(const PrivateGroup& group, const GroupPollView& view,
                                                std::size_t option, const std::set<std::string>& blocked,
                                                const std::set<std::string>& muted);

// The voters dialog: the poll gone shows only the unavailable line.
struct GroupPollVotersContent {
    QString title;
    bool available = false;
    QString unavailable;
    QString option;
    QString noVoters;
    QStringList voters;
    QString closeLabel;
    QVariantMap toVariant() const;
};
GroupPollVotersContent groupPollVotersContent(const PrivateGroup* group, const std::optional<GroupPollView>& view,
                                              std::size_t option, const std::set<std::string>& blocked,
                                              const std::set<std::string>& muted, const AppLocalizations& texts);

// The engine's and the services' calls the actions make.
struct GroupPollEngine {
    // None when no poll may be created in the group now.
    std::function<std::optional<GroupPollCheck>(const std::string& groupId)> capturePollCreation;
    std::function<QCoro::Task<void>(std::string groupId, std::string question, std::int64_t epoch, GroupPoll poll,
                                    GroupPollCheck canAdmit)>
        postPoll;
    std::function<QCoro::Task<void>(std::string groupId, std::string messageId, GroupPollCheck current,
                                    std::int64_t epoch, std::size_t option)>
        vote;
    std::function<QCoro::Task<void>(std::string groupId, std::string messageId, GroupPollCheck current,
                                    std::int64_t epoch)>
        closePoll;
    std::function<std::optional<GroupPollView>(const std::string& groupId, const std::string& messageId)> pollFor;
    std::function<std::set<std::string>()> blocked;
    std::function<std::set<std::string>()> muted;
    // The platform's standard tap feedback.
    std::function<void()> tapFeedback;
    // The shared generic error notice.
    std::function<void()> showError;
};

// The close dialog: "Close poll", the confirmation or the failure text,
// cancel and the close button, which is enabled unless closing or the
// guard or the dialog's route no longer hold.
class GroupPollCloseDialogModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QString title READ title CONSTANT)
    Q_PROPERTY(QString text READ text NOTIFY changed)
    Q_PROPERTY(QString cancelLabel READ cancelLabel CONSTANT)
    Q_PROPERTY(QString closeLabel READ title CONSTANT)
    Q_PROPERTY(bool closeEnabled READ closeEnabled NOTIFY changed)
    Q_PROPERTY(bool closing READ closing NOTIFY changed)
    Q_PROPERTY(bool failed READ failed NOTIFY changed)
public:
    using Close = std::function<QCoro::Task<void>(GroupPollCheck current)>;

    GroupPollCloseDialogModel(GroupPollCheck surface, Close close, AppLocalizations texts, QObject* parent = nullptr);
    ~GroupPollCloseDialogModel() override;

    QString title() const { return m_texts.groupPollEnd(); }
    QString text() const { return m_failed ? m_texts.error_database() : m_texts.groupPollEndConfirm(); }
    QString cancelLabel() const { return m_texts.cancel(); }
    bool closeEnabled() const { return !m_closing && current(); }
    bool closing() const { return m_closing; }
    bool failed() const { return m_failed; }

    // The dialog's route as the navigator reports it; once left it stays left.
    Q_INVOKABLE void setRouteCurrent(bool current);
    Q_INVOKABLE void close();
    // The guard changed (a cell the dialog reads moved).
    Q_INVOKABLE void refresh() { Q_EMIT changed(); }

Q_SIGNALS:
    void changed();
    // The poll closed: the host closes the dialog.
    void closeRequested();

private:
    bool current() const;
    QCoro::Task<void> closeSteps();

    GroupPollCheck m_surface;
    Close m_close;
    AppLocalizations m_texts;
    bool m_routeCurrent = true;
    bool m_left = false;
    bool m_closing = false;
    bool m_failed = false;
    std::shared_ptr<const int> m_alive = std::make_shared<const int>(0);
    TaskOwner m_tasks;
};

class GroupPollActions {
public:
    GroupPollActions(GroupPollScreen screen, GroupPollEngine engine, AppLocalizations texts);
    ~GroupPollActions();
    GroupPollActions(const GroupPollActions&) = delete;
    GroupPollActions& operator=(const GroupPollActions&) = delete;

    GroupPollCheck captureSurface(std::shared_ptr<const PrivateGroup> group, GroupEntryMap message = nullptr) const;

    // The poll form's host for a new poll in the group, with the engine's
    // size check; none unless the surface and the engine allow a poll now.
    // Its submit posts only while the surface, the creation guard and the
    // form's own check hold.
    std::optional<GroupPollFormModel::Host> createPollHost(std::shared_ptr<const PrivateGroup> group) const;

    // A vote for the option; nothing unless the surface holds and the route
    // is current. A failure shows the generic notice while still in front.
    QCoro::Task<void> vote(std::shared_ptr<const PrivateGroup> group, GroupEntryMap message, std::size_t option);

    // The close dialog's model; none unless the surface holds.
    std::unique_ptr<GroupPollCloseDialogModel> closeDialog(std::shared_ptr<const PrivateGroup> group,
                                                           GroupEntryMap message) const;

    // The voters dialog's content as it stands now; none unless the surface
    // holds when asked first. Ask it again whenever a cell changes.
    std::optional<std::function<GroupPollVotersContent()>> voters(std::shared_ptr<const PrivateGroup> group,
                                                                  GroupEntryMap message, std::size_t option) const;

private:
    GroupPollScreen m_screen;
    GroupPollEngine m_engine;
    AppLocalizations m_texts;
};

}  // namespace ulvox
