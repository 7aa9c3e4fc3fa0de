// GroupInvitationSlot: the pending group invitations of the conversation
// list, as the groups list shows them (the same rows, cards and decisions):
// a gathering's Join opens its join screen for that group, and a gathering
// joined there opens its conversation. QML makes it inside the list; it
// binds itself to the mounted graph's transport and follows its groups
// cells, or works on the ports a test attaches.
#pragma once

#include <memory>

#include <QObject>
#include <QQmlParserStatus>
#include <QtQml/qqmlregistration.h>

#include "ulvoxen_app/l10n/app_localizations.h"
#include "ulvoxen_app/screens/groups/groups_page_controller.h"

namespace ulvox {

class AppServices;

class GroupInvitationSlot : public QObject, public QQmlParserStatus {
    Q_OBJECT
    Q_INTERFACES(QQmlParserStatus)
    QML_ELEMENT
    // Null until bound.
    Q_PROPERTY(QObject* controller READ controller NOTIFY boundChanged)
public:
    explicit GroupInvitationSlot(QObject* parent = nullptr);
    ~GroupInvitationSlot() override;

    void classBegin() override {}
    void componentComplete() override;
    // Tests: the ports and texts of the list.
    void attach(GroupsScreenPorts ports, AppLocalizations texts);

    GroupsPageController* listController() const { return m_controller.get(); }
    QObject* controller() const { return m_controller.get(); }

Q_SIGNALS:
    void boundChanged();

private:
    void bindGraph(AppServices& services);

    std::unique_ptr<GroupsPageController> m_controller;
};

}  // namespace ulvox
