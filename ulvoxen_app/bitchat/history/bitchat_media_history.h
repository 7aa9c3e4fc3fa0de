// The media of the Bitchat history: an image or voice note is a message row
// with an empty body and its kind, plus one bitchat_media row with the
// file's bytes, name, digest and audio figures. BitchatMediaHistory (voice
// notes, the shared writer, file outbox changes) and BitchatImageHistory
// (images) run through the store's runner and checks like every other
// history operation. Writers take a prepared file; readers hand bytes out
// only after verifying them again (length, digest, inspection).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "ulvoxen_app/bitchat/history/bitchat_history_store.h"
#include "ulvoxen_app/bitchat/history/bitchat_stored_media.h"
#include "ulvoxen_app/bitchat/media/prepared_bitchat_media.h"

namespace ulvox::bitchat {

// The address of one stored image or voice note. The named constructors
// run the store's hex and text tests.
struct BitchatMediaKey {
    std::string persona;
    // Public: the author's peer id; private: the remote Noise fingerprint.
    std::string peer;
    std::string messageId;
    BitchatMediaScope scope = BitchatMediaScope::publicScope;
    bool outgoing = false;

    static BitchatMediaKey forPublic(std::string author, std::string messageId, std::string persona);
    static BitchatMediaKey forPrivate(std::string messageId, std::string fingerprint, bool outgoing,
                                      std::string persona);
};

struct BitchatMediaRecordOptions {
    std::string nickname;
    // The room's own post.
    bool outgoingPublic = false;
    // A received post counts as held when any persona of the account holds it.
    bool accountPresentation = false;
};

class BitchatMediaHistory {
public:
    // Outgoing media beyond this many bytes cannot be sent.
    static constexpr std::int64_t kOutgoingBytes = 524'288;
    static constexpr std::int64_t kStoredBytes = 1'048'576;

    // The shared writer: true when inserted, false when the same item is
    // held already. At call time: BitchatHistoryRetired when a check fails,
    // BitchatHistoryConflict for another persona, an outgoing item above
    // 524,288 bytes or a file that is neither image nor voice.
    static SharedResult<bool> recordMedia(BitchatHistoryStore& store, const BitchatMediaKey& key,
                                          std::shared_ptr<PreparedBitchatFile> prepared, BitchatHistoryPurpose purpose,
                                          BitchatMediaRecordOptions options = {});

    static SharedResult<bool> recordPublicVoice(BitchatHistoryStore& store, std::string author,
                                                BitchatHistoryPurpose purpose, std::string messageId,
                                                std::string nickname, std::shared_ptr<PreparedBitchatVoice> voice,
                                                bool accountPresentation = false, bool outgoing = false);
    static SharedResult<bool> recordPrivateVoice(BitchatHistoryStore& store, BitchatHistoryPurpose purpose,
                                                 std::string messageId, std::string fingerprint, bool outgoing,
                                                 std::shared_ptr<PreparedBitchatVoice> voice);
    // None when no such voice note is stored; BitchatHistoryConflict when
    // the stored one does not verify.
    static SharedResult<std::optional<BitchatStoredVoice>> readVoice(BitchatHistoryStore& store, BitchatMediaKey key,
                                                                     BitchatHistoryPurpose purpose);

    // A sent or failed file part that was dispatched becomes
    // sentWithoutRetry; BitchatHistoryConflict for a kind that is no file.
    static SharedResult<bool> completeFileWithoutRetry(BitchatHistoryStore& store, BitchatHistoryPurpose purpose,
                                                       std::string messageId, BitchatStoredKind kind,
                                                       std::string fingerprint);
    // Withdraws a file part that never left, with its media.
    static SharedResult<void> cancelUnsentFile(BitchatHistoryStore& store, BitchatHistoryPurpose purpose,
                                               std::string digest, std::string fileName, std::string messageId,
                                               BitchatStoredKind kind, std::string fingerprint);
    static SharedResult<void> cancelUnsentImage(BitchatHistoryStore& store, BitchatHistoryPurpose purpose,
                                                std::string digest, std::string fileName, std::string messageId,
                                                std::string fingerprint);
    static SharedResult<void> cancelUnsentVoice(BitchatHistoryStore& store, BitchatHistoryPurpose purpose,
                                                std::string digest, std::string fileName, std::string messageId,
                                                std::string fingerprint);
};

class BitchatImageHistory {
public:
    static SharedResult<bool> recordPublicImage(BitchatHistoryStore& store, std::string author,
                                                BitchatHistoryPurpose purpose, std::string messageId,
                                                std::shared_ptr<PreparedBitchatImage> image, std::string nickname,
                                                bool accountPresentation = false, bool outgoing = false);
    static SharedResult<bool> recordPrivateImage(BitchatHistoryStore& store, BitchatHistoryPurpose purpose,
                                                 std::string messageId, std::shared_ptr<PreparedBitchatImage> image,
                                                 std::string fingerprint, bool outgoing);
    static SharedResult<std::optional<BitchatStoredImage>> readImage(BitchatHistoryStore& store, BitchatMediaKey key,
                                                                     BitchatHistoryPurpose purpose);
};

}  // namespace ulvox::bitchat
