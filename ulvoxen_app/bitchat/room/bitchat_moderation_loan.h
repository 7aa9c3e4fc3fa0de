// BitchatModerationLoan: the room's moderation store of one peer, lent to a
// private conversation or outbox so the private side obeys the same block
// and mute. The lent fingerprint keeps the store from being pruned until
// the borrower closes the loan; the room's close waits for that.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "ulvox_async/shared_result.h"

namespace ulvox::bitchat {

class BitchatPeerModeration;

class BitchatModerationLoan : public std::enable_shared_from_this<BitchatModerationLoan> {
public:
    static constexpr const char* kRetired = "Original moderation loan retired";

    using Release = std::function<void(const std::shared_ptr<BitchatModerationLoan>&)>;

    BitchatModerationLoan(std::function<bool()> roomCurrent, std::string fingerprint, Release release);
    BitchatModerationLoan(const BitchatModerationLoan&) = delete;
    BitchatModerationLoan& operator=(const BitchatModerationLoan&) = delete;

    const std::string& fingerprint() const { return m_fingerprint; }
    // Latches false: retired, or the room no longer current.
    bool current();
    bool retired() const { return m_retired; }
    void retire() { m_retired = true; }
    // The lent store; StateError kRetired when the loan ended first.
    SharedResult<std::shared_ptr<BitchatPeerModeration>> ready() const { return m_ready; }
    // Completed once the borrower gave the loan back.
    SharedResult<void> released() const { return m_released; }
    // Retires, waits for ready() (ignoring its failure), gives the loan back.
    SharedResult<void> close();

    // The room starts the lookup once the loan is made.
    void start(SharedResult<std::shared_ptr<BitchatPeerModeration>> lookup);

private:
    static QCoro::Task<void> settle(std::shared_ptr<BitchatModerationLoan> self,
                                    SharedResult<std::shared_ptr<BitchatPeerModeration>> lookup);
    static QCoro::Task<void> closeSteps(std::shared_ptr<BitchatModerationLoan> self, SharedResult<void> result);

    std::function<bool()> m_roomCurrent;
    std::string m_fingerprint;
    Release m_release;
    SharedResult<std::shared_ptr<BitchatPeerModeration>> m_ready;
    SharedResult<void> m_released;
    std::optional<SharedResult<void>> m_closing;
    bool m_retired = false;
    bool m_checking = false;
};

}  // namespace ulvox::bitchat
