// FieldDiagnosticsService: the field test's in-memory log. While a test
// runs it counts Bluetooth bytes and fragments, times private messages until
// their acknowledgement, follows Bluetooth connection attempts through their
// stages (discovered, attempt or incoming, hello, Noise, first text) and
// samples the mesh and the battery every 15 seconds through the sampler the
// transport service installs. Every observation is one row of at most 2000;
// the diagnostics page exports them as CSV. Nothing leaves the device and
// nothing is stored: a restart or a new test starts from empty.
//
// Every recording call returns at once unless a test runs, so the transport's
// hot paths pay one flag test.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include <QObject>
#include <QProperty>

#include "ulvox_async/task_owner.h"
#include "ulvoxen_app/kernel/app_lifecycle.h"
#include "ulvoxen_app/messaging/ack_service_ports.h"
#include "ulvoxen_app/transport_service/core/transport_subsystem_ports.h"

namespace ulvox {

class Timer;
class TimerFactory;

inline constexpr std::size_t kFieldDiagnosticsRows = 2000;
inline constexpr std::size_t kFieldDiagnosticsTracked = 512;
inline constexpr std::chrono::seconds kFieldDiagnosticsSampleInterval{15};
inline constexpr int kFieldDiagnosticsProtocolVersion = 4;
inline constexpr const char* kFieldDiagnosticsHeader =
    "elapsed_ms,event,sequence,delivery_ms,ble_tx_bytes,ble_rx_bytes,ble_tx_fragments,ble_rx_fragments,ble_links,"
    "fast_links,neighbours,relayed_peers,pending,battery_percent,charging,max_route_hops,protocol_version,"
    "mesh_handshake_starts,mesh_noise_sessions,ble_role,ble_attempts,foreground";

// One Bluetooth connection attempt of a field test, as the Bluetooth
// transport holds it between its stages. The run it belongs to is compared
// by a generation number, never by address.
class BluetoothFieldAttempt {
public:
    std::uint64_t run = 0;
    std::int64_t sequence = 0;
    // 0 for an outgoing connection, 1 for an incoming one.
    int role = 0;
    // The attempts made to the same discovered device in this run; none for
    // incoming connections.
    std::optional<std::int64_t> attemptNumber;
    // The discovery the attempt was made to, matched by its sequence.
    std::optional<std::int64_t> discoverySequence;
    // The handle the Bluetooth transport names the attempt by.
    std::int64_t handle = 0;
    bool hello = false;
    bool noise = false;
    bool firstText = false;
    bool retired = false;

