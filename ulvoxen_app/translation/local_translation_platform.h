// What the translation runtime drives: the engine's availability, the store
// of installed packs, translation with one installed pack, verified sharing
// and downloads. NativeTranslationPlatform is the one implementation.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include <QCoroFwd>

#include "ulvoxen_app/translation/native_translation_engine.h"
#include "ulvoxen_app/translation/native_translation_packs.h"
#include "ulvoxen_app/translation/translation_catalogue.h"
#include "ulvoxen_app/translation/translation_download.h"

namespace ulvox {

class ByteStream;

class LocalTranslationPlatform {
public:
    using Check = std::function<bool()>;
    using Use = NativeTranslationPacks::Use;

    virtual ~LocalTranslationPlatform() = default;
    virtual QCoro::Task<bool> isAvailable() = 0;
    virtual bool contains(const TranslationPack& pack) const = 0;
    virtual QCoro::Task<void> install(TranslationPack pack, ByteStream& stream, Check isCurrent) = 0;
    virtual void remove(const TranslationPack& pack) = 0;
    virtual QCoro::Task<std::string> translate(TranslationPack pack, std::string text) = 0;
    virtual QCoro::Task<bool> withVerifiedShare(TranslationPack pack, Check isCurrent, Use use) = 0;
    virtual std::unique_ptr<TranslationDownload> openDownload(TranslationPack pack) = 0;
    virtual QCoro::Task<void> close() = 0;
};

class NativeTranslationPlatform final : public LocalTranslationPlatform {
public:
    NativeTranslationPlatform(std::string packDirectory, NativeTranslationEngine engine,
                              TranslationDownloadSettings downloads);

    QCoro::Task<bool> isAvailable() override;
    bool contains(const TranslationPack& pack) const override;
    QCoro::Task<void> install(TranslationPack pack, ByteStream& stream, Check isCurrent) override;
    void remove(const TranslationPack& pack) override;
    QCoro::Task<std::string> translate(TranslationPack pack, std::string text) override;
    QCoro::Task<bool> withVerifiedShare(TranslationPack pack, Check isCurrent, Use use) override;
    std::unique_ptr<TranslationDownload> openDownload(TranslationPack pack) override;
    QCoro::Task<void> close() override;

    NativeTranslationPacks& packs() { return m_packs; }

private:
    NativeTranslationPacks m_packs;
    NativeTranslationEngine m_engine;
    TranslationDownloadSettings m_downloads;
};

// The platform over "translation-models" below the cache folder, the engine
// among the process's symbols and the build's pack server.
std::shared_ptr<LocalTranslationPlatform> createLocalTranslationPlatform(const std::string& cacheDirectory);

}  // namespace ulvox
