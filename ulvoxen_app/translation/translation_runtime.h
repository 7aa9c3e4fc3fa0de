// The single gate of offline translation: every translation, download,
// installation, removal and sharing of a pack passes here, one at a time,
// each pack checked against the catalogue before the platform sees it.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <QCoroFwd>

#include "ulvox_async/shared_result.h"
#include "ulvoxen_app/kernel/app_lifecycle.h"
#include "ulvoxen_app/translation/local_translation_platform.h"
#include "ulvoxen_app/translation/translation_catalogue.h"
#include "ulvoxen_app/translation/translation_errors.h"

namespace ulvox {

class ByteStream;

class TranslationRuntime : public AppLifecycle {
    Q_OBJECT
public:
    using Check = std::function<bool()>;
    // Sends the verified pack file; whether the message was accepted.
    using Send = std::function<QCoro::Task<bool>(std::string file, Check isCurrent)>;

    TranslationRuntime(TranslationCatalogue catalogue, std::shared_ptr<LocalTranslationPlatform> platform);

    const TranslationCatalogue& catalogue() const { return m_catalogue; }
    // Whether the catalogue's pack is installed; false once closed.
    virtual bool contains(const TranslationPack& pack) const;
    // The engine's availability, checked once and kept (a failed check is false).
    virtual QCoro::Task<bool> isAvailable();
    // The text through the route's packs. A manual translation meets
    // TranslationBusy while another operation runs; an automatic one waits
    // for it (but not for a download). TranslationUnavailable without a route
    // or an engine, TranslationPacksMissing with the packs to obtain,
    // TranslationWorkWithdrawn once the caller or the runtime gives up.
    virtual QCoro::Task<std::string> translate(bool automatic, TranslationDirection direction, Check isCurrent,
                                               std::string text);
    // Downloads the pack from the pack server and installs it.
    virtual QCoro::Task<void> download(TranslationPack pack, Check isCurrent);
    // Installs the pack from a stream (a pack a contact sent).
    virtual QCoro::Task<void> install(TranslationPack pack, ByteStream& stream, Check isCurrent);
    virtual QCoro::Task<void> remove(TranslationPack pack, Check isCurrent);
    // Verifies the installed file and hands it to `send`.
    virtual QCoro::Task<bool> share(TranslationPack pack, Check isCurrent, Send send);

    QCoro::Task<void> onClose() override;

private:
    using Work = std::function<QCoro::Task<void>(Check current)>;
    // One operation at a time: refused, never queued.
    QCoro::Task<void> run(Check isCurrent, Work work);
    void checkPack(const TranslationPack& pack) const;
    QCoro::Task<bool> checkAvailability();
    void releaseDownload(const std::shared_ptr<TranslationDownload>& download);

    TranslationCatalogue m_catalogue;
    std::shared_ptr<LocalTranslationPlatform> m_platform;
    std::optional<SharedResult<void>> m_operation;
    std::optional<SharedResult<bool>> m_availability;
    std::shared_ptr<TranslationDownload> m_download;
    bool m_closing = false;
};

}  // namespace ulvox
