// The native curve functions of private internet, with C linkage so that
// the application can find them by name in its own process. Every buffer
// is the caller's and lives only for the call; the context holds no pointer
// to one. A result of 1 means success (a valid signature for verify).
#pragma once

#include <stddef.h>
#include <stdint.h>

#define ULVOX_INTERNET_CURVE_EXPORT __attribute__((visibility("default")))

extern "C" {

// A context randomized with the 32 seed bytes; null on failure.
ULVOX_INTERNET_CURVE_EXPORT void* ulvox_internet_curve_open(const uint8_t* seed);
ULVOX_INTERNET_CURVE_EXPORT void ulvox_internet_curve_close(void* context);
// The 32-byte x-only public key of a 32-byte secret.
ULVOX_INTERNET_CURVE_EXPORT int ulvox_internet_curve_public(void* context, const uint8_t* secret, uint8_t* output);
// The x coordinate of secret times the even-y point of the x-only key.
ULVOX_INTERNET_CURVE_EXPORT int ulvox_internet_curve_shared_x(void* context, const uint8_t* secret,
                                                              const uint8_t* publicKey, uint8_t* output);
// A 64-byte BIP-340 signature of the message.
ULVOX_INTERNET_CURVE_EXPORT int ulvox_internet_curve_sign(void* context, const uint8_t* message, size_t length,
                                                          const uint8_t* secret, const uint8_t* auxiliary,
                                                          uint8_t* output);
ULVOX_INTERNET_CURVE_EXPORT int ulvox_internet_curve_verify(void* context, const uint8_t* message, size_t length,
                                                            const uint8_t* publicKey, const uint8_t* signature);
}
