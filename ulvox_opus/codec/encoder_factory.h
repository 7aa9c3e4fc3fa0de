// The codec library's own entry point beside the Opus API it exports:
// ulvox_opus_encoder_create makes a mono, voice-tuned Opus encoder with constrained variable
// bitrate in one call and reports its lookahead. The application does not link the library;
// it loads libulvox_opus.so at run time and resolves this function under its plain name
// (ulvox::kOpusEncoderCreateSymbol) as a UlvoxOpusEncoderCreate.
#pragma once

#include <opus.h>

// The library builds with hidden visibility; this and exports.map let the factory out.
#define ULVOX_OPUS_EXPORT __attribute__((visibility("default")))

#ifdef __cplusplus
extern "C" {
#endif

// Creates a 1-channel OPUS_APPLICATION_VOIP encoder at sampleRate, then sets the bitrate,
// variable bitrate on and the VBR constraint on, and reads the lookahead (in samples) into
// *lookahead. Answers the encoder (destroy it with opus_encoder_destroy) with *error set to
// OPUS_OK, or null with *error set to the libopus code of the step that failed; a failed
// step destroys the encoder it had made. Keeps no state: callable from any thread.
ULVOX_OPUS_EXPORT OpusEncoder* ulvox_opus_encoder_create(opus_int32 sampleRate, opus_int32 bitrate,
                                                         opus_int32* lookahead, opus_int32* error);

typedef OpusEncoder* (*UlvoxOpusEncoderCreate)(opus_int32 sampleRate, opus_int32 bitrate, opus_int32* lookahead,
                                               opus_int32* error);

#ifdef __cplusplus
}

namespace ulvox {
inline constexpr const char* kOpusEncoderCreateSymbol = "ulvox_opus_encoder_create";
}  // namespace ulvox
#endif
