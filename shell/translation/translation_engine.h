// The native offline translation engine the ulvoxen executable exports:
// seven C entry points over Debian's Apertium. A pack handle collects the
// four unpacked members; opening it writes their files into a private
// folder the engine handle owns, and each run passes the text through the
// pack's stages as separate processes (which also keeps Apertium's GPL
// programs apart from this executable).
#pragma once

#include <stdint.h>

#define UVX_TRANSLATION_EXPORT __attribute__((visibility("default")))

extern "C" {

// The interface version: 1.
UVX_TRANSLATION_EXPORT uint32_t uvx_translation_abi(void);
UVX_TRANSLATION_EXPORT void* uvx_translation_pack_create(void);
// A buffer of exactly `bytes` for component 0 to 3, owned by the pack; null
// for another component, one already allocated, or more than 64 MiB.
UVX_TRANSLATION_EXPORT uint8_t* uvx_translation_pack_allocate(void* pack, uint32_t component, uint32_t bytes);
UVX_TRANSLATION_EXPORT void uvx_translation_pack_close(void* pack);
// Takes the pack over in every case; null when its members are no valid pack.
UVX_TRANSLATION_EXPORT void* uvx_translation_open(void* pack);
// The bytes of the translation written, 1 to the capacity; 0 on failure.
UVX_TRANSLATION_EXPORT uint32_t uvx_translation_run(void* engine, const uint8_t* input, uint32_t inputBytes,
                                                    uint8_t* output, uint32_t outputCapacity);
UVX_TRANSLATION_EXPORT void uvx_translation_close(void* engine);
}
