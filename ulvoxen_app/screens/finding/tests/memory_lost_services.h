// The SOS side of lost mode for the finding screens' tests: batches kept in
// memory (one job per target), each dispatch and closing a turn of the
// event loop later, the SOS end's confirmations counted.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <QCoroTask>

#include "ulvox_async/shared_result.h"
#include "ulvox_async/timeouts.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/tokens.h"
#include "ulvoxen_app/finding/lost/finding_lost_ports.h"
#include "ulvoxen_app/history/message_history_guards.h"
#include "ulvoxen_app/kernel/errors/app_errors.h"
#include "ulvoxen_app/screens/finding/finding_lost_controller.h"

namespace ulvox::test {

// The SOS side of lost mode: batches kept in memory, each dispatch a turn
// of the event loop later.
class MemoryLostServices final : public FindingLostServices, public finding::FindingLostSender {
public:
    // Both pointers are kept as given and handed back by transport() and database(); nothing here
    // owns or uses what they point to.
    MemoryLostServices(const void* transport, const DatabaseService* database)
        : m_transport(transport), m_database(database) {}

    // FindingLostServices
    std::shared_ptr<finding::FindingLostSender> sender() override { return self.lock(); }
    QCoro::Task<void> senderReady() override { co_return; }
    MessageHistoryGuards* guards() override { return &historyGuards; }
    std::shared_ptr<finding::AuthorizedLocationSource> location() override { return locations; }
    // The two bases declare batch() with different constness. The cast picks the const overload;
    // without it this function would call itself without end.
    std::optional<SosBatch> batch(const std::string& id) override {
        return static_cast<const MemoryLostServices*>(this)->batch(id);
    }
    // There is one watcher at a time: a second call replaces the first, and the returned function
    // clears whichever is set. It must not be called after this object is gone.
    std::function<void()> watchBatches(std::function<void()> changed) override {
        watcher = std::move(changed);
        return [this] { watcher = {}; };
    }
    QCoro::Task<void> showSosEnd(std::string batchId, std::function<bool()>) override {
        ended.push_back(batchId);
        co_return;
    }
    QCoro::Task<void> closeBatch(std::string batchId, AuthorUpdateStatus status, std::string text,
                                 std::function<bool()> canAdmit) override {
        // The turn comes before canAdmit is asked, so a permission withdrawn in the meantime still
        // cancels the closing with nothing recorded.
        co_await yieldToEventLoop();
        if (canAdmit && !canAdmit()) throw FeatureAdmissionCancelled();
        for (SosBatch& one : batches)
            if (one.id == batchId) {
                closed.emplace_back(batchId, text);
                // The closure is complete before the watcher is told, so a watcher that reads the
                // batch sees it closed.
                one.closure = SosBatchClosure{};
                one.closure->status = status;
                if (watcher) watcher();
                co_return;
            }
        throw StateError("No such SOS batch");
    }
    // Marks every job of the batch given up, or handed over.
    void settleJobs(std::size_t index, bool failed) {
        // The index counts batches in the order of their dispatch, and one out of range throws.
        // Calling this twice for a batch lists its jobs twice.
        SosBatch& one = batches.at(index);
        for (const PendingSos& job : one.jobs) (failed ? one.failed : one.admitted).push_back(job.id);
        if (watcher) watcher();
    }

    // FindingLostSender
    const void* transport() const override { return m_transport; }
    const DatabaseService* database() const override { return m_database; }
    QCoro::Task<SosBatch> dispatch(finding::FindingSosDispatch request) override {
        co_await yieldToEventLoop();
        if (holdDispatch) {
            // Waits on a copy, so the test may clear or replace holdDispatch while the dispatch is
            // suspended.
            const SharedResult<void> held = *holdDispatch;
            co_await held;
        }
        // Asked after the hold, so a dispatch cancelled while it waited makes no batch.
        if (request.canAdmit && !request.canAdmit()) throw FeatureAdmissionCancelled();
        SosBatch made;
        made.id = newToken();
        made.text = request.text;
        made.authorName = "me";
        made.location = request.location;
        // Two targets give two jobs, each with a token of its own, and two references pairing the
        // job's id with "to-" and the target's id.
        for (const auto& target : request.targets) {
            PendingSos job{.id = newToken(), .text = request.text, .authorName = made.authorName, .target = target};
            made.jobs.push_back(job);
            made.references.emplace_back(job.id, "to-" + target.id());
        }
        made.beacon = request.beacon;
        // Stored before the watcher is told, and as a copy: later closures and settled jobs change
        // the stored batch, not the one returned.
        batches.push_back(made);
        if (watcher) watcher();
        co_return made;
    }
    QCoro::Task<void> appendPoint(finding::FindingSosPoint) override { co_return; }
    std::optional<SosBatch> batch(const std::string& id) const override {
        for (const SosBatch& one : batches)
            if (one.id == id) return one;
        return std::nullopt;
    }

    // Has to be set to the owning shared pointer after construction, or sender() gives null. Being
    // weak, it does not keep the object alive by itself.
    std::weak_ptr<MemoryLostServices> self;
    MessageHistoryGuards historyGuards;
    std::shared_ptr<finding::UnavailableLocationSource> locations =
        std::make_shared<finding::UnavailableLocationSource>();
    std::vector<SosBatch> batches;
    std::vector<std::string> ended;
    // While set, a dispatch waits until the test completes it.
    std::optional<SharedResult<void>> holdDispatch;
    // Batch id and closing text, in the order of closing; a cancelled closing or an unknown id
    // adds nothing.
    std::vector<std::pair<std::string, std::string>> closed;
    std::function<void()> watcher;

private:
    const void* m_transport;
    const DatabaseService* m_database;
};

}  // namespace ulvox::test
