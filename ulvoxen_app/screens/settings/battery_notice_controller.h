// BatteryNoticeController: the battery status notice (discovery runs less
// often to save energy) and the automatic battery management card of the
// settings that carries it. The notice shows only while a power-saving mode
// meets a low or critical battery, in the error colours on a critical band;
// without a battery mode service in the graph there is neither notice nor
// card, and the card's explanation stands alone where the notice does not
// apply.
#pragma once

#include <optional>
#include <vector>

#include <QBindable>
#include <QObject>
#include <QPropertyNotifier>
#include <QQmlParserStatus>
#include <QString>
#include <QtQml/qqmlregistration.h>

#include "ulvox_protocol/power_schedule.h"
#include "ulvoxen_app/l10n/app_localizations.h"

namespace ulvox {

class AppServices;

// A power-saving mode on a low or critical battery; never without a mode.
bool batteryStatusNoticeShown(std::optional<RuntimePowerMode> mode, BatteryBand band);

class BatteryNoticeController : public QObject, public QQmlParserStatus {
    Q_OBJECT
    Q_INTERFACES(QQmlParserStatus)
    QML_ELEMENT
    // A battery mode service is there: the card of the settings shows.
    Q_PROPERTY(bool available READ available NOTIFY changed)
    Q_PROPERTY(bool noticeShown READ noticeShown NOTIFY changed)
    Q_PROPERTY(bool critical READ critical NOTIFY changed)
    Q_PROPERTY(QString noticeTitle READ noticeTitle NOTIFY changed)
    Q_PROPERTY(QString noticeHint READ noticeHint NOTIFY changed)
    Q_PROPERTY(QString automaticTitle READ automaticTitle NOTIFY changed)
    Q_PROPERTY(QString automaticHint READ automaticHint NOTIFY changed)
public:
    explicit BatteryNoticeController(QObject* parent = nullptr);
    ~BatteryNoticeController() override;

    void classBegin() override {}
    void componentComplete() override;
    // Tests: the battery mode service's two values, or none without one.
    void attach(std::optional<std::pair<QBindable<RuntimePowerMode>, QBindable<BatteryBand>>> battery,
                AppLocalizations texts);

    bool available() const { return m_mode.has_value(); }
    bool noticeShown() const;
    bool critical() const;
    QString noticeTitle() const;
    QString noticeHint() const;
    QString automaticTitle() const;
    QString automaticHint() const;

Q_SIGNALS:
    void changed();

private:
    std::optional<QBindable<RuntimePowerMode>> m_mode;
    std::optional<QBindable<BatteryBand>> m_band;
    std::optional<AppLocalizations> m_texts;
    std::vector<QPropertyNotifier> m_notifiers;
    bool m_attached = false;
};

}  // namespace ulvox
