// What a hosted application invitation serves to a browser on the same
// network: a small landing page in the page's language that offers what
// this device can hand out (the application package with its fingerprints,
// the browser client, the parent screen of the baby monitor), and the files
// it links to, all under the invitation's token.
//
// WebAppSharingContent is prepared once for one invitation and serves only
// while its owner's check holds: the first false answer retires it for
// good, and a download under way fails at its next chunk. Every text of the
// landing page is escaped for HTML; the request paths are refused when they
// carry a query, a fragment, an escape or a dot segment, so nothing a
// browser sends reaches a file outside the table of paths.
//
// This platform has no installed package to hand out and ships no browser
// client or parent screen file: without a package reader, an offline client
// or parent bytes the content serves no landing page at all.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <QCoroFwd>

#include "ulvox_protocol/bytes.h"
#include "ulvoxen_app/app_invitations/app_sharing_content.h"

namespace ulvox {

class AppInvitation;
class AppLocalizations;

inline constexpr const char* kApplicationSharingEnded = "Application sharing ended";
inline constexpr const char* kLocalSharingEnded = "Local sharing ended";
inline constexpr const char* kLocalizedPackageDetailsRequired = "Localized package details required";
inline constexpr const char* kLocalHostMarker = R"(<meta name="ulvox-local-host" content="true">)";

// The texts of the package section, already localized.
struct AppSharingPackageCopy {
    std::string downloadLabel;
    std::string insecureDownloadHint;
    std::string detailsTitle;
    std::string versionLabel;
    std::string sizeLabel;
    std::string sizeText;
    std::string checksumLabel;
    std::string certificateLabel;
    std::string trustHint;
};

// The texts of the landing page, already localized.
struct AppInvitationWebCopy {
    std::string languageTag;
    std::string productName = "Ulvoxen";
    std::string openInBrowserLabel;
    std::string browserHint;
    bool rightToLeft = false;
    std::optional<AppSharingPackageCopy> packageCopy;
    std::string parentDownloadLabel;
    std::string parentFileHint;
    std::string checksumLabel;
};

// The application package offered to browsers. It is current until
// retired; each ask runs its validity test, and a package that fails it is
// retired.
class AppSharingPackage {
public:
    using Open = std::function<std::unique_ptr<LanByteStream>()>;
    AppSharingPackage(std::string versionName, std::int64_t versionCode, Bytes sha256, Bytes certificateSha256,
                      std::int64_t length, Open open, std::function<bool()> valid = {});

    const std::string& versionName() const { return m_versionName; }
    std::int64_t versionCode() const { return m_versionCode; }
    const Bytes& sha256() const { return m_sha256; }
    const Bytes& certificateSha256() const { return m_certificateSha256; }
    std::int64_t length() const { return m_length; }
    std::unique_ptr<LanByteStream> open() const;
    bool current();
    void retire() { m_retired = true; }

private:
    std::string m_versionName;
    std::int64_t m_versionCode = 0;
    Bytes m_sha256;
    Bytes m_certificateSha256;
    std::int64_t m_length = 0;
    Open m_open;
    std::function<bool()> m_valid;
    bool m_retired = false;
    bool m_checking = false;
};

// The nine texts of the package section from the catalogue.
AppSharingPackageCopy appSharingPackageCopy(const AppLocalizations& texts, const AppSharingPackage& package);

// The landing page's copy from the catalogue: no package copy yet.
AppInvitationWebCopy appInvitationWebCopy(const AppLocalizations& texts, std::string languageTag, bool rightToLeft);

// Text escaped for an HTML attribute or element: &, <, > and the double
// quote become character references.
std::string htmlEscaped(std::string_view text);

// The landing page of an invitation, or none when it would offer nothing.
// The package is offered only when given (its currency is the caller's).
std::optional<std::string> appInvitationLandingPage(const AppInvitationWebCopy& copy, const std::string& token,
                                                    const AppSharingPackage* package, bool offlineClient,
                                                    const std::optional<std::string>& parentChecksum);

class WebAppSharingContent final : public AppSharingContent {
public:
    using OfflineWeb = std::function<QCoro::Task<std::optional<LanContent>>(QUrl uri)>;
    // The package prepared for the content's check; none offers no package.
    using PackageReader =
        std::function<QCoro::Task<std::shared_ptr<AppSharingPackage>>(std::function<bool()> current)>;
    struct Sources {
        AppInvitationWebCopy copy;
        std::function<AppSharingPackageCopy(const AppSharingPackage&)> packageCopy;
        bool offlineClient = false;
        OfflineWeb offlineWeb;
        // The parent screen file, or none when this build has none.
        std::function<std::optional<Bytes>()> parentScreen;
        PackageReader packageReader;
    };

    explicit WebAppSharingContent(Sources sources);

    QCoro::Task<std::optional<LanContent>> load(QUrl uri) override;
    QCoro::Task<std::optional<LanStreamContent>> loadStream(QUrl uri) override;
    QCoro::Task<void> prepare(std::shared_ptr<AppInvitation> invitation, std::function<bool()> current) override;
    void retire() override;
    bool retired() const override { return m_retired; }
    QCoro::Task<void> close() override;

    // False once retired; asks the owner's check and retires on false.
    bool current();
    bool prepared() const { return m_prepared; }
    // While current and prepared, else none.
    std::shared_ptr<AppSharingPackage> package();
    std::optional<std::string> parentReaderChecksum();
    bool offlineClient() const { return m_sources.offlineClient; }

private:
    void check();
    bool serving() { return current() && m_prepared; }
    // The prepared package while its own check holds; a failing check
    // retires it.
    bool packageOffered();

    Sources m_sources;
    AppInvitationWebCopy m_copy;
    std::function<bool()> m_owner;
    std::string m_token;
    std::shared_ptr<AppSharingPackage> m_package;
    std::optional<Bytes> m_parent;
    std::optional<std::string> m_parentChecksum;
    bool m_preparing = false;
    bool m_prepared = false;
    bool m_retired = false;
    bool m_checking = false;
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};

}  // namespace ulvox
