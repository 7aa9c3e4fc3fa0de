// EncryptionLifecycleService: runs the legacy key exchange over the life of
// nearby connections. A device without a secure route that becomes ready is
// sent this launch's public key; a received "KEY_EXCHANGE:" text derives the
// shared key and is answered once, so one message each way leaves both
// sides with the same key. The message service asks ensureEncryptionReady
// before it sends to a device, and hands every raw text of a legacy peer to
// handleRawMessage first.
#pragma once

#include <chrono>
#include <string>

#include <QMetaObject>

#include "ulvox_async/task_owner.h"
#include "ulvoxen_app/kernel/app_lifecycle.h"

namespace ulvox {

class LegacyTransportEntries;
class TimerFactory;
class WebCryptoEncryptionService;
enum class LogLevel : std::uint8_t;

class EncryptionLifecycleService : public AppComponent {
    Q_OBJECT
public:
    static constexpr const char* kKeyExchangePrefix = "KEY_EXCHANGE:";
    // The JWK member that marks this system's legacy messages.
    static constexpr int kMeshMarker = 4;
    static constexpr std::chrono::milliseconds kKeyWait{5000};

    EncryptionLifecycleService(AppServices& services, TimerFactory& timers);
    ~EncryptionLifecycleService() override;

    void onInit() override;
    QCoro::Task<void> onClose() override;

    // Sends this device's public key to the device's endpoint; failures are
    // logged and reported, never raised.
    QCoro::Task<void> initiateKeyExchange(std::string deviceId);
    // True when the text was consumed: every text of a device with a known
    // identity, and every key exchange.
    QCoro::Task<bool> handleRawMessage(std::string deviceId, std::string text);
    // Whether the device can be sent to now; for a legacy peer without a
    // key this starts the exchange and waits up to five seconds for it.
    QCoro::Task<bool> ensureEncryptionReady(std::string deviceId);

Q_SIGNALS:
    // A shared key was derived for the device.
    void keyDerived(const std::string& deviceId);

private:
    QCoro::Task<void> receiveKeyExchange(std::string deviceId, std::string text);
    LegacyTransportEntries& transport() const;
    WebCryptoEncryptionService& encryption() const;
    void log(LogLevel level, const std::string& text) const;
    void reportEncryptionError(const std::string& message, const char* contextKey, const std::string& deviceId) const;

    TimerFactory& m_timers;
    QMetaObject::Connection m_events;
    // The exchanges started from connection events; last, so it goes first.
    TaskOwner m_tasks;
};

}  // namespace ulvox
