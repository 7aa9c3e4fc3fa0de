/*
 * Moves check-ins waiting in the ingress namespace of the feature store into the inbox. The
 * database's callback, a periodic timer, start-up and the end of a pause all lead to wake, which
 * runs drain in the background. Concurrent drains share one run, and a record leaves the store
 * after the inbox has accepted or dropped it. pauseWhile holds the draining off while another
 * operation runs.
 */
#include "ulvoxen_app/safety/arrival_watch/arrival_ingress_service.h"

#include <exception>
#include <optional>
#include <utility>
#include <vector>

#include <QCoroTask>
#include <QPointer>
#include <QtGlobal>

#include "ulvox_async/timer_factory.h"
#include "ulvoxen_app/safety/arrival_ingress.h"
#include "ulvoxen_app/safety/arrival_watch/arrival_inbox_service.h"
#include "ulvoxen_app/safety/arrival_watch/arrival_watch_records.h"
#include "ulvoxen_app/storage/history/database_service.h"
#include "ulvoxen_app/storage/history/feature_store.h"

namespace ulvox::arrival {

namespace {

const std::string kIngressNamespace(ArrivalIngress::kNamespace);

}  // namespace

ArrivalIngressService::ArrivalIngressService(Inputs inputs) : m_inputs(std::move(inputs)) {}

ArrivalIngressService::~ArrivalIngressService() = default;

void ArrivalIngressService::warn(const std::string& text) const {
    if (m_inputs.warn) {
        m_inputs.warn(text);
    } else {
        qWarning("%s", text.c_str());
    }
}

SharedResult<void> ArrivalIngressService::drain() {
    if (m_closed) return SharedResult<void>::completed();
    // Set before the pause is looked at, so the request is remembered. During a pause the caller
    // gets a completed result although nothing was drained.
    m_again = true;
    if (m_pauseDepth > 0) return SharedResult<void>::completed();
    return m_drain.run([this] { return run(); });
}

void ArrivalIngressService::wake() {
    if (m_closed) return;
    m_tasks.start(
        [this]() -> QCoro::Task<void> {
            auto pass = drain();
            try {
                co_await pass;
            } catch (const std::exception& error) {
                warn(std::string("Arrival ingress drain failed: ") + error.what());
            }
        },
        "arrival ingress drain");
}

QCoro::Task<void> ArrivalIngressService::run() {
    while (m_again && !m_closed && m_pauseDepth == 0) {
        // Cleared before listing, so a request made during the pass causes another listing and a
        // record added meanwhile is not missed.
        m_again = false;
        std::int64_t malformed = 0;
        std::int64_t failed = 0;
        std::vector<FeatureRecord> records;
        bool listed = true;
        try {
            records = co_await m_inputs.store->list(kIngressNamespace);
        } catch (const std::exception& error) {
            warn(std::string("Arrival ingress not listed: ") + error.what());
            listed = false;
        }
        if (!listed) {
            m_malformedRecords = 0;
            // The 1 stands for the failed listing, not for a record. The run ends here, and the
            // next drain tries again.
            m_failedRecords = 1;
            co_return;
        }
        for (const auto& record : records) {
            // A close or pause takes effect between two records; those not reached stay in the
            // store.
            if (m_closed || m_pauseDepth > 0) break;
            auto entry = readIngressEntry(record.data);
            if (!entry) {
                ++malformed;
                continue;
            }
            std::string failure;
            try {
                // The order matters: if receive throws or the process ends before the removal, the
                // record is still there and is delivered again.
                co_await m_inputs.inbox->receive(std::move(entry->origin), std::move(entry->update));
                co_await m_inputs.store->remove(kIngressNamespace, record.id);
            } catch (const std::exception& error) {
                failure = error.what();
            }
            if (!failure.empty()) {
                ++failed;
                warn("Arrival ingress record kept: " + failure);
            }
        }
        m_malformedRecords = malformed;
        m_failedRecords = failed;
    }
}

QCoro::Task<void> ArrivalIngressService::pauseWhile(Operation operation) {
    // Raised before waiting, so a running pass stops at its next record and no new one starts. The
    // pause nests: with two open, ending one lowers the depth to 1 and draining stays off.
    ++m_pauseDepth;
    std::exception_ptr error;
    try {
        if (auto running = m_drain.current()) {
            try {
                co_await *running;
            } catch (const std::exception&) {
                // The pass reported its own failure.
            }
        }
        co_await operation();
    } catch (...) {
        error = std::current_exception();
    }
    --m_pauseDepth;
    // Runs after a failed operation too, and picks up what arrived during the pause.
    if (m_pauseDepth == 0 && !m_closed) wake();
    if (error) std::rethrow_exception(error);
}

void ArrivalIngressService::onInit() {
    if (m_initialized) return;
    m_initialized = true;
    if (m_inputs.database) {
        QPointer<ArrivalIngressService> self(this);
        // The database holds this callback, so it must not keep the service alive or call into one
        // that is gone or closing; both are checked on each call.
        m_inputs.database->setArrivalWakeCallback([self, token = std::weak_ptr<int>(m_wakeToken)] {
            if (self && !token.expired()) self->wake();
        });
    }
    if (m_inputs.timers) {
        m_timer = m_inputs.timers->createPeriodic(kDrainInterval);
        connect(m_timer.get(), &Timer::fired, this, [this] { wake(); });
        m_timer->start();
    }
    wake();
}

QCoro::Task<void> ArrivalIngressService::onClose() {
    // Set first, so that a running pass ends at its next record and wake starts nothing new.
    m_closed = true;
    if (m_timer) m_timer->stop();
    // The database has one ingress; its callback goes with it (and is
    // inert from here on even if a message still calls it).
    m_wakeToken.reset();
    if (m_inputs.database) m_inputs.database->setArrivalWakeCallback({});
    if (auto running = m_drain.current()) {
        try {
            co_await *running;
        } catch (const std::exception&) {
        }
    }
    co_await m_tasks.close();
    co_await AppLifecycle::onClose();
}

}  // namespace ulvox::arrival
