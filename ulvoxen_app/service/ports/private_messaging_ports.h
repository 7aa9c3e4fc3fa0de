// What the application core asks of private messaging: the message
// service's hold over an erasure of the private file history, and the
// digest the encryption service gives a message's text.
#pragma once

#include <functional>
#include <string>

#include <QCoroFwd>

namespace ulvox {

class MessageService {
public:
    using ErasureBody = std::function<QCoro::Task<void>()>;

    virtual ~MessageService() = default;

    // Runs `body` as an erasure of the file history gate, so that file
    // transfers hold back while it runs; its failure comes out of it.
    virtual QCoro::Task<void> duringFileHistoryErasure(ErasureBody body) = 0;
};

class WebCryptoEncryptionService {
public:
    virtual ~WebCryptoEncryptionService() = default;

    // Lower-case hexadecimal SHA-256 of the text's UTF-8 bytes.
    virtual std::string generateMessageHash(const std::string& text) const = 0;
};

}  // namespace ulvox