    void retire() { retired = true; }
};

class FieldDiagnosticsService final : public AppLifecycle,
                                      public transport::TransportFieldDiagnostics,
                                      public DeliveryDiagnostics {
    Q_OBJECT
    Q_PROPERTY(bool running READ running NOTIFY runningChanged BINDABLE bindableRunning)
    Q_PROPERTY(int changeCount READ changeCount NOTIFY changeCountChanged BINDABLE bindableChangeCount)

public:
    // The stopwatch and the sampling timer come from `timers`, which must
    // outlive the service.
    explicit FieldDiagnosticsService(TimerFactory& timers);
    ~FieldDiagnosticsService() override;

    bool running() const { return m_running.value(); }
    QBindable<bool> bindableRunning() { return QBindable<bool>(&m_running); }
    int changeCount() const { return m_changeCount.value(); }
    QBindable<int> bindableChangeCount() { return QBindable<int>(&m_changeCount); }

    void start();
    void stop();
    void clear();
    // One sample while a test runs and no sample is being taken; a failing
    // sampler is logged and ignored.
    QCoro::Task<void> sampleNow();
    std::string exportCsv() const;
    std::size_t rowCount() const { return m_rows.size(); }
    std::optional<std::int64_t> medianMilliseconds() const;
    std::int64_t deliveredCount() const { return m_delivered; }
    std::int64_t bleTxBytes() const { return m_bleTxBytes; }
    std::int64_t bleRxBytes() const { return m_bleRxBytes; }
    QCoro::Task<void> onClose() override;

    // TransportFieldDiagnostics: the Bluetooth transport and the mesh
    // session name an attempt by its handle; a handle that is retired, of an
    // earlier run or unknown is ignored.
    bool recording() const override { return !isClosed() && running(); }
    void blePacket(bool outgoing, std::size_t bytes) override;
    void setSampler(Sampler sampler) override { m_sampler = std::move(sampler); }
    void bluetoothDiscovered(const std::string& deviceId, bool foreground) override;
    std::optional<std::int64_t> bluetoothAttempt(const std::string& deviceId, bool foreground) override;
    std::optional<std::int64_t> bluetoothIncoming(bool foreground) override;
    void bluetoothHello(std::int64_t attempt, const std::string& deviceId, bool foreground) override;
    bool bluetoothNoise(std::int64_t attempt, bool foreground) override;
    void bluetoothFirstText(std::int64_t attempt, bool foreground) override;
    bool ownsBluetoothAttempt(std::int64_t attempt) const override;
    void retireBluetoothAttempt(std::int64_t attempt) override;
    void retireBluetoothRun() override;

    // DeliveryDiagnostics
    void beginDelivery(const std::string& uniqueId) override;
    void completeDelivery(const std::string& uniqueId) override;

    // The attempt behind a handle while it is held (at most 512, the oldest
    // dropped first), else null.
    std::shared_ptr<BluetoothFieldAttempt> bluetoothFieldAttempt(std::int64_t attempt) const;
    // The stages of an attempt held as a record.
    void bluetoothHello(BluetoothFieldAttempt& attempt, const std::string& deviceId, bool foreground);
    bool bluetoothNoise(BluetoothFieldAttempt& attempt, bool foreground);
    void bluetoothFirstText(BluetoothFieldAttempt& attempt, bool foreground);
    bool ownsBluetoothAttempt(const BluetoothFieldAttempt& attempt) const;

    // The figures of one sample, as the sampling callback hands them over.
    void sample(const transport::TransportDiagnosticsSample& figures);

Q_SIGNALS:
    void runningChanged();
    void changeCountChanged();

private:
    using Row = std::array<std::string, 22>;
    struct OpenDelivery {
        std::int64_t sequence = 0;
        std::int64_t start = 0;
    };
    struct Discovery {
        std::int64_t sequence = 0;
        std::int64_t attempts = 0;
    };
    struct BluetoothColumns {
        int role = 0;
        std::optional<std::int64_t> attempts;
        bool foreground = false;
    };

    std::int64_t elapsed() const;
    bool recordingNow() const { return !isClosed() && m_running.value(); }
    void addRow(const char* event, std::optional<std::int64_t> sequence = std::nullopt,
                std::optional<std::int64_t> deliveryMs = std::nullopt,
                const transport::TransportDiagnosticsSample* figures = nullptr,
                std::optional<BluetoothColumns> bluetooth = std::nullopt);
    void bump();
    void forgetDeliveries();
    std::int64_t track(std::shared_ptr<BluetoothFieldAttempt> attempt);
    QCoro::Task<void> takeSample();

    TimerFactory& m_timers;
    std::chrono::milliseconds m_created;
    Q_OBJECT_BINDABLE_PROPERTY_WITH_ARGS(FieldDiagnosticsService, bool, m_running, false,
                                         &FieldDiagnosticsService::runningChanged)
    Q_OBJECT_BINDABLE_PROPERTY_WITH_ARGS(FieldDiagnosticsService, int, m_changeCount, 0,
                                         &FieldDiagnosticsService::changeCountChanged)
    std::deque<Row> m_rows;
    std::int64_t m_startOffset = 0;
    std::int64_t m_sequence = 0;
    // Open deliveries in the order they began, with an index by identifier.
    std::list<std::pair<std::string, OpenDelivery>> m_openOrder;
    std::unordered_map<std::string, std::list<std::pair<std::string, OpenDelivery>>::iterator> m_open;
    std::deque<std::string> m_completedOrder;
    std::unordered_map<std::string, int> m_completed;
    std::deque<std::int64_t> m_deliveryTimes;
    std::int64_t m_delivered = 0;
    std::int64_t m_bleTxBytes = 0;
    std::int64_t m_bleRxBytes = 0;
    std::int64_t m_bleTxFragments = 0;
    std::int64_t m_bleRxFragments = 0;
    std::uint64_t m_run = 1;
    std::deque<std::string> m_discoveryOrder;
    std::map<std::string, Discovery> m_discoveries;
    std::int64_t m_nextHandle = 1;
    // By handle; handles grow, so the first is the oldest.
    std::map<std::int64_t, std::shared_ptr<BluetoothFieldAttempt>> m_attempts;
    std::optional<std::int64_t> m_handshakeBaseline;
    std::int64_t m_handshakeStarts = 0;
    std::int64_t m_noiseSessions = 0;
    Sampler m_sampler;
    bool m_sampling = false;
    std::unique_ptr<Timer> m_timer;
    TaskOwner m_tasks;
};

}  // namespace ulvox
