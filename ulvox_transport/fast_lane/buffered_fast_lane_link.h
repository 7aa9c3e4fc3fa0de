// A fast link that keeps what arrives until someone listens: a radio link
// may carry the peer's first frames before the authenticated session over it
// exists, and those must not be lost. Wraps the radio's frame link; at most
// kMaxHeldFrames are held, past that the link is closed.
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

#include "ulvox_transport/fast_lane/fast_lane_link.h"

namespace ulvox {

class BufferedFastLaneLink final : public FastLaneLink {
public:
    static constexpr std::size_t kMaxHeldFrames = 64;

    explicit BufferedFastLaneLink(std::shared_ptr<FrameLink> inner);
    ~BufferedFastLaneLink() override;

    QCoro::Task<void> write(Bytes frame) override;
    QCoro::Task<void> close() override;
    QCoro::Task<void> ready() override;
    bool isReady() const override;
    bool canWriteNow() const override;
    void writeNow(Bytes frame) override;

    const std::shared_ptr<FrameLink>& inner() const { return m_inner; }

protected:
    void connectNotify(const QMetaMethod& signal) override;

private:
    void onItem(const FrameLinkItem& item);
    void onEnded();
    void flush();
    bool listened() const;

    std::shared_ptr<FrameLink> m_inner;
    std::vector<FrameLinkItem> m_held;
    bool m_innerEnded = false;
};

}  // namespace ulvox
