#include "ulvox_transport/bitchat/bitchat_log.h"

namespace ulvox::bitchat {

Q_LOGGING_CATEGORY(lcBitchat, "ulvox.bitchat")

}  // namespace ulvox::bitchat
