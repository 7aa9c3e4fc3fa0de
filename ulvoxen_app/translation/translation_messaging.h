// What the exchange of packs between contacts needs of private messaging and
// its history: who may exchange packs, sending a request text and a pack file,
// reading a received pack back from its stored message, and re-reading a
// stored message. The application binds it to the message service.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include <QCoroFwd>

#include "ulvox_protocol/groups/translation_request.h"
#include "ulvoxen_app/model/message.h"

namespace ulvox {

class ByteStream;

class TranslationMessaging {
public:
    using Check = std::function<bool()>;
    using Consumer = std::function<QCoro::Task<void>(ByteStream& chunks, Check mayRead)>;

    virtual ~TranslationMessaging() = default;

    // Messaging is open, the user may communicate now and the peer may exchange files.
    virtual bool canExchangeTranslationPack(const std::string& peer) const = 0;
    // The stored request message, or none when nothing was sent.
    virtual QCoro::Task<std::optional<Message>> sendTranslationRequest(std::string text, std::string peer,
                                                                       std::string peerName,
                                                                       TranslationRequest request,
                                                                       Check canAdmit) = 0;
    // Stores and sends the file as a portable private file, without waiting
    // for its transmission.
    virtual QCoro::Task<std::optional<Message>> sendPackFile(std::string path, std::string fileName, std::string peer,
                                                             std::string peerName, Check canAdmit) = 0;
    // Re-reads the stored file message and hands its bytes to consume while
    // it is still the same received file from a sender still allowed.
    virtual QCoro::Task<void> withReceivedTranslationPack(Message message, Check canAdmit, Consumer consume) = 0;
    // The stored private message between this device and the peer.
    virtual QCoro::Task<std::optional<Message>> storedPrivateMessage(std::string peer, std::string uniqueId) = 0;
    virtual bool showsPrivateMessage(const Message& message) const = 0;
};

}  // namespace ulvox
