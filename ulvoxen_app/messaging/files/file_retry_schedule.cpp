/*
 * Computes the next attempt time of a pending file, stores it in the file's outbox record and,
 * where a prompt wake-up is wanted, arms the shared timer. The three scheduling coroutines follow
 * one path: read the record, derive the delay, write the edited record, then arm. The timer and
 * its armed time live in the sending side's shared file state, not in this class. When it fires, a
 * resume pass over all peers starts.
 */
#include "ulvoxen_app/messaging/files/file_retry_schedule.h"

#include <QCoroTask>

#include "ulvox_async/timer_factory.h"
#include "ulvox_protocol/errors.h"
#include "ulvoxen_app/kernel/logging/logging_service.h"
#include "ulvoxen_app/messaging/files/file_outbox_keys.h"
#include "ulvoxen_app/messaging/files/portable_file_attempt.h"
#include "ulvoxen_app/messaging/files/portable_file_sending.h"
#include "ulvoxen_app/messaging/private_texts.h"

namespace ulvox {

std::chrono::seconds FastLaneTiming::retryDelay(std::int64_t failures) {
    if (failures < 0) throw ArgumentError("Invalid value for failures: " + std::to_string(failures));
    auto delay = kFirst;
    // 0 failures give 3 s, 1 gives 6 s and 6 give 192 s; 7 would give 384 s and is cut to 300 s.
    // The loop ends once the limit is reached, so a huge count neither overflows nor runs long.
    for (std::int64_t step = 0; step < failures && delay < kLongest; ++step) delay *= 2;
    return std::min(delay, kLongest);
}

QCoro::Task<void> FileRetrySchedule::scheduleFileAttempt(std::string uniqueId, std::int64_t retryCount) {
    auto& outbox = m_sending.texts().outbox();
    auto reading = outbox.record(uniqueId);
    const auto record = co_await std::move(reading);
    if (!record) throw StateError(kMissingAdmission);
    const bool fastLane = file_keys::flag(*record, file_keys::kFastLaneAttempt);
    // Grows by a fixed step without an upper limit: retry count 0 waits 30 s, 3 waits 120 s.
    std::chrono::seconds delay = kOrdinaryStep * (retryCount + 1);
    if (fastLane) {
        std::int64_t failures = retryCount;
        const auto base = file_keys::integer(*record, file_keys::kFileFastRetryBase);
        // Only failures since the stored base count: with 9 retries and base 7, 2 remain and the
        // delay is 12 s. A missing, negative or too large base is ignored, and the full retry
        // count applies.
        if (base && *base >= 0 && *base <= retryCount) failures = retryCount - *base;
        delay = FastLaneTiming::retryDelay(std::max<std::int64_t>(failures, 0));
    }
    const auto now = m_sending.now();
    const auto next = now + delay;
    auto updated = file_keys::edited(
        *record, [next](ValueMap& members) { file_keys::setTime(members, file_keys::kFileNextAttempt, next); });
    auto writing = outbox.write(uniqueId, std::move(updated));
    co_await std::move(writing);
    // Armed after the write has completed, so the new time is already stored when the timer fires.
    if (fastLane) armFileRetry(next, now);
}

void FileRetrySchedule::armFileRetry(ProtocolTime at, ProtocolTime now) {
    if (m_sending.closed()) return;
    auto& files = m_sending.files();
    auto& armed = files.fileRetryAt();
    // With 10:00:30 armed, a request for 10:01:00 changes nothing because the earlier wake-up
    // comes first, while 10:00:10 replaces it. An armed time that has already passed is replaced
    // even by a later one.
    if (armed && *armed > now && at >= *armed && files.fileRetryTimer()) return;
    armed = at;
    if (auto& previous = files.fileRetryTimer()) previous->stop();
    // A time already past gives a wait of zero, not a negative one.
    const auto wait =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::max(at - now, ProtocolTime::duration::zero()));
    auto timer = m_sending.timers().createSingleShot(wait);
    // The timer is also the connection's context object, so destroying it ends the connection. The
    // handler uses this schedule, which must therefore outlive the timer or stop it first.
    QObject::connect(timer.get(), &Timer::fired, timer.get(), [this] {
        // Cleared before the pass starts, so that files deferred during the pass can arm the timer
        // again.
        m_sending.files().fileRetryAt().reset();
        if (m_sending.closed()) return;
        m_sending.startOwned("File retry failed: ",
                             [this] { return m_sending.attempts().resumeFileTransfers(std::nullopt); });
    });
    timer->start();
    files.fileRetryTimer() = std::move(timer);
}

QCoro::Task<void> FileRetrySchedule::deferFileControl(std::string uniqueId, std::chrono::milliseconds retryAfter) {
    auto& outbox = m_sending.texts().outbox();
    auto reading = outbox.record(uniqueId);
    const auto record = co_await std::move(reading);
    // A record that is gone means there is nothing left to defer, so this ends quietly, where
    // scheduleFileAttempt throws.
    if (!record) co_return;
    const auto now = m_sending.now();
    // A requested 500 ms becomes 3 s; 10 s stays 10 s, with no upper limit.
    const auto next = now + std::max<std::chrono::microseconds>(retryAfter, FastLaneTiming::kFirst);
    auto updated = file_keys::edited(
        *record, [next](ValueMap& members) { file_keys::setTime(members, file_keys::kFileNextAttempt, next); });
    auto writing = outbox.write(uniqueId, std::move(updated));
    co_await std::move(writing);
    armFileRetry(next, now);
}

QCoro::Task<void> FileRetrySchedule::deferFileAvailability(std::string uniqueId) {
    auto& outbox = m_sending.texts().outbox();
    auto reading = outbox.record(uniqueId);
    const auto record = co_await std::move(reading);
    if (!record) co_return;
    const auto stored = file_keys::integer(*record, file_keys::kFileAvailabilityRetries);
    // A missing or negative count starts the backoff anew at 3 s.
    const std::int64_t count = stored && *stored >= 0 ? *stored : 0;
    const auto delay = FastLaneTiming::retryDelay(count);
    const auto now = m_sending.now();
    const auto next = now + delay;
    auto updated = file_keys::edited(*record, [&](ValueMap& members) {
        // The count stops growing once the delay is at its longest: 6 waits 192 s and stores 7,
        // then 7 waits 300 s and stays 7.
        if (delay < FastLaneTiming::kLongest) {
            members.set(Value(file_keys::kFileAvailabilityRetries), Value(count + 1));
        } else {
            members.set(Value(file_keys::kFileAvailabilityRetries), Value(count));
        }
        file_keys::setTime(members, file_keys::kFileNextAttempt, next);
    });
    auto writing = outbox.write(uniqueId, std::move(updated));
    co_await std::move(writing);
    armFileRetry(next, now);
}

void FileRetrySchedule::stop() {
    auto& files = m_sending.files();
    if (auto& timer = files.fileRetryTimer()) timer->stop();
    files.fileRetryTimer().reset();
    // The time is cleared along with the timer; the attempt times in the outbox records remain.
    files.fileRetryAt().reset();
}

}  // namespace ulvox
