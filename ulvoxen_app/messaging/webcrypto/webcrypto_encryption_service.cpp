// Legacy pairwise encryption over OpenSSL: P-256 key pairs and ECDH, and
// AES-256-GCM for the message texts.
#include "ulvoxen_app/messaging/webcrypto/webcrypto_encryption_service.h"

#include <array>
#include <optional>

#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <nlohmann/json.hpp>

#include "ulvox_protocol/crypto.h"
#include "ulvox_protocol/encoding.h"

namespace ulvox {

namespace {

// Holds one P-256 key pair for this device and one AES-256 key for each peer device. initialize
// makes the pair and getPublicKeyJwk gives out its public half; deriveSharedKey checks a peer's
// public key and stores the agreed secret under the device id. encryptMessage and decryptMessage
// then look that secret up and throw if there is none, so the calls have to come in this order. A
// sealed message is base64 over nonce, cipher text and tag, in that sequence.
constexpr const char* kCurveName = "prime256v1";
// A P-256 coordinate is a 256-bit number, so 32 bytes hold any of them.
constexpr std::size_t kCoordinateBytes = 32;

// Frees an OpenSSL object with its own free function.
template <auto Free>
struct OpenSslFree {
    // unique_ptr calls its deleter only for a pointer that is not null, so no check is needed
    // here.
    template <typename T>
    void operator()(T* object) const {
        Free(object);
    }
};

using Pkey = std::unique_ptr<EVP_PKEY, OpenSslFree<EVP_PKEY_free>>;
using PkeyContext = std::unique_ptr<EVP_PKEY_CTX, OpenSslFree<EVP_PKEY_CTX_free>>;
using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, OpenSslFree<EVP_CIPHER_CTX_free>>;
using Bignum = std::unique_ptr<BIGNUM, OpenSslFree<BN_free>>;
using ParamBuild = std::unique_ptr<OSSL_PARAM_BLD, OpenSslFree<OSSL_PARAM_BLD_free>>;
using Params = std::unique_ptr<OSSL_PARAM, OpenSslFree<OSSL_PARAM_free>>;

using Coordinates = std::pair<Bytes, Bytes>;

// The point's x and y, each 32 bytes big-endian, left-padded with zeros.
std::optional<Coordinates> publicCoordinates(EVP_PKEY* key) {
    // Must start as null: OpenSSL then allocates the number itself and the caller has to free it.
    BIGNUM* rawX = nullptr;
    BIGNUM* rawY = nullptr;
    const bool gotX = EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_EC_PUB_X, &rawX) == 1;
    // Ownership is taken before success is checked, so x is freed even when the lookup of y fails.
    Bignum x(rawX);
    const bool gotY = EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_EC_PUB_Y, &rawY) == 1;
    Bignum y(rawY);
    if (!gotX || !gotY) return std::nullopt;
    Coordinates result{Bytes(kCoordinateBytes), Bytes(kCoordinateBytes)};
    // Returns the padded length, or -1 if the number does not fit. A coordinate with 31
    // significant bytes comes out as one zero byte followed by those 31.
    if (BN_bn2binpad(x.get(), result.first.data(), kCoordinateBytes) != static_cast<int>(kCoordinateBytes) ||
        BN_bn2binpad(y.get(), result.second.data(), kCoordinateBytes) != static_cast<int>(kCoordinateBytes)) {
        return std::nullopt;
    }
    return result;
}

