// TranslationPackPages: how a message's translation (or the self-test's
// "Prepare languages") reaches the offline translation page. The page lives
// above the bubbles and the emergency tab (in the settings tab), so the
// screen that can show it registers this in the graph; a graph without one
// offers the message's "Prepare languages" button but opens nothing.
#pragma once

#include <vector>

#include "ulvoxen_app/translation/translation_catalogue.h"

namespace ulvox {

class TranslationPackPages {
public:
    virtual ~TranslationPackPages() = default;
    // Opens the page listing exactly these packs, in this order.
    virtual void showPacksForMessage(std::vector<TranslationPack> packs) = 0;
    // Opens the page with every pack, as the settings entry does.
    virtual void showAllPacks() = 0;
};

}  // namespace ulvox
