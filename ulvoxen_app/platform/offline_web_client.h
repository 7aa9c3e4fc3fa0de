// The offline web client: the browser version of the messenger, shipped as
// the ZIP archive "assets/offline_web/client.zip" and served from it by the
// device's ordinary LAN host at the site root and by an application
// invitation under its token. The archive is decoded once per process (a
// missing or broken one serves nothing for the rest of it); a request names
// an entry by its path ("/" is "index.html"), a name with a ".." part or a
// backslash is refused, and the start page gets the local-host marker right
// after its first "<head>" so that the client knows where it was served.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <QCoroFwd>

#include "ulvox_protocol/bytes.h"
#include "ulvox_transport/lan/lan_content.h"

class QUrl;

namespace ulvox {

class AssetSource;

inline constexpr const char* kOfflineWebAsset = "assets/offline_web/client.zip";
inline constexpr const char* kOfflineWebLocalHostMarker = R"(<meta name="ulvox-local-host" content="true">)";
// Bounds on what one archive may make this process hold.
inline constexpr std::size_t kOfflineWebMaxEntries = 4096;
inline constexpr std::int64_t kOfflineWebMaxEntryBytes = 64 * 1024 * 1024;

// The content type of an entry by the text after the last ".".
std::string offlineWebContentType(std::string_view name);

class OfflineWebClient {
public:
    using ArchiveLoader = std::function<std::optional<Bytes>()>;

    // The loader runs once, at the first request.
    explicit OfflineWebClient(ArchiveLoader loader);
    ~OfflineWebClient();
    OfflineWebClient(const OfflineWebClient&) = delete;
    OfflineWebClient& operator=(const OfflineWebClient&) = delete;

    // The entry the URI's path names, or none.
    std::optional<LanContent> load(const QUrl& uri);
    // How often the archive was read (at most once).
    int archiveReads() const { return m_reads; }
    std::size_t entryCount() const;

private:
    struct Archive;
    void open();

    ArchiveLoader m_loader;
    std::unique_ptr<Archive> m_archive;
    bool m_opened = false;
    int m_reads = 0;
};

// Whether the asset manifest lists the archive (it may still be broken).
QCoro::Task<bool> hasOfflineWebClient(const AssetSource& assets);
// The process's client over the application's own assets.
QCoro::Task<std::optional<LanContent>> loadOfflineWeb(QUrl uri);

}  // namespace ulvox
