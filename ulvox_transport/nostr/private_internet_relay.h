// One connection to one Nostr relay for exactly one job: publish one gift
// wrap and wait for the relay's verdict, or subscribe to the gift wraps of
// one receive key, answering NIP-42 authentication once when the relay
// demands it. Frames are handled strictly one at a time, the subscriber's
// work for a wrap included. A closed connection never reopens.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <QByteArray>
#include <QCoroTask>
#include <QObject>

#include "ulvox_async/shared_result.h"
#include "ulvox_async/task_owner.h"
#include "ulvox_async/timer_factory.h"
#include "ulvox_protocol/bytes.h"
#include "ulvox_protocol/private_internet/nostr_event.h"
#include "ulvox_transport/nostr/private_internet_socket.h"

namespace ulvox::private_internet {
class PrivateInternetCurve;
}

namespace ulvox::transport {

inline constexpr const char* kInvalidRelayPublication = "Invalid Nostr relay publication";
inline constexpr const char* kRelayMessageCarrier = "Private relay message exceeds its carrier";
inline constexpr std::size_t kRelayFrameLimit = 32768;
inline constexpr std::chrono::seconds kRelayAcceptanceWait{30};

using PrivateInternetSocketOpener =
    std::function<std::shared_ptr<PrivateInternetSocket>(const std::string& address, std::function<bool()> current)>;

// What a subscription reaches of its owner.
class PrivateInternetRelaySubscriber {
public:
    virtual ~PrivateInternetRelaySubscriber() = default;
    // Now in whole seconds.
    virtual std::int64_t now() const = 0;
    // Lends the 32-byte receive secret, or nothing; the relay wipes it.
    virtual QCoro::Task<std::optional<SecretBytes>> lendReceiveKey() = 0;
    // A gift wrap for the receive key; the next frame waits for it.
    virtual QCoro::Task<void> receive(private_internet::NostrEvent wrap) = 0;
};

class PrivateInternetRelay : public QObject {
    Q_OBJECT
public:
    // FormatError kInvalidRelayPublication for a wrap without an address or
    // with content above the limit.
    static std::shared_ptr<PrivateInternetRelay> publish(PrivateInternetSocketOpener opener,
                                                         std::function<bool()> wanted, std::string address,
                                                         private_internet::NostrEvent wrap, std::size_t contentLimit,
                                                         TimerFactory& timers);
    // FormatError kInvalidNostrHex for a receive key that is not 64
    // lower-case hexadecimal characters.
    static std::shared_ptr<PrivateInternetRelay> subscribe(
        PrivateInternetSocketOpener opener, std::function<bool()> wanted,
        std::shared_ptr<const private_internet::PrivateInternetCurve> curve, std::string address,
        std::size_t contentLimit, std::shared_ptr<PrivateInternetRelaySubscriber> subscriber, std::string receiveKey,
        TimerFactory& timers);

    ~PrivateInternetRelay() override;

    // Opens once; later calls give the same opening. FormatError
    // kInvalidPrivateRelayEndpoint for a bad address.
    SharedResult<void> open();
    // The relay's verdict on the publication; false when it closes first.
    SharedResult<bool> accepted() const { return m_accepted; }
    // Completes once fully closed, whatever the cause.
    SharedResult<void> closed() const { return m_closed; }
    SharedResult<void> close();
    // A socket exists and the connection is neither closed nor unwanted.
    bool active() const { return m_socket != nullptr && available(); }

private:
    enum class Mode { publish, subscribe };
    struct Incoming {
        QByteArray payload;
        bool text = false;
    };

    PrivateInternetRelay(Mode mode, PrivateInternetSocketOpener opener, std::function<bool()> wanted,
                         std::string address, std::size_t contentLimit, TimerFactory& timers);

    bool available() const { return !m_closedFlag && m_wanted && m_wanted(); }
    QCoro::Task<void> opening();
    QCoro::Task<void> pump();
    QCoro::Task<void> handle(Incoming incoming);
    QCoro::Task<void> authenticate();
    QCoro::Task<void> closing();
    void send(const std::string& text);
    void request();

    Mode m_mode;
    PrivateInternetSocketOpener m_opener;
    std::function<bool()> m_wanted;
    std::string m_address;
    std::size_t m_contentLimit;
    TimerFactory& m_timers;
    std::optional<private_internet::NostrEvent> m_wrap;
    std::shared_ptr<const private_internet::PrivateInternetCurve> m_curve;
    std::shared_ptr<PrivateInternetRelaySubscriber> m_subscriber;
    std::string m_receiveKey;

    std::shared_ptr<PrivateInternetSocket> m_socket;
    std::unique_ptr<Timer> m_acceptanceTimer;
    std::deque<Incoming> m_incoming;
    bool m_listening = false;
    bool m_pumping = false;
    std::optional<SharedResult<void>> m_opening;
    std::optional<SharedResult<void>> m_closing;
    SharedResult<bool> m_accepted;
    SharedResult<void> m_closed;
    SharedResult<void> m_pumpDone = SharedResult<void>::completed();

    std::optional<std::string> m_challenge;
    std::optional<std::string> m_authenticationId;
    bool m_closedFlag = false;
    bool m_subscribed = false;
    bool m_authenticationWanted = false;
    bool m_authenticationTried = false;

    TaskOwner m_tasks;
};

}  // namespace ulvox::transport
