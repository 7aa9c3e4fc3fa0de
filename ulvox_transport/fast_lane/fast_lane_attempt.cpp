#include "ulvox_transport/fast_lane/fast_lane_attempt.h"
