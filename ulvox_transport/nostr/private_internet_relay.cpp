/*
 * Runs one publication or one subscription over a relay socket. open() starts opening(), which
 * waits for the socket and sends the first frame. Incoming messages are queued, and a single
 * pump() passes them one by one to handle(), which acts by mode. A subscription may go through
 * authenticate() and then request again. Every ending leads to close(), whose task closes the
 * socket and waits for the opening and the pump. After each wait the code asks available() again,
 * since the connection may have been closed meanwhile.
 */
#include "ulvox_transport/nostr/private_internet_relay.h"

#include <QUrl>

#include "ulvox_protocol/crypto.h"
#include "ulvox_protocol/encoding.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/private_internet/nip44_v2.h"
#include "ulvox_protocol/private_internet/nostr_gift_wrap.h"
#include "ulvox_protocol/private_internet/private_internet_curve.h"
#include "ulvox_protocol/private_internet/relay_frames.h"
#include "ulvox_transport/nostr/nostr_log.h"

namespace ulvox::transport {

namespace pi = private_internet;

namespace {

constexpr const char* kAuthRequired = "auth-required: ";

}  // namespace

std::shared_ptr<PrivateInternetRelay> PrivateInternetRelay::publish(PrivateInternetSocketOpener opener,
                                                                    std::function<bool()> wanted, std::string address,
                                                                    pi::NostrEvent wrap, std::size_t contentLimit,
                                                                    TimerFactory& timers) {
    // Length is counted in UTF-16 units, not bytes: an emoji outside the basic plane takes 4 bytes
    // in UTF-8 but counts as 2.
    if (!pi::NostrGiftWrap::address(wrap) || utf16Length(wrap.content()) > contentLimit) {
        throw FormatError(kInvalidRelayPublication);
    }
    std::shared_ptr<PrivateInternetRelay> relay(
        new PrivateInternetRelay(Mode::publish, std::move(opener), std::move(wanted), std::move(address), contentLimit,
                                 timers));
    // Publish mode relies on m_wrap being set; opening() and handle() read it without a check.
    relay->m_wrap = std::move(wrap);
    return relay;
}

std::shared_ptr<PrivateInternetRelay> PrivateInternetRelay::subscribe(
    PrivateInternetSocketOpener opener, std::function<bool()> wanted,
    std::shared_ptr<const pi::PrivateInternetCurve> curve, std::string address, std::size_t contentLimit,
    std::shared_ptr<PrivateInternetRelaySubscriber> subscriber, std::string receiveKey, TimerFactory& timers) {
    if (!pi::isNostrHex(receiveKey, 32)) throw FormatError(pi::kInvalidNostrHex);
    std::shared_ptr<PrivateInternetRelay> relay(
        new PrivateInternetRelay(Mode::subscribe, std::move(opener), std::move(wanted), std::move(address),
                                 contentLimit, timers));
    relay->m_curve = std::move(curve);
    relay->m_subscriber = std::move(subscriber);
    relay->m_receiveKey = std::move(receiveKey);
    return relay;
}

PrivateInternetRelay::PrivateInternetRelay(Mode mode, PrivateInternetSocketOpener opener,
                                           std::function<bool()> wanted, std::string address,
                                           std::size_t contentLimit, TimerFactory& timers)
    : m_mode(mode),
      m_opener(std::move(opener)),
      m_wanted(std::move(wanted)),
      m_address(std::move(address)),
      m_contentLimit(contentLimit),
      m_timers(timers) {
    m_acceptanceTimer = m_timers.createSingleShot(kRelayAcceptanceWait);
    // Only publications start this timer. When it fires, close() settles a missing verdict as
    // false.
    QObject::connect(m_acceptanceTimer.get(), &Timer::fired, this, [this] { close(); });
}

PrivateInternetRelay::~PrivateInternetRelay() {
    if (m_socket) {
        // The socket may be shared and live on, so its signals must not reach this object any
        // more. The close is started but not waited for.
        m_socket->disconnect(this);
        m_socket->close();
    }
}

SharedResult<void> PrivateInternetRelay::open() {
    if (m_opening) return *m_opening;
    // A connection no longer wanted counts as opened without error, and no socket is made.
    if (!available()) {
        m_opening = SharedResult<void>::completed();
        return *m_opening;
    }
    m_opening = m_tasks.run([this] { return opening(); }, "private relay opening");
    return *m_opening;
}

QCoro::Task<void> PrivateInternetRelay::opening() {
    const QUrl url(QString::fromStdString(m_address), QUrl::StrictMode);
    if (!url.isValid() || url.scheme() != QStringLiteral("wss") || url.host().isEmpty() ||
        !url.userInfo().isEmpty() || url.hasQuery() || url.hasFragment()) {
        throw FormatError(kInvalidPrivateRelayEndpoint);
    }
    try {
        // The socket asks this function between its own steps, so closing this relay also stops an
        // opening in progress.
        m_socket = m_opener(m_address, [this] { return available(); });
        QObject::connect(m_socket.get(), &PrivateInternetSocket::messageReceived, this,
                         [this](QByteArray payload, bool text) {
                             // The socket can deliver messages before opening() has resumed from
                             // its wait. They stay in the queue until m_listening is set, and the
                             // pump is then started below.
                             m_incoming.push_back({std::move(payload), text});
                             if (m_listening && !m_pumping) {
                                 m_pumping = true;
                                 m_pumpDone = m_tasks.run([this] { return pump(); }, "private relay frames");
                             }
                         });
        QObject::connect(m_socket.get(), &PrivateInternetSocket::ended, this, [this] { close(); });
        const SharedResult<void> ready = m_socket->ready();
        co_await ready.wait(m_tasks.token());
        if (!available()) {
            close();
            co_return;
        }
        m_listening = true;
        if (!m_incoming.empty() && !m_pumping) {
            m_pumping = true;
            m_pumpDone = m_tasks.run([this] { return pump(); }, "private relay frames");
        }
        if (m_mode == Mode::publish) {
            send(pi::relayEventFrame(*m_wrap));
            // The wait for the verdict starts after the frame is handed to the socket, so a slow
            // connection does not use it up.
            m_acceptanceTimer->start();
        } else {
            request();
        }
    } catch (const OperationCancelled&) {
        // Passed on without close(), which would start another task.
        throw;
    } catch (...) {
        // Not awaited: closing() itself waits for this opening, so waiting here would block both.
        close();
        throw;
    }
}

// Does nothing once the connection is closed or unwanted. A frame of exactly 32768 UTF-16 units
// still goes out; one more throws.
void PrivateInternetRelay::send(const std::string& text) {
    if (!available() || !m_socket) return;
    if (utf16Length(text) > kRelayFrameLimit) throw FormatError(kRelayMessageCarrier);
    m_socket->send(text);
}

void PrivateInternetRelay::request() {
    m_subscribed = true;
    send(pi::relayRequestFrame(m_receiveKey));
}

// m_pumping ensures that only one pump runs. Messages that arrive while a frame is being handled
// join the queue, and the same loop takes them up.
QCoro::Task<void> PrivateInternetRelay::pump() {
    while (!m_incoming.empty() && !m_closedFlag) {
        Incoming incoming = std::move(m_incoming.front());
        m_incoming.pop_front();
        try {
            auto handling = handle(std::move(incoming));
            co_await handling;
        } catch (const OperationCancelled&) {
            throw;
        } catch (const std::exception& error) {
            qCWarning(lcPrivateRelay) << "Private relay frame failed:" << error.what();
            m_pumping = false;
            // One failed frame ends the whole connection. The close is not awaited, because
            // closing() waits for this very pump.
            close();
            co_return;
        }
    }
    m_pumping = false;
}

QCoro::Task<void> PrivateInternetRelay::handle(Incoming incoming) {
    // Binary, oversized and unreadable messages are skipped without closing the connection.
    if (!available() || !incoming.text) co_return;
    const std::string text = incoming.payload.toStdString();
    if (utf16Length(text) > kRelayFrameLimit) co_return;
    const auto frame = pi::readRelayFrame(text, m_contentLimit);
    if (!frame) co_return;
    if (m_mode == Mode::publish) {
        const auto* ok = std::get_if<pi::RelayOk>(&*frame);
        // Only an answer naming the published event counts, and only the first. The connection
        // then stays up until its owner closes it.
        if (ok != nullptr && ok->eventId == m_wrap->id() && !m_accepted.isFinished()) {
            m_acceptanceTimer->stop();
            m_accepted.complete(ok->accepted);
        }
        co_return;
    }
    if (const auto* wrap = std::get_if<pi::RelayWrap>(&*frame)) {
        if (!m_subscribed) co_return;
        const auto address = pi::NostrGiftWrap::address(wrap->event);
        // A wrap for another recipient is dropped before it reaches the subscriber.
        if (!address || address->recipient != m_receiveKey || !available()) co_return;
        auto receiving = m_subscriber->receive(wrap->event);
        co_await receiving;
        co_return;
    }
    if (const auto* auth = std::get_if<pi::RelayAuthChallenge>(&*frame)) {
        if (m_authenticationTried) co_return;
        // A challenge is only stored until the relay has refused the subscription for lack of
        // authentication. The two frames may come in either order: whichever is second finds the
        // other's mark and starts authenticate().
        m_challenge = auth->challenge;
        if (m_authenticationWanted) {
            auto authenticating = authenticate();
            co_await authenticating;
        }
        co_return;
    }
    if (const auto* closed = std::get_if<pi::RelayClosed>(&*frame)) {
        if (!m_subscribed) co_return;
        m_subscribed = false;
        if (closed->message.starts_with(kAuthRequired) && !m_authenticationTried) {
            m_authenticationWanted = true;
            // Returns at once if no challenge has come yet; the branch above then calls it again
            // when one does.
            auto authenticating = authenticate();
            co_await authenticating;
        } else {
            close();
        }
        co_return;
    }
    if (const auto* ok = std::get_if<pi::RelayOk>(&*frame)) {
        // Only the answer to our authentication event matters here. Acceptance repeats the request
        // on the same connection, refusal closes it.
        if (!m_authenticationId || ok->eventId != *m_authenticationId || m_subscribed) co_return;
        if (ok->accepted) {
            m_authenticationId.reset();
            request();
        } else {
            close();
        }
    }
}

QCoro::Task<void> PrivateInternetRelay::authenticate() {
    if (!m_challenge || m_authenticationTried || !available()) co_return;
    // Set before the first wait, so there is one attempt per connection. A relay that asks for
    // authentication again is closed.
    m_authenticationTried = true;
    const std::string challenge = *std::exchange(m_challenge, std::nullopt);
    auto lending = m_subscriber->lendReceiveKey();
    std::optional<SecretBytes> secret = co_await lending;
    if (!secret) {
        close();
        co_return;
    }
    if (!available()) co_return;
    // The lent secret must belong to the subscribed key; otherwise the event would name one key
    // and be signed with another.
    if (pi::nostrHex(m_curve->publicKey(secret->view())) != m_receiveKey) {
        close();
        co_return;
    }
    SecretBytes auxiliary(32);
    crypto::randomFill(auxiliary.span());
    const pi::NostrEvent event =
        pi::NostrEvent::unsignedEvent(pi::nostrBytes(m_receiveKey, 32), "", m_subscriber->now(),
                                      pi::kRelayAuthenticationKind, {{"relay", m_address}, {"challenge", challenge}})
            .sign(*m_curve, secret->view(), auxiliary.view());
    // Both buffers are wiped as soon as the signature exists, before anything is sent.
    secret->wipe();
    auxiliary.wipe();
    // Stored before sending, so that handle() can recognise the relay's answer.
    m_authenticationId = event.id();
    send(pi::relayAuthFrame(event));
}

SharedResult<void> PrivateInternetRelay::close() {
    if (m_closing) return *m_closing;
    // Makes available() false at once, so running tasks stop at their next check. A verdict
    // already received is kept.
    m_closedFlag = true;
    m_acceptanceTimer->stop();
    if (!m_accepted.isFinished()) m_accepted.complete(false);
    m_closing = m_tasks.run([this] { return closing(); }, "private relay close");
    return *m_closing;
}

QCoro::Task<void> PrivateInternetRelay::closing() {
    std::exception_ptr failure;
    try {
        if (m_socket) {
            if (m_subscribed) {
                m_subscribed = false;
                try {
                    // Calls the socket directly, because this class's send() does nothing once
                    // m_closedFlag is set. A failure here must not prevent the close below.
                    m_socket->send(pi::relayCloseFrame());
                } catch (const std::exception& error) {
                    qCDebug(lcPrivateRelay) << "Private relay CLOSE not sent:" << error.what();
                }
            }
            // The ending is now our own and needs no report back; messages still arriving are
            // ignored too.
            m_socket->disconnect(this);
            m_listening = false;
            const SharedResult<void> socketClosed = m_socket->close();
            co_await socketClosed.wait(m_tasks.token());
        }
        // Comes after the socket's close, which releases an opening still waiting for it. A
        // connection never opened counts as a completed opening. Errors of either task are only
        // logged, so they do not fail the close.
        for (const SharedResult<void>& pending : {m_opening.value_or(SharedResult<void>::completed()), m_pumpDone}) {
            try {
                co_await pending.wait(m_tasks.token());
            } catch (const OperationCancelled&) {
                throw;
            } catch (const std::exception& error) {
                qCDebug(lcPrivateRelay) << "Private relay work ended with:" << error.what();
            }
        }
    } catch (const OperationCancelled&) {
        throw;
    } catch (...) {
        failure = std::current_exception();
    }
    // Completes even if closing the socket failed; the error then reaches only those who wait on
    // the result of close().
    m_closed.complete();
    if (failure) std::rethrow_exception(failure);
}

}  // namespace ulvox::transport
