// PortableFileAdmission: how a picked file becomes an outgoing file
// message. Inside the peer's file-history gate it checks the peer and the
// route for the file's size, prepares the file (pictures re-encoded, video
// location removed), stores the bytes in the attachment store, stores the
// message with its outbox record and hands it to the first attempt. Until
// the message is stored nothing of a failed admission stays behind: the
// stored copy is deleted whatever the failure.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <QCoroFwd>

#include "ulvox_protocol/bytes.h"
#include "ulvoxen_app/model/message.h"
#include "ulvoxen_app/model/message_admission.h"

namespace ulvox {

class AttachmentSource;
class FileHistoryOperation;
class PortableFileSending;

// An already prepared and stored copy sent again (an expired deferred file).
struct PortableFileReplay {
    std::string fileHash;
    std::int64_t fileSize = 0;
    std::optional<bool> videoSafe;
};

struct PortableFileOptions {
    bool allowVideoMetadata = false;
    AdmissionCheck canAdmit;
    std::optional<Message> draft;
    bool imageHint = false;
    // Releases a temporary copy of the source; its failure is only logged.
    std::function<QCoro::Task<void>()> releaseSource;
    bool waitForTransmission = true;
    std::optional<PortableFileReplay> replay;
};

class PortableFileAdmission {
public:
    static constexpr const char* kClosedDuringPreparation = "Messaging closed during preparation";
    static constexpr const char* kClosedDuringStorage = "Messaging closed during attachment storage";
    static constexpr const char* kSizeChanged = "Prepared attachment size changed";
    static constexpr const char* kBytesChanged = "Prepared attachment bytes changed";
    static constexpr const char* kTooLarge = "File too large";
    static constexpr const char* kChangedDuringPreparation = "Attachment changed during preparation";
    static constexpr const char* kDeferredAttempt = "Deferred file attempt retained in outbox (";

    explicit PortableFileAdmission(PortableFileSending& sending) : m_sending(sending) {}

    // The stored file message in its latest state. StateError "Messaging is
    // closed" once the service closed; every failure of the admission and of
    // an awaited first attempt reaches the caller.
    QCoro::Task<Message> sendPortableFile(std::shared_ptr<const AttachmentSource> file, std::string peer,
                                          std::string peerName, PortableFileOptions options);
    QCoro::Task<Message> admitPortableFile(FileHistoryOperation& operation,
                                           std::shared_ptr<const AttachmentSource> file, std::string peer,
                                           std::string peerName, PortableFileOptions options);

private:
    struct Run;
    QCoro::Task<bool> laneAnswer(Run& run);
    QCoro::Task<Message> admit(Run& run, std::shared_ptr<const AttachmentSource> file, std::string peerName);
    QCoro::Task<Message> storeAndSend(Run& run, std::shared_ptr<const AttachmentSource> prepared, std::int64_t size,
                                      bool video, std::optional<Bytes> bytes, std::optional<bool> videoSafe,
                                      std::string peerName);
    QCoro::Task<void> discardCopy(std::string uniqueId, std::string path);
    void startFirstAttempt(Message stored, std::optional<Bytes> bytes, std::string digest);

    PortableFileSending& m_sending;
};

}  // namespace ulvox
