// AgeGateController: the age gate page's state and rules. It asks for the
// date of birth, hands it to the age gate service and shows the two dead
// ends (too young, storage unusable); in its correction form it corrects a
// stored date from the settings. Every text it hands QML is final: the
// titles, the calendar choice, the date button's label in the chosen
// calendar, the picker's typed-input hint and errors. Typed dates are read
// in the locale's order and digits.
//
// A submission or a storage retry runs once at a time; after every wait the
// controller acts only while it lives (it lives as long as its page).
#pragma once

#include <memory>
#include <optional>

#include <QDate>
#include <QObject>
#include <QProperty>
#include <QQmlParserStatus>
#include <QString>
#include <QtQml/qqmlregistration.h>

#include "ulvox_async/task_owner.h"
#include "ulvoxen_app/l10n/app_localizations.h"
#include "ulvoxen_app/l10n/locale_lookup.h"
#include "ulvoxen_app/utils/local_birth_calendar.h"

namespace ulvox {

class AgeGateService;
class AppServices;
class AppUi;
class CompactDateFormat;

class AgeGateController : public QObject, public QQmlParserStatus {
    Q_OBJECT
    Q_INTERFACES(QQmlParserStatus)
    QML_ELEMENT
    Q_PROPERTY(bool correction READ correction WRITE setCorrection NOTIFY changed)
    Q_PROPERTY(bool onboarding READ onboarding WRITE setOnboarding NOTIFY changed)
    Q_PROPERTY(bool storageProblem READ storageProblem NOTIFY changed)
    Q_PROPERTY(bool closed READ closed NOTIFY changed)
    Q_PROPERTY(bool backAllowed READ backAllowed NOTIFY changed)
    Q_PROPERTY(bool busy READ busy NOTIFY changed)
    Q_PROPERTY(bool showTopBar READ showTopBar NOTIFY changed)
    Q_PROPERTY(bool showProgress READ showProgress NOTIFY changed)
    Q_PROPERTY(QString progressText READ progressText NOTIFY changed)
    Q_PROPERTY(QString icon READ icon NOTIFY changed)
    Q_PROPERTY(QString topBarTitle READ topBarTitle NOTIFY changed)
    Q_PROPERTY(QString title READ title NOTIFY changed)
    Q_PROPERTY(QString body READ body NOTIFY changed)
    Q_PROPERTY(QString retryText READ retryText NOTIFY changed)
    Q_PROPERTY(bool hasLocalCalendar READ hasLocalCalendar NOTIFY changed)
    Q_PROPERTY(bool useLocalCalendar READ useLocalCalendar WRITE setUseLocalCalendar NOTIFY changed)
    Q_PROPERTY(QString localCalendarLabel READ localCalendarLabel NOTIFY changed)
    Q_PROPERTY(QString localCalendarTooltip READ localCalendarTooltip NOTIFY changed)
    Q_PROPERTY(QString gregorianLabel READ gregorianLabel NOTIFY changed)
    Q_PROPERTY(QString gregorianTooltip READ gregorianTooltip NOTIFY changed)
    Q_PROPERTY(QString dateButtonText READ dateButtonText NOTIFY changed)
    Q_PROPERTY(QString errorText READ errorText NOTIFY changed)
    Q_PROPERTY(QString continueText READ continueText NOTIFY changed)
    Q_PROPERTY(bool continueEnabled READ continueEnabled NOTIFY changed)
    Q_PROPERTY(QString pickerTitle READ pickerTitle NOTIFY changed)
    Q_PROPERTY(QString pickerHint READ pickerHint NOTIFY changed)
    Q_PROPERTY(QString pickerText READ pickerText NOTIFY changed)
    Q_PROPERTY(QString pickerError READ pickerError NOTIFY changed)
    Q_PROPERTY(QString cancelText READ cancelText NOTIFY changed)
    Q_PROPERTY(QString okText READ okText NOTIFY changed)
public:
    explicit AgeGateController(QObject* parent = nullptr);
    ~AgeGateController() override;

    // Reads the age gate service and the texts from the graph, in `locale`
    // (the screens' locale when none); the system's preferred locales pick
    // the local calendar's region.
    void attach(AppServices& services, std::optional<LocaleCode> locale = std::nullopt,
                std::optional<QList<LocaleCode>> preferred = std::nullopt);

