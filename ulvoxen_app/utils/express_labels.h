// The texts of express messages and mutual-aid markers in the reader's
// language: express messages travel as codes so that every receiver reads
// them in its own catalogue.
#pragma once

#include <QString>

#include "ulvox_protocol/groups/express_message.h"

namespace ulvox {

class AppLocalizations;
class Value;
struct MutualAid;

struct LocalizedExpressMessage {
    static QString text(ExpressMessage message, const AppLocalizations& texts);
};

// The text of the express message whose wire code the value is; the
// fallback for anything but the integer code of an express message.
QString expressText(const AppLocalizations& texts, const Value& code, const QString& fallback);

// "Need · category" or "Offer · category".
QString aidCardTitle(const AppLocalizations& texts, const MutualAid& marker);

// What a need or an offer shows once it has ended.
QString aidEndedLabel(const AppLocalizations& texts, const MutualAid& marker);

}  // namespace ulvox
