/*
 * Fixes the one key that stands for the whole public area and fetches the registry's translation
 * port with it.
 */
#include "ulvoxen_app/screens/area/area_translation_slots.h"

namespace ulvox {

TranslationConversationKey areaTranslationKey() {
    return TranslationConversationKey{kAreaTranslationId, TranslationConversationKind::area};
}

std::shared_ptr<ConversationTranslationPort> registryAreaTranslation(AppServices& services) {
    return registryConversationTranslation(services, areaTranslationKey());
}

}  // namespace ulvox
