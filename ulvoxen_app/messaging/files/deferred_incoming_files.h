// DeferredIncomingFiles: the message service's side of files a contact
// sealed to this device's deferred prekeys while no session existed. An
// opened offer is staged in the deferred file inbox and stored as a file
// message waiting for its file, in the same transaction as the offer's
// record and the consumed prekey's proof; a repeated offer brings the file
// back to where it stood; each sealed part is opened with the file's
// transfer key and applied to the incoming file road, whose completing
// transaction moves the record to finishing; and recovery stops what may no
// longer be received (a sender no longer a contact, a file past its day, an
// erased history) and finishes what was left finishing.
//
// Every step runs as owned incoming work inside the sender's file-history
// gate and on the file's chain, so the parts of one file are applied one at
// a time and an erasure ends them.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <QCoroFwd>

#include "ulvox_protocol/bytes.h"
#include "ulvoxen_app/model/message.h"
#include "ulvoxen_app/transport_service/core/transport_deferred_stores.h"

namespace ulvox {

class DeferredFileInbox;
class FileHistoryOperation;
class PrivateFiles;
struct DeferredIncomingFile;

class DeferredIncomingFiles {
public:
    static constexpr const char* kOfferUnavailable = "Original protected offer unavailable";
    static constexpr const char* kOfferChanged = "Original protected offer changed";
    static constexpr const char* kFinishRequired = "Original finish proof required";
    static constexpr std::int64_t kLargeFileBytes = 33'554'432;
    static constexpr std::int64_t kFastFileBytes = 262'144;

    // Decrypts a sealed media packet with the file's transfer key.
    using OpenStep = std::function<Bytes(const SecretBytes& transferKey)>;

    explicit DeferredIncomingFiles(PrivateFiles& files);

    QCoro::Task<void> receiveOffer(std::string sender, transport::DeferredFileOfferAdmission& offer,
                                   transport::DeferredCheck fileCurrent, std::shared_ptr<DeferredFileInbox> inbox,
                                   std::string senderPublicId);
    QCoro::Task<void> repeatOffer(std::string sender, std::string uniqueId, std::string fileId,
                                  transport::DeferredCheck fileCurrent, std::shared_ptr<DeferredFileInbox> inbox,
                                  std::string senderPublicId);
    // `packet` is the received media packet; `digest` the lower-case hex
    // SHA-256 of it; `fast` whether it came directly or over a fast lane.
    QCoro::Task<void> receivePart(std::string sender, Bytes packet, std::string digest,
                                  transport::DeferredCheck fileCurrent, bool direct, transport::DeferredCheck fast,
                                  std::shared_ptr<DeferredFileInbox> inbox, OpenStep open, std::string senderPublicId);
    // Stops every file not kept: a sender `permitted` refuses, a file past
    // its lifetime or stopping, a cancelled message; with `erase` every
    // unfinished file. A finishing file is finished instead.
    QCoro::Task<void> recover(std::shared_ptr<DeferredFileInbox> inbox,
                              std::function<bool(const std::string& senderPublicId)> permitted, bool erase = false);

    // A received file message from `sender` to this device whose size and
    // digest are the record's.
    static bool sameDeferredFile(const Message& message, const std::string& sender, const DeferredIncomingFile& file,
                                 const std::string& ownDeviceId);

private:
    QCoro::Task<void> applyPart(std::string sender, Bytes packet, std::string digest,
                                transport::DeferredCheck fileCurrent, bool direct, transport::DeferredCheck fast,
                                std::shared_ptr<DeferredFileInbox> inbox, OpenStep open, std::string senderPublicId,
                                FileHistoryOperation& operation);
    QCoro::Task<void> sendDeliveredAgain(const Message& message);
    std::string ownDeviceId() const;

    PrivateFiles& m_files;
};

}  // namespace ulvox
