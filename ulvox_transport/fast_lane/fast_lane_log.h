// The logging category of fast lanes ("ulvox.fastlane"): failures that an
// attempt ignores by design (a cancel that could not be sent, a close that
// failed while finishing). Tokens, parameters and secrets never appear.
#pragma once

#include <QLoggingCategory>

namespace ulvox {

Q_DECLARE_LOGGING_CATEGORY(lcFastLane)

}  // namespace ulvox
