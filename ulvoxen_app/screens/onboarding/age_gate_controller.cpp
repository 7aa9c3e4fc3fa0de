/*
 * Runs the page that asks for a birth date, both as a step of onboarding and as a later
 * correction. attach() supplies the service, locale, texts and calendar; until then the texts are
 * empty, and submit() and retry() do nothing. Typed dates and local calendar dates both pass
 * through choosePicked(), which stores a date in range or sets the picker's error. submit() and
 * retry() share one busy flag, so only one of them runs at a time, and both end in
 * finishCorrection() when the service call succeeds. The service's access value decides whether
 * the page shows the form, the age block or the storage problem.
 */
#include "ulvoxen_app/screens/onboarding/age_gate_controller.h"

#include <QCoreApplication>
#include <QCoroTask>
#include <QDateTime>
#include <QTimeZone>

#include <unicode/dtptngen.h>
#include <unicode/locid.h>
#include <unicode/smpdtfmt.h>
#include <unicode/timezone.h>

#include "ulvox_async/timeouts.h"
#include "ulvoxen_app/screens/kit/navigator.h"
#include "ulvoxen_app/screens/kit/screens_root.h"
#include "ulvoxen_app/contact_book/age/age_gate_service.h"
#include "ulvoxen_app/kernel/app_services.h"
#include "ulvoxen_app/kernel/app_ui.h"
#include "ulvoxen_app/l10n/locale_resolution.h"
#include "ulvoxen_app/screens/kit/app_graph.h"
#include "ulvoxen_app/utils/birth_date_calendar_delegate.h"

