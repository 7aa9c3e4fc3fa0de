// What the SOS notices tell of the batch last dispatched and of the sends
// still pending: who received it (contacts by their stored messages, groups
// by their posts' member statuses, each recipient once), the card's status
// lines, the pending dialog's Retry rule, and the refresh generations that
// let a receipt outrank a read of the messages already in flight.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <QStringList>

#include "ulvoxen_app/model/message.h"
#include "ulvoxen_app/safety/sos/pending_sos.h"
#include "ulvoxen_app/safety/sos/sos_dispatch_feedback.h"

namespace ulvox {

class AppLocalizations;
class PrivateGroup;

struct SosReceiptCounts {
    std::set<std::string> received;
    std::set<std::string> expected;
    // `expected` is known for every job.
    bool complete = true;

    std::optional<std::size_t> total() const {
        return complete ? std::optional<std::size_t>(expected.size()) : std::nullopt;
    }
};

SosReceiptCounts sosReceiptCounts(const std::vector<Message>& messages, const SosDispatchFeedback& feedback,
                                  const std::vector<std::shared_ptr<const PrivateGroup>>& groups,
                                  const std::string& localId);

// The delivery card's status lines: receipts (with jobs), the relay count
// (a public copy), the partial failure and the read error.
QStringList sosDeliveryLines(const SosDispatchFeedback& feedback, const SosReceiptCounts& counts,
                             std::optional<std::int64_t> relayCount, bool readFailed, const AppLocalizations& texts);

// Retry waits while a dispatch runs; without a storage problem it needs an
// entry that has not failed.
bool sosRetryEnabled(bool dispatching, bool retryNeeded, const std::vector<PendingSos>& pending);

// The refresh generations of one delivery card.
class SosRefreshGate {
public:
    // A read starts: its generation.
    std::uint64_t begin() { return ++m_generation; }
    // Its result may be applied.
    bool current(std::uint64_t generation) const { return generation == m_generation; }
    // A receipt or the card going: every read in flight is dropped.
    void supersede() { ++m_generation; }

private:
    std::uint64_t m_generation = 0;
};

}  // namespace ulvox
