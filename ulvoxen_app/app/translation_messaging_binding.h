// Binds the pack exchange's view of messaging to the private message
// service and the message history.
#pragma once

#include <memory>

#include "ulvoxen_app/translation/translation_messaging.h"

namespace ulvox {

class MessageRepository;
class PrivateMessageService;

std::shared_ptr<TranslationMessaging> privateTranslationMessaging(std::shared_ptr<PrivateMessageService> messages,
                                                                  std::shared_ptr<MessageRepository> repository);

}  // namespace ulvox
