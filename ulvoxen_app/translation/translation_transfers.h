// Language packs exchanged between contacts without any server: a request is
// a private text carrying a translation request, an answer is the pack file
// sent as an ordinary private file message named after the pack, which the
// receiver verifies while installing.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <QCoroFwd>

#include "ulvoxen_app/kernel/app_lifecycle.h"
#include "ulvoxen_app/translation/translation_catalogue.h"

namespace ulvox {

class TranslationMessaging;
class TranslationRuntime;
struct Message;

class TranslationTransfers : public AppLifecycle {
    Q_OBJECT
public:
    using Check = std::function<bool()>;
    static constexpr std::int64_t kLargestPackBytes = 2'000'000'000;

    TranslationTransfers(std::shared_ptr<TranslationRuntime> runtime, std::shared_ptr<TranslationMessaging> messaging);

    // The catalogue's pack, within the attachment limit, and a peer the
    // message service lets exchange packs.
    virtual bool canExchange(const std::string& deviceId, const TranslationPack& pack) const;
    static bool fitsAttachmentLimit(const TranslationPack& pack) { return pack.data.bytes() <= kLargestPackBytes; }
    virtual std::optional<TranslationPack> knownRequest(const Message& message) const;
    virtual std::optional<TranslationPack> knownAttachment(const Message& message) const;
    // A received file named like a catalogue pack that carries other bytes.
    virtual bool isMismatchedAttachment(const Message& message) const;
    // TranslationWorkWithdrawn when refused before sending; whether the
    // request message was accepted.
    virtual QCoro::Task<bool> request(TranslationPack pack, std::string deviceName, std::string text, Check isCurrent,
                                      std::string deviceId);
    // Sends the verified pack file, answering `originalRequest` when given.
    virtual QCoro::Task<bool> share(TranslationPack pack, std::string requesterName, Check isCurrent,
                                    std::string requesterDevice, std::optional<Message> originalRequest);
    // Installs the pack a received file message carries;
    // TranslationDataMismatch when it carries no known pack.
    virtual QCoro::Task<void> install(Message message, Check isCurrent);

private:
    std::shared_ptr<TranslationRuntime> m_runtime;
    std::shared_ptr<TranslationMessaging> m_messaging;
};

}  // namespace ulvox
