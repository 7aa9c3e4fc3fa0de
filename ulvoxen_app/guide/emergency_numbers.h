// The emergency numbers the survival guide's health notice names: for each
// region (an ISO 3166-1 alpha-2 code in upper case) its published numbers in
// the order the notice lists them, each with the services it reaches. A
// region without a row has no numbers, and the notice then speaks of "the
// local emergency number".
#pragma once

#include <QList>
#include <QString>
#include <QStringList>

#include "ulvoxen_app/l10n/composed_texts.h"

namespace ulvox {

// The numbers of the region, or none for a region without a row (the code
// is matched as given: callers pass the upper-case code).
QList<EmergencyNumber> emergencyNumbersOf(const QString& region);

// Every region with a row, in the table's order.
QStringList emergencyNumberRegions();

}  // namespace ulvox
