// The translation side of the public area: one automatic source for the
// whole area conversation (id "area", kind area), read once when the page
// opens and set from the page's "Always translate" sheet, and one
// translation controller per shown post of another author while a
// translation runtime exists (ConversationTranslationSlots over this
// reference).
#pragma once

#include <memory>

#include "ulvoxen_app/screens/bubbles/conversation_translation_slots.h"

namespace ulvox {

class AppServices;

// The conversation reference the area's slots and sheet use.
inline constexpr const char* kAreaTranslationId = "area";

TranslationConversationKey areaTranslationKey();

// The area's port over the registry.
std::shared_ptr<ConversationTranslationPort> registryAreaTranslation(AppServices& services);

}  // namespace ulvox
