#include "ulvox_opus/codec/encoder_factory.h"

OpusEncoder* ulvox_opus_encoder_create(opus_int32 sampleRate, opus_int32 bitrate, opus_int32* lookahead,
                                       opus_int32* error) {
    // A null error pointer is tolerated (libopus tolerates it at creation too): the steps
    // then report into a local cell.
    opus_int32 localError = OPUS_OK;
    opus_int32* const status = error != nullptr ? error : &localError;

    OpusEncoder* encoder = opus_encoder_create(sampleRate, 1, OPUS_APPLICATION_VOIP, status);
    if (encoder == nullptr) return nullptr;

    // The requests go out in this order and stop at the first failure. They are passed as
    // plain request codes rather than through libopus's checking macros, whose pointer check
    // does arithmetic on a possibly null lookahead pointer.
    *status = opus_encoder_ctl(encoder, OPUS_SET_BITRATE_REQUEST, bitrate);
    if (*status == OPUS_OK) *status = opus_encoder_ctl(encoder, OPUS_SET_VBR_REQUEST, opus_int32{1});
    if (*status == OPUS_OK) *status = opus_encoder_ctl(encoder, OPUS_SET_VBR_CONSTRAINT_REQUEST, opus_int32{1});
    if (*status == OPUS_OK) *status = opus_encoder_ctl(encoder, OPUS_GET_LOOKAHEAD_REQUEST, lookahead);
    if (*status != OPUS_OK) {
        opus_encoder_destroy(encoder);
        return nullptr;
    }
    return encoder;
}
