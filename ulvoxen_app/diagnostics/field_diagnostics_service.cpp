/*
 * Keeps a bounded log of one field test in memory and turns it into CSV text and a median delivery
 * time. start() empties the log and starts the periodic timer; from then on transport and
 * messaging calls update running totals, and many of them add a row that also carries the totals
 * so far. Deliveries are matched by identifier, Bluetooth attempts by handle and run number, and
 * both draw their row sequence from one counter. stop() ends recording but leaves the rows and
 * totals readable, while clear() and onClose() drop the rows.
 */
#include "ulvoxen_app/diagnostics/field_diagnostics_service.h"

#include <algorithm>
#include <limits>
#include <vector>

#include <QCoroTask>
#include <QLoggingCategory>

#include "ulvox_async/async_log.h"
#include "ulvox_async/timer_factory.h"

namespace ulvox {

namespace {

Q_LOGGING_CATEGORY(lcFieldDiagnostics, "ulvox.diagnostics.field")

constexpr std::int64_t kCellMaximum = std::numeric_limits<std::int32_t>::max();

// Negative values become 0 and large ones stop at 2147483647, so a cell written through here fits
// a signed 32-bit column.
std::int64_t clampCell(std::int64_t value) { return std::clamp<std::int64_t>(value, 0, kCellMaximum); }

std::string cell(std::int64_t value) { return std::to_string(value); }

// A missing value becomes an empty cell, which keeps "not measured" apart from a measured 0.
std::string cell(const std::optional<std::int64_t>& value) { return value ? std::to_string(*value) : std::string(); }

// The order must match the names in kFieldDiagnosticsHeader, and the count must match the 22 cells
// of Row, since exportCsv() writes cells purely by position.
enum Column : std::size_t {
    elapsedColumn,
    eventColumn,
    sequenceColumn,
    deliveryColumn,
    bleTxBytesColumn,
    bleRxBytesColumn,
    bleTxFragmentsColumn,
    bleRxFragmentsColumn,
    bleLinksColumn,
    fastLinksColumn,
    neighboursColumn,
    relayedColumn,
    pendingColumn,
    batteryColumn,
    chargingColumn,
    maxHopsColumn,
    protocolColumn,
    handshakeColumn,
    noiseColumn,
    roleColumn,
    attemptsColumn,
    foregroundColumn,
};

}  // namespace

// The timer is only created here; start() sets it going. Each tick runs as a task of m_tasks,
// which onClose() closes and awaits.
FieldDiagnosticsService::FieldDiagnosticsService(TimerFactory& timers)
    : m_timers(timers), m_created(timers.now()), m_timer(timers.createPeriodic(kFieldDiagnosticsSampleInterval)) {
    QObject::connect(m_timer.get(), &Timer::fired, this, [this] {
        m_tasks.start([this]() -> QCoro::Task<void> { co_await sampleNow(); }, "field diagnostics sample");
    });
}

FieldDiagnosticsService::~FieldDiagnosticsService() = default;

// Counts from construction, not from the start of a test. addRow() subtracts m_startOffset: a test
// begun at 5000 ms shows 15000 for a row added at 20000.
std::int64_t FieldDiagnosticsService::elapsed() const { return (m_timers.now() - m_created).count(); }

void FieldDiagnosticsService::bump() { m_changeCount = m_changeCount.value() + 1; }

// Does not check whether a test runs; that is up to the callers. Cells without a value stay empty
// strings, so a row that is no sample has no link, battery or hop figures.
void FieldDiagnosticsService::addRow(const char* event, std::optional<std::int64_t> sequence,
                                     std::optional<std::int64_t> deliveryMs,
                                     const transport::TransportDiagnosticsSample* figures,
                                     std::optional<BluetoothColumns> bluetooth) {
    // At the limit the oldest row makes room, so a long test loses its "start" row first.
    if (m_rows.size() >= kFieldDiagnosticsRows) m_rows.pop_front();
    Row row;
    row[elapsedColumn] = cell(clampCell(elapsed() - m_startOffset));
    row[eventColumn] = event;
    row[sequenceColumn] = cell(sequence);
    row[deliveryColumn] = cell(deliveryMs);
    row[bleTxBytesColumn] = cell(m_bleTxBytes);
    row[bleRxBytesColumn] = cell(m_bleRxBytes);
    row[bleTxFragmentsColumn] = cell(m_bleTxFragments);
    row[bleRxFragmentsColumn] = cell(m_bleRxFragments);
    if (figures) {
        row[bleLinksColumn] = cell(figures->slowLinks);
        row[fastLinksColumn] = cell(figures->fastLinks);
        row[neighboursColumn] = cell(figures->neighbours);
        row[relayedColumn] = cell(figures->relayedPeers);
        row[pendingColumn] = cell(figures->meshQueued);
        if (figures->batteryLevel) row[batteryColumn] = cell(*figures->batteryLevel);
        if (figures->charging) row[chargingColumn] = *figures->charging ? "1" : "0";
        row[maxHopsColumn] = cell(figures->maxRouteHops);
    }
    row[protocolColumn] = cell(kFieldDiagnosticsProtocolVersion);
    // These two figures change only in sample(), so other rows repeat the values of the latest
    // sample.
    row[handshakeColumn] = cell(m_handshakeStarts);
    row[noiseColumn] = cell(m_noiseSessions);
    if (bluetooth) {
        row[roleColumn] = cell(bluetooth->role);
        row[attemptsColumn] = cell(bluetooth->attempts);
        row[foregroundColumn] = bluetooth->foreground ? "1" : "0";
    }
    m_rows.push_back(std::move(row));
    bump();
}

// m_open holds iterators into m_openOrder, so the two must be emptied together; the same pairing
// keeps the completed counts in step with their order.
void FieldDiagnosticsService::forgetDeliveries() {
    m_openOrder.clear();
    m_open.clear();
    m_completedOrder.clear();
    m_completed.clear();
}

void FieldDiagnosticsService::start() {
    if (isClosed() || running()) return;
    clear();
    m_startOffset = elapsed();
    // Has to be set before the sample task starts, because sampleNow() returns at once when no
    // test runs. That first sample gives figures without waiting 15 seconds for the timer.
    m_running = true;
    addRow("start");
    m_tasks.start([this]() -> QCoro::Task<void> { co_await sampleNow(); }, "field diagnostics sample");
    m_timer->start();
}

void FieldDiagnosticsService::stop() {
    if (isClosed() || !running()) return;
    addRow("stop");
    m_running = false;
    m_timer->stop();
    // Messages still unacknowledged are given up here, but m_deliveryTimes stays, so the median
    // can still be read after the test.
    forgetDeliveries();
    retireBluetoothRun();
    bump();
}

// May also be called during a test: recording and the timer go on, with elapsed time and totals
// counted anew from this moment.
void FieldDiagnosticsService::clear() {
    if (isClosed()) return;
    m_rows.clear();
    forgetDeliveries();
    m_deliveryTimes.clear();
    retireBluetoothRun();
    m_startOffset = elapsed();
    m_delivered = 0;
    m_bleTxBytes = 0;
    m_bleRxBytes = 0;
    m_bleTxFragments = 0;
    m_bleRxFragments = 0;
    m_sequence = 0;
    m_handshakeBaseline.reset();
    m_handshakeStarts = 0;
    m_noiseSessions = 0;
    bump();
}

QCoro::Task<void> FieldDiagnosticsService::sampleNow() {
    if (!recordingNow() || m_sampling || !m_sampler) co_return;
    m_sampling = true;
    // The copy lives in the coroutine frame, so replacing or clearing m_sampler during the wait
    // cannot destroy the callable in use.
    const Sampler sampler = m_sampler;
    std::optional<transport::TransportDiagnosticsSample> figures;
    try {
        auto reading = sampler();
        figures = co_await reading;
    } catch (...) {
        qCWarning(lcFieldDiagnostics) << "Field sample failed:"
                                      << describeException(std::current_exception()).c_str();
    }
    m_sampling = false;
    // The test may have stopped during the wait, so the state is checked again before a row is
    // added.
    if (figures && recordingNow()) sample(*figures);
}

void FieldDiagnosticsService::sample(const transport::TransportDiagnosticsSample& figures) {
    if (!recordingNow()) return;
    // The first sample sets the zero point for handshakes. With a first reading of 40 and a later
    // one of 43, the rows show 0 and then 3; a reading below the baseline is clamped to 0.
    if (!m_handshakeBaseline) m_handshakeBaseline = figures.meshHandshakeStarts;
    m_handshakeStarts = clampCell(figures.meshHandshakeStarts - *m_handshakeBaseline);
    m_noiseSessions = clampCell(figures.meshNoiseSessions);
    addRow("sample", std::nullopt, std::nullopt, &figures);
}

// Lines are separated by CRLF, with none after the last. Cells need no quoting because they hold
// only numbers, fixed event names or nothing.
std::string FieldDiagnosticsService::exportCsv() const {
    std::string text = kFieldDiagnosticsHeader;
    for (const Row& row : m_rows) {
        text += "\r\n";
        for (std::size_t i = 0; i < row.size(); ++i) {
            if (i != 0) text += ',';
            text += row[i];
        }
    }
    return text;
}

std::optional<std::int64_t> FieldDiagnosticsService::medianMilliseconds() const {
    if (m_deliveryTimes.empty()) return std::nullopt;
    // Sorting works on a copy, because m_deliveryTimes must stay in arrival order for its oldest
    // entry to be dropped. Times of 10 and 15 give (10 + 15 + 1) / 2 = 13.
    std::vector<std::int64_t> sorted(m_deliveryTimes.begin(), m_deliveryTimes.end());
    std::sort(sorted.begin(), sorted.end());
    const std::size_t middle = sorted.size() / 2;
    if (sorted.size() % 2 == 1) return sorted[middle];
    // Both values are at least 0, so halves round away from zero by adding one.
    return (sorted[middle - 1] + sorted[middle] + 1) / 2;
}

QCoro::Task<void> FieldDiagnosticsService::onClose() {
    if (isClosed()) co_return;
    // stop() does nothing on a closed service, so it has to come before closeLifecycle(). A sample
    // still waiting then finds no running test and adds no row.
    stop();
    m_rows.clear();
    m_deliveryTimes.clear();
    m_sampler = {};
    closeLifecycle();
    co_await m_tasks.close();
}

// --- recording -----------------------------------------------------------------

void FieldDiagnosticsService::blePacket(bool outgoing, std::size_t bytes) {
    // Empty packets count neither as bytes nor as a fragment. No row is added here; the totals
    // show up in the next row of whatever kind.
    if (!recordingNow() || bytes == 0) return;
    const auto size = static_cast<std::int64_t>(std::min<std::size_t>(bytes, kCellMaximum));
    if (outgoing) {
        m_bleTxBytes += size;
        m_bleTxFragments += 1;
    } else {
        m_bleRxBytes += size;
        m_bleRxFragments += 1;
    }
}

void FieldDiagnosticsService::beginDelivery(const std::string& uniqueId) {
    // An identifier that is open or recently completed is left alone, so a message sent again
    // keeps its first start time.
    if (!recordingNow() || m_completed.count(uniqueId) != 0 || m_open.count(uniqueId) != 0) return;
    if (m_openOrder.size() >= kFieldDiagnosticsTracked) {
        // The index entry goes first, since its key is read from the list node that pop_front()
        // destroys.
        m_open.erase(m_openOrder.front().first);
        m_openOrder.pop_front();
    }
    m_openOrder.emplace_back(uniqueId, OpenDelivery{++m_sequence, elapsed()});
    m_open.emplace(uniqueId, std::prev(m_openOrder.end()));
}

void FieldDiagnosticsService::completeDelivery(const std::string& uniqueId) {
    if (!recordingNow()) return;
    const auto found = m_open.find(uniqueId);
    if (found == m_open.end()) return;
    // Copied out because the next line destroys the list node it lives in.
    const OpenDelivery delivery = found->second->second;
    m_openOrder.erase(found->second);
    m_open.erase(found);
    const std::int64_t time = clampCell(elapsed() - delivery.start);
    m_delivered += 1;
    m_deliveryTimes.push_back(time);
    // The median covers the latest 512 deliveries, while m_delivered counts all of them since the
    // last clear.
    if (m_deliveryTimes.size() > kFieldDiagnosticsTracked) m_deliveryTimes.pop_front();
    m_completedOrder.push_back(uniqueId);
    m_completed[uniqueId] += 1;
    // The 513th completion forgets the oldest one. Once its count reaches 0 the identifier is gone
    // from m_completed and beginDelivery() would time it again.
    if (m_completedOrder.size() > kFieldDiagnosticsTracked) {
        const auto oldest = m_completed.find(m_completedOrder.front());
        if (oldest != m_completed.end() && --oldest->second == 0) m_completed.erase(oldest);
        m_completedOrder.pop_front();
    }
    addRow("delivered", delivery.sequence, time);
}

// A device already listed adds no further row until a hello removes it, 512 newer ones push it out
// or the run is retired.
void FieldDiagnosticsService::bluetoothDiscovered(const std::string& deviceId, bool foreground) {
    if (!recordingNow() || m_discoveries.count(deviceId) != 0) return;
    if (m_discoveryOrder.size() >= kFieldDiagnosticsTracked) {
        m_discoveries.erase(m_discoveryOrder.front());
        m_discoveryOrder.pop_front();
    }
    const std::int64_t sequence = ++m_sequence;
    m_discoveries.emplace(deviceId, Discovery{sequence, 0});
    m_discoveryOrder.push_back(deviceId);
    addRow("ble_discovered", sequence, std::nullopt, nullptr, BluetoothColumns{0, 0, foreground});
}

std::int64_t FieldDiagnosticsService::track(std::shared_ptr<BluetoothFieldAttempt> attempt) {
    while (m_attempts.size() >= kFieldDiagnosticsTracked) {
        // The record is marked before it leaves the map, because a holder of the shared pointer
        // can still reach it and must find it retired.
        m_attempts.begin()->second->retire();
        m_attempts.erase(m_attempts.begin());
    }
    // The counter is not reset between tests, so a handle left from an earlier one finds nothing
    // instead of a newer attempt.
    const std::int64_t handle = m_nextHandle++;
    attempt->handle = handle;
    m_attempts.emplace(handle, std::move(attempt));
    return handle;
}

std::shared_ptr<BluetoothFieldAttempt> FieldDiagnosticsService::bluetoothFieldAttempt(std::int64_t attempt) const {
    const auto found = m_attempts.find(attempt);
    return found == m_attempts.end() ? nullptr : found->second;
}

std::optional<std::int64_t> FieldDiagnosticsService::bluetoothAttempt(const std::string& deviceId, bool foreground) {
    if (!recordingNow()) return std::nullopt;
    auto attempt = std::make_shared<BluetoothFieldAttempt>();
    attempt->run = m_run;
    attempt->role = 0;
    const auto found = m_discoveries.find(deviceId);
    if (found != m_discoveries.end()) {
        // Attempts reuse the sequence of their discovery so that the rows can be joined: discovery
        // 7 is followed by attempts 1 and 2, both under sequence 7. An undiscovered device gets a
        // fresh sequence and attempt number 1.
        found->second.attempts += 1;
        attempt->sequence = found->second.sequence;
        attempt->attemptNumber = found->second.attempts;
        attempt->discoverySequence = found->second.sequence;
    } else {
        attempt->sequence = ++m_sequence;
        attempt->attemptNumber = 1;
    }
    addRow("ble_attempt", attempt->sequence, std::nullopt, nullptr,
           BluetoothColumns{0, attempt->attemptNumber, foreground});
    return track(std::move(attempt));
}

std::optional<std::int64_t> FieldDiagnosticsService::bluetoothIncoming(bool foreground) {
    if (!recordingNow()) return std::nullopt;
    auto attempt = std::make_shared<BluetoothFieldAttempt>();
    attempt->run = m_run;
    attempt->role = 1;
    attempt->sequence = ++m_sequence;
    addRow("ble_incoming", attempt->sequence, std::nullopt, nullptr, BluetoothColumns{1, std::nullopt, foreground});
    return track(std::move(attempt));
}

// The run number rejects records kept from before a stop or clear, even if a new test is now
// recording.
bool FieldDiagnosticsService::ownsBluetoothAttempt(const BluetoothFieldAttempt& attempt) const {
    return recordingNow() && attempt.run == m_run && !attempt.retired;
}

void FieldDiagnosticsService::bluetoothHello(BluetoothFieldAttempt& attempt, const std::string& deviceId,
                                             bool foreground) {
    if (!ownsBluetoothAttempt(attempt) || attempt.hello) return;
    attempt.hello = true;
    const auto found = m_discoveries.find(deviceId);
    // The sequences must agree, or a late hello would remove a newer discovery of the same device.
    // An attempt made under sequence 7 leaves a rediscovery under 9 in place; an incoming attempt
    // has no discovery sequence and never matches.
    if (found != m_discoveries.end() && attempt.discoverySequence == found->second.sequence) {
        m_discoveryOrder.erase(std::find(m_discoveryOrder.begin(), m_discoveryOrder.end(), deviceId));
        m_discoveries.erase(found);
    }
    addRow("ble_hello", attempt.sequence, std::nullopt, nullptr,
           BluetoothColumns{attempt.role, attempt.attemptNumber, foreground});
}

// Counts only after a hello and once per attempt. The result is true just for the call that added
// the row.
bool FieldDiagnosticsService::bluetoothNoise(BluetoothFieldAttempt& attempt, bool foreground) {
    if (!ownsBluetoothAttempt(attempt) || !attempt.hello || attempt.noise) return false;
    attempt.noise = true;
    addRow("ble_noise", attempt.sequence, std::nullopt, nullptr,
           BluetoothColumns{attempt.role, attempt.attemptNumber, foreground});
    return true;
}

void FieldDiagnosticsService::bluetoothFirstText(BluetoothFieldAttempt& attempt, bool foreground) {
    if (!ownsBluetoothAttempt(attempt) || !attempt.noise || attempt.firstText) return;
    attempt.firstText = true;
    addRow("ble_first_text", attempt.sequence, std::nullopt, nullptr,
           BluetoothColumns{attempt.role, attempt.attemptNumber, foreground});
}

void FieldDiagnosticsService::bluetoothHello(std::int64_t attempt, const std::string& deviceId, bool foreground) {
    if (const auto held = bluetoothFieldAttempt(attempt)) bluetoothHello(*held, deviceId, foreground);
}

bool FieldDiagnosticsService::bluetoothNoise(std::int64_t attempt, bool foreground) {
    // The shared pointer keeps the record alive for the whole call, even if the map drops it.
    const auto held = bluetoothFieldAttempt(attempt);
    return held && bluetoothNoise(*held, foreground);
}

void FieldDiagnosticsService::bluetoothFirstText(std::int64_t attempt, bool foreground) {
    if (const auto held = bluetoothFieldAttempt(attempt)) bluetoothFirstText(*held, foreground);
}

bool FieldDiagnosticsService::ownsBluetoothAttempt(std::int64_t attempt) const {
    const auto held = bluetoothFieldAttempt(attempt);
    return held && ownsBluetoothAttempt(*held);
}

void FieldDiagnosticsService::retireBluetoothAttempt(std::int64_t attempt) {
    const auto found = m_attempts.find(attempt);
    if (found == m_attempts.end()) return;
    found->second->retire();
    m_attempts.erase(found);
}

// Raising the run number disowns attempts in one step, including records held elsewhere that are
// no longer in m_attempts. Rows and totals stay as they are.
void FieldDiagnosticsService::retireBluetoothRun() {
    m_run += 1;
    m_discoveries.clear();
    m_discoveryOrder.clear();
    for (const auto& [handle, attempt] : m_attempts) attempt->retire();
    m_attempts.clear();
}

}  // namespace ulvox
