/*
 * Serves single entries of a ZIP archive that stays in memory. The first load() runs open(), which
 * fetches the bytes, lets libzip read them in place and indexes the entries by name; later calls
 * reuse that index. load() turns the URI's path into an entry name, finds it in the index, unpacks
 * the entry anew for each request and labels it by its ending. A failed opening leaves m_archive
 * null, and since m_opened is already set, every later load() answers none. loadOfflineWeb() keeps
 * one such client for the whole process.
 */
#include "ulvoxen_app/platform/offline_web_client.h"

#include <zip.h>

#include <utility>

#include <QCoroTask>
#include <QUrl>

#include "ulvoxen_app/kernel/software_notices.h"

namespace ulvox {

namespace {

// Compares whole segments between slashes: "a/../b" is refused at its second segment, while "a..b"
// is one harmless segment and passes.
bool unsafeName(std::string_view name) {
    if (name.find('\\') != std::string_view::npos) return true;
    std::size_t start = 0;
    while (start <= name.size()) {
        const std::size_t end = std::min(name.find('/', start), name.size());
        if (name.substr(start, end - start) == "..") return true;
        start = end + 1;
    }
    return false;
}

}  // namespace

// The comparison is case-sensitive: "app.min.js" ends in "js", but "A.PNG" and a name without a
// dot get application/octet-stream.
std::string offlineWebContentType(std::string_view name) {
    const std::size_t dot = name.rfind('.');
    const std::string_view ending = dot == std::string_view::npos ? std::string_view() : name.substr(dot + 1);
    static const std::map<std::string_view, std::string_view> kTypes = {
        {"html", "text/html; charset=utf-8"}, {"js", "application/javascript"}, {"json", "application/json"},
        {"wasm", "application/wasm"},         {"png", "image/png"},             {"jpg", "image/jpeg"},
        {"svg", "image/svg+xml"},             {"woff2", "font/woff2"},          {"css", "text/css"}};
    const auto found = kTypes.find(ending);
    return std::string(found == kTypes.end() ? std::string_view("application/octet-stream") : found->second);
}

// The decoded archive: its bytes, libzip's reader over them and the index
// of every file entry by name.
struct OfflineWebClient::Archive {
    // libzip reads from this buffer without copying it, so it must neither move nor change while
    // `zip` is open.
    Bytes bytes;
    zip_t* zip = nullptr;
    std::map<std::string, zip_uint64_t, std::less<>> entries;

    ~Archive() {
        // Runs before the members are destroyed, so the reader goes before its bytes; discarding
        // never writes anything back.
        if (zip != nullptr) zip_discard(zip);
    }

    std::optional<Bytes> read(zip_uint64_t index) const {
        zip_stat_t stat;
        zip_stat_init(&stat);
        // The announced size is bounded before the buffer is allocated: exactly 64 MiB passes, one
        // byte more does not.
        if (zip_stat_index(zip, index, 0, &stat) != 0 || (stat.valid & ZIP_STAT_SIZE) == 0 ||
            stat.size > static_cast<zip_uint64_t>(kOfflineWebMaxEntryBytes))
            return std::nullopt;
        zip_file_t* file = zip_fopen_index(zip, index, 0);
        if (file == nullptr) return std::nullopt;
        Bytes out(static_cast<std::size_t>(stat.size));
        const zip_int64_t got = out.empty() ? 0 : zip_fread(file, out.data(), out.size());
        // One byte more than announced would mean a lying header.
        std::uint8_t extra = 0;
        const zip_int64_t more = zip_fread(file, &extra, 1);
        zip_fclose(file);
        // A failed read answers -1, so it is refused here just like a short or an overlong entry.
        if (got != static_cast<zip_int64_t>(out.size()) || more != 0) return std::nullopt;
        return out;
    }
};

OfflineWebClient::OfflineWebClient(ArchiveLoader loader) : m_loader(std::move(loader)) {}

// Defined here because the unique_ptr needs the complete Archive to destroy it.
OfflineWebClient::~OfflineWebClient() = default;

// Does not open the archive, so it answers 0 before the first load().
std::size_t OfflineWebClient::entryCount() const { return m_archive ? m_archive->entries.size() : 0; }

void OfflineWebClient::open() {
    if (m_opened) return;
    m_opened = true;
    ++m_reads;
    std::optional<Bytes> bytes = m_loader ? m_loader() : std::nullopt;
    if (!bytes || bytes->empty()) return;
    auto archive = std::make_unique<Archive>();
    archive->bytes = std::move(*bytes);
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t* source = zip_source_buffer_create(archive->bytes.data(), archive->bytes.size(), 0, &error);
    if (source == nullptr) {
        zip_error_fini(&error);
        return;
    }
    // On success the archive owns the source; on failure the caller still does, which is why only
    // the failure branch frees it.
    archive->zip = zip_open_from_source(source, ZIP_RDONLY | ZIP_CHECKCONS, &error);
    zip_error_fini(&error);
    if (archive->zip == nullptr) {
        zip_source_free(source);
        return;
    }
    const zip_int64_t count = zip_get_num_entries(archive->zip, 0);
    // Directories count as well. Returning from here on drops the local archive, so a partly built
    // index never reaches m_archive.
    if (count < 0 || static_cast<std::size_t>(count) > kOfflineWebMaxEntries) return;
    for (zip_int64_t index = 0; index < count; ++index) {
        const char* name = zip_get_name(archive->zip, static_cast<zip_uint64_t>(index), 0);
        if (name == nullptr) return;
        const std::string text(name);
        if (text.empty() || text.back() == '/') continue;  // a directory
        // If a name repeats, emplace keeps the first index.
        archive->entries.emplace(text, static_cast<zip_uint64_t>(index));
    }
    m_archive = std::move(archive);
}

std::optional<LanContent> OfflineWebClient::load(const QUrl& uri) {
    open();
    if (!m_archive) return std::nullopt;
    // QUrl decodes percent escapes here, so "/%2e%2e/x" reaches the name check as "../x".
    const std::string path = uri.path().toStdString();
    if (path.empty() || path.front() != '/') return std::nullopt;
    const std::string name = path == "/" ? std::string("index.html") : path.substr(1);
    if (unsafeName(name)) return std::nullopt;
    const auto found = m_archive->entries.find(name);
    if (found == m_archive->entries.end()) return std::nullopt;
    std::optional<Bytes> body = m_archive->read(found->second);
    if (!body) return std::nullopt;
    if (name == "index.html") {
        std::string text = toString(*body);
        const std::size_t head = text.find("<head>");
        // 6 is the length of "<head>". Only the top-level start page is changed; without that
        // exact tag it is served as it is.
        if (head != std::string::npos) text.insert(head + 6, kOfflineWebLocalHostMarker);
        body = toBytes(text);
    }
    return LanContent{std::move(*body), offlineWebContentType(name)};
}

QCoro::Task<bool> hasOfflineWebClient(const AssetSource& assets) {
    co_return assets.list().contains(QString::fromLatin1(kOfflineWebAsset));
}

QCoro::Task<std::optional<LanContent>> loadOfflineWeb(QUrl uri) {
    static OfflineWebClient client([]() -> std::optional<Bytes> {
        const auto bytes = ResourceAssetSource().load(QString::fromLatin1(kOfflineWebAsset));
        if (!bytes) return std::nullopt;
        return Bytes(bytes->begin(), bytes->end());
    });
    co_return client.load(uri);
}

}  // namespace ulvox
