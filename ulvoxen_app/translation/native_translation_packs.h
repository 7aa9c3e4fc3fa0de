// The installed language packs: one file per pack in "translation-models"
// below the cache folder, written only whole and verified (through a staging
// folder, synced, then renamed into place), read back through the same check
// whenever a pack is shared.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include <QCoroFwd>

#include "ulvox_async/shared_result.h"
#include "ulvoxen_app/kernel/platform/posix_file.h"
#include "ulvoxen_app/translation/translation_catalogue.h"

namespace ulvox {

class ByteStream;

// "translation-models" below the given folder (the local data reset erases it too).
std::string translationPackDirectoryIn(const std::string& cacheDirectory);

class NativeTranslationPacks {
public:
    using Check = std::function<bool()>;
    using Use = std::function<QCoro::Task<bool>(std::string file)>;

    explicit NativeTranslationPacks(std::string directory);
    NativeTranslationPacks(const NativeTranslationPacks&) = delete;
    NativeTranslationPacks& operator=(const NativeTranslationPacks&) = delete;

    const std::string& directory() const { return m_directory; }
    std::string fileFor(const TranslationPack& pack) const;
    // A regular file (links not followed) of the pack's length; the digest is
    // checked whenever the file is used.
    bool contains(const TranslationPack& pack) const;
    // TranslationWorkWithdrawn when closed or while another install runs.
    QCoro::Task<void> install(TranslationPack pack, ByteStream& stream, Check isCurrent);
    // TranslationWorkWithdrawn when closed or while an install runs.
    void remove(const TranslationPack& pack);
    // Reads the installed file through the pack's check, then hands its path to use.
    QCoro::Task<bool> withVerifiedShare(TranslationPack pack, Check isCurrent, Use use);
    QCoro::Task<void> close();

private:
    QCoro::Task<void> installSteps(TranslationPack pack, ByteStream& stream, Check isCurrent);
    void discardStaging();

    std::string m_directory;
    bool m_closed = false;
    std::optional<SharedResult<void>> m_install;
    ByteStream* m_reader = nullptr;
    std::optional<std::string> m_staging;
    posix::File m_writer;
};

}  // namespace ulvox
