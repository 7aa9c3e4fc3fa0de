/*
 * Holds the single definition of the logging category that the header only declares.
 */
#include "ulvox_transport/fast_lane/fast_lane_log.h"

namespace ulvox {

Q_LOGGING_CATEGORY(lcFastLane, "ulvox.fastlane")

}  // namespace ulvox
