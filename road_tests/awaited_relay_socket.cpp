/*
 * Passes each call through to the inner socket and keeps one reply object for each answer still
 * outstanding, which it finds by reading the JSON frames going both ways. Outgoing frames add
 * entries in `send`, and incoming text frames remove them in `heard`. Entries are matched by the
 * frame's second item, so an answer releases only what was sent under the same id. Opening and
 * closing are tracked apart, in slots shared with the continuations of their results.
 */
#include "road_tests/awaited_relay_socket.h"

#include <optional>

#include <QFuture>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

namespace ulvox::test {

namespace {

// The frame's type and its second item as text (an event's id, or a
// subscription's), or nothing for what is not a frame.
struct RelayFrameHead {
    QString type;
    QString subject;
};

// `["OK","ab12",true]` and `["EVENT",{"id":"ab12"}]` both give the subject `ab12`, which is what
// lets an answer find its event. A one-item array keeps an empty subject.
std::optional<RelayFrameHead> relayFrameHead(const QByteArray& text) {
    const QJsonDocument document = QJsonDocument::fromJson(text);
    if (!document.isArray() || document.array().isEmpty()) return std::nullopt;
    const QJsonArray items = document.array();
    RelayFrameHead frame{items.at(0).toString(), {}};
    if (items.size() < 2) return frame;
    const QJsonValue second = items.at(1);
    frame.subject = second.isObject() ? second.toObject().value(QStringLiteral("id")).toString() : second.toString();
    return frame;
}

// Releases the slot's reply once `result` settles, either way. The
// continuation runs where the result settles, which may be while the socket
// is being destroyed (its inner socket abandoning the result), so it holds
// the slot rather than the socket.
void releaseOnceSettled(const SharedResult<void>& result, const std::shared_ptr<std::unique_ptr<HelperReply>>& slot) {
    if (result.isFinished()) {
        slot->reset();
        return;
    }
    // Taking the future rather than its value lets this run for a result that failed with an
    // exception too.
    result.future().then([slot](QFuture<void>) { slot->reset(); });
}

}  // namespace

AwaitedRelaySocket::AwaitedRelaySocket(std::shared_ptr<transport::PrivateInternetSocket> inner)
    : m_inner(std::move(inner)),
      m_opening(std::make_shared<std::unique_ptr<HelperReply>>(std::make_unique<HelperReply>())),
      m_closing(std::make_shared<std::unique_ptr<HelperReply>>()) {
    QObject::connect(m_inner.get(), &PrivateInternetSocket::messageReceived, this,
                     [this](QByteArray payload, bool text) {
                         // Counted before it is passed on: a receiver that sends a new REQ under
                         // the same id from its handler would otherwise have that fresh entry
                         // erased.
                         if (text) heard(payload);
                         Q_EMIT messageReceived(payload, text);
                     });
    QObject::connect(m_inner.get(), &PrivateInternetSocket::ended, this, [this] {
        releaseAll();
        Q_EMIT ended();
    });
    releaseOnceSettled(m_inner->ready(), m_opening);
}

AwaitedRelaySocket::~AwaitedRelaySocket() {
    m_opening->reset();
    m_closing->reset();
}

SharedResult<void> AwaitedRelaySocket::ready() { return m_inner->ready(); }

void AwaitedRelaySocket::send(const std::string& text) {
    m_inner->send(text);
    const std::optional<RelayFrameHead> frame = relayFrameHead(QByteArray::fromStdString(text));
    if (!frame || frame->subject.isEmpty()) return;
    const std::string subject = frame->subject.toStdString();
    if (frame->type == QStringLiteral("EVENT") || frame->type == QStringLiteral("AUTH")) {
        // A repeated id replaces its entry, so it counts once and one OK settles it.
        m_verdicts[subject] = std::make_unique<HelperReply>();
    } else if (frame->type == QStringLiteral("REQ")) {
        m_subscriptions[subject] = std::make_unique<HelperReply>();
    } else if (frame->type == QStringLiteral("CLOSE")) {
        m_subscriptions.erase(subject);
    }
}

SharedResult<void> AwaitedRelaySocket::close() {
    const SharedResult<void> closing = m_inner->close();
    // A second close while the first is pending keeps the slot it has, so closing counts once at
    // most.
    if (!*m_closing) {
        *m_closing = std::make_unique<HelperReply>();
        releaseOnceSettled(closing, m_closing);
    }
    return closing;
}

std::size_t AwaitedRelaySocket::awaited() const {
    return (*m_opening ? 1 : 0) + (*m_closing ? 1 : 0) + m_verdicts.size() + m_subscriptions.size();
}

void AwaitedRelaySocket::heard(const QByteArray& payload) {
    const std::optional<RelayFrameHead> frame = relayFrameHead(payload);
    if (!frame) return;
    const std::string subject = frame->subject.toStdString();
    if (frame->type == QStringLiteral("OK")) {
        m_verdicts.erase(subject);
    } else if (frame->type == QStringLiteral("EOSE") || frame->type == QStringLiteral("CLOSED")) {
        m_subscriptions.erase(subject);
    }
}

// `m_closing` stays held here, since the close has its own result to settle it.
void AwaitedRelaySocket::releaseAll() {
    m_opening->reset();
    m_verdicts.clear();
    m_subscriptions.clear();
}

}  // namespace ulvox::test
