// What a bubble or an SOS card asks of SOS sending: the lookup of the SOS
// batch a message belongs to and the end of one's own SOS batch (roles that
// only a graph with the SOS sender registers), and the end's confirmation
// flow.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include <QCoroFwd>

#include "ulvox_protocol/area/author_update.h"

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

// Ends an own SOS batch with a status and the end's text (the batch
// coordinator records it and tells the batch's contacts, groups and the
// people nearby).
class SosBatchEnding {
public:
    virtual ~SosBatchEnding() = default;
    virtual QCoro::Task<void> closeBatch(std::string batchId, AuthorUpdateStatus status, std::string text) = 0;
};

// Asks for confirmation, titled "I no longer need help" for `resolved` and
// "False alarm" otherwise; then ends the batch with "Update: " and that
// label, telling the user the update is queued, or unavailable when it
// failed or nothing can end batches. `shown` is asked after every wait.
QCoro::Task<void> showSosEnd(AppUi& ui, AppLocalizations texts, SosBatchEnding* ending, std::string batchId,
                             AuthorUpdateStatus status, std::function<bool()> shown);

}  // namespace ulvox
