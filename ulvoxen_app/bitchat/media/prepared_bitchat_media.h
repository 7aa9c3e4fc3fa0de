// Prepared Bitchat media: a picked or received image or voice note turned
// into a re-encoded, inspected file of bounded size, bound to the purpose it
// was prepared for. PreparedBitchatImage holds a JPEG of at most 448 x 448
// pixels and 524,288 bytes, PreparedBitchatVoice AAC audio in MP4 of at most
// 1,048,576 bytes; both are made only by their prepare operations and are
// usable (packet, budget) while their purpose holds. Every holder retires
// a prepared file when it is done with it.
//
// PreparedBitchatImageData keeps a prepared image's content without its
// purpose, so a draft can outlive the screen that prepared it and be
// borrowed again under a new purpose.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <QCoroTask>

#include "ulvox_protocol/bitchat/bitchat_media.h"
#include "ulvox_protocol/bitchat/bitchat_records.h"
#include "ulvox_protocol/bytes.h"
#include "ulvox_protocol/social/social_profile_action.h"
#include "ulvoxen_app/media/media_optimization_service.h"

namespace ulvox {
class AttachmentSource;
}

namespace ulvox::bitchat {

// The media optimization step a preparation hands its source to, for the
// purpose bitchatImage (compact, as a picture) or bitchatVoice.
using BitchatMediaOptimizer = std::function<QCoro::Task<std::shared_ptr<const AttachmentSource>>(
    std::shared_ptr<const AttachmentSource> source, AttachmentPurpose purpose)>;
// The service's preparation; the service must outlive the preparations.
BitchatMediaOptimizer bitchatMediaOptimizer(MediaOptimizationService& service);

class PreparedBitchatFile {
public:
    static constexpr std::int64_t kMaxImageBytes = 524'288;
    static constexpr std::int64_t kMaxImageSide = 448;
    static constexpr std::int64_t kMaxVoiceBytes = 1'048'576;

    virtual ~PreparedBitchatFile() = default;
    PreparedBitchatFile(const PreparedBitchatFile&) = delete;
    PreparedBitchatFile& operator=(const PreparedBitchatFile&) = delete;

    const std::string& fileName() const { return m_fileName; }
    virtual BitchatMediaKind kind() const = 0;
    virtual ByteView bytes() const = 0;
    // Latches false once the purpose ended.
    virtual bool current() = 0;
    // The file packet of the bytes; the retired exception of the class once
    // not current.
    virtual BitchatFilePacket packet() = 0;
    // BitchatImageTooLarge or BitchatVoiceTooLarge when the bytes exceed the
    // budget of a link with those frame bytes.
    virtual void requireBudget(bool privateTransfer, std::int64_t frameBytes) = 0;
    // Ends the purpose; answers true.
    virtual bool retire() = 0;

protected:
    explicit PreparedBitchatFile(std::string fileName) : m_fileName(std::move(fileName)) {}

private:
    std::string m_fileName;
};

class PreparedBitchatImage;

struct PreparedBitchatImageData {
    BitchatImageClip clip;
    std::string fileName;

    // The same image under a new purpose; BitchatImagePreparationRetired when
    // that purpose does not hold at once.
    std::shared_ptr<PreparedBitchatImage> borrow(std::function<bool()> check) const;
};

class PreparedBitchatImage final : public PreparedBitchatFile {
public:
    // BitchatImagePreparationRetired when the purpose ends before the
    // result (it wins over every other outcome of a later step);
    // ImagePreparationException when the service's file is empty, above
    // 524,288 bytes, read short, not a JPEG or above 448 pixels on a side;
    // the inspection's and the file packet's format errors.
    static QCoro::Task<std::shared_ptr<PreparedBitchatImage>> prepare(std::function<bool()> purpose,
                                                                      std::string fileName,
                                                                      BitchatMediaOptimizer optimizer,
                                                                      std::shared_ptr<const AttachmentSource> source);

    const BitchatImageClip& clip() const { return m_clip; }
    BitchatMediaKind kind() const override { return BitchatMediaKind::image; }
    ByteView bytes() const override { return m_clip.bytes(); }
    bool current() override { return m_token->current(); }
    BitchatFilePacket packet() override;
    void requireBudget(bool privateTransfer, std::int64_t frameBytes) override;
    bool retire() override;
    // The content without the purpose; BitchatImagePreparationRetired once
    // not current.
    PreparedBitchatImageData captureData();

private:
    friend struct PreparedBitchatImageData;
    PreparedBitchatImage(BitchatImageClip clip, std::string fileName, std::shared_ptr<SocialProfileAction> token);
    void check();

    BitchatImageClip m_clip;
    std::shared_ptr<SocialProfileAction> m_token;
};

// The purpose of a voice note: the caller's callback, latched.
class VoicePreparationPurpose {
public:
    explicit VoicePreparationPurpose(std::function<bool()> purpose) : m_purpose(std::move(purpose)) {}

    // False once retired; a false answer or an exception of the callback
    // retires it, and so does a callback that retired it meanwhile.
    bool current();
    // BitchatVoicePreparationRetired unless current.
    void check();
    void retire() { m_retired = true; }

private:
    std::function<bool()> m_purpose;
    bool m_retired = false;
};

class PreparedBitchatVoice final : public PreparedBitchatFile {
public:
    // BitchatVoicePreparationRetired when the purpose ends first;
    // AudioPreparationException for a file that is empty, above 1,048,576
    // bytes or read short; the AAC inspection's and the file packet's
    // format errors.
    static QCoro::Task<std::shared_ptr<PreparedBitchatVoice>> prepare(std::function<bool()> purpose,
                                                                      std::string fileName,
                                                                      BitchatMediaOptimizer optimizer,
                                                                      std::shared_ptr<const AttachmentSource> source);

    const BitchatVoiceClip& clip() const { return m_clip; }
    BitchatMediaKind kind() const override { return BitchatMediaKind::voice; }
    ByteView bytes() const override { return m_clip.bytes(); }
    bool current() override { return m_purpose->current(); }
    BitchatFilePacket packet() override;
    void requireBudget(bool privateTransfer, std::int64_t frameBytes) override;
    bool retire() override;

private:
    PreparedBitchatVoice(BitchatVoiceClip clip, std::string fileName, std::shared_ptr<VoicePreparationPurpose> purpose);

    BitchatVoiceClip m_clip;
    std::shared_ptr<VoicePreparationPurpose> m_purpose;
};

// New media file names: "img_" or "voice_", a version 4 UUID from `random`
// (16 bytes per call), and ".jpg" or ".m4a".
using BitchatRandomBytes = std::function<Bytes(std::size_t count)>;
std::string createBitchatImageFileName(const BitchatRandomBytes& random = {});
std::string createBitchatVoiceFileName(const BitchatRandomBytes& random = {});

}  // namespace ulvox::bitchat
