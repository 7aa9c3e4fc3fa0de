// HomeShellController: the state of the home shell (its four tabs, which of
// them were ever selected and so are built, the Chats badge) and the moment
// the running application announces its user interface: after the home's
// first frame on the current route it tells the notification controller
// the interface is ready, starts the transport once, and offers
// notifications once Bluetooth has started, only while the Chats tab is in
// front of a resumed application that may communicate. Coming back to the
// foreground announces the interface again and offers again; the transport
// is never started twice.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <set>

#include <QCoroFwd>
#include <QObject>
#include <QPropertyNotifier>
#include <QQmlParserStatus>
#include <QString>
#include <QStringList>
#include <QtQml/qqmlregistration.h>

#include "ulvox_async/task_owner.h"

namespace ulvox {

class AppServices;
class AppUi;
class Navigator;
class PeerConnectionRequest;

// What the shell asks of the services; each may be empty.
struct HomeShellPorts {
    std::function<void()> uiReady;
    std::function<void()> uiUnavailable;
    std::function<QCoro::Task<void>()> startTransport;
    // Completes once a Bluetooth start under way has finished.
    std::function<QCoro::Task<void>()> bluetoothStartSettled;
    std::function<QCoro::Task<void>(std::function<bool()> mayOffer)> requestStartupNotifications;
    std::function<bool()> canCommunicate;
    std::function<bool()> contentVisible;
    // The moment runtime, when the graph holds one: whether it is current
    // with sociable mode on (a band), whether it is still the registered
    // runtime, and opening its people page. The graph's owner calls
    // momentsChanged when the runtime or its sociable mode changes.
    std::function<bool()> momentsAvailable;
    std::function<bool()> momentsRegistered;
    std::function<void()> openMoments;
    // The views the home opens: the new-conversation sheet (completes when
    // the screen it led to closes), the connection panel, the connection
    // health page and the pairing dialog of one pending request.
    std::function<QCoro::Task<void>()> newConversation;
    std::function<void()> connectionPanel;
    // The groups list (the conversation list's recovery row).
    std::function<void()> groups;
    // The SOS dialog.
    std::function<void()> sos;
    // A group's conversation (a group row of the conversation list).
    std::function<void(std::string groupId)> group;
    std::function<void()> connectionHealth;
    // The self-test page (the conversation list's button).
    std::function<void()> selfTest;
    std::function<QCoro::Task<void>(std::shared_ptr<PeerConnectionRequest>)> pairingDialog;
};

class HomeShellController : public QObject, public QQmlParserStatus {
    Q_OBJECT
    Q_INTERFACES(QQmlParserStatus)
    QML_ELEMENT
    Q_PROPERTY(int selectedIndex READ selectedIndex NOTIFY selectionChanged)
    Q_PROPERTY(QString renewalName READ renewalName NOTIFY selectionChanged)
    Q_PROPERTY(QList<int> builtTabs READ builtTabs NOTIFY selectionChanged)
    Q_PROPERTY(QStringList tabTitles READ tabTitles NOTIFY textsChanged)
    Q_PROPERTY(QString title READ title NOTIFY selectionChanged)
    Q_PROPERTY(QString sosText READ sosText NOTIFY textsChanged)
    Q_PROPERTY(QString newConversationText READ newConversationText NOTIFY textsChanged)
    Q_PROPERTY(int requestBadge READ requestBadge NOTIFY requestBadgeChanged)
    Q_PROPERTY(bool canCommunicate READ canCommunicate NOTIFY communicationChanged)
    Q_PROPERTY(bool pageCurrent READ pageCurrent WRITE setPageCurrent NOTIFY pageCurrentChanged)
    Q_PROPERTY(bool momentsShown READ momentsShown NOTIFY momentsChanged)
    Q_PROPERTY(QString momentsText READ momentsText NOTIFY textsChanged)
public:
    static constexpr int kTabs = 4;

    explicit HomeShellController(QObject* parent = nullptr);
    ~HomeShellController() override;

    // Binds to the graph of the engine; tests call attach with their ports.
    void classBegin() override {}
    void componentComplete() override;
    void attach(HomeShellPorts ports, std::shared_ptr<AppUi> ui = {});

