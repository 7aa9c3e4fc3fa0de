// WebCryptoEncryptionService: the pairwise encryption that old nearby peers
// without a mesh identity still speak. Each launch makes a P-256 key pair;
// a peer's public key arrives as a JWK text in a "KEY_EXCHANGE:" message,
// the ECDH product's x coordinate becomes the peer's AES-256-GCM key, and
// every message text travels as base64(nonce | cipher text | tag). Nothing
// of it is stored: keys die with the process.
//
// It also gives the message digest that the history stores with each row.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "ulvox_protocol/bytes.h"
#include "ulvox_protocol/errors.h"

namespace ulvox {

// Every failure of the legacy encryption. what() is the bare message; the
// text form, as reports show it, carries the type's name in front.
class WebCryptoEncryptionException : public Error {
public:
    using Error::Error;
    std::string text() const { return std::string(kPrefix) + what(); }
    static constexpr const char* kPrefix = "WebCryptoEncryptionException: ";
};

// A failure as reports show it: the legacy encryption's own failures in
// their text form, any other by its message.
std::string describeLegacyFailure(const std::exception& error);

class WebCryptoEncryptionService {
public:
    static constexpr const char* kNotInitialized = "Encryption service not initialized";
    static constexpr const char* kNoSharedKey = "No shared key found for device: ";
    static constexpr const char* kInvalidKeyExchange = "Invalid key exchange: ";
    static constexpr std::size_t kNonceBytes = 12;
    static constexpr std::size_t kTagBytes = 16;
    static constexpr std::size_t kKeyBytes = 32;

    WebCryptoEncryptionService();
    virtual ~WebCryptoEncryptionService();
    WebCryptoEncryptionService(const WebCryptoEncryptionService&) = delete;
    WebCryptoEncryptionService& operator=(const WebCryptoEncryptionService&) = delete;

    // Makes the launch's key pair once; later calls find it made. Key
    // generation takes microseconds, so it runs in place.
    void initialize();
    bool isInitialized() const;

    // The public key as a JWK text: "kty", "crv", "x", "y", "ext", in that
    // order.
    std::string getPublicKeyJwk() const;
    // Derives and stores the device's key from its public-key text,
    // replacing an earlier one; "Invalid key exchange: " and the cause for
    // a text that is no usable P-256 point.
    void deriveSharedKey(const std::string& deviceId, const std::string& publicKeyJwk);
    bool hasSharedKey(const std::string& deviceId) const;
    void removeSharedKey(const std::string& deviceId);

    std::string encryptMessage(const std::string& text, const std::string& deviceId) const;
    std::string decryptMessage(const std::string& cipherText, const std::string& deviceId) const;

    // Lower-case hexadecimal SHA-256 of the text's UTF-8 bytes. Virtual so
    // that tests of the history can stamp a readable digest.
    virtual std::string generateMessageHash(const std::string& text) const;

private:
    struct KeyPair;
    const SecretBytes& sharedKey(const std::string& deviceId) const;

    std::unique_ptr<KeyPair> m_keys;
    std::map<std::string, SecretBytes> m_sharedKeys;
};

}  // namespace ulvox
