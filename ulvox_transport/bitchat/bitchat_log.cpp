/*
 * Writes a log line per dropped public packet until the reason's budget is spent, then only
 * counts. The count comes out with the first line of that reason in a later window.
 */
#include "ulvox_transport/bitchat/bitchat_log.h"

#include <mutex>

#include "ulvox_protocol/bitchat/bitchat_frame.h"
#include "ulvox_protocol/encoding.h"

namespace ulvox::bitchat {

Q_LOGGING_CATEGORY(lcBitchat, "ulvox.bitchat")

std::optional<std::size_t> BitchatDropBudget::take(std::string_view reason, std::chrono::steady_clock::time_point now) {
    // A window starts with a reason's first drop, not on the full minute.
    auto [found, added] = m_windows.try_emplace(reason, Window{now, 0, 0});
    Window& window = found->second;
    std::size_t heldBefore = 0;
    // With 11 drops in one window, 8 are written and 3 held back; the next drop, 60 seconds or
    // more after the start, opens a new window and returns 3.
    if (!added && now - window.start >= kWindow) {
        heldBefore = window.heldBack;
        window = Window{now, 0, 0};
    }
    if (window.written >= kLinesPerWindow) {
        ++window.heldBack;
        return std::nullopt;
    }
    ++window.written;
    return heldBefore;
}

void logBitchatPublicDrop(std::string_view reason, int type, ByteView sender) {
    static std::mutex guard;
    static BitchatDropBudget budget;
    std::optional<std::size_t> heldBack;
    {
        // The lock covers only the counting, so formatting and writing hold up no other thread.
        const std::lock_guard<std::mutex> lock(guard);
        heldBack = budget.take(reason, std::chrono::steady_clock::now());
    }
    if (!heldBack) return;
    QString line = QStringLiteral("Public Bitchat packet dropped: %1, type %2")
                       .arg(QString::fromUtf8(reason.data(), static_cast<qsizetype>(reason.size())))
                       .arg(type);
    if (!sender.empty()) line += QStringLiteral(", from %1").arg(QString::fromStdString(hexEncode(sender)));
    if (*heldBack > 0) line += QStringLiteral(" (%1 more of this reason held back before)").arg(*heldBack);
    qCInfo(lcBitchat).noquote() << line;
}

void logBitchatPublicDrop(std::string_view reason, const BitchatFrame& frame) {
    logBitchatPublicDrop(reason, frame.type(), frame.sender());
}

}  // namespace ulvox::bitchat
