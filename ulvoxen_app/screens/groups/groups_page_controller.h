// The private groups screen: its list (GroupsListModel), the unavailable
// block, the partial-recovery card, and the actions of the list and its
// invitation cards. Everything shown follows the snapshot the ports read;
// the owner calls refresh whenever one of the cells behind it changes. A
// retry runs once at a time for the screen, a decision once at a time per
// invitation; every failure shows the generic error notice only.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include <QtQml/qqmlregistration.h>
#include <QCoroFwd>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariantMap>

#include "ulvox_async/task_owner.h"
#include "ulvoxen_app/l10n/app_localizations.h"
#include "ulvoxen_app/screens/groups/groups_list.h"

namespace ulvox {

inline constexpr const char* kGroupsPageUrl = "qrc:/qt-project.org/imports/Ulvoxen/Groups/GroupsPage.qml";

struct GroupsScreenPorts {
    // The groups, the local identifier, the policy and the clock, now.
    std::function<GroupListInputs()> read;
    std::function<bool()> available;
    std::function<bool()> quarantined;
    std::function<QCoro::Task<void>()> recover;
    std::function<QCoro::Task<void>(std::string groupId, bool join)> decide;
    std::function<void(std::string groupId)> openGroup;
    // The creation form: a gathering or a fixed group.
    std::function<void(bool gathering)> openCreate;
    // The join screen; with a group id for a gathering invitation.
    std::function<void(std::optional<std::string> groupId)> openGatheringJoin;
    // The safety dialog, only to choose the groups that get safety notices.
    std::function<void()> chooseSafetyGroups;
    std::function<void()> showError;
};

class GroupsPageController : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made in C++ with its ports")
    Q_PROPERTY(QObject* model READ model CONSTANT)
    Q_PROPERTY(bool available READ available NOTIFY changed)
    Q_PROPERTY(bool quarantined READ quarantined NOTIFY changed)
    Q_PROPERTY(bool recovering READ recovering NOTIFY changed)
    Q_PROPERTY(bool showsEmpty READ showsEmpty NOTIFY changed)
    Q_PROPERTY(QStringList deciding READ deciding NOTIFY changed)
    Q_PROPERTY(QVariantMap texts READ texts CONSTANT)
public:
    GroupsPageController(GroupsScreenPorts ports, AppLocalizations texts, QObject* parent = nullptr);
    ~GroupsPageController() override;

    QObject* model() { return &m_model; }
    const GroupsListModel& listModel() const { return m_model; }
    bool available() const { return m_available; }
    bool quarantined() const { return m_quarantined; }
    bool recovering() const { return m_recovering; }
    bool showsEmpty() const { return m_available && m_model.rowCount() == 0; }
    QStringList deciding() const;
    QVariantMap texts() const;

    // Reads the ports again and updates the list row by row.
    Q_INVOKABLE void refresh();
    Q_INVOKABLE void recover();
    // "Join the group": a gathering's invitation opens its join screen.
    Q_INVOKABLE void join(const QString& groupId);
    Q_INVOKABLE void ignore(const QString& groupId);
    Q_INVOKABLE void openGroup(const QString& groupId);
    Q_INVOKABLE void createGroup();
    Q_INVOKABLE void createGathering();
    Q_INVOKABLE void joinGathering();
    Q_INVOKABLE void chooseSafetyGroups();

Q_SIGNALS:
    void changed();

private:
    const GroupRow* rowOf(const std::string& id) const;
    void decide(std::string groupId, bool join);
    QCoro::Task<void> decideSteps(std::string groupId, bool join);
    QCoro::Task<void> recoverSteps();
    void failed();

    GroupsScreenPorts m_ports;
    AppLocalizations m_texts;
    GroupsListModel m_model;
    bool m_available = false;
    bool m_quarantined = false;
    bool m_recovering = false;
    std::set<std::string> m_deciding;
    std::shared_ptr<const int> m_alive = std::make_shared<const int>(0);
    TaskOwner m_tasks;
};

}  // namespace ulvox
