/*
 * Makes a hosted video stop when the interface enters the background, by wrapping the service's
 * existing background hook in a new one.
 */
#include "ulvoxen_app/live_video/live_video_transport_life.h"

#include <utility>

#include <QCoroTask>

#include "ulvoxen_app/transport_service/core/transport_life_hooks.h"
#include "ulvoxen_app/transport_service/core/transport_lifecycle_state.h"
#include "ulvoxen_app/transport_service/transport_service.h"

namespace ulvox::transport {

void stopWhenBackgrounded(TransportService& service, std::function<bool()> hosting,
                          std::function<QCoro::Task<void>()> stop) {
    TransportLifeHooks& life = service.lifeHooks();
    TransportService* s = &service;
    auto background = std::move(life.enterBackground);
    life.enterBackground = [s, hosting = std::move(hosting), stop = std::move(stop),
                            background = std::move(background)] {
        if (background) background();
        if (!hosting()) return;
        // The stored handler keeps its own copy of the stop function, because a later move to the
        // background may need it again.
        s->lifecycle().tasks().start(stop);
    };
}

}  // namespace ulvox::transport