// A public key from its compressed encoding; OpenSSL refuses an x that has
// no point on the curve.
Pkey publicKeyFromCompressed(const Bytes& encoded) {
    ParamBuild build(OSSL_PARAM_BLD_new());
    if (!build) return {};
    // The builder keeps only pointers to these values until the parameters are made below, so
    // encoded has to outlive that step. The 0 lets OpenSSL measure the curve name itself.
    if (OSSL_PARAM_BLD_push_utf8_string(build.get(), OSSL_PKEY_PARAM_GROUP_NAME, kCurveName, 0) != 1 ||
        OSSL_PARAM_BLD_push_octet_string(build.get(), OSSL_PKEY_PARAM_PUB_KEY, encoded.data(), encoded.size()) != 1) {
        return {};
    }
    Params params(OSSL_PARAM_BLD_to_param(build.get()));
    PkeyContext context(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
    if (!params || !context || EVP_PKEY_fromdata_init(context.get()) != 1) return {};
    // Filled in by OpenSSL on success and then owned by the returned Pkey. Every failure in this
    // function gives an empty one instead of throwing.
    EVP_PKEY* raw = nullptr;
    if (EVP_PKEY_fromdata(context.get(), &raw, EVP_PKEY_PUBLIC_KEY, params.get()) != 1) return {};
    return Pkey(raw);
}

// Standard base64 decoding of base64url text whose padding may be missing.
Bytes decodeCoordinate(const nlohmann::json& object, const char* name) {
    const auto found = object.find(name);
    if (found == object.end() || !found->is_string()) throw FormatError("Invalid point");
    // A copy, because padding is added to it. 32 bytes make 43 characters without padding; 43 % 4
    // is 3, so one equals sign brings the text to 44.
    std::string text = found->get<std::string>();
    while (text.size() % 4 != 0) text.push_back('=');
    Bytes bytes = base64Decode(text);
    // A coordinate with its leading zeros dropped is refused, not padded: the encoding has to hold
    // all 32 bytes.
    if (bytes.size() != kCoordinateBytes) throw FormatError("Invalid point");
    return bytes;
}

// A missing member and one that is not a string both count as no match, so odd input does not
// raise a JSON type error here.
bool hasText(const nlohmann::json& object, const char* name, const char* expected) {
    const auto found = object.find(name);
    return found != object.end() && found->is_string() && found->get<std::string>() == expected;
}

}  // namespace

// The service's own exceptions give their bare text; any other exception gives what().
std::string describeLegacyFailure(const std::exception& error) {
    if (const auto* encryption = dynamic_cast<const WebCryptoEncryptionException*>(&error)) return encryption->text();
    return error.what();
}

// Defined here and not in the header, so users of the class need no OpenSSL types.
struct WebCryptoEncryptionService::KeyPair {
    Pkey key;
    Coordinates publicPoint;
};

WebCryptoEncryptionService::WebCryptoEncryptionService() = default;
// Has to stand after KeyPair is complete, because destroying the unique_ptr to it needs the full
// type.
WebCryptoEncryptionService::~WebCryptoEncryptionService() = default;

void WebCryptoEncryptionService::initialize() {
    // A second call keeps the existing pair. A new one would no longer match the public key
    // already given out or the secrets derived from it.
    if (m_keys) return;
    // OpenSSL's own generator seeds itself from the system; the key never
    // depends on a generator this code seeds by hand.
    Pkey key(EVP_EC_gen(kCurveName));
    if (!key) throw WebCryptoEncryptionException("Key generation failed");
    auto point = publicCoordinates(key.get());
    if (!point) throw WebCryptoEncryptionException("Key generation failed");
    // Stored only once both the key and its point are at hand, so isInitialized never reports a
    // half-made pair.
    m_keys = std::make_unique<KeyPair>(KeyPair{std::move(key), std::move(*point)});
}

bool WebCryptoEncryptionService::isInitialized() const { return m_keys != nullptr; }

std::string WebCryptoEncryptionService::getPublicKeyJwk() const {
    if (!m_keys) throw WebCryptoEncryptionException(kNotInitialized);
    // Written by hand so that the keys keep this order on the wire.
    return R"({"kty":"EC","crv":"P-256","x":")" + base64UrlEncode(m_keys->publicPoint.first) + R"(","y":")" +
           base64UrlEncode(m_keys->publicPoint.second) + R"(","ext":true})";
}

