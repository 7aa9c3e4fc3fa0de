// PeopleRadarView: the radar as QML draws it. It owns the radar controller
// and hands QML the chart's side and rings, each person's button origin,
// the compact sections below 304 wide, and the final texts; QML only lays
// out. The transport's radar members are not there yet, so a view in a
// graph has no lease and shows the empty text; tests give it a port.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include <QObject>
#include <QString>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

#include "ulvoxen_app/l10n/app_localizations.h"
#include "ulvoxen_app/screens/people/people_radar.h"

namespace ulvox {

class PeopleRadarView : public QObject {
    Q_OBJECT
    QML_ELEMENT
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

    // The radar over a port (the transport's, or a test's).
    void attach(PeopleRadarPort& port, TimerFactory& timers, AppLocalizations texts);
    PeopleRadarController* radar() const { return m_radar.get(); }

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

private:
    QString bandLabel(SignalBand band) const;

    std::unique_ptr<PeopleRadarController> m_radar;
    std::optional<AppLocalizations> m_texts;
    qreal m_width = 0;
};

}  // namespace ulvox
