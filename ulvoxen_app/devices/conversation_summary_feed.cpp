/*
 * Keeps an ordered vector of conversation summaries in step with the message repository. A change
 * marks a partner, or everything, and schedule() starts a loop that works the marks off through
 * load() or loadPartners(), whose new rows are announced by rowsChanged. load() can also be called
 * from outside while that loop waits, so reads may overlap and their tickets decide which result
 * stands. Each read looks at m_closed again after its wait.
 */
#include "ulvoxen_app/devices/conversation_summary_feed.h"

#include <algorithm>
#include <exception>
#include <tuple>
#include <utility>

#include <QCoroTask>

#include "ulvox_async/async_errors.h"
#include "ulvoxen_app/messaging/repository/message_repository.h"

namespace ulvox {

namespace {

constexpr const char* kFeedClosed = "Conversation summaries are closed";

// The list's order, as the history's query sorts: latest activity first,
// then the partner.
bool listedBefore(const ConversationSummary& a, const ConversationSummary& b) {
    // A missing time compares as the empty string, so undated conversations come after dated ones.
    // Equal times fall back to ascending deviceId.
    const std::string& aTime = a.lastActivity ? *a.lastActivity : std::string();
    const std::string& bTime = b.lastActivity ? *b.lastActivity : std::string();
    return std::tie(bTime, a.deviceId) < std::tie(aTime, b.deviceId);
}

}  // namespace

ConversationSummaryFeed::ConversationSummaryFeed(std::shared_ptr<MessageRepository> repository,
                                                 std::function<std::string()> localDevice)
    : m_repository(std::move(repository)), m_localDevice(std::move(localDevice)), m_owned(kFeedClosed) {}

ConversationSummaryFeed::~ConversationSummaryFeed() { disconnect(m_changes); }

void ConversationSummaryFeed::follow(std::function<void(const std::string& error)> onFailure) {
    m_onFailure = std::move(onFailure);
    // A second call would otherwise leave two connections and handle each change twice.
    disconnect(m_changes);
    m_changes = connect(m_repository.get(), &MessageRepository::changes, this,
                        [this](const std::string& deviceId1, const std::string& deviceId2) {
                            changed(deviceId1, deviceId2);
                        });
}

bool ConversationSummaryFeed::isSettled() const { return !m_reloading; }

void ConversationSummaryFeed::changed(const std::string& deviceId1, const std::string& deviceId2) {
    if (m_closed) return;
    if (deviceId1.empty() && deviceId2.empty()) {
        m_everyPartner = true;
    } else {
        // The conversation's partner is the device that is not this one (this
        // one itself when it wrote to itself). Asking for both when neither
        // is this device costs a lookup and changes nothing.
        const std::string me = m_localDevice();
        bool added = false;
        // With "a" as this device, a change of ("a", "b") marks "b", while ("a", "a") marks nobody
        // here and falls through to marking "a" itself.
        for (const std::string* id : {&deviceId1, &deviceId2}) {
            if (id->empty() || *id == me) continue;
            m_changedPartners.insert(*id);
            added = true;
        }
        if (!added) m_changedPartners.insert(me);
    }
    schedule();
}

void ConversationSummaryFeed::schedule() {
    // A running loop tests the marks again after each read, so a second loop is not needed.
    if (m_reloading || m_closed) return;
    m_reloading = true;
    m_owned.start([this] { return reloadChanged(); }, "Conversation summaries refresh");
}

QCoro::Task<void> ConversationSummaryFeed::reloadChanged() {
    while (!m_closed && (m_everyPartner || !m_changedPartners.empty())) {
        // The marks are taken before the read waits, so changes arriving meanwhile stay for the
        // next pass. Partners taken along with a whole read are dropped, since that read covers
        // them.
        const bool every = std::exchange(m_everyPartner, false);
        auto partners = std::exchange(m_changedPartners, {});
        try {
            if (every) {
                co_await load();
            } else {
                co_await loadPartners(std::vector<std::string>(partners.begin(), partners.end()));
            }
        } catch (const OperationCancelled&) {
            throw;
        } catch (const std::exception& error) {
            if (m_onFailure) m_onFailure(error.what());
        }
    }
    // Nothing suspends between the loop's last test and this reset, so on one thread no change can
    // slip in unseen.
    m_reloading = false;
    if (!m_closed) Q_EMIT settled();
}

QCoro::Task<void> ConversationSummaryFeed::load() {
    if (m_closed) co_return;
    const auto ticket = ++m_tickets;
    auto reading = m_repository->getConversationPartners(m_localDevice());
    auto rows = co_await reading;
    // If whole reads 3 and 5 overlap and 5 is applied first, 3 is dropped here.
    if (m_closed || ticket < m_appliedWholeTicket) co_return;
    m_appliedWholeTicket = ticket;
    m_rows = std::move(rows);
    bool reread = false;
    // A partner merged at ticket 6 may be newer than whole read 5, which has just replaced its
    // row, so it is marked for another read. Older merges are covered by this read and forgotten.
    for (auto merged = m_mergedAt.begin(); merged != m_mergedAt.end();) {
        if (merged->second > ticket) {
            m_changedPartners.insert(merged->first);
            reread = true;
            ++merged;
        } else {
            merged = m_mergedAt.erase(merged);
        }
    }
    Q_EMIT rowsChanged({});
    if (reread) schedule();
}

QCoro::Task<void> ConversationSummaryFeed::loadPartners(std::vector<std::string> partners) {
    if (m_closed) co_return;
    const auto ticket = ++m_tickets;
    auto reading = m_repository->getConversationSummaries(m_localDevice(), partners);
    auto found = co_await reading;
    if (m_closed || ticket < m_appliedWholeTicket) co_return;
    for (const auto& partner : partners) m_mergedAt[partner] = ticket;
    // Each partner's row leaves its place and its new one, if any, goes in
    // where the order puts it.
    std::erase_if(m_rows, [&partners](const ConversationSummary& row) {
        return std::find(partners.begin(), partners.end(), row.deviceId) != partners.end();
    });
    for (auto& row : found) {
        // The binary search relies on m_rows being sorted by listedBefore.
        const auto place = std::lower_bound(m_rows.begin(), m_rows.end(), row, listedBefore);
        m_rows.insert(place, std::move(row));
    }
    Q_EMIT rowsChanged(partners);
}

QCoro::Task<void> ConversationSummaryFeed::close() {
    if (m_closed) co_return;
    // The flag is set before the wait, so resumed reads see it and leave the rows alone.
    m_closed = true;
    disconnect(m_changes);
    co_await m_owned.close();
}

}  // namespace ulvox
