/*
 * Turns the catalogue of the current locale into plain value bundles that the finding screens
 * read. Each builder copies finished texts out of the catalogue in one pass, so a bundle keeps its
 * language until it is built again. The search bundle also carries what it needs to word a
 * distance later: the locale's name and a bound catalogue function, which its distance method
 * joins with the number formatter. The lost bundle takes one more step, a flattening into a map
 * keyed by field name.
 */
#include "ulvoxen_app/screens/finding/finding_texts.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>

#include "ulvoxen_app/l10n/app_localizations.h"
#include "ulvoxen_app/l10n/number_format.h"

namespace ulvox {

QString findingDistanceNumber(const QString& localeName, double metres) {
    // Well beyond any Bluetooth or ultra-wideband range, and far from the
    // largest integer the tenths could overflow.
    constexpr double kLargest = 1e12;
    // NaN, both infinities, zero and negatives all become 0.0, so infinity shows as zero and not
    // as the cap. A finite distance above the cap is cut to 1e12, which gives 1e13 tenths, well
    // inside 64 bits.
    const double bounded = std::isfinite(metres) && metres > 0 ? std::min(metres, kLargest) : 0.0;
    const auto tenths = static_cast<std::int64_t>(std::llround(bounded * 10.0));
    const NumberSymbols& symbols = NumberSymbols::forLocale(localeName.toStdString());
    QString text;
    appendDecimal(text, symbols, tenths / 10);
    text += symbols.decimalSeparator;
    // tenths is never negative here, so the remainder is a single digit from 0 to 9, and a whole
    // number of metres still gets its "0".
    appendLocaleDigits(text, symbols, std::to_string(tenths % 10));
    return text;
}

// Needs a bundle filled by findingSearchCopy: in a default one distanceText is empty, and calling
// an empty std::function throws std::bad_function_call.
QString FindingSearchCopy::distance(double metres) const {
    return distanceText(findingDistanceNumber(localeName, metres));
}

FindingSearchCopy findingSearchCopy(const AppLocalizations& t) {
    FindingSearchCopy copy;
    // A reference into copy, so the assignments below fill the bundle that is returned.
    FindingSearchStrings& s = copy.strings;
    s.title = t.findingSearchTitle();
    s.start = t.search_active_users();
    // The same catalogue entry as the stop button of the lost alert; a new wording there changes
    // both screens.
    s.stop = t.findingLostStop();
    s.ring = t.findingRingAction();
    s.stopRing = t.findingStopRingAction();
    s.keepOpen = t.findingKeepOpen();
    s.signalLabel = t.bluetoothLabel();
    s.waiting = t.findingSearchWaiting();
    s.cold = t.findingSignalCold();
    s.warm = t.findingSignalWarm();
    s.hot = t.findingSignalHot();
    s.strengthening = t.findingSignalStrengthening();
    s.weakening = t.findingSignalWeakening();
    s.steady = t.findingSignalSteady();
    s.sound = t.findingSound();
    s.haptic = t.findingHaptic();
    s.feedbackTitle = t.findingFeedbackTitle();
    s.feedbackHint = t.findingFeedbackHint();
    s.preciseTitle = t.findingPreciseTitle();
    s.experimental = t.findingExperimental();
    s.retry = t.retryAction();
    s.outdoorTitle = t.outdoorSafetyTitle();
    s.outdoorSummary = t.outdoorSafetySummary();
    s.outdoorDetails = t.outdoorSafetyDetails();
    copy.denied = t.findingSearchDenied();
    copy.noResponse = t.findingNoResponse();
    copy.searchStopped = t.findingSearchStopped();
    // Must come from the same catalogue as distanceText, or the digits and separator would follow
    // one locale and the sentence around them another.
    copy.localeName = t.localeName();
    copy.distanceText = t.bind(&AppLocalizations::findingDistanceMeters);
    return copy;
}

FindingAccessStrings findingAccessStrings(const AppLocalizations& t) {
    FindingAccessStrings s;
    s.title = t.findingAccessTitle();
    s.summary = t.findingAccessSummary();
    s.noVerified = t.findingNoVerified();
    s.addContact = t.inPersonAddTitle();
    s.canFind = t.findingCanFind();
    s.notAllowed = t.findingNotAllowed();
    s.preciseTitle = t.findingPreciseTitle();
    s.preciseHint = t.findingPreciseHint();
    s.experimental = t.findingExperimental();
    s.pending = t.findingWorking();
    s.retry = t.retryAction();
    s.cancel = t.cancel();
    s.outdoorTitle = t.outdoorSafetyTitle();
    s.outdoorSummary = t.outdoorSafetySummary();
    s.outdoorDetails = t.outdoorSafetyDetails();
    return s;
}

FindingLostCopy findingLostCopy(const AppLocalizations& t) {
    FindingLostCopy copy;
    FindingLostStrings& s = copy.strings;
    s.title = t.findingLostTitle();
    s.audience = t.findingLostAudience();
    s.choose = t.findingLostChoose();
    s.noAllowed = t.findingLostNoAllowed();
    s.access = t.findingAccessTitle();
    s.pointHint = t.findingLostPointHint();
    s.start = t.findingLostStart();
    s.cancel = t.cancel();
    s.stop = t.findingLostStop();
    // Taken from the SOS entries of the catalogue, not from the finding ones.
    s.safe = t.sosEndAction();
    s.resendPoint = t.findingLostResendPoint();
    s.retry = t.retryAction();
    s.outdoorTitle = t.outdoorSafetyTitle();
    s.outdoorSummary = t.outdoorSafetySummary();
    s.outdoorDetails = t.outdoorSafetyDetails();
    copy.message = t.findingLostMessage();
    // Reads copy.message, so it has to stay below that assignment; above it the alert would be
    // "SOS" and an empty line. The prefix is the same in each language.
    copy.alertText = QStringLiteral("SOS\n") + copy.message;
    copy.stopped = t.findingLostStopped();
    copy.unavailable = t.findingUnavailable();
    return copy;
}

// Puts the nested strings and the four outer fields on one level, so a name may occur only once
// across both structs. The keys are plain text to the compiler: a field added or renamed in the
// struct must be followed here by hand, and a page that asks for a missing key gets undefined.
QVariantMap findingLostTexts(const FindingLostCopy& copy) {
    const FindingLostStrings& s = copy.strings;
    return {
        {QStringLiteral("title"), s.title},
        {QStringLiteral("audience"), s.audience},
        {QStringLiteral("choose"), s.choose},
        {QStringLiteral("noAllowed"), s.noAllowed},
        {QStringLiteral("access"), s.access},
        {QStringLiteral("pointHint"), s.pointHint},
        {QStringLiteral("start"), s.start},
        {QStringLiteral("cancel"), s.cancel},
        {QStringLiteral("stop"), s.stop},
        {QStringLiteral("safe"), s.safe},
        {QStringLiteral("resendPoint"), s.resendPoint},
        {QStringLiteral("retry"), s.retry},
        {QStringLiteral("outdoorTitle"), s.outdoorTitle},
        {QStringLiteral("outdoorSummary"), s.outdoorSummary},
        {QStringLiteral("outdoorDetails"), s.outdoorDetails},
        {QStringLiteral("alertText"), copy.alertText},
        {QStringLiteral("message"), copy.message},
        {QStringLiteral("stopped"), copy.stopped},
        {QStringLiteral("unavailable"), copy.unavailable},
    };
}

}  // namespace ulvox