    void classBegin() override {}
    // Attaches to the graph of the engine that created it, unless attached.
    void componentComplete() override;

    bool correction() const { return m_correction; }
    void setCorrection(bool correction);
    bool onboarding() const { return m_onboarding; }
    void setOnboarding(bool onboarding);

    bool storageProblem() const;
    bool closed() const;
    bool backAllowed() const;
    bool busy() const { return m_busy; }
    bool showTopBar() const { return m_correction && !closed(); }
    bool showProgress() const { return m_onboarding && !closed(); }
    QString progressText() const;
    QString icon() const;
    QString topBarTitle() const;
    QString title() const;
    QString body() const;
    QString retryText() const;
    bool hasLocalCalendar() const { return m_calendar.has_value(); }
    bool useLocalCalendar() const { return m_useLocalCalendar; }
    void setUseLocalCalendar(bool use);
    QString localCalendarLabel() const;
    QString localCalendarTooltip() const;
    QString gregorianLabel() const;
    QString gregorianTooltip() const;
    QString dateButtonText() const;
    QString errorText() const { return m_error; }
    QString continueText() const;
    bool continueEnabled() const { return m_birthDate.has_value() && !m_busy; }
    QString pickerTitle() const;
    QString pickerHint() const;
    QString pickerText() const;
    QString pickerError() const { return m_pickerError; }
    QString cancelText() const;
    QString okText() const;

    std::optional<QDate> birthDate() const { return m_birthDate; }
    QDate firstDate() const;
    QDate lastDate() const;
    const std::optional<LocalBirthCalendar>& calendar() const { return m_calendar; }
    // True when the local calendar is the one the date button opens.
    Q_INVOKABLE bool localCalendarInUse() const { return m_calendar.has_value() && m_useLocalCalendar; }

    // The date the picker returned.
    void choose(QDate date);
    // The picker's typed input: true when it was a date within the bounds
    // (then chosen); otherwise the picker's error is set and nothing chosen.
    Q_INVOKABLE bool chooseTyped(const QString& text);
    // The local calendar dialog's fields: true when chosen, else its error.
    Q_INVOKABLE bool chooseLocal(const QString& day, int month, const QString& year);
    Q_INVOKABLE void clearPickerError();
    Q_INVOKABLE void submit();
    Q_INVOKABLE void retry();
    // The page's back action: true when it may close.
    Q_INVOKABLE bool handleBack() const { return backAllowed(); }

    // The local calendar dialog's texts and fields, for its view.
    Q_INVOKABLE QString localDialogTitle() const;
    Q_INVOKABLE QString localDayLabel() const;
    Q_INVOKABLE QString localMonthLabel() const;
    Q_INVOKABLE QString localYearLabel() const;
    Q_INVOKABLE QStringList localMonthNames() const;
    Q_INVOKABLE QString localYearSuffix() const;
    Q_INVOKABLE QString localInitialDay() const;
    Q_INVOKABLE int localInitialMonth() const;
    Q_INVOKABLE QString localInitialYear() const;

Q_SIGNALS:
    void changed();
    // A correction ended: the page closed, or every page down to the first.
    void closeRequested(bool toFirstPage);

private:
    // Takes a date the picker read, or shows why it cannot: no date is an
    // invalid format, one outside the picker's range is out of range.
    bool choosePicked(const std::optional<QDate>& date);
    void finishCorrection();
    QString gregorianLongDate(QDate date) const;

    bool m_correction = false;
    bool m_onboarding = false;
    bool m_attached = false;
    std::shared_ptr<AgeGateService> m_service;
    std::shared_ptr<AppUi> m_ui;
    std::optional<AppLocalizations> m_texts;
    LocaleCode m_locale;
    // The long written date follows the texts' locale.
    LocaleCode m_catalogueLocale;
    std::optional<LocalBirthCalendar> m_calendar;
    std::unique_ptr<CompactDateFormat> m_compact;
    QPropertyNotifier m_accessNotifier;
    std::optional<QDate> m_birthDate;
    bool m_useLocalCalendar = true;
    bool m_busy = false;
    bool m_retrying = false;
    QString m_error;
    QString m_pickerError;
    TaskOwner m_tasks;
};

}  // namespace ulvox
