// What a bubble may ask of SOS sending before the safety services exist:
// the lookup of the SOS batch a message belongs to (a role that only a
// graph with SOS batches registers) and the end of one's own SOS. Until the
// batch coordinator lands, ending answers that the update is unavailable
// after the user confirmed.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include <QCoroFwd>

namespace ulvox {

class AppUi;
class AppLocalizations;

class SosBatchLookup {
public:
    virtual ~SosBatchLookup() = default;
    // The batch whose public id is the message's unique id or whose
    // references hold it.
    virtual std::optional<std::string> batchForReference(const std::string& uniqueId) const = 0;
};

// Asks for confirmation (title "I no longer need help"); then ends the
// batch, telling the user the update is queued or unavailable. `shown`
// is asked after every wait.
QCoro::Task<void> showSosEnd(AppUi& ui, AppLocalizations texts, std::string batchId, std::function<bool()> shown);

}  // namespace ulvox
