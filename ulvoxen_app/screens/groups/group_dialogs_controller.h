// The dialogs the group conversation's menu opens: the members list (with
// gathering roles and blocking) and the group's notification settings. Both
// follow the transport's groups, so a change made elsewhere shows at once;
// the owner calls refresh on every change of the groups. Every change goes
// to the engine or the blocking services through the ports; the dialogs
// only collect the choice, guard it and report the outcome.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include <QCoroFwd>
#include <QObject>
#include <QString>
#include <QVariantList>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>

#include "ulvox_async/task_owner.h"
#include "ulvox_protocol/groups/private_group.h"
#include "ulvoxen_app/l10n/app_localizations.h"

namespace ulvox {

inline constexpr const char* kGroupMembersDialogUrl =
    "qrc:/qt-project.org/imports/Ulvoxen/Groups/GroupMembersDialog.qml";
inline constexpr const char* kGroupNotificationsDialogUrl =
    "qrc:/qt-project.org/imports/Ulvoxen/Groups/GroupNotificationsDialog.qml";

struct GroupMembersPorts {
    using Check = std::function<bool()>;
    // The group with the same id in the transport's groups, or none.
    std::function<std::shared_ptr<const PrivateGroup>()> group;
    std::function<std::string()> localId;
    std::function<bool()> mayHost;
    // A guard of the dialog: mounted, its route current, content visible.
    std::function<Check()> capture;
    std::function<QCoro::Task<bool>(QString title, QString text)> confirm;
    // Blacklists the person, then resets the pairing with them.
    std::function<QCoro::Task<void>(std::string memberId)> block;
    std::function<QCoro::Task<void>(std::string memberId, bool organizer, Check current)> setOrganizer;
    std::function<void()> showError;
    std::function<void()> selectionFeedback;
};

class GroupMembersController : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made in C++ with its ports")
    Q_PROPERTY(QVariantList members READ members NOTIFY changed)
    Q_PROPERTY(QStringList invited READ invited NOTIFY changed)
    Q_PROPERTY(QVariantMap texts READ texts CONSTANT)
public:
    GroupMembersController(std::shared_ptr<const PrivateGroup> given, GroupMembersPorts ports, AppLocalizations texts,
                           QObject* parent = nullptr);
    ~GroupMembersController() override;

    // One row per roster member: {id, name, organizer, admin, self,
    // actions: [{value, text}]}.
    QVariantList members() const;
    QStringList invited() const;
    QVariantMap texts() const;

    Q_INVOKABLE void refresh();
    // "organizer", "member" or "block" for a member.
    Q_INVOKABLE void choose(const QString& memberId, const QString& value);

Q_SIGNALS:
    void changed();

private:
    std::shared_ptr<const PrivateGroup> shown() const;
    bool rolesChangeable(const PrivateGroup& group) const;
    QCoro::Task<void> blockSteps(std::string memberId, QString name);
    QCoro::Task<void> roleSteps(std::string memberId, bool organizer);

    std::shared_ptr<const PrivateGroup> m_given;
    GroupMembersPorts m_ports;
    AppLocalizations m_texts;
    std::shared_ptr<const int> m_alive = std::make_shared<const int>(0);
    TaskOwner m_tasks;
};

struct GroupNotificationsPorts {
    using Check = std::function<bool()>;
    std::function<std::shared_ptr<const PrivateGroup>()> group;
    // The dialog's guard: the screen and dialog mounted, the same registry,
    // content visible, the dialog's route current, resumed, groups ready,
    // communication allowed and the group permitted.
    std::function<Check()> capture;
    std::function<QCoro::Task<void>(GroupNotificationSettings settings, Check current)> save;
};

class GroupNotificationsController : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made in C++ with its ports")
    Q_PROPERTY(bool muted READ muted NOTIFY changed)
    Q_PROPERTY(bool mentionAlerts READ mentionAlerts NOTIFY changed)
    Q_PROPERTY(bool editable READ editable NOTIFY changed)
    Q_PROPERTY(bool saving READ saving NOTIFY changed)
    Q_PROPERTY(QString failure READ failure NOTIFY changed)
    Q_PROPERTY(QVariantMap texts READ texts CONSTANT)
public:
    GroupNotificationsController(std::shared_ptr<const PrivateGroup> given, GroupNotificationsPorts ports,
                                 AppLocalizations texts, QObject* parent = nullptr);
    ~GroupNotificationsController() override;

    bool muted() const { return settings().muted; }
    bool mentionAlerts() const { return settings().mentionAlerts; }
    // Not saving, the guard holds and the roster is the one shown at the
    // start (the same manifest and signature).
    bool editable() const;
    bool saving() const { return m_saving; }
    QString failure() const { return m_failed ? m_texts.error_database() : QString(); }
    QVariantMap texts() const;

    // Captures the dialog's guard once its route is shown.
    void begin();
    Q_INVOKABLE void refresh() { Q_EMIT changed(); }
    Q_INVOKABLE void setMuted(bool muted);
    Q_INVOKABLE void setMentionAlerts(bool alerts);

Q_SIGNALS:
    void changed();

private:
    std::shared_ptr<const PrivateGroup> shown() const;
    GroupNotificationSettings settings() const;
    void save(GroupNotificationSettings settings);
    QCoro::Task<void> saveSteps(GroupNotificationSettings settings);

    std::shared_ptr<const PrivateGroup> m_given;
    GroupNotificationsPorts m_ports;
    AppLocalizations m_texts;
    GroupNotificationsPorts::Check m_current;
    bool m_saving = false;
    bool m_failed = false;
    std::shared_ptr<const int> m_alive = std::make_shared<const int>(0);
    TaskOwner m_tasks;
};

}  // namespace ulvox
