/*
 * Reads licence notices bundled as JSON and turns them into entries of package labels and body
 * text. An asset source supplies the bytes, loadNotices() checks them and passes each entry to a
 * sink. LicenceRegistry keeps sources, not entries, so nothing is parsed until entries() runs them
 * in the order they were added. Malformed content therefore raises FormatError at whoever asks for
 * the entries, not at registration.
 */
#include "ulvoxen_app/kernel/software_notices.h"

#include <QDirIterator>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include "ulvox_protocol/errors.h"

namespace ulvox {

std::optional<QByteArray> ResourceAssetSource::load(const QString& path) const {
    QFile file(u":/"_qs + path);
    // None means the file could not be opened; an empty file gives an empty array instead.
    if (!file.open(QIODevice::ReadOnly)) return std::nullopt;
    return file.readAll();
}

QStringList ResourceAssetSource::list() const {
    QStringList paths;
    for (QDirIterator it(u":/assets"_qs, QDir::Files, QDirIterator::Subdirectories); it.hasNext();) {
        // Drops the leading ":/", so ":/assets/x.json" becomes "assets/x.json", the form load()
        // takes.
        paths.append(it.next().mid(2));
    }
    return paths;
}

// "a:b:1.0 / extra" becomes "b 1.0 / extra". A head without exactly three non-empty parts, such as
// "a:b" or "a::1.0", leaves the whole string unchanged.
QString packageLabel(const QString& package) {
    const qsizetype slash = package.indexOf(u" / "_qs);
    const QString head = slash < 0 ? package : package.left(slash);
    const QString tail = slash < 0 ? QString() : package.mid(slash);
    const QStringList parts = head.split(u':');
    if (parts.size() != 3 || std::any_of(parts.begin(), parts.end(), [](const QString& p) { return p.isEmpty(); })) {
        return package;
    }
    return parts[1] + u' ' + parts[2] + tail;
}

// Entries go to the sink one by one, so those before an invalid entry have already been delivered
// when it throws.
void loadNotices(const AssetSource& assets, const QString& path, const LicenceSink& sink) {
    const auto bytes = assets.load(path);
    if (!bytes) throw FormatError("Invalid bundled software notices");
    QJsonParseError parseError{};
    const QJsonDocument document = QJsonDocument::fromJson(*bytes, &parseError);
    const QJsonObject root = document.object();
    if (parseError.error != QJsonParseError::NoError || !document.isObject() || !root.value(u"format"_qs).isDouble() ||
        root.value(u"format"_qs).toDouble() != 1.0 || !root.value(u"entries"_qs).isArray()) {
        throw FormatError("Invalid bundled software notices");
    }
    for (const QJsonValue& value : root.value(u"entries"_qs).toArray()) {
        const QJsonObject entry = value.toObject();
        const QJsonValue packages = entry.value(u"packages"_qs);
        const QJsonValue text = entry.value(u"text"_qs);
        bool valid = value.isObject() && packages.isArray() && !packages.toArray().isEmpty() && text.isString() &&
                     !text.toString().trimmed().isEmpty();
        QStringList raw;
        if (valid) {
            for (const QJsonValue& package : packages.toArray()) {
                if (!package.isString() || package.toString().isEmpty()) {
                    valid = false;
                    break;
                }
                raw.append(package.toString());
            }
        }
        if (!valid) throw FormatError("Invalid bundled software notice");
        QStringList labels;
        for (const QString& package : raw) {
            const QString label = packageLabel(package);
            // Different packages can share a label: "a:b:1" and "c:b:1" both give "b 1", which is
            // kept once, at its first place.
            if (!labels.contains(label)) labels.append(label);
        }
        QString body = text.toString();
        // When shortening or merging changed the list, the full names go above the text, one per
        // line, so none is lost.
        if (labels != raw) body = raw.join(u'\n') + u"\n\n"_qs + body;
        sink(LicenceEntry{labels, body});
    }
}

std::vector<LicenceEntry> loadBundledSoftwareNotices(const AssetSource& assets) {
    std::vector<LicenceEntry> entries;
    loadNotices(assets, QString::fromLatin1(kThirdPartyNoticesAsset),
                [&](LicenceEntry entry) { entries.push_back(std::move(entry)); });
    return entries;
}

LicenceRegistry& LicenceRegistry::instance() {
    static LicenceRegistry registry;
    return registry;
}

void LicenceRegistry::addSource(Source source) {
    const std::lock_guard lock(m_mutex);
    m_sources.push_back(std::move(source));
}

std::vector<LicenceEntry> LicenceRegistry::entries() const {
    std::vector<Source> sources;
    {
        // Only the copy is made under the lock. The sources run after its release, so one may call
        // back into the registry, and slow parsing does not block other threads.
        const std::lock_guard lock(m_mutex);
        sources = m_sources;
    }
    std::vector<LicenceEntry> entries;
    for (const auto& source : sources) source([&](LicenceEntry entry) { entries.push_back(std::move(entry)); });
    return entries;
}

void LicenceRegistry::clear() {
    const std::lock_guard lock(m_mutex);
    m_sources.clear();
}

void registerBundledSoftwareNotices(std::shared_ptr<const AssetSource> assets, LicenceRegistry& registry) {
    // One flag for the whole process, not one per registry: a later call adds nothing, even with
    // another registry or after clear().
    static std::once_flag registered;
    std::call_once(registered, [&] {
        // Captures the shared pointer by value, because the source stays in the registry after
        // this function returns.
        registry.addSource([assets](const LicenceSink& sink) {
            loadNotices(*assets, QString::fromLatin1(kThirdPartyNoticesAsset), sink);
        });
        registry.addSource([assets](const LicenceSink& sink) {
            const QString path = QString::fromLatin1(kTranslationNoticesAsset);
            // The translation notices are optional and skipped when not bundled; a missing
            // third-party file makes loadNotices() throw.
            if (!assets->list().contains(path)) return;
            loadNotices(*assets, path, sink);
        });
    });
}

}  // namespace ulvox
