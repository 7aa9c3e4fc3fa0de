// The secp256k1 operations private internet stands on: x-only public keys,
// the shared x coordinate NIP-44 needs, and BIP-340 Schnorr signatures.
// `PrivateInternetCurve` is what the protocol code uses; `NativeCurve` runs
// it over the six native functions the shell exports, found by the
// application at start-up and handed in as a table.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>

#include "ulvox_protocol/bytes.h"

namespace ulvox::private_internet {

inline constexpr const char* kPrivateCurveUnavailable = "Private curve is unavailable";
inline constexpr const char* kInvalidCurveInputLength = "Invalid private curve input length";
inline constexpr const char* kInvalidCurveInput = "Invalid private curve input";

class PrivateInternetCurve {
public:
    virtual ~PrivateInternetCurve() = default;
    // The 32-byte x-only public key of a 32-byte secret.
    virtual Bytes publicKey(ByteView secret) const = 0;
    // The 32-byte x coordinate of secret times the even-y point of the key.
    virtual SecretBytes sharedX(ByteView secret, ByteView publicKey) const = 0;
    // A 64-byte signature of any message with 32 bytes of auxiliary randomness.
    virtual Bytes sign(ByteView message, ByteView secret, ByteView auxiliary) const = 0;
    // False for a wrong signature and for a signature or key of the wrong size.
    virtual bool verify(ByteView message, ByteView signature, ByteView publicKey) const = 0;
};

// The C signatures of the native functions; a result of 1 is success.
struct NativeCurveFunctions {
    void* (*open)(const std::uint8_t* seed) = nullptr;
    void (*close)(void* context) = nullptr;
    int (*publicKey)(void* context, const std::uint8_t* secret, std::uint8_t* output) = nullptr;
    int (*sharedX)(void* context, const std::uint8_t* secret, const std::uint8_t* publicKey,
                   std::uint8_t* output) = nullptr;
    int (*sign)(void* context, const std::uint8_t* message, std::size_t length, const std::uint8_t* secret,
                const std::uint8_t* auxiliary, std::uint8_t* output) = nullptr;
    int (*verify)(void* context, const std::uint8_t* message, std::size_t length, const std::uint8_t* publicKey,
                  const std::uint8_t* signature) = nullptr;
};

// Fills its span from a secure random source.
using CurveRandomSource = std::function<void(std::span<std::uint8_t>)>;

// The curve over the native functions. Every buffer handed to them is one
// block of secure memory made, wiped and freed within the call; the context
// belongs to the curve and is closed when it is destroyed.
class NativeCurve final : public PrivateInternetCurve {
public:
    // ArgumentError when a function is missing; StateError
    // kPrivateCurveUnavailable when the open function gives no context. The
    // 32 seed bytes are wiped on every path.
    explicit NativeCurve(const NativeCurveFunctions& functions, const CurveRandomSource& random = {});
    ~NativeCurve() override;
    NativeCurve(const NativeCurve&) = delete;
    NativeCurve& operator=(const NativeCurve&) = delete;

    Bytes publicKey(ByteView secret) const override;
    SecretBytes sharedX(ByteView secret, ByteView publicKey) const override;
    Bytes sign(ByteView message, ByteView secret, ByteView auxiliary) const override;
    bool verify(ByteView message, ByteView signature, ByteView publicKey) const override;

private:
    NativeCurveFunctions m_functions;
    void* m_context = nullptr;
};

// The curve, or nothing when a function is missing or no context opens;
// other failures pass through.
std::shared_ptr<PrivateInternetCurve> makeNativeCurve(const NativeCurveFunctions& functions,
                                                      const CurveRandomSource& random = {});

}  // namespace ulvox::private_internet