    int selectedIndex() const { return m_selected; }
    QString renewalName() const { return m_renewalName.value_or(QString()); }
    QList<int> builtTabs() const;
    Q_INVOKABLE bool tabBuilt(int index) const { return m_visited.count(index) != 0; }
    QStringList tabTitles() const { return m_titles; }
    QString title() const;
    QString sosText() const { return m_sosText; }
    QString newConversationText() const { return m_newText; }
    int requestBadge() const { return m_requestBadge; }
    bool canCommunicate() const;
    bool pageCurrent() const { return m_pageCurrent; }
    bool started() const { return m_started; }
    // The moments button: on Chats, while the runtime is current with
    // sociable mode on.
    bool momentsShown() const;
    QString momentsText() const { return m_momentsText; }
    int transportStarts() const { return m_transportStarts; }

    Q_INVOKABLE void selectTab(int index, const QString& renewalName = QString());
    // The back gesture: true when the shell took it (a tab other than Chats).
    Q_INVOKABLE bool back();
    // Another page covers the home or it is in front again.
    void setPageCurrent(bool current);
    // The application's life cycle: resumed or not.
    void setResumed(bool resumed);
    // Incoming pending contact requests (not the user's own).
    void setRequestBadge(int count);
    // AppUi.openPeople: the area tab with a renewal name.
    void showAroundMe(std::optional<QString> renewalName);
    // The moments button: opens the moment people page only while the
    // home is in front on Chats of a resumed application and the runtime
    // is still the current, registered one with sociable mode on. True
    // when it opened.
    Q_INVOKABLE bool openMoments();
    // The new-conversation button: one sheet at a time.
    Q_INVOKABLE void openNewConversation();
    // The groups list, from the conversation list's recovery row.
    Q_INVOKABLE void openGroups();
    Q_INVOKABLE void openSos();
    // A group's conversation, from its row in the conversation list.
    Q_INVOKABLE void openGroup(const QString& groupId);
    // The settings tab's connection options and connection health entries.
    Q_INVOKABLE void openConnectionPanel();
    Q_INVOKABLE void openConnectionHealth();
    // The self-test page, from the button of the empty conversation list.
    Q_INVOKABLE void openSelfTest();
    // A pending connection request (a PeerConnectionRequest) in its dialog.
    Q_INVOKABLE void openRequest(QObject* request);
    bool newConversationOpen() const { return m_newConversationOpen; }
    // The moment runtime or its sociable mode changed.
    void momentRuntimeChanged() { Q_EMIT momentsChanged(); }

Q_SIGNALS:
    void selectionChanged();
    void textsChanged();
    void requestBadgeChanged();
    void communicationChanged();
    void pageCurrentChanged();
    void momentsChanged();

private:
    void dependenciesChanged();
    void announce();
    QCoro::Task<void> startAndOffer();
    QCoro::Task<void> offerNotifications();
    QCoro::Task<void> runNewConversation();
    QCoro::Task<void> runPairingDialog(std::shared_ptr<PeerConnectionRequest> request);
    bool mayOffer() const;
    void bindGraph(AppServices& services);
    // Takes the navigator's back action on the home's route.
    void bindBack(Navigator& navigator);
    void bindMoments(AppServices& services, HomeShellPorts& ports);
    // Follows whether a route covers the home's.
    void bindCovering(Navigator& navigator);

    HomeShellPorts m_ports;
    std::shared_ptr<AppUi> m_ui;
    std::shared_ptr<const void> m_owner;
    std::shared_ptr<const int> m_alive;
    int m_selected = 0;
    std::set<int> m_visited{0};
    std::optional<QString> m_renewalName;
    bool m_started = false;
    bool m_attached = false;
    bool m_pageCurrent = true;
    bool m_resumed = true;
    int m_requestBadge = 0;
    int m_transportStarts = 0;
    bool m_newConversationOpen = false;
    QStringList m_titles;
    QString m_sosText;
    QString m_newText;
    QString m_momentsText;
    std::vector<QPropertyNotifier> m_notifiers;
    std::vector<QMetaObject::Connection> m_connections;
    TaskOwner m_tasks;
};

}  // namespace ulvox
