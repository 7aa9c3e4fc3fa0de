#include "ulvoxen_app/live_video/live_video_feature.h"

#include <QCoroTask>

#include "ulvoxen_app/live_video/live_video_surface.h"

namespace ulvox {

void LiveVideoFeature::suspend() {
    // There is no background mode: whatever runs ends, and the user starts
    // again on return.
    const auto surface = m_openSurface ? m_openSurface() : nullptr;
    if (surface && !surface->isClosed()) (void)surface->stop();
}

QCoro::Task<void> LiveVideoFeature::close() {
    const auto surface = m_openSurface ? m_openSurface() : nullptr;
    if (!surface || surface->isClosed()) co_return;
    co_await surface->onClose();
}

}  // namespace ulvox
