// The relay socket over QSslSocket (see private_internet_socket.h). One
// object walks the opening's phases on the socket's signals; the input
// budget and the framer come from the protocol's relay wire.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include <QByteArray>
#include <QHostAddress>
#include <QList>

#include "ulvox_protocol/private_internet/relay_wire.h"
#include "ulvox_transport/nostr/private_internet_socket.h"

// A forward declaration is enough for the unique_ptr below because constructor and destructor are
// defined in the source file, where the type is complete.
class QSslSocket;

namespace ulvox::transport {

class IoPrivateInternetSocket final : public PrivateInternetSocket {
    Q_OBJECT
public:
    IoPrivateInternetSocket(std::string address, std::function<bool()> current, RelaySocketSettings settings);
    ~IoPrivateInternetSocket() override;

    SharedResult<void> ready() override { return m_ready; }
    void send(const std::string& text) override;
    SharedResult<void> close() override;

private:
    // Phases only move forward, and each of them can jump straight to finished. Closing is not a
    // phase: the socket stays open, with m_closing set, while it waits for the relay.
    enum class Phase { resolving, connecting, upgrading, open, finished };

    bool guard() const;
    void start();
    void resolved(const QList<QHostAddress>& addresses);
    void encrypted();
    void readable();
    void consume(const QByteArray& bytes);
    void failOpening(std::exception_ptr error);
    void refuse(int code);
    void sendFrame(std::uint8_t opcode, ByteView payload);
    void sendClose(int code);
    void endTls();
    void finish();

    std::string m_address;
    std::function<bool()> m_current;
    RelaySocketSettings m_settings;
    QString m_host;
    std::uint16_t m_port = 443;
    QString m_path;
    std::string m_key;
    Phase m_phase = Phase::resolving;
    // Set by any cause of ending. It makes guard() fail, blocks send() and drops further messages.
    bool m_closing = false;
    bool m_closeSent = false;
    bool m_closeRequested = false;
    // Set when input broke a limit or the framing; everything received afterwards is discarded.
    bool m_refused = false;
    bool m_ended = false;
    // Bytes of the upgrade answer so far; emptied once it is complete.
    QByteArray m_head;
    private_internet::RelayInputBudget m_budget;
    private_internet::RelayWebSocketFramer m_framer;
    std::unique_ptr<QSslSocket> m_socket;
    std::unique_ptr<Timer> m_deadline;
    std::unique_ptr<Timer> m_handshake;
    std::unique_ptr<Timer> m_closeTimer;
    // Settled once, by success, by failOpening() or at the latest by finish().
    SharedResult<void> m_ready;
    SharedResult<void> m_closed;
};

}  // namespace ulvox::transport
