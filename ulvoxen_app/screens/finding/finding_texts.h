// The text bundles of the finding screens, gathered from the catalogue of
// the current locale at every build of a screen (so a change of language
// shows at once): the search screen's, the access screen's and the lost
// alert's, with the search screen's distance text. Plain values; they own
// nothing.
#pragma once

#include <functional>

#include <QString>
#include <QVariantMap>

namespace ulvox {

class AppLocalizations;

struct FindingSearchStrings {
    QString title;
    QString start;
    QString stop;
    QString ring;
    QString stopRing;
    QString keepOpen;
    QString signalLabel;
    QString waiting;
    QString cold;
    QString warm;
    QString hot;
    QString strengthening;
    QString weakening;
    QString steady;
    QString sound;
    QString haptic;
    QString feedbackTitle;
    QString feedbackHint;
    QString preciseTitle;
    QString experimental;
    QString retry;
    QString outdoorTitle;
    QString outdoorSummary;
    QString outdoorDetails;
};

struct FindingSearchCopy {
    FindingSearchStrings strings;
    QString denied;
    QString noResponse;
    QString searchStopped;
    QString localeName;
    // findingDistanceMeters of the catalogue, given the number.
    std::function<QString(const QString&)> distanceText;
    // The distance in metres as the screen shows it.
    QString distance(double metres) const;
};

struct FindingAccessStrings {
    QString title;
    QString summary;
    QString noVerified;
    QString addContact;
    QString canFind;
    QString notAllowed;
    QString preciseTitle;
    QString preciseHint;
    QString experimental;
    QString pending;
    QString retry;
    QString cancel;
    QString outdoorTitle;
    QString outdoorSummary;
    QString outdoorDetails;
};

struct FindingLostStrings {
    QString title;
    QString audience;
    QString choose;
    QString noAllowed;
    QString access;
    QString pointHint;
    QString start;
    QString cancel;
    QString stop;
    QString safe;
    QString resendPoint;
    QString retry;
    QString outdoorTitle;
    QString outdoorSummary;
    QString outdoorDetails;
};

struct FindingLostCopy {
    FindingLostStrings strings;
    // "SOS", a line break, then the message: the text the alert sends.
    QString alertText;
    QString message;
    QString stopped;
    QString unavailable;
};

FindingSearchCopy findingSearchCopy(const AppLocalizations& texts);
FindingAccessStrings findingAccessStrings(const AppLocalizations& texts);
FindingLostCopy findingLostCopy(const AppLocalizations& texts);

// A distance in metres with exactly one digit after the decimal separator
// of the catalogue locale `localeName` (grouped as its decimal pattern
// groups), a halfway tenth rounding away from zero; a negative or
// non-finite distance counts as 0.
QString findingDistanceNumber(const QString& localeName, double metres);

// The bundles as the pages read them: one entry per field, by field name.
QVariantMap findingLostTexts(const FindingLostCopy& copy);

}  // namespace ulvox
