// BitchatWritePath: how every outgoing Bitchat packet of one discovery
// generation reaches its links. Each link gets the packet whole when it
// fits the link's packet length, else fragments with a fresh fragment id of
// its own; every wait is followed by a check that the generation, the
// caller's purpose and the link still hold.
#pragma once

#include <string>
#include <optional>

#include <QCoroFwd>

#include "ulvox_protocol/errors.h"
#include "ulvoxen_app/bitchat/runtime/bitchat_discovery_generation.h"

namespace ulvox::bitchat {

// The check that stopped a write.
enum class BitchatWriteRefusal { generationBeforePurpose, purpose, linkReady, generationAfterLink };
// Where it was found.
enum class BitchatWriteCheckpoint { afterMaximum, beforePart, afterNative };

// "BitchatWriteRefusal." and the value name.
std::string bitchatWriteRefusalText(BitchatWriteRefusal refusal);
// "BitchatWriteCheckpoint." and the value name.
std::string bitchatWriteCheckpointText(BitchatWriteCheckpoint checkpoint);

// A write that stopped midway because the generation, its purpose or the
// link went away.
class BitchatWriteRetired : public StateError {
public:
    static constexpr const char* kMessage = "Original public link retired";

    BitchatWriteRetired(BitchatWriteCheckpoint checkpoint, std::optional<BitchatWriteRefusal> refusal,
                        std::optional<std::string> purpose)
        : StateError(kMessage), checkpoint(checkpoint), refusal(refusal), purpose(std::move(purpose)) {}

    BitchatWriteCheckpoint checkpoint;
    std::optional<BitchatWriteRefusal> refusal;
    std::optional<std::string> purpose;
};

class BitchatWritePath {
public:
    static constexpr const char* kNoLink = "Public Bluetooth connection unavailable";
    static constexpr const char* kDispatchRefused = "Original private dispatch refused";

    // StateError kNoLink when no link was written, BitchatWriteRetired,
    // kDispatchRefused, or the link's own write errors. An error on one
    // link ends the whole write.
    static QCoro::Task<void> write(std::shared_ptr<BitchatDiscoveryGeneration> generation, BitchatFrame frame,
                                   BitchatGate purpose, BitchatWriteOptions options);
};

}  // namespace ulvox::bitchat
