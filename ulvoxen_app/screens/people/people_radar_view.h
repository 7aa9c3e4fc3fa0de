// PeopleRadarView: the radar as QML draws it. It owns the radar controller
// and hands QML the chart's side and rings, each person's button origin,
// the compact sections below 304 wide, and the final texts; QML only lays
// out. Its people are those of the list it is given, as that list shows
// them (searched and sorted). In a graph it draws the transport service's
// people signals for them, and holds the signals only while its route is
// current, the application resumed and the content visible; tests may give
// it a port of their own. A tap on a person opens the person as the people
// list does, only while the radar may present, the person's reading still
// holds and the person is still listed with the same endpoint.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <QMetaObject>
#include <QObject>
#include <QPointer>
#include <QQmlParserStatus>
#include <QString>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

#include "ulvox_async/task_owner.h"
#include "ulvoxen_app/l10n/app_localizations.h"
#include "ulvoxen_app/screens/people/device_card_rules.h"
#include "ulvoxen_app/screens/people/people_radar.h"

namespace ulvox {

class AppServices;
class ConversationListController;
class TransportPeopleRadarPort;

class PeopleRadarView : public QObject, public QQmlParserStatus {
    Q_OBJECT
    Q_INTERFACES(QQmlParserStatus)
    QML_ELEMENT
    // The people list whose people the radar draws, in its order.
    Q_PROPERTY(ConversationListController* list READ list WRITE setList NOTIFY listChanged)
    Q_PROPERTY(qreal availableWidth READ availableWidth WRITE setAvailableWidth NOTIFY changed)
    Q_PROPERTY(bool empty READ empty NOTIFY changed)
    Q_PROPERTY(bool compact READ compact NOTIFY changed)
    Q_PROPERTY(qreal side READ side NOTIFY changed)
    Q_PROPERTY(qreal coldRadius READ coldRadius NOTIFY changed)
    Q_PROPERTY(qreal warmRadius READ warmRadius NOTIFY changed)
    Q_PROPERTY(qreal hotRadius READ hotRadius NOTIFY changed)
    Q_PROPERTY(QVariantList people READ people NOTIFY changed)
    Q_PROPERTY(QVariantList legend READ legend NOTIFY changed)
    Q_PROPERTY(QString emptyText READ emptyText NOTIFY changed)
    Q_PROPERTY(QString contactsText READ contactsText NOTIFY changed)
    Q_PROPERTY(QString othersText READ othersText NOTIFY changed)
    Q_PROPERTY(QString learnMoreText READ learnMoreText NOTIFY changed)
    Q_PROPERTY(QString infoText READ infoText NOTIFY changed)
public:
    explicit PeopleRadarView(QObject* parent = nullptr);
    ~PeopleRadarView() override;

    void classBegin() override {}
    void componentComplete() override;
    // The radar over the graph's transport service, fed the route it was
    // attached on, the application's life cycle and the ui's content
    // visibility.
    void attach(AppServices& services);
    // The radar over a port (a test's); nothing else feeds it.
    void attach(PeopleRadarPort& port, TimerFactory& timers, AppLocalizations texts);
    PeopleRadarController* radar() const { return m_radar.get(); }
    ConversationListController* list() const { return m_list; }
    void setList(ConversationListController* list);

    // What a tap asks of the graph: the opening itself and the status the
    // devices controller gives a person.
    struct Opening {
        PersonOpeningPorts ports;
        std::function<DeviceStatus(const std::string& id)> status;
    };
    void setOpening(Opening opening) { m_opening = std::move(opening); }
    // A tap on the person with this identifier; does nothing unless the
    // radar may present, the reading holds and the person is listed.
    Q_INVOKABLE void openPerson(const QString& id);

    qreal availableWidth() const { return m_width; }
    void setAvailableWidth(qreal width);
    bool empty() const;
    bool compact() const;
    qreal side() const;
    qreal coldRadius() const { return radarRings(side()).cold; }
    qreal warmRadius() const { return radarRings(side()).warm; }
    qreal hotRadius() const { return radarRings(side()).hot; }
    // [{id, name, label, contact, band, x, y}] in entry order.
    QVariantList people() const;
    // [{band, label}] strong, medium, weak.
    QVariantList legend() const;
    QString emptyText() const { return m_texts ? m_texts->peopleRadarEmpty() : QString(); }
    QString contactsText() const { return m_texts ? m_texts->peopleRadarContacts() : QString(); }
    QString othersText() const { return m_texts ? m_texts->peopleRadarOthers() : QString(); }
    QString learnMoreText() const { return m_texts ? m_texts->learnMore() : QString(); }
    QString infoText() const { return m_texts ? m_texts->peopleRadarInfo() : QString(); }

Q_SIGNALS:
    void changed();
    void listChanged();

private:
    QString bandLabel(SignalBand band) const;
    void unbind();
    // Feeds the radar the list's people, now and at every change.
    void followList();

    // Declared before the radar: the radar closes its lease and drops its
    // timer through them when it goes.
    std::unique_ptr<TransportPeopleRadarPort> m_ownPort;
    std::unique_ptr<TimerFactory> m_ownTimers;
    std::unique_ptr<PeopleRadarController> m_radar;
    // The openings run here; the ports may start connection requests in it.
    TaskOwner m_tasks;
    Opening m_opening;
    std::function<void()> m_stopChanges;
    std::vector<QMetaObject::Connection> m_connections;
    QPointer<ConversationListController> m_list;
    QMetaObject::Connection m_listConnection;
    bool m_attached = false;
    std::optional<AppLocalizations> m_texts;
    qreal m_width = 0;
};

}  // namespace ulvox
