// The logging category of the Bitchat runtime: failures it is told to
// ignore are written here, never dropped without a trace.
#pragma once

#include <QLoggingCategory>

namespace ulvox::bitchat {

Q_DECLARE_LOGGING_CATEGORY(lcBitchat)

}  // namespace ulvox::bitchat