// Replaces an earlier secret for the device only when every check has passed; after a failure the
// earlier one is still in place.
void WebCryptoEncryptionService::deriveSharedKey(const std::string& deviceId, const std::string& publicKeyJwk) {
    if (!m_keys) throw WebCryptoEncryptionException(kNotInitialized);
    try {
        // With exceptions switched off, broken JSON comes back as a discarded value and takes the
        // same error as an unsupported key.
        const auto object = nlohmann::json::parse(publicKeyJwk, nullptr, false);
        if (object.is_discarded() || !object.is_object() || !hasText(object, "kty", "EC") ||
            !hasText(object, "crv", "P-256")) {
            throw FormatError("Unsupported public key");
        }
        const Bytes x = decodeCoordinate(object, "x");
        const Bytes y = decodeCoordinate(object, "y");

        Bytes compressed;
        compressed.reserve(1 + kCoordinateBytes);
        // In a compressed point the first byte gives the parity of y: 2 for even, 3 for odd. A y
        // ending in 0x07 is odd, so the encoding is 3 followed by the 32 bytes of x.
        compressed.push_back((y.back() & 1U) != 0 ? 3 : 2);
        compressed.insert(compressed.end(), x.begin(), x.end());
        Pkey peer = publicKeyFromCompressed(compressed);
        // OpenSSL works out y from x and the parity. The y that was sent must equal this result,
        // or the point is not on the curve.
        const auto point = peer ? publicCoordinates(peer.get()) : std::nullopt;
        // The comparison through base64url is a comparison of the bytes.
        if (!point || point->first != x || point->second != y) throw FormatError("Public key is not on P-256");
        // A peer that presents this device's own public key is refused.
        if (*point == m_keys->publicPoint) throw FormatError("Invalid peer public key");

        // The first derive call has no buffer and only reports the length, which must equal the
        // key size before anything is written.
        PkeyContext context(EVP_PKEY_CTX_new(m_keys->key.get(), nullptr));
        std::size_t length = 0;
        if (!context || EVP_PKEY_derive_init(context.get()) != 1 ||
            EVP_PKEY_derive_set_peer(context.get(), peer.get()) != 1 ||
            EVP_PKEY_derive(context.get(), nullptr, &length) != 1 || length != kKeyBytes) {
            throw FormatError("Key agreement failed");
        }
        // The agreed secret is used as the AES key as it stands, with no further derivation, so
        // the other side has to do the same to read the messages.
        SecretBytes shared(kKeyBytes);
        if (EVP_PKEY_derive(context.get(), shared.data(), &length) != 1 || length != kKeyBytes) {
            throw FormatError("Key agreement failed");
        }
        m_sharedKeys.insert_or_assign(deviceId, std::move(shared));
    } catch (const WebCryptoEncryptionException&) {
        // Passed on unchanged, so the key exchange prefix below is put only on other errors.
        throw;
    } catch (const std::exception& error) {
        throw WebCryptoEncryptionException(std::string(kInvalidKeyExchange) + error.what());
    }
}

bool WebCryptoEncryptionService::hasSharedKey(const std::string& deviceId) const {
    return m_sharedKeys.contains(deviceId);
}

// Removing a device that has no key does nothing.
void WebCryptoEncryptionService::removeSharedKey(const std::string& deviceId) { m_sharedKeys.erase(deviceId); }

// The reference points into the map and ends when the device's key is removed or replaced, so
// callers use it within one call and do not keep it.
const SecretBytes& WebCryptoEncryptionService::sharedKey(const std::string& deviceId) const {
    const auto found = m_sharedKeys.find(deviceId);
    if (found == m_sharedKeys.end()) throw WebCryptoEncryptionException(kNoSharedKey + deviceId);
    return found->second;
}

