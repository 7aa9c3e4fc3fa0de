/*
 * Gives the two abstract radio interfaces their out-of-line virtual destructors.
 */
#include "ulvox_transport/fast_lane/fast_lane_backend.h"

namespace ulvox {

PreparedFastLane::~PreparedFastLane() = default;
FastLaneBackend::~FastLaneBackend() = default;

}  // namespace ulvox
