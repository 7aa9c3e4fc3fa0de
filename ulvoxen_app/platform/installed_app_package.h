// InstalledAppPackage: the installed application package as the native
// shell hands it out over "com.ulvoxen/native_utils", for one sharing run.
// "appPackageOpen" announces the version, the length and the SHA-256 of
// the package and of its signing certificate; "appPackageRead" answers
// chunks of at most 16384 bytes; "appPackageClose" releases the run. Every
// call names the run by a random token. A download reads one chunk at a
// time, hashes as it goes and withholds the last chunk unless the whole
// package matched the announced digest.
//
// The reader serves only while its owner's check holds: the first false
// answer, or any failure while reading, retires it (and every download
// stops at its next step). Only Android's shell has a package to offer: an
// unsupported reader answers no package and never calls the shell.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include <QCoroFwd>

#include "ulvox_async/shared_result.h"
#include "ulvox_protocol/bytes.h"
#include "ulvox_transport/lan/lan_content.h"
#include "ulvoxen_app/kernel/platform/platform_channels.h"

namespace ulvox {

inline constexpr const char* kInstalledApplicationWithdrawn = "Installed application withdrawn";
inline constexpr const char* kInvalidInstalledApplicationMetadata = "Invalid installed application metadata";
inline constexpr const char* kInstalledApplicationReadChanged = "Installed application read changed";
inline constexpr const char* kInstalledApplicationDigestChanged = "Installed application digest changed";
inline constexpr const char* kInvalidPreparedApplicationPackage = "Invalid prepared application package";
inline constexpr const char* kInvalidApplicationSha256 = "Invalid application SHA256";

inline constexpr std::int64_t kAppPackageChunkBytes = 16384;

// What "appPackageOpen" announced, checked.
struct PreparedAppPackage {
    // FormatError kInvalidPreparedApplicationPackage for a blank or broken
    // version name, a negative version code or an empty package, then
    // kInvalidApplicationSha256 for a digest that is not 32 bytes.
    PreparedAppPackage(std::string versionName, std::int64_t versionCode, Bytes sha256, Bytes certificateSha256,
                       std::int64_t length);

    std::string versionName;
    std::int64_t versionCode = 0;
    Bytes sha256;
    Bytes certificateSha256;
    std::int64_t length = 0;

    std::string sha256Hex() const;
    std::string certificateSha256Hex() const;
};

class InstalledAppPackage : public std::enable_shared_from_this<InstalledAppPackage> {
public:
    // `supported`: whether the shell has a package to offer (Android only).
    InstalledAppPackage(MethodChannel channel, bool supported, std::function<bool()> ownerCurrent);

    const std::string& token() const { return m_token; }

    // The package, or none; started once, and every caller gets that result.
    QCoro::Task<std::optional<PreparedAppPackage>> prepare();
    // False once retired; asks the owner and retires on anything but true.
    bool current();
    void retire() { m_retired = true; }
    bool retired() const { return m_retired; }
    // A new download of the whole package while current, else none.
    std::unique_ptr<LanByteStream> read();
    // Retires, releases the native side and waits for every pending call.
    QCoro::Task<void> close();

    std::size_t pendingCalls() const { return m_pending.size(); }

private:
    class Reader;

    QCoro::Task<std::optional<PreparedAppPackage>> runPrepare();
    QCoro::Task<Value> request(std::string method, ValueMap arguments);
    QCoro::Task<void> nativeClose();
    QCoro::Task<void> runClose();
    void check();

    MethodChannel m_channel;
    bool m_supported;
    std::function<bool()> m_owner;
    std::string m_token;
    std::optional<SharedResult<std::optional<PreparedAppPackage>>> m_prepare;
    std::optional<SharedResult<void>> m_close;
    std::optional<SharedResult<void>> m_nativeClose;
    std::set<std::shared_ptr<SharedResult<Value>>> m_pending;
    std::optional<PreparedAppPackage> m_package;
    bool m_opened = false;
    bool m_retired = false;
    bool m_checking = false;
};

}  // namespace ulvox
