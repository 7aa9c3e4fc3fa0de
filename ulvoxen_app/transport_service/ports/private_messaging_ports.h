// What the application asks of private messaging: sending texts and files,
// the streams of stored private messages, read acknowledgements and the
// message service's hold over an erasure of the private file history.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <QCoroFwd>

#include "ulvoxen_app/model/message_admission.h"

namespace ulvox {

class AttachmentSource;
class PrivateMessageStream;
struct Message;

// How sendMessage hands a text on besides its text and addressee.
struct PrivateTextSend {
    // The outgoing message as the caller shows it while it is sent; its
    // unique id, time, quote, express code and location are kept.
    std::shared_ptr<const Message> draft;
    AdmissionCheck canAdmit;
    bool requestConversation = false;
    // Called when the text does not fit the private internet's size limit.
    std::function<void()> onInternetSizeLimit;
};

struct PortableFileSend {
    bool imageHint = false;
    bool allowVideoMetadata = false;
    // Releases a temporary copy of the source once it is no longer read.
    std::function<QCoro::Task<void>()> releaseSource;
};

// FIXME: the seam of the private messaging service; the service itself
// implements it once it lands, and until then each test hands in its own.
class MessageService {
public:
    using ErasureBody = std::function<QCoro::Task<void>()>;

    virtual ~MessageService() = default;

    // Runs `body` as an erasure of the file history gate, so that file
    // transfers hold back while it runs; its failure comes out of it.
    virtual QCoro::Task<void> duringFileHistoryErasure(ErasureBody body) = 0;

    // Stores the text as an outgoing message and transmits it: the stored
    // message (status failed when storing failed), or none when the service
    // is closed, the addressee empty, the text blank or too long, or a
    // quote or translation request does not fit.
    virtual QCoro::Task<std::optional<Message>> sendMessage(std::string text, std::string addressee,
                                                            std::string addresseeName, PrivateTextSend options) = 0;
    // Stores and sends a file message; fails with the file's preparation or
    // delivery error (see app_errors.h), or StateError "Messaging is closed".
    virtual QCoro::Task<void> sendPortableFile(std::shared_ptr<const AttachmentSource> source, std::string addressee,
                                               std::string addresseeName, PortableFileSend options) = 0;

    // Each newly received private message, after it is stored.
    virtual PrivateMessageStream& incomingMessages() = 0;
    // Each stored private message whose content or status changed, the
    // outgoing ones included.
    virtual PrivateMessageStream& updatedMessages() = 0;
};

// FIXME: the seam of the acknowledgement service; it implements this once it
// lands.
class AckService {
public:
    virtual ~AckService() = default;
    // Sends the signed read acknowledgement of an incoming message.
    virtual QCoro::Task<void> sendReadAck(Message message) = 0;
};

}  // namespace ulvox
