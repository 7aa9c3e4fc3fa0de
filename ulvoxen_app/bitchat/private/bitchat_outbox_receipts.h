// The dispatch records and receipts of a private Bitchat outbox: the slot
// that pairs a queued part with its outgoing tracker for one binding, the
// recording of every dispatch in the history (the history counts at most 8
// per part), and the application of the peer's delivered and read receipts
// to the stored row. A receipt that arrives before its dispatch is recorded
// waits for the recording; one receipt is applied at a time.
#pragma once

#include <functional>
#include <memory>

#include <QCoroTask>

#include "ulvox_async/shared_result.h"
#include "ulvox_protocol/bitchat/bitchat_records.h"
#include "ulvox_transport/bitchat/bitchat_peer_channel.h"
#include "ulvoxen_app/bitchat/private/bitchat_outbox_core.h"

namespace ulvox::bitchat {

class BitchatOutboxReceipts {
public:
    static constexpr const char* kNothingToRecord = "No original private dispatch to record";
    static constexpr const char* kNotRecorded = "Original dispatch could not be recorded";
    static constexpr const char* kFileReadRetired = "Original queued file read retired";

    // The slot of the part for the binding: kept while its tracker is
    // current, of the part's kind and made for that binding; otherwise made
    // anew. BitchatOutboxFull when 100 slots are held and every tracker is
    // busy; BitchatHistoryConflict when a file's stored bytes or identity
    // are not the part's.
    static QCoro::Task<std::shared_ptr<BitchatReceiptSlot>> slot(std::shared_ptr<BitchatOutboxCore> core,
                                                                 BitchatOutboxPart part,
                                                                 std::shared_ptr<BitchatOutboxBinding> binding);
    // Counts the attempt in the history once; concurrent callers share one
    // recording.
    static SharedResult<bool> recordAttempt(const std::shared_ptr<BitchatOutboxCore>& core,
                                            const BitchatOutboxPart& part,
                                            const std::shared_ptr<BitchatOutboxAttempt>& attempt);
    // False at once while another receipt is applied or once retired.
    static SharedResult<bool> receiveReceipt(const std::shared_ptr<BitchatOutboxCore>& core,
                                             BitchatChannelEvent event, std::function<bool()> permission);
    // The stored file of a queued part as a local file packet; StateError
    // kFileReadRetired when the guard fails after the read;
    // BitchatHistoryConflict when it is missing or differs from the part.
    static QCoro::Task<BitchatFilePacket> readQueuedFile(std::shared_ptr<BitchatOutboxCore> core,
                                                         BitchatOutboxPart part, std::function<bool()> guard);

private:
    static QCoro::Task<bool> recordAttemptWork(std::shared_ptr<BitchatOutboxCore> core, BitchatOutboxPart part,
                                               std::shared_ptr<BitchatOutboxAttempt> attempt);
    static QCoro::Task<bool> applyReceipt(std::shared_ptr<BitchatOutboxCore> core, BitchatChannelEvent event,
                                          std::function<bool()> permission);
    static QCoro::Task<bool> prepareCommit(std::shared_ptr<BitchatOutboxCore> core,
                                           std::shared_ptr<BitchatReceiptSlot> slot, bool read);
};

}  // namespace ulvox::bitchat
