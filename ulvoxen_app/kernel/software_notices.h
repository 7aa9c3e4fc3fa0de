// The notices of the third-party software the application is built from:
// packaged JSON documents ({"format": 1, "entries": [{"packages": [...],
// "text": ...}]}) read into licence entries, and the process-wide licence
// registry the licence page lists. The general notices are always packaged;
// the offline translation engine's notices only when it is.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <QByteArray>
#include <QString>
#include <QStringList>

namespace ulvox {

inline constexpr const char* kThirdPartyNoticesAsset = "assets/licenses/third_party_notices.json";
inline constexpr const char* kTranslationNoticesAsset = "assets/translation/notices.json";

struct LicenceEntry {
    QStringList packages;  // display labels
    QString text;          // paragraphs separated by line breaks

    bool operator==(const LicenceEntry&) const = default;
};

using LicenceSink = std::function<void(LicenceEntry)>;

// The packaged assets, by their path ("assets/...").
class AssetSource {
public:
    virtual ~AssetSource() = default;
    virtual std::optional<QByteArray> load(const QString& path) const = 0;
    virtual QStringList list() const = 0;
};

// The assets compiled into the application as Qt resources under ":/".
class ResourceAssetSource final : public AssetSource {
public:
    std::optional<QByteArray> load(const QString& path) const override;
    QStringList list() const override;
};

// "source:name:version / tail" is shown as "name version / tail"; any
// other package text as itself.
QString packageLabel(const QString& package);

// Hands the entries of one document to the sink in order; a FormatError
// "Invalid bundled software notices" for a bad document and "Invalid bundled
// software notice" for a bad entry (earlier entries were handed over).
void loadNotices(const AssetSource& assets, const QString& path, const LicenceSink& sink);

// The entries of the general notices.
std::vector<LicenceEntry> loadBundledSoftwareNotices(const AssetSource& assets);

// The licence page's registry: sources run when it is read.
class LicenceRegistry {
public:
    using Source = std::function<void(const LicenceSink&)>;

    static LicenceRegistry& instance();

    void addSource(Source source);
    // Every source's entries in order; a failing source's error passes
    // after the entries it handed over.
    std::vector<LicenceEntry> entries() const;
    void clear();

private:
    mutable std::mutex m_mutex;
    std::vector<Source> m_sources;
};

// Adds the general and the translation notices to the registry, once per
// process; the assets must outlive the registry's readers.
void registerBundledSoftwareNotices(std::shared_ptr<const AssetSource> assets,
                                    LicenceRegistry& registry = LicenceRegistry::instance());

}  // namespace ulvox
