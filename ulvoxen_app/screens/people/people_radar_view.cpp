#include "ulvoxen_app/screens/people/people_radar_view.h"

#include <QVariantMap>

#include "ulvox_protocol/social_profile.h"

namespace ulvox {

namespace {

const char* bandName(SignalBand band) {
    switch (band) {
    case SignalBand::hot:
        return "hot";
    case SignalBand::warm:
        return "warm";
    case SignalBand::cold:
        break;
    }
    return "cold";
}

}  // namespace

PeopleRadarView::PeopleRadarView(QObject* parent) : QObject(parent) {}

PeopleRadarView::~PeopleRadarView() = default;

void PeopleRadarView::attach(PeopleRadarPort& port, TimerFactory& timers, AppLocalizations texts) {
    m_texts = std::move(texts);
    // One salt for the view's life: positions are chosen again by the same
    // rule after the radar was hidden.
    const auto salt = static_cast<std::size_t>(reinterpret_cast<std::uintptr_t>(this));
    m_radar = std::make_unique<PeopleRadarController>(port, timers, salt);
    connect(m_radar.get(), &PeopleRadarController::changed, this, &PeopleRadarView::changed);
    Q_EMIT changed();
}

void PeopleRadarView::setAvailableWidth(qreal width) {
    if (qFuzzyCompare(width + 1, m_width + 1)) return;
    m_width = width;
    Q_EMIT changed();
}

bool PeopleRadarView::empty() const { return !m_radar || m_radar->entries().empty(); }

bool PeopleRadarView::compact() const { return !radarChartSide(m_width).has_value(); }

qreal PeopleRadarView::side() const { return radarChartSide(m_width).value_or(0); }

QString PeopleRadarView::bandLabel(SignalBand band) const {
    if (!m_texts) return {};
    switch (band) {
    case SignalBand::hot:
        return m_texts->peopleRadarStrong();
    case SignalBand::warm:
        return m_texts->peopleRadarMedium();
    case SignalBand::cold:
        break;
    }
    return m_texts->peopleRadarWeak();
}

QVariantList PeopleRadarView::people() const {
    QVariantList list;
    if (!m_radar) return list;
    const qreal chart = side();
    const RadarRings rings = radarRings(chart);
    for (const auto& person : m_radar->entries()) {
        const SignalBand band = person.signal.reading.band;
        const QString name = QString::fromStdString(sanitizeNickname(person.device.username));
        const QString isolated = QString::fromStdString(isolatedNickname(person.device.username));
        QVariantMap row{{QStringLiteral("id"), QString::fromStdString(person.device.id)},
                        {QStringLiteral("name"), name},
                        {QStringLiteral("label"), isolated + QStringLiteral(", ") + bandLabel(band)},
                        {QStringLiteral("bandText"), bandLabel(band)},
                        {QStringLiteral("contact"), person.contact},
                        {QStringLiteral("band"), QString::fromLatin1(bandName(band))}};
        if (chart > 0) {
            const QPointF origin = radarButtonOrigin(chart, rings.radius(band), person.position, person.contact);
            row.insert(QStringLiteral("x"), origin.x());
            row.insert(QStringLiteral("y"), origin.y());
        }
        list.append(row);
    }
    return list;
}

QVariantList PeopleRadarView::legend() const {
    QVariantList list;
    for (SignalBand band : {SignalBand::hot, SignalBand::warm, SignalBand::cold}) {
        list.append(QVariantMap{{QStringLiteral("band"), QString::fromLatin1(bandName(band))},
                                {QStringLiteral("label"), bandLabel(band)}});
    }
    return list;
}

}  // namespace ulvox
