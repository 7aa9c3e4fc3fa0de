// LanPrefix: the first-frame reader of an incoming LAN connection. It reads
// the first item off the connection's link before any session exists, so
// the admission proof in the peer's commitment can be checked first, and
// then serves as the session's link: the first item is replayed, followed
// by every item that arrived meanwhile, in order, then the live ones.
// Writes, readiness and closing pass straight to the connection's link.
// Every LAN session runs over one, so that nothing the peer sends between
// the socket's readiness and the session's creation is lost.
#pragma once

#include <deque>
#include <optional>

#include <QCoroFwd>
#include <QPointer>

#include "ulvox_async/shared_result.h"
#include "ulvox_transport/link/frame_link.h"

namespace ulvox {

class LanPrefix final : public FrameLink {
    Q_OBJECT
public:
    // 65536 bytes or characters; longer items are refused.
    static constexpr std::size_t kMaxFirstItem = 65536;
    static constexpr const char* kInvalidSize = "Invalid session frame size";
    static constexpr const char* kConnectionClosed = "Connection closed";
    static constexpr const char* kAdmissionCancelled = "Admission cancelled";

    // Starts reading `link`, which must outlive the prefix.
    explicit LanPrefix(FrameLink& link, QObject* parent = nullptr);
    ~LanPrefix() override;

    // The first item; FormatError kInvalidSize for an item too long,
    // StateError kConnectionClosed when the link ends first, StateError
    // kAdmissionCancelled after cancel().
    SharedResult<FrameLinkItem> firstItem() const { return m_first; }
    // Starts delivering: the first item, then what waited, then live items.
    void replay();
    // Once: stops reading, fails a pending first item and ends the replay.
    void cancel();
    bool cancelled() const { return m_cancelled; }

    QCoro::Task<void> write(Bytes frame) override;
    QCoro::Task<void> close() override;
    QCoro::Task<void> ready() override;
    bool isReady() const override;
    bool canWriteNow() const override;
    void writeNow(Bytes frame) override;

private:
    void onItem(const FrameLinkItem& item);
    void onEnded();

    QPointer<FrameLink> m_link;
    SharedResult<FrameLinkItem> m_first;
    std::deque<FrameLinkItem> m_waiting;
    bool m_replaying = false;
    bool m_linkEnded = false;
    bool m_cancelled = false;
    QMetaObject::Connection m_received;
    QMetaObject::Connection m_ended;
};

// The length of an item as the first-frame limit counts it: bytes, or the
// UTF-16 code units of a text.
std::size_t lanItemLength(const FrameLinkItem& item);

}  // namespace ulvox
