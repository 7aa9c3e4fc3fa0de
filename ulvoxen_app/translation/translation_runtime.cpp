/*
 * Lets one pack or translation operation run at a time and ties each to its caller's wish and to
 * the runtime's life. The public operations hand their work to run, which claims the single slot,
 * passes on a combined check and frees the slot on success or failure. The work asks that check
 * again after suspending, because closing or withdrawal may have come meanwhile. Closing turns the
 * check false, stops the download and the platform, then waits for what still runs.
 */
#include "ulvoxen_app/translation/translation_runtime.h"

#include <QCoroTask>

#include "ulvoxen_app/kernel/platform/app_log.h"
#include "ulvoxen_app/storage/files/byte_stream.h"

namespace ulvox {

TranslationRuntime::TranslationRuntime(TranslationCatalogue catalogue,
                                       std::shared_ptr<LocalTranslationPlatform> platform)
    : m_catalogue(std::move(catalogue)), m_platform(std::move(platform)) {}

void TranslationRuntime::checkPack(const TranslationPack& pack) const {
    if (!m_catalogue.holds(pack)) throw TranslationDataMismatch();
}

bool TranslationRuntime::contains(const TranslationPack& pack) const {
    if (m_closing || !m_platform || !m_catalogue.holds(pack)) return false;
    return m_platform->contains(pack);
}

// Uses the platform without a null test, so it is to be started through isAvailable, which makes
// that test. An engine that throws counts as not available.
QCoro::Task<bool> TranslationRuntime::checkAvailability() {
    try {
        auto checking = m_platform->isAvailable();
        const bool available = co_await checking;
        co_return available;
    } catch (const std::exception& error) {
        qCDebug(lcAppShell, "Translation engine check failed: %s", error.what());
        co_return false;
    }
}

QCoro::Task<bool> TranslationRuntime::isAvailable() {
    if (m_closing || !m_platform) co_return false;
    // The check runs once and its answer is kept, false included; callers that come while it runs
    // share the same result.
    if (!m_availability) m_availability = SharedResult<bool>::fromTask(checkAvailability());
    const auto checking = *m_availability;
    const bool available = co_await checking;
    // The runtime may have begun closing during the wait, which overrides a good answer.
    co_return available && !m_closing;
}

QCoro::Task<void> TranslationRuntime::run(Check isCurrent, Work work) {
    if (m_closing || !isCurrent()) throw TranslationWorkWithdrawn();
    // Nothing suspends between this test and the claim of the slot below, so two callers cannot
    // both pass.
    if (m_operation || m_download) throw TranslationBusy();
    if (!m_platform) throw TranslationUnavailable();
    SharedResult<void> done;
    m_operation = done;
    // onClose waits for this operation, so the runtime outlives the check.
    const Check current = [this, isCurrent] { return !m_closing && isCurrent(); };
    std::exception_ptr failure;
    try {
        co_await work(current);
    } catch (...) {
        failure = std::current_exception();
    }
    // The slot is freed before the waiters wake, so an automatic translation waiting for it can
    // claim it at once.
    m_operation.reset();
    // Completes normally even after a failure: waiters learn only that the slot is free, and the
    // exception goes to this operation's own caller.
    done.complete();
    if (failure) std::rethrow_exception(failure);
}

QCoro::Task<std::string> TranslationRuntime::translate(bool automatic, TranslationDirection direction,
                                                       Check isCurrent, std::string text) {
    // An automatic translation waits its turn, while a manual one gets TranslationBusy from run.
    // The state is tested again after each wait because another waiter may have taken the slot
    // first. With a download open the loop ends and run refuses.
    while (automatic && m_operation && !m_download && !m_closing && isCurrent()) {
        const auto running = *m_operation;
        co_await running;
    }
    std::string translated;
    // The lambda works on this coroutine's locals by reference, which holds because the frame
    // stays suspended here until run has ended.
    co_await run(isCurrent, [&](Check current) -> QCoro::Task<void> {
        const auto route = m_catalogue.route(direction);
        if (!route) throw TranslationUnavailable();
        const bool available = co_await isAvailable();
        // Comes before the availability test because closing also makes isAvailable answer false,
        // and that should be reported as withdrawn.
        if (!current()) throw TranslationWorkWithdrawn();
        if (!available) throw TranslationUnavailable();
        std::vector<TranslationPack> missing;
        // The whole route is examined before any text is translated, so the exception names both
        // packs when both are missing.
        for (const auto& pack : *route) {
            if (!m_platform->contains(pack)) missing.push_back(pack);
            if (!current()) throw TranslationWorkWithdrawn();
        }
        if (!missing.empty()) throw TranslationPacksMissing(std::move(missing));
        std::string step = text;
        // Each pack's output is the next one's input: without a direct pack, fr to de runs fr to
        // en and then en to de on the English text.
        for (const auto& pack : *route) {
            auto translating = m_platform->translate(pack, step);
            step = co_await translating;
            if (!current()) throw TranslationWorkWithdrawn();
        }
        translated = std::move(step);
    });
    co_return translated;
}

void TranslationRuntime::releaseDownload(const std::shared_ptr<TranslationDownload>& download) {
    download->close();
    // Cleared only if it is still this download. Closing twice does no harm, so onClose and the
    // operation may both come here.
    if (m_download == download) m_download.reset();
}

QCoro::Task<void> TranslationRuntime::download(TranslationPack pack, Check isCurrent) {
    co_await run(isCurrent, [&](Check current) -> QCoro::Task<void> {
        checkPack(pack);
        const bool available = co_await isAvailable();
        if (!available) throw TranslationUnavailable();
        if (!current()) throw TranslationWorkWithdrawn();
        const std::shared_ptr<TranslationDownload> download = m_platform->openDownload(pack);
        // Published so that onClose can abort the transfer; the local pointer keeps the stream
        // alive until install is done with it.
        m_download = download;
        try {
            auto installing = m_platform->install(pack, download->bytes(), current);
            co_await installing;
            if (!current()) throw TranslationWorkWithdrawn();
        } catch (...) {
            releaseDownload(download);
            throw;
        }
        releaseDownload(download);
    });
}

QCoro::Task<void> TranslationRuntime::install(TranslationPack pack, ByteStream& stream, Check isCurrent) {
    co_await run(isCurrent, [&](Check current) -> QCoro::Task<void> {
        checkPack(pack);
        auto installing = m_platform->install(pack, stream, current);
        co_await installing;
        if (!current()) throw TranslationWorkWithdrawn();
    });
}

QCoro::Task<void> TranslationRuntime::remove(TranslationPack pack, Check isCurrent) {
    // The check goes unused because this work never suspends, and run has just asked it.
    co_await run(isCurrent, [&](Check) -> QCoro::Task<void> {
        checkPack(pack);
        m_platform->remove(pack);
        co_return;
    });
}

QCoro::Task<bool> TranslationRuntime::share(TranslationPack pack, Check isCurrent, Send send) {
    bool sent = false;
    co_await run(isCurrent, [&](Check current) -> QCoro::Task<void> {
        checkPack(pack);
        // The platform calls this with the file to send; its answer comes back through
        // withVerifiedShare as the result of share.
        const NativeTranslationPacks::Use use = [&](std::string file) -> QCoro::Task<bool> {
            if (!current()) throw TranslationWorkWithdrawn();
            auto sending = send(std::move(file), current);
            const bool accepted = co_await sending;
            co_return accepted;
        };
        auto sharing = m_platform->withVerifiedShare(pack, current, use);
        sent = co_await sharing;
        if (!current()) throw TranslationWorkWithdrawn();
    });
    co_return sent;
}

QCoro::Task<void> TranslationRuntime::onClose() {
    if (m_closing) co_return;
    // Set first: it turns every running operation's check false and makes run refuse new ones.
    m_closing = true;
    // Each step runs even when an earlier one failed.
    if (m_download) m_download->close();
    if (m_platform) {
        try {
            auto closing = m_platform->close();
            co_await closing;
        } catch (const std::exception& error) {
            qCWarning(lcAppShell, "Translation platform did not close: %s", error.what());
        }
    }
    // The operation's lambda still uses this object, so closing must not finish before it does.
    if (m_operation) {
        const auto running = *m_operation;
        co_await running;
    }
    if (m_download) releaseDownload(m_download);
    if (m_availability) {
        const auto checking = *m_availability;
        co_await checking;
    }
    auto base = AppLifecycle::onClose();
    co_await base;
}

}  // namespace ulvox