std::string WebCryptoEncryptionService::encryptMessage(const std::string& text, const std::string& deviceId) const {
    const SecretBytes& key = sharedKey(deviceId);
    // A new nonce for each message: GCM loses its protection when a nonce is used twice with the
    // same key.
    const Bytes nonce = crypto::randomBytes(kNonceBytes);
    // GCM adds no padding, so the cipher text is as long as the text and the total size is known
    // beforehand. An empty text gives just nonce and tag.
    Bytes sealed(kNonceBytes + text.size() + kTagBytes);
    std::copy(nonce.begin(), nonce.end(), sealed.begin());
    CipherContext context(EVP_CIPHER_CTX_new());
    int written = 0;
    int finalWritten = 0;
    // The order matters and the chain stops at the first failure. The nonce length is set before
    // key and nonce are given, and the tag can be read only after the final step.
    const bool ok =
        context && EVP_EncryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
        EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceBytes, nullptr) == 1 &&
        EVP_EncryptInit_ex(context.get(), nullptr, nullptr, key.data(), nonce.data()) == 1 &&
        EVP_EncryptUpdate(context.get(), sealed.data() + kNonceBytes, &written,
                          reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size())) == 1 &&
        EVP_EncryptFinal_ex(context.get(), sealed.data() + kNonceBytes + written, &finalWritten) == 1 &&
        EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_GET_TAG, kTagBytes,
                            sealed.data() + kNonceBytes + text.size()) == 1;
    if (!ok) throw WebCryptoEncryptionException("Encryption failed");
    return base64Encode(sealed);
}

std::string WebCryptoEncryptionService::decryptMessage(const std::string& cipherText,
                                                       const std::string& deviceId) const {
    const SecretBytes& key = sharedKey(deviceId);
    // Every way a cipher text can be wrong reads the same to the sender:
    // the text did not authenticate.
    const auto sealed = tryBase64Decode(cipherText);
    // Exactly nonce plus tag is allowed and stands for an empty message. Anything shorter has to
    // stop here, or the unsigned subtraction below would wrap around.
    if (!sealed || sealed->size() < kNonceBytes + kTagBytes) {
        throw WebCryptoEncryptionException(AuthenticationError::kMessage);
    }
    const std::size_t bodySize = sealed->size() - kNonceBytes - kTagBytes;
    std::array<unsigned char, kTagBytes> tag{};
    // Copied out because OpenSSL takes the tag through a non-const pointer, while sealed is const.
    std::copy_n(sealed->data() + kNonceBytes + bodySize, kTagBytes, tag.data());
    std::string plain(bodySize, '\0');
    CipherContext context(EVP_CIPHER_CTX_new());
    int written = 0;
    int finalWritten = 0;
    // The update step writes plain text before it has been authenticated; only the final step
    // compares the tag. Nothing in plain may be used until the whole chain has succeeded.
    const bool ok = context && EVP_DecryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
                    EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceBytes, nullptr) == 1 &&
                    EVP_DecryptInit_ex(context.get(), nullptr, nullptr, key.data(), sealed->data()) == 1 &&
                    EVP_DecryptUpdate(context.get(), reinterpret_cast<unsigned char*>(plain.data()), &written,
                                      sealed->data() + kNonceBytes, static_cast<int>(bodySize)) == 1 &&
                    EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_TAG, kTagBytes, tag.data()) == 1 &&
                    EVP_DecryptFinal_ex(context.get(), reinterpret_cast<unsigned char*>(plain.data()) + written,
                                        &finalWritten) == 1;
    // A text that authenticates but is not valid UTF-8 is refused too. The buffer may already hold
    // decrypted bytes, so it is wiped before the throw.
    if (!ok || !isValidUtf8(plain)) {
        wipeMemory({reinterpret_cast<std::uint8_t*>(plain.data()), plain.size()});
        throw WebCryptoEncryptionException(AuthenticationError::kMessage);
    }
    return plain;
}

// Hashes the bytes of the text as they are, without any key, so equal texts give the same 64 hex
// digits on every device.
std::string WebCryptoEncryptionService::generateMessageHash(const std::string& text) const {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    return hexEncode(crypto::sha256(ByteView(bytes, text.size())));
}

}  // namespace ulvox
