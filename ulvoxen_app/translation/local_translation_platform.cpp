/*
 * Joins the pack store, the translation engine and the download settings behind one interface,
 * mostly by handing calls on. Translation is where they meet: the store names the pack's file and
 * the engine works on it. The asynchronous calls return the inner task as it is, so its result or
 * error reaches the caller unchanged.
 */
#include "ulvoxen_app/translation/local_translation_platform.h"

#include <QCoroTask>

namespace ulvox {

NativeTranslationPlatform::NativeTranslationPlatform(std::string packDirectory, NativeTranslationEngine engine,
                                                     TranslationDownloadSettings downloads)
    : m_packs(std::move(packDirectory)), m_engine(std::move(engine)), m_downloads(std::move(downloads)) {}

QCoro::Task<bool> NativeTranslationPlatform::isAvailable() { return m_engine.isAvailable(); }

bool NativeTranslationPlatform::contains(const TranslationPack& pack) const { return m_packs.contains(pack); }

// The stream is passed on by reference, so the caller keeps it alive until the task has finished.
QCoro::Task<void> NativeTranslationPlatform::install(TranslationPack pack, ByteStream& stream, Check isCurrent) {
    return m_packs.install(std::move(pack), stream, std::move(isCurrent));
}

void NativeTranslationPlatform::remove(const TranslationPack& pack) { m_packs.remove(pack); }

QCoro::Task<std::string> NativeTranslationPlatform::translate(TranslationPack pack, std::string text) {
    // The path is asked for first, because the next line moves the pack away.
    auto path = m_packs.fileFor(pack);
    return m_engine.translate(std::move(path), std::move(pack), std::move(text));
}

QCoro::Task<bool> NativeTranslationPlatform::withVerifiedShare(TranslationPack pack, Check isCurrent, Use use) {
    return m_packs.withVerifiedShare(std::move(pack), std::move(isCurrent), std::move(use));
}

std::unique_ptr<TranslationDownload> NativeTranslationPlatform::openDownload(TranslationPack pack) {
    // The settings are passed without a move, so they remain for later downloads.
    return std::make_unique<TranslationDownload>(std::move(pack), m_downloads);
}

QCoro::Task<void> NativeTranslationPlatform::close() { return m_packs.close(); }

std::shared_ptr<LocalTranslationPlatform> createLocalTranslationPlatform(const std::string& cacheDirectory) {
    return std::make_shared<NativeTranslationPlatform>(translationPackDirectoryIn(cacheDirectory),
                                                       NativeTranslationEngine(), defaultTranslationDownloadSettings());
}

}  // namespace ulvox
