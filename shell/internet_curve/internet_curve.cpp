/*
 * Wraps libsecp256k1 to derive x-only public keys, compute a shared x coordinate, and make and
 * check Schnorr signatures. A caller opens a context, passes it as an opaque pointer to the other
 * functions and closes it last. The functions that take a secret chain their library calls through
 * `ok`: the first failure skips the later steps but still reaches the wiping at the end. A null
 * context gives 0 or does nothing.
 */
#include "shell/internet_curve/internet_curve.h"

#include <cstring>

#include <secp256k1.h>
#include <secp256k1_extrakeys.h>
#include <secp256k1_schnorrsig.h>

namespace {

secp256k1_context* curveContext(void* context) { return static_cast<secp256k1_context*>(context); }

// The library's structures hold secret key material: wiped before they go.
template <typename T>
void wipe(T& value) {
    // Volatile, because plain writes to a local that is about to go out of scope count as dead and
    // may be dropped.
    volatile unsigned char* bytes = reinterpret_cast<volatile unsigned char*>(&value);
    for (std::size_t i = 0; i < sizeof(T); ++i) bytes[i] = 0;
}

}  // namespace

extern "C" {

void* ulvox_internet_curve_open(const uint8_t* seed) {
    if (seed == nullptr) return nullptr;
    secp256k1_context* context = secp256k1_context_create(SECP256K1_CONTEXT_NONE);
    if (context == nullptr) return nullptr;
    // Blinds the signing against side channels; the seed stays the caller's.
    if (secp256k1_context_randomize(context, seed) != 1) {
        // The caller gets null and so has nothing to close: the context must go here.
        secp256k1_context_destroy(context);
        return nullptr;
    }
    return context;
}

void ulvox_internet_curve_close(void* context) {
    if (context != nullptr) secp256k1_context_destroy(curveContext(context));
}

int ulvox_internet_curve_public(void* context, const uint8_t* secret, uint8_t* output) {
    if (context == nullptr) return 0;
    secp256k1_keypair keypair;
    // Fails for a secret that is zero or not below the group order.
    int ok = secp256k1_keypair_create(curveContext(context), &keypair, secret);
    secp256k1_xonly_pubkey publicKey;
    if (ok == 1) ok = secp256k1_keypair_xonly_pub(curveContext(context), &publicKey, nullptr, &keypair);
    if (ok == 1) ok = secp256k1_xonly_pubkey_serialize(curveContext(context), output, &publicKey);
    wipe(keypair);
    return ok == 1 ? 1 : 0;
}

int ulvox_internet_curve_shared_x(void* context, const uint8_t* secret, const uint8_t* publicKey, uint8_t* output) {
    if (context == nullptr) return 0;
    // The x-only key names the point with even y: the compressed form 02 || x.
    unsigned char compressed[33];
    compressed[0] = 0x02;
    std::memcpy(compressed + 1, publicKey, 32);
    secp256k1_pubkey point;
    // Checked first, so a secret out of range ends the chain before the point is touched.
    int ok = secp256k1_ec_seckey_verify(curveContext(context), secret);
    // Fails when no curve point has this x coordinate.
    if (ok == 1) ok = secp256k1_ec_pubkey_parse(curveContext(context), &point, compressed, sizeof compressed);
    if (ok == 1) ok = secp256k1_ec_pubkey_tweak_mul(curveContext(context), &point, secret);
    // In: the buffer's capacity. Out: the bytes written, 33 for a compressed point.
    size_t length = sizeof compressed;
    if (ok == 1) {
        ok = secp256k1_ec_pubkey_serialize(curveContext(context), compressed, &length, &point,
                                           SECP256K1_EC_COMPRESSED);
    }
    // The first byte, the parity of y, is dropped: negating a point changes only y, so both sides
    // reach the same x whichever sign their keys have.
    if (ok == 1 && length == 33) std::memcpy(output, compressed + 1, 32);
    wipe(compressed);
    wipe(point);
    return ok == 1 && length == 33 ? 1 : 0;
}

int ulvox_internet_curve_sign(void* context, const uint8_t* message, size_t length, const uint8_t* secret,
                              const uint8_t* auxiliary, uint8_t* output) {
    if (context == nullptr) return 0;
    secp256k1_keypair keypair;
    int ok = secp256k1_keypair_create(curveContext(context), &keypair, secret);
    if (ok == 1 && length == 32) {
        // This call takes exactly 32 bytes; every other length, zero included, goes through the
        // custom form below.
        ok = secp256k1_schnorrsig_sign32(curveContext(context), output, message, &keypair, auxiliary);
    } else if (ok == 1) {
        secp256k1_schnorrsig_extraparams extra = SECP256K1_SCHNORRSIG_EXTRAPARAMS_INIT;
        unsigned char randomness[32];
        // Copied because `ndata` is a pointer to non-const data, while the caller's buffer is
        // const.
        std::memcpy(randomness, auxiliary, 32);
        extra.ndata = randomness;
        ok = secp256k1_schnorrsig_sign_custom(curveContext(context), output, message, length, &keypair, &extra);
        wipe(randomness);
    }
    if (ok == 1) {
        // A signature that does not verify is never handed out.
        secp256k1_xonly_pubkey publicKey;
        ok = secp256k1_keypair_xonly_pub(curveContext(context), &publicKey, nullptr, &keypair);
        if (ok == 1) ok = secp256k1_schnorrsig_verify(curveContext(context), output, message, length, &publicKey);
    }
    wipe(keypair);
    return ok == 1 ? 1 : 0;
}

int ulvox_internet_curve_verify(void* context, const uint8_t* message, size_t length, const uint8_t* publicKey,
                                const uint8_t* signature) {
    if (context == nullptr) return 0;
    secp256k1_xonly_pubkey key;
    // A key that is no valid x coordinate gives the same 0 as a wrong signature.
    if (secp256k1_xonly_pubkey_parse(curveContext(context), &key, publicKey) != 1) return 0;
    return secp256k1_schnorrsig_verify(curveContext(context), signature, message, length, &key) == 1 ? 1 : 0;
}
}
