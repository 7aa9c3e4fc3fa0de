/*
 * Presents private notices through the interface of the notification side and looks up where a
 * message is stored. A view copies a notice's content once but forwards the currency check and the
 * retirement to the notice itself, so both sides agree on whether it still stands. The port keeps
 * no state beyond the services, which find the active private generation anew for each call.
 */
#include "ulvoxen_app/bitchat/private_generation/bitchat_notice_port.h"

#include <utility>

#include <QCoroTask>

#include "ulvoxen_app/bitchat/history/bitchat_history_store.h"
#include "ulvoxen_app/kernel/errors/app_errors.h"

namespace ulvox::bitchat {

namespace {

BitchatNoticeKind noticeKind(BitchatStoredKind kind) {
    switch (kind) {
        case BitchatStoredKind::image: return BitchatNoticeKind::image;
        case BitchatStoredKind::voice: return BitchatNoticeKind::voice;
        case BitchatStoredKind::text: break;
    }
    // Reached by text, and also by a value outside the three enumerators.
    return BitchatNoticeKind::text;
}

// One private notice behind the port: its content copied once, its gate and
// retirement the private side's own.
class PrivateNoticeView final : public BitchatNotice {
public:
    // The runtime is the one part not copied here; runtime() reads it from the notice on each
    // call.
    explicit PrivateNoticeView(std::shared_ptr<BitchatPrivateNotice> notice) : m_notice(std::move(notice)) {
        const auto& source = m_notice->content();
        m_content.account = source.account;
        m_content.bitchatOwner = source.bitchatOwner;
        m_content.persona = source.persona;
        m_content.noise = source.noise;
        m_content.messageId = source.messageId;
        m_content.body = source.body;
        m_content.nickname = source.nickname;
        m_content.sequence = source.sequence;
        m_content.request = source.request;
        m_content.kind = noticeKind(source.kind);
    }

    const BitchatNoticeContent& content() const override { return m_content; }
    bool current() override { return m_notice->current(); }
    void retire() override { m_notice->retire(); }
    // The address of the wrapped notice, so two views of the same notice have the same identity
    // although view() makes a new object each time.
    const void* identity() const override { return m_notice.get(); }
    std::weak_ptr<const void> runtime() const override { return m_notice->content().runtime; }

private:
    std::shared_ptr<BitchatPrivateNotice> m_notice;
    BitchatNoticeContent m_content;
};

}  // namespace

std::shared_ptr<BitchatNotice> BitchatPrivateNoticePort::view(std::shared_ptr<BitchatPrivateNotice> notice) {
    if (!notice) return nullptr;
    return std::make_shared<PrivateNoticeView>(std::move(notice));
}

std::shared_ptr<const void> BitchatPrivateNoticePort::runtime() const {
    const auto side = m_services.privateGeneration();
    // Null when no private generation is active.
    return side ? std::shared_ptr<const void>(side->shared()) : nullptr;
}

std::vector<std::shared_ptr<BitchatNotice>> BitchatPrivateNoticePort::privateNotices() const {
    std::vector<std::shared_ptr<BitchatNotice>> notices;
    // The list is a temporary of this call, so its pointers can be moved into the views.
    for (auto& notice : m_services.privateNotices()) notices.push_back(view(std::move(notice)));
    return notices;
}

void BitchatPrivateNoticePort::withdrawPrivateNotices(const std::string& noise) const {
    m_services.withdrawPrivateNotices(noise);
}

QCoro::Task<std::optional<std::int64_t>> BitchatPrivateNoticePort::storedSequence(std::string persona,
                                                                                  std::string noise,
                                                                                  std::string messageId,
                                                                                  std::function<bool()> read) const {
    const auto side = m_services.privateGeneration();
    // An error means that the history cannot be asked now, while an empty result below means that
    // it was asked and holds no such message.
    if (!side || !side->dataCurrent()) throw BitchatHistoryRetired("privatePart", "owner");
    const auto history = side->history();
    // Another persona's message is not in this persona's history.
    if (history->persona() != persona) co_return std::nullopt;
    // A pending read must not keep the generation alive. The gate also refuses when the caller
    // gave no read check.
    const std::weak_ptr<BitchatPersonaPrivates> weak = side;
    const auto part = history->privatePart(
        [weak, read = std::move(read)] {
            const auto held = weak.lock();
            return held && held->dataCurrent() && read && read();
        },
        std::move(messageId), std::move(noise), false);
    const auto row = co_await part;
    if (!row) co_return std::nullopt;
    co_return row->get("sequence").optionalInteger();
}

}  // namespace ulvox::bitchat