namespace ulvox {

namespace {

// The total shown in progressText(), where this page is always step 1.
constexpr int kSteps = 4;

// The date picker's own texts come from the toolkit, which has no
// translations of them; English stays where none is installed.
QString invalidFormatText() { return QCoreApplication::translate("DatePicker", "Invalid format."); }
QString outOfRangeText() { return QCoreApplication::translate("DatePicker", "Out of range."); }

}  // namespace

AgeGateController::AgeGateController(QObject* parent) : QObject(parent) {}

AgeGateController::~AgeGateController() = default;

void AgeGateController::componentComplete() {
    // An earlier explicit attach() wins, with the locale it was given. Without a graph nothing is
    // marked, so attach() can still be called later.
    if (m_attached) return;
    if (AppServices* services = AppGraph::of(this)) attach(*services);
}

void AgeGateController::attach(AppServices& services, std::optional<LocaleCode> locale,
                               std::optional<QList<LocaleCode>> preferred) {
    m_attached = true;
    m_service = services.read<AgeGateService>();
    // The UI is optional: without it the locale falls back to the preferred ones, and
    // finishCorrection() emits its signal but does not navigate.
    if (services.contains<AppUi>()) m_ui = services.read<AppUi>();
    if (!locale && services.contains<AppUi>()) locale = services.read<AppUi>()->locale();
    const QList<LocaleCode> candidates =
        preferred ? *preferred : PreferredLocaleSource::current()->preferredLocales();
    // The application's locale: the screens' one, else the first the
    // system prefers. The texts come from the catalogue locale serving it,
    // the calendar and the typed dates from the locale itself.
    m_locale = locale ? *locale : (candidates.isEmpty() ? LocaleCode::parse(u"en") : candidates.front());
    m_texts = systemLocalizations(m_locale);
    m_catalogueLocale = LocaleCode::parse(m_texts->localeName());
    // The local calendar follows the region of the first preferred locale
    // of the application's language (Persian in Afghanistan has its own
    // month names).
    LocaleCode calendarLocale = m_locale;
    // The first match wins. With the application in fa and en-US, fa-AF preferred, the calendar is
    // made for fa-AF; when no candidate shares the language, it is made for the application's
    // locale.
    for (const LocaleCode& candidate : candidates) {
        if (candidate.language == m_locale.language) {
            calendarLocale = candidate;
            break;
        }
    }
    m_calendar = LocalBirthCalendar::of(calendarLocale);
    m_compact = CompactDateFormat::forLocale(m_locale.toString().toStdString());
    // The callback captures this, so the registration is kept in a member and not left to outlive
    // the controller.
    m_accessNotifier = m_service->access.addNotifier([this] { Q_EMIT changed(); });
    Q_EMIT changed();
}

// The flag is handed to the service by submit(), is needed for going back, and makes
// finishCorrection() leave the page. An unchanged value emits nothing.
void AgeGateController::setCorrection(bool correction) {
    if (m_correction == correction) return;
    m_correction = correction;
    Q_EMIT changed();
}

void AgeGateController::setOnboarding(bool onboarding) {
    if (m_onboarding == onboarding) return;
    m_onboarding = onboarding;
    Q_EMIT changed();
}

bool AgeGateController::storageProblem() const {
    if (!m_service) return false;
    const AgeAccess access = m_service->access.value();
    // While a retry runs the access may be checking. Counting that as a storage problem keeps the
    // storage texts on the page instead of switching to the form and back; checking without a
    // retry is not a problem.
    return access == AgeAccess::unavailable || (m_retrying && access == AgeAccess::checking);
}

bool AgeGateController::closed() const {
    return m_service && (m_service->access.value() == AgeAccess::blocked || storageProblem());
}

// Going back needs an access that is already allowed, and waits until a running submission or
// retry is over.
bool AgeGateController::backAllowed() const {
    return m_correction && m_service && m_service->access.value() == AgeAccess::allowed && !m_busy;
}

QString AgeGateController::progressText() const { return m_texts ? m_texts->onboardingStep(1, kSteps) : QString(); }

QString AgeGateController::icon() const {
    return closed() ? QStringLiteral("info_outline") : QStringLiteral("privacy_tip");
}

QString AgeGateController::topBarTitle() const { return m_texts ? m_texts->birthDateLabel() : QString(); }

QString AgeGateController::title() const {
    if (!m_texts) return {};
    // Asked before closed(), which is also true for a storage problem and would give it the texts
    // of the age block.
    if (storageProblem()) return m_texts->storageUnavailableTitle();
    if (closed()) return m_texts->ageUnavailableTitle();
    return m_texts->birthDateTitle();
}

QString AgeGateController::body() const {
    if (!m_texts) return {};
    if (storageProblem()) return m_texts->storageUnavailableBody();
    if (closed()) return m_texts->ageUnavailableBody();
    return m_texts->birthDatePrivacy();
}

QString AgeGateController::retryText() const { return m_texts ? m_texts->retryAction() : QString(); }

void AgeGateController::setUseLocalCalendar(bool use) {
    if (m_busy || m_useLocalCalendar == use) return;
    m_useLocalCalendar = use;
    Q_EMIT changed();
}

QString AgeGateController::localCalendarLabel() const { return m_calendar ? m_calendar->localLabel : QString(); }
QString AgeGateController::localCalendarTooltip() const { return m_calendar ? m_calendar->localTooltip : QString(); }
QString AgeGateController::gregorianLabel() const { return m_calendar ? m_calendar->gregorianLabel : QString(); }
QString AgeGateController::gregorianTooltip() const { return m_calendar ? m_calendar->gregorianTooltip : QString(); }

// ICU picks the order and punctuation the locale uses for a year, full month name and day, so
// English gives "May 3, 2001". If ICU fails at any step, the ISO form is returned.
QString AgeGateController::gregorianLongDate(QDate date) const {
    UErrorCode status = U_ZERO_ERROR;
    // A catalogue locale whose own calendar is not Gregorian (Persian's is the
    // solar Hijri one) still writes this date in the Gregorian calendar.
    icu::Locale locale(m_catalogueLocale.toString().toStdString().c_str());
    locale.setKeywordValue("calendar", "gregorian", status);
    std::unique_ptr<icu::DateTimePatternGenerator> generator(
        icu::DateTimePatternGenerator::createInstance(locale, status));
    // ICU calls do nothing once the status holds a failure, so this one check covers both calls
    // above and comes before the generator, which may then be null, is used.
    if (U_FAILURE(status)) return date.toString(Qt::ISODate);
    const icu::UnicodeString pattern = generator->getBestPattern(icu::UnicodeString("yMMMMd"), status);
    icu::SimpleDateFormat format(pattern, locale, status);
    if (U_FAILURE(status)) return date.toString(Qt::ISODate);
    // The format takes ownership of the zone. It must match the UTC used for the instant below:
    // noon UTC read in a zone 13 hours ahead would already be the next day.
    format.adoptTimeZone(icu::TimeZone::createTimeZone("UTC"));
    const UDate when = static_cast<UDate>(QDateTime(date, QTime(12, 0), QTimeZone::utc()).toMSecsSinceEpoch());
    icu::UnicodeString written;
    format.format(when, written);
    // Both sides are UTF-16, so the units are copied as they are; the copy is needed because the
    // ICU string ends with this function.
    return QString(reinterpret_cast<const QChar*>(written.getBuffer()), written.length());
}

QString AgeGateController::dateButtonText() const {
    if (!m_texts) return {};
    // The calendar is used below without a null check, so localCalendarInUse() may be true only
    // when there is one.
    const bool local = localCalendarInUse();
    if (!m_birthDate) return local ? m_calendar->localDateTitle : m_texts->birthDateLabel();
    return local ? m_calendar->format(*m_birthDate) : gregorianLongDate(*m_birthDate);
}

QString AgeGateController::continueText() const { return m_texts ? m_texts->continueAction() : QString(); }

QString AgeGateController::pickerTitle() const { return m_texts ? m_texts->birthDateLabel() : QString(); }

QString AgeGateController::pickerHint() const {
    if (!m_texts || !m_compact) return {};
    const auto examples = BirthDateCalendarDelegate::examples(*m_compact);
    return examples ? m_texts->birthDateInputExample(examples->input) : QString();
}

QString AgeGateController::pickerText() const {
    // Written in the format that chooseTyped() parses, so the text offered for editing can be
    // confirmed unchanged.
    return m_birthDate && m_compact ? m_compact->format(*m_birthDate) : QString();
}

QString AgeGateController::cancelText() const { return m_texts ? m_texts->cancel() : QString(); }

QString AgeGateController::okText() const {
    return QCoreApplication::translate("QPlatformTheme", "OK");
}

QDate AgeGateController::lastDate() const { return m_service ? m_service->today() : QDate::currentDate(); }

// Follows lastDate(), so both bounds move together when the day changes. From 29 February,
// addYears() lands on 28 February if the earlier year is not a leap year.
QDate AgeGateController::firstDate() const { return lastDate().addYears(-AgeGateService::kMaximumAge); }

void AgeGateController::choose(QDate date) {
    m_birthDate = date;
    m_pickerError.clear();
    Q_EMIT changed();
}

// Returns true only when the date was stored; otherwise the previous birth date stays and the
// error says why. Both bounds are accepted: with a last date of 10 May, 10 May passes and 11 May
// is out of range.
bool AgeGateController::choosePicked(const std::optional<QDate>& date) {
    if (!date) {
        m_pickerError = invalidFormatText();
    } else if (*date < firstDate() || *date > lastDate()) {
        m_pickerError = outOfRangeText();
    } else {
        choose(*date);
        return true;
    }
    Q_EMIT changed();
    return false;
}

bool AgeGateController::chooseTyped(const QString& text) {
    // Without a compact format, as before attach(), any text counts as an invalid format.
    const std::optional<QDate> date =
        m_compact ? BirthDateCalendarDelegate::parseCompactDate(text.trimmed(), *m_compact) : std::nullopt;
    return choosePicked(date);
}

bool AgeGateController::chooseLocal(const QString& day, int month, const QString& year) {
    if (!m_calendar) return false;
    const std::optional<int> dayNumber = parseLocalNumber(day);
    const std::optional<int> yearNumber = parseLocalNumber(year);
    std::optional<QDate> date;
    // Months count from 1, so the 0 that localInitialMonth() gives for no month fails here. An
    // unreadable day or year also leaves the date empty, which choosePicked() reports as an
    // invalid format.
    if (dayNumber && yearNumber && month >= 1 && month <= 12) {
        date = m_calendar->toGregorian(*yearNumber, month, *dayNumber);
    }
    return choosePicked(date);
}

void AgeGateController::clearPickerError() {
    if (m_pickerError.isEmpty()) return;
    m_pickerError.clear();
    Q_EMIT changed();
}

QString AgeGateController::localDialogTitle() const { return m_calendar ? m_calendar->localDateTitle : QString(); }
QString AgeGateController::localDayLabel() const { return m_calendar ? m_calendar->dayLabel : QString(); }
QString AgeGateController::localMonthLabel() const { return m_calendar ? m_calendar->monthLabel : QString(); }
QString AgeGateController::localYearLabel() const { return m_calendar ? m_calendar->yearLabel : QString(); }
QStringList AgeGateController::localMonthNames() const { return m_calendar ? m_calendar->monthNames : QStringList(); }
QString AgeGateController::localYearSuffix() const {
    return m_calendar && m_calendar->eraLabel ? *m_calendar->eraLabel : QString();
}
QString AgeGateController::localInitialDay() const {
    return m_calendar && m_birthDate ? m_calendar->digits(m_calendar->fromGregorian(*m_birthDate).day) : QString();
}
int AgeGateController::localInitialMonth() const {
    return m_calendar && m_birthDate ? m_calendar->fromGregorian(*m_birthDate).month : 0;
}
QString AgeGateController::localInitialYear() const {
    return m_calendar && m_birthDate ? m_calendar->digits(m_calendar->fromGregorian(*m_birthDate).year) : QString();
}

void AgeGateController::submit() {
    if (m_busy || !m_birthDate || !m_service) return;
    // Set before the task starts, so a second press is stopped by the check above.
    m_busy = true;
    m_error.clear();
    Q_EMIT changed();
    // Copies, because choose() and setCorrection() still work while the task runs and must not
    // change what was submitted.
    const QDate date = *m_birthDate;
    const bool correction = m_correction;
    const auto service = m_service;
    m_tasks.start([this, date, correction, service]() -> QCoro::Task<void> {
        bool failed = false;
        try {
            auto submitting = withCancellation(m_tasks.token(), service->submit(date, correction));
            co_await std::move(submitting);
            finishCorrection();
        } catch (const OperationCancelled&) {
            // Handled ahead of the general case, so a cancellation is not shown as a failed
            // submission; it leaves without touching the state or emitting.
            throw;
        } catch (const std::exception&) {
            failed = true;
        }
        if (failed) m_error = m_texts->error_generic();
        m_busy = false;
        Q_EMIT changed();
    }, "age gate submission");
}

void AgeGateController::retry() {
    if (m_busy || !m_service) return;
    m_busy = true;
    // Set together with m_busy, before the signal, so the page already counts as retrying when it
    // reads storageProblem() again.
    m_retrying = true;
    Q_EMIT changed();
    const auto service = m_service;
    m_tasks.start([this, service]() -> QCoro::Task<void> {
        try {
            auto retrying = withCancellation(m_tasks.token(), service->retryStorage());
            co_await std::move(retrying);
            finishCorrection();
        } catch (const OperationCancelled&) {
            throw;
        } catch (const std::exception&) {
            // The access the retry leaves behind decides what shows.
        }
        // Both flags are cleared before the one signal, so the page never sees a finished retry
        // that still counts as running.
        m_busy = false;
        m_retrying = false;
        Q_EMIT changed();
    }, "age gate storage retry");
}

void AgeGateController::finishCorrection() {
    if (!m_correction) return;
    const AgeAccess access = m_service->access.value();
    // An access that is checking or unavailable settles nothing, so the correction page stays
    // open.
    if (access != AgeAccess::allowed && access != AgeAccess::blocked) return;
    const bool toFirstPage = access == AgeAccess::blocked;
    // Emitted before the navigator is touched, and also when there is no UI to navigate.
    Q_EMIT closeRequested(toFirstPage);
    // The correction page is the top route of the root navigator; a block
    // goes back to the first page, where the root shows the blocked gate.
    if (!m_ui || !m_ui->hasContext()) return;
    Navigator& navigator = screensRootOf(*m_ui).navigator();
    // An allowed correction removes just its own page. A block removes all above the first: at
    // depth 4 that is three pops.
    if (!toFirstPage) {
        navigator.pop();
        return;
    }
    while (navigator.depth() > 1) navigator.pop();
}

}  // namespace ulvox
