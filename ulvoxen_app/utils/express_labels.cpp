/*
 * Turns express codes and mutual-aid markers into text from the catalogue the caller passes. A
 * wire value is first decoded to an ExpressMessage and a switch then picks the catalogue entry;
 * nothing is kept between calls.
 */
#include "ulvoxen_app/utils/express_labels.h"

#include "ulvox_protocol/area/mutual_aid.h"
#include "ulvox_protocol/value.h"
#include "ulvoxen_app/l10n/app_localizations.h"
#include "ulvoxen_app/l10n/composed_texts.h"

namespace ulvox {

QString LocalizedExpressMessage::text(ExpressMessage message, const AppLocalizations& texts) {
    switch (message) {
        case ExpressMessage::safe: return texts.expressSafe();
        case ExpressMessage::help: return texts.expressHelp();
        case ExpressMessage::water: return texts.expressWater();
        case ExpressMessage::medical: return texts.expressMedical();
        case ExpressMessage::where: return texts.expressWhere();
        case ExpressMessage::stay: return texts.expressStay();
        case ExpressMessage::coming: return texts.expressComing();
        case ExpressMessage::exit: return texts.expressExit();
        case ExpressMessage::meeting: return texts.expressMeeting();
        case ExpressMessage::battery: return texts.expressBattery();
        case ExpressMessage::yes: return texts.expressYes();
        case ExpressMessage::no: return texts.expressNo();
    }
    // Reached by a value outside the listed enumerators, which gives a null QString. The switch
    // has no default, so compilers can warn when a new message has no case.
    return {};
}

QString expressText(const AppLocalizations& texts, const Value& code, const QString& fallback) {
    const auto message = expressMessageFromCode(code);
    return message ? LocalizedExpressMessage::text(*message, texts) : fallback;
}

QString aidCardTitle(const AppLocalizations& texts, const MutualAid& marker) {
    return aidCardTitle(texts, marker.type, marker.category);
}

QString aidEndedLabel(const AppLocalizations& texts, const MutualAid& marker) {
    // A type other than need takes the offer's text.
    return marker.type == AidType::need ? texts.aidSatisfied() : texts.aidUnavailable();
}

}  // namespace ulvox
