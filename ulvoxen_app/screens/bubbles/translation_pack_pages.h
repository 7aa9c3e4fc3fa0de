// TranslationPackPages: how a message's translation reaches the offline
// translation page when the packs its route needs are not installed. The
// page lives above the bubbles (in the settings tab), so the screen that
// can show it registers this in the graph; a graph without one offers the
// "Prepare languages" button but opens nothing.
#pragma once

#include <vector>

#include "ulvoxen_app/translation/translation_catalogue.h"

namespace ulvox {

class TranslationPackPages {
public:
    virtual ~TranslationPackPages() = default;
    // Opens the page listing exactly these packs, in this order.
    virtual void showPacksForMessage(std::vector<TranslationPack> packs) = 0;
};

}  // namespace ulvox
