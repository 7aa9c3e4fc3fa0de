/*
 * Works out who has received an SOS batch and turns that into the lines of the delivery card.
 * sosReceiptCounts matches the batch's jobs against stored messages for contacts and against group
 * posts for groups, gathering member ids in sets so that someone reached both ways counts once.
 * sosDeliveryLines then shows progress against a total, or a bare count when the total is unknown.
 * sosRetryEnabled is a separate rule over the pending entries.
 */
#include "ulvoxen_app/screens/safety/sos_notices.h"

#include <algorithm>
#include <map>

#include "ulvox_protocol/groups/private_group.h"
#include "ulvoxen_app/l10n/app_localizations.h"

namespace ulvox {

namespace {

bool endsWith(const std::string& text, const std::string& suffix) {
    // The size test must come first: without it the unsigned subtraction would wrap for a text
    // shorter than the suffix.
    return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// The pointer is borrowed from the shared pointers in `groups` and is valid only while they hold
// the group.
const PrivateGroup* groupOf(const std::vector<std::shared_ptr<const PrivateGroup>>& groups, const std::string& id) {
    for (const auto& group : groups) {
        if (group && group->id() == id) return group.get();
    }
    return nullptr;
}

}  // namespace

SosReceiptCounts sosReceiptCounts(const std::vector<Message>& messages, const SosDispatchFeedback& feedback,
                                  const std::vector<std::shared_ptr<const PrivateGroup>>& groups,
                                  const std::string& localId) {
    SosReceiptCounts counts;
    std::map<std::string, std::string> contactOfJob;
    for (const PendingSos& job : feedback.jobs) {
        if (job.target.isGroup()) continue;
        contactOfJob[job.id] = job.target.id();
        // Expected is filled from the jobs, before any message is looked at, so a contact whose
        // message is not stored still counts in the total.
        counts.expected.insert(job.target.id());
    }
    for (const Message& message : messages) {
        if (!message.sent || !message.sos || message.fromDeviceId != localId) continue;
        const auto job = contactOfJob.find(message.uniqueId);
        // Both the job id and the addressee must match. Received therefore takes only ids that are
        // also in expected, and progress cannot pass the total.
        if (job == contactOfJob.end() || job->second != message.toDeviceId) continue;
        if (message.isDelivered || message.isRead) counts.received.insert(message.toDeviceId);
    }
    for (const PendingSos& job : feedback.jobs) {
        if (!job.target.isGroup()) continue;
        const PrivateGroup* group = groupOf(groups, job.target.id());
        if (group == nullptr) {
            // Without the group its members are unknown, so the total is given up while receipts
            // from other jobs still count.
            counts.complete = false;
            continue;
        }
        bool posted = false;
        // The colon makes the whole last part of the id match: job 12 matches "a:12" but not
        // "a:312".
        const std::string suffix = ":" + job.id;
        for (const GroupEntryMap& entry : group->messages) {
            if (!entry) continue;
            const std::string* id = entry->get("id").text();
            const ValueMap* status = entry->get("status").map();
            // The null test on id has to stand before endsWith, which dereferences it.
            if (entry->get("author") != Value(localId) || !entry->get("sos").isTrue() || id == nullptr ||
                !endsWith(*id, suffix) || status == nullptr) {
                continue;
            }
            posted = true;
            bool anyone = false;
            for (const auto& [key, value] : *status) {
                const std::string* member = key.text();
                // The sender's own status entry is no receipt and must not raise the total.
                if (member == nullptr || member->empty() || *member == localId) continue;
                anyone = true;
                counts.expected.insert(*member);
                const std::string* state = value.text();
                if (state != nullptr && (*state == "delivered" || *state == "read")) counts.received.insert(*member);
            }
            // A post whose status names nobody else cannot tell who should receive it, so the
            // total becomes unknown.
            if (!anyone) counts.complete = false;
        }
        if (posted) continue;
        std::set<std::string> members;
        for (const std::string& member : group->joined) {
            if (member != localId && group->member(member) != nullptr) members.insert(member);
        }
        // With no matching post, the joined members stand in for the recipients, but only at the
        // epoch the job was addressed to; at another epoch the membership may differ. With the
        // sender, A and B joined, A and B are added to expected.
        if (group->epoch() == job.target.epoch() && !members.empty()) {
            counts.expected.insert(members.begin(), members.end());
        } else {
            counts.complete = false;
        }
    }
    return counts;
}

QStringList sosDeliveryLines(const SosDispatchFeedback& feedback, const SosReceiptCounts& counts,
                             std::optional<std::int64_t> relayCount, bool readFailed, const AppLocalizations& texts) {
    QStringList lines;
    if (!feedback.jobs.empty()) {
        const auto received = static_cast<qint64>(counts.received.size());
        if (const auto total = counts.total()) {
            lines << texts.sosReceivedProgress(received, static_cast<qint64>(*total));
        } else {
            lines << texts.sosReceivedCount(received);
        }
    }
    // A relay count not known yet is shown as 0.
    if (feedback.publicId) lines << texts.areaRelayCount(relayCount.value_or(0));
    if (feedback.unsettled) lines << texts.sosPartialFailure();
    if (readFailed) lines << texts.error_generic();
    return lines;
}

bool sosRetryEnabled(bool dispatching, bool retryNeeded, const std::vector<PendingSos>& pending) {
    if (dispatching) return false;
    if (retryNeeded) return true;
    // When every pending entry has failed, or none is left, this is false and only retryNeeded can
    // enable Retry.
    return std::any_of(pending.begin(), pending.end(), [](const PendingSos& entry) { return !entry.failed; });
}

}  // namespace ulvox
