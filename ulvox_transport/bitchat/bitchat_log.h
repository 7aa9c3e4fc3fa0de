// The logging category of the Bitchat runtime: failures it is told to
// ignore are written here, never dropped without a trace.
//
// A public packet (announcement, message, leave, file) that goes no further
// is written too, with why, its type and its sender id, never its payload:
// at most BitchatDropBudget::kLinesPerWindow lines a reason a minute, so a
// peer that floods the air cannot flood the log.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <optional>
#include <string_view>

#include <QLoggingCategory>

#include "ulvox_protocol/bytes.h"

namespace ulvox::bitchat {

Q_DECLARE_LOGGING_CATEGORY(lcBitchat)

class BitchatFrame;

// How many drop lines each reason may still write in the current minute.
class BitchatDropBudget {
public:
    static constexpr std::size_t kLinesPerWindow = 8;
    static constexpr std::chrono::seconds kWindow{60};

    // Whether a line of `reason` may be written at `now`; when it may, how
    // many of that reason's lines the windows before it held back.
    std::optional<std::size_t> take(std::string_view reason, std::chrono::steady_clock::time_point now);

private:
    struct Window {
        std::chrono::steady_clock::time_point start;
        std::size_t written = 0;
        std::size_t heldBack = 0;
    };
    std::map<std::string_view, Window> m_windows;
};

// Writes (info) that a public packet of `type` from `sender` was dropped
// for `reason`, a literal that outlives the process's logging.
void logBitchatPublicDrop(std::string_view reason, int type, ByteView sender);
void logBitchatPublicDrop(std::string_view reason, const BitchatFrame& frame);

}  // namespace ulvox::bitchat
