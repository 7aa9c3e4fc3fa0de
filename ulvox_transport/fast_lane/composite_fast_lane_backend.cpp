/*
 * Presents several radio backends as one and lets a single preparation own the radio at a time.
 * prepare() records the owner's token; closing the lane it returns, cancel() and close() all lead
 * to one shared stop, and only a stop that succeeds clears the ownership. State is checked again
 * after waits, because a cancel or close can run while a coroutine is suspended.
 */
#include "ulvox_transport/fast_lane/composite_fast_lane_backend.h"

#include <algorithm>
#include <exception>
#include <functional>

#include <QCoroTask>

#include "ulvox_protocol/errors.h"
#include "ulvox_transport/fast_lane/fast_lane_log.h"

namespace ulvox {

namespace {

// The prepared lane the composite hands out: the inner lane's parameters and
// link; closing it gives the radio back.
class OwnedFastLanePreparation final : public PreparedFastLane {
public:
    OwnedFastLanePreparation(std::shared_ptr<PreparedFastLane> inner, std::function<QCoro::Task<void>()> release)
        : m_inner(std::move(inner)), m_release(std::move(release)) {}

    const ValueMap& parameters() const override { return m_inner->parameters(); }
    SharedResult<std::shared_ptr<FastLaneLink>> connection() override { return m_inner->connection(); }
    // Does not close the inner lane itself: the release goes through cancel() to stop(), which
    // closes it and frees the ownership.
    QCoro::Task<void> close() override {
        // The copy lives in this coroutine's frame, so the callback survives if the wrapper is
        // destroyed during the wait.
        auto release = m_release;
        co_await release();
    }

private:
    std::shared_ptr<PreparedFastLane> m_inner;
    std::function<QCoro::Task<void>()> m_release;
};

}  // namespace

// m_self is a shared cell holding this pointer. Lanes handed out keep a weak reference to it, and
// the destructor nulls it, so closing a lane after the backend is gone does nothing.
CompositeFastLaneBackend::CompositeFastLaneBackend(FastLanePlatform platform, Served backends)
    : m_platform(platform), m_backends(std::move(backends)), m_self(std::make_shared<CompositeFastLaneBackend*>(this)) {}

CompositeFastLaneBackend::~CompositeFastLaneBackend() { *m_self = nullptr; }

// The first entry wins if a medium is listed twice; null means the medium is not served.
std::shared_ptr<FastLaneBackend> CompositeFastLaneBackend::backendFor(FastLaneMedium medium) const {
    for (const auto& [served, backend] : m_backends) {
        if (served == medium) return backend;
    }
    return nullptr;
}

// One backend may serve several media. Entries for A, B and A again give A and B, so A is asked
// and closed once.
std::vector<std::shared_ptr<FastLaneBackend>> CompositeFastLaneBackend::distinctBackends() const {
    std::vector<std::shared_ptr<FastLaneBackend>> distinct;
    for (const auto& entry : m_backends) {
        if (std::find(distinct.begin(), distinct.end(), entry.second) == distinct.end()) distinct.push_back(entry.second);
    }
    return distinct;
}

QCoro::Task<FastLaneCapabilities> CompositeFastLaneBackend::capabilities() {
    std::vector<std::pair<std::shared_ptr<FastLaneBackend>, FastLaneCapabilities>> answered;
    for (const auto& backend : distinctBackends()) {
        try {
            auto request = backend->capabilities();
            auto answer = co_await request;
            answered.emplace_back(backend, std::move(answer));
        } catch (const std::exception& error) {
            // A backend that fails to answer adds neither media nor flags; the others still count.
            qCDebug(lcFastLane, "backend capabilities left out: %s", error.what());
        }
    }
    std::set<FastLaneMedium> media;
    FastLaneCapabilityOptions options;
    for (const auto& [backend, answer] : answered) {
        options.awareModes.insert(answer.awareModes().begin(), answer.awareModes().end());
        options.googlePlayServices = options.googlePlayServices || answer.googlePlayServices();
        options.canHostHotspot = options.canHostHotspot || answer.canHostHotspot();
        options.canJoinHotspot = options.canJoinHotspot || answer.canJoinHotspot();
        options.sharedNetworkInUse = options.sharedNetworkInUse || answer.sharedNetworkInUse();
        options.wifiAwareInUse = options.wifiAwareInUse || answer.wifiAwareInUse();
        options.nearbyInUse = options.nearbyInUse || answer.nearbyInUse();
    }
    // Read after the waits, so a close in the meantime leaves the media empty.
    if (!m_closed) {
        for (const auto& owned : m_backends) {
            const auto found = std::find_if(answered.begin(), answered.end(),
                                            [&](const auto& entry) { return entry.first == owned.second; });
            // A medium counts only if the backend assigned to it reports it. If A is listed for
            // wifiAware alone but also reports nearby, nearby is not added on A's word.
            if (found != answered.end() && found->second.media().contains(owned.first)) media.insert(owned.first);
        }
    }
    // The composite's own reservation shows as in use even if the backend does not say so yet.
    if (m_ownerToken && m_ownerMedium == FastLaneMedium::wifiAware) options.wifiAwareInUse = true;
    if (m_ownerToken && m_ownerMedium == FastLaneMedium::nearby) options.nearbyInUse = true;
    co_return FastLaneCapabilities(m_platform, std::move(media), std::move(options));
}

QCoro::Task<ValueMap> CompositeFastLaneBackend::createOfferParameters(FastLaneMedium medium) {
    auto* negotiating = dynamic_cast<NegotiatingFastLaneBackend*>(backendFor(medium).get());
    // Also covers a medium that is not served, since casting a null pointer gives null.
    if (negotiating == nullptr) co_return ValueMap{};
    auto request = negotiating->createOfferParameters(medium);
    ValueMap parameters = co_await request;
    co_return parameters;
}

QCoro::Task<std::shared_ptr<PreparedFastLane>> CompositeFastLaneBackend::prepare(FastLanePreparation preparation) {
    auto backend = backendFor(preparation.medium);
    if (m_closed || m_ownerToken || !backend) throw StateError(kTemporaryRadioUnavailable);
    // Taken before the first wait, so two preparations never both pass.
    const std::string token = preparation.token;
    m_ownerToken = token;
    m_ownerBackend = backend;
    m_ownerMedium = preparation.medium;
    std::exception_ptr failure;
    std::shared_ptr<PreparedFastLane> prepared;
    try {
        auto pending = SharedResult<std::shared_ptr<PreparedFastLane>>::fromTask(backend->prepare(std::move(preparation)));
        // Kept so that stop() can wait for a preparation still under way.
        m_pendingPrepare = pending;
        prepared = co_await pending;
        if (m_ownerToken == token) m_preparedLane = prepared;
        // A lane can still arrive after a cancel or close began during the wait. It is closed and
        // reported as cancelled instead of being handed out.
        if (m_closed || m_stopping || m_ownerToken != token) {
            auto closing = prepared->close();
            co_await closing;
            throw StateError(kTemporaryPreparationCancelled);
        }
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        // Frees the radio after a failure. If another stop has already released this token,
        // cancel() returns at once.
        auto cancelling = cancel(token);
        co_await cancelling;
        std::rethrow_exception(failure);
    }
    std::weak_ptr<CompositeFastLaneBackend*> weakSelf = m_self;
    auto release = [weakSelf, token]() -> QCoro::Task<void> {
        auto self = weakSelf.lock();
        if (!self || *self == nullptr) co_return;
        auto cancelling = (*self)->cancel(token);
        co_await cancelling;
    };
    co_return std::make_shared<OwnedFastLanePreparation>(prepared, std::move(release));
}

QCoro::Task<void> CompositeFastLaneBackend::cancel(std::string token) {
    // A token that does not own the radio is ignored. Once lane "a" is released and "b" has taken
    // over, closing "a" again leaves "b" alone.
    if (m_ownerToken != token) co_return;
    // Held here: a stop that ends at once clears m_stopping before the wait.
    SharedResult<void> stopping;
    if (m_stopping) {
        stopping = *m_stopping;
    } else {
        // Stored before the stop starts, so a stop that ends at once clears it.
        m_stopping = stopping;
        // Not awaited: a QCoro task starts at once and runs on after its handle is dropped, and
        // the outcome arrives through stopping.
        runStop(token, stopping);
    }
    co_await stopping;
}

// Turns the result of stop() into the shared one. Errors go to the waiters through stopping, since
// nobody awaits this task.
QCoro::Task<void> CompositeFastLaneBackend::runStop(std::string token, SharedResult<void> stopping) {
    std::exception_ptr failure;
    try {
        auto running = stop(token);
        co_await running;
    } catch (...) {
        failure = std::current_exception();
    }
    if (!failure) {
        // stop() has cleared the ownership by now, so waiters resume with the radio free.
        stopping.complete();
        co_return;
    }
    // A failed stop is forgotten, so a later cancel starts another.
    if (m_stopping && m_stopping->sameAs(stopping)) m_stopping.reset();
    // Comes after the reset, so a waiter that resumes here can cancel again and start a new stop.
    stopping.fail(failure);
}

// Cancels the backend, waits for the pending preparation to settle, closes the lane it may have
// produced and then gives up the ownership. If the cancel or the lane's close throws, the
// ownership stays, and prepare() keeps refusing until a later cancel succeeds.
QCoro::Task<void> CompositeFastLaneBackend::stop(std::string token) {
    auto backend = m_ownerBackend;
    auto cancelling = backend->cancel(token);
    co_await cancelling;
    if (m_pendingPrepare) {
        auto pending = *m_pendingPrepare;
        // A preparation that ends in an error is the usual result of the cancel, so it does not
        // fail the stop.
        try {
            co_await pending;
        } catch (const std::exception& error) {
            qCDebug(lcFastLane, "preparation ended while stopping: %s", error.what());
        }
    }
    if (m_ownerToken == token && m_preparedLane) {
        auto lane = m_preparedLane;
        auto closing = lane->close();
        co_await closing;
    }
    // Cleared together and last, because prepare() accepts a new owner as soon as m_ownerToken is
    // empty.
    if (m_ownerToken == token) {
        m_ownerToken.reset();
        m_ownerBackend.reset();
        m_ownerMedium.reset();
        m_pendingPrepare.reset();
        m_preparedLane.reset();
        m_stopping.reset();
    }
}

QCoro::Task<void> CompositeFastLaneBackend::close() {
    // Set before the first wait, so no new preparation can start while the current one is stopped.
    m_closed = true;
    if (m_ownerToken) {
        // cancel() takes its own copy of the token, which matters because the stop resets
        // m_ownerToken.
        auto cancelling = cancel(*m_ownerToken);
        co_await cancelling;
    }
    std::vector<SharedResult<void>> closing;
    // All closes are started before the first is awaited. Each is then waited for, and the first
    // error is thrown only after the last has finished.
    for (const auto& backend : distinctBackends()) closing.push_back(SharedResult<void>::fromTask(backend->close()));
    std::exception_ptr first;
    for (auto& result : closing) {
        try {
            co_await result;
        } catch (...) {
            if (!first) first = std::current_exception();
        }
    }
    if (first) std::rethrow_exception(first);
}

}  // namespace ulvox
