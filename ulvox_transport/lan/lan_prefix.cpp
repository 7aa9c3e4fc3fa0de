// The first-frame reader of incoming LAN connections.
#include "ulvox_transport/lan/lan_prefix.h"

#include <utility>

#include <QCoroTask>

#include "ulvox_protocol/errors.h"

namespace ulvox {

// Works on the UTF-8 bytes without decoding them. Continuation bytes (10xxxxxx) add nothing, a
// lead byte from 0xf0 up starts a character that needs a surrogate pair and adds 2, and any other
// byte adds 1. Characters of 1, 2, 3 and 4 bytes in one text make 10 bytes but 1 + 1 + 1 + 2 = 5
// units.
std::size_t lanItemLength(const FrameLinkItem& item) {
    if (const auto* bytes = std::get_if<Bytes>(&item)) return bytes->size();
    std::size_t units = 0;
    for (const char c : std::get<std::string>(item)) {
        const auto byte = static_cast<unsigned char>(c);
        if ((byte & 0xc0) == 0x80) continue;
        units += byte >= 0xf0 ? 2 : 1;
    }
    return units;
}

LanPrefix::LanPrefix(FrameLink& link, QObject* parent) : FrameLink(parent), m_link(&link) {
    m_received = QObject::connect(&link, &FrameLink::received, this, &LanPrefix::onItem);
    m_ended = QObject::connect(&link, &FrameLink::ended, this, &LanPrefix::onEnded);
    // A link that ended before the connections were made is handled as if it ended now, so that a
    // reader of firstItem() fails instead of waiting.
    if (link.hasEnded()) onEnded();
}

LanPrefix::~LanPrefix() {
    QObject::disconnect(m_received);
    QObject::disconnect(m_ended);
    m_first.fail(std::make_exception_ptr(StateError(kAdmissionCancelled)));
}

void LanPrefix::onItem(const FrameLinkItem& item) {
    if (m_cancelled) return;
    // Once the session listens, every item goes straight to it.
    if (m_replaying) {
        Q_EMIT received(item);
        return;
    }
    // Only the first item is measured: 65536 passes, 65537 fails. Once m_first is settled, either
    // way, later items skip this check and queue up until replay().
    if (!m_first.isFinished() && lanItemLength(item) > kMaxFirstItem) {
        m_first.fail(std::make_exception_ptr(FormatError(kInvalidSize)));
        // When nobody reads the first item, the session refuses it itself.
        m_waiting.push_back(item);
        return;
    }
    if (!m_first.isFinished()) {
        m_first.complete(item);
        return;
    }
    m_waiting.push_back(item);
}

void LanPrefix::onEnded() {
    m_linkEnded = true;
    m_first.fail(std::make_exception_ptr(StateError(kConnectionClosed)));
    // Before the replay the end is only noted in m_linkEnded. Ending the stream here would put the
    // end ahead of items still queued, so replay() does it after the last of them.
    if (m_replaying) endStream();
}

void LanPrefix::replay() {
    if (m_replaying || m_cancelled) return;
    m_replaying = true;
    // A first item refused for its size is not sent from here: onItem() put it at the front of
    // m_waiting, and the loop below delivers it.
    if (m_first.isFinished() && !m_first.isFailed()) Q_EMIT received(m_first.value());
    // A first item that nobody reads is not taken again.
    m_first.fail(std::make_exception_ptr(StateError(kConnectionClosed)));
    // A receiver may call cancel() while it handles an item, and that clears the queue. Hence the
    // flag is tested on each round, and the item is moved out and popped before it is emitted.
    while (!m_waiting.empty() && !m_cancelled) {
        auto item = std::move(m_waiting.front());
        m_waiting.pop_front();
        Q_EMIT received(item);
    }
    if (m_linkEnded) endStream();
}

void LanPrefix::cancel() {
    if (m_cancelled) return;
    m_cancelled = true;
    QObject::disconnect(m_received);
    QObject::disconnect(m_ended);
    m_waiting.clear();
    m_first.fail(std::make_exception_ptr(StateError(kAdmissionCancelled)));
    endStream();
}

QCoro::Task<void> LanPrefix::write(Bytes frame) {
    // Unlike ready() and canWriteNow(), writing and closing do not look at m_cancelled, so both
    // still reach the link after cancel().
    if (!m_link) throw StateError(kFrameLinkClosed);
    auto writing = m_link->write(std::move(frame));
    co_await std::move(writing);
}

QCoro::Task<void> LanPrefix::close() {
    if (!m_link) co_return;
    auto closing = m_link->close();
    co_await std::move(closing);
}

QCoro::Task<void> LanPrefix::ready() {
    if (!m_link || m_cancelled) throw StateError(kFrameLinkClosed);
    auto waiting = m_link->ready();
    co_await std::move(waiting);
}

bool LanPrefix::isReady() const { return m_link && !m_cancelled && m_link->isReady(); }

bool LanPrefix::canWriteNow() const { return m_link && !m_cancelled && m_link->canWriteNow(); }

void LanPrefix::writeNow(Bytes frame) {
    if (!m_link) throw StateError(kFrameLinkClosed);
    m_link->writeNow(std::move(frame));
}

}  // namespace ulvox
