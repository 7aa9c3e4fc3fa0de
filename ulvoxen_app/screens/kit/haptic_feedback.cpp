/*
 * Holds the one shared counter, built on first use.
 */
#include "ulvoxen_app/screens/kit/haptic_feedback.h"

namespace ulvox {

HapticFeedback& HapticFeedback::shared() {
    static HapticFeedback feedback;
    return feedback;
}

}  // namespace ulvox
