// The flush of a private Bitchat outbox: one pass over the queue that hands
// each part to the bound route through its receipt slot's tracker, at most
// once per binding, and records every dispatch. A file part goes again only
// to a peer that retries files itself, or after an explicit retry; written
// to a peer that does not, it is completed as sent without retry. One
// part's failure does not end the pass.
//
// Also the reconciliation that drops from the queue what the history no
// longer holds as queued or sent.
#pragma once

#include <memory>

#include <QCoroTask>

#include "ulvoxen_app/bitchat/private/bitchat_outbox_core.h"

namespace ulvox::bitchat {

class BitchatOutboxFlush {
public:
    // Run only as the outbox's exclusive operation. Fails only when the
    // readiness or the reconciliation fails.
    static QCoro::Task<void> flush(std::shared_ptr<BitchatOutboxCore> core);
    // StateError "Original private outbox retired" when the outbox stops
    // being current on the way.
    static QCoro::Task<void> reconcile(std::shared_ptr<BitchatOutboxCore> core);

private:
    enum class Step { next, end };

    static QCoro::Task<Step> flushEntry(std::shared_ptr<BitchatOutboxCore> core,
                                        std::shared_ptr<BitchatOutboxBinding> binding,
                                        std::shared_ptr<BitchatQueuedPart> entry,
                                        std::shared_ptr<std::shared_ptr<BitchatOutboxAttempt>> made);
};

}  // namespace ulvox::bitchat
