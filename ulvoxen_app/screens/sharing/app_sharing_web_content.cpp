/*
 * Builds the landing page of an application invitation and answers browser requests for it and for
 * the files it links to. prepare() runs once and gathers the package, the parent screen and the
 * texts; until it has finished, load() and loadStream() answer nothing. Each request first asks
 * the owner's check, and asks it again after a wait, since the invitation may end meanwhile. The
 * package has a second check of its own, whose failure withdraws just the package while the rest
 * is still served. Coroutines and callbacks hold a weak token that expires with the content, and
 * test it before they touch the object.
 */
#include "ulvoxen_app/screens/sharing/app_sharing_web_content.h"

#include <exception>
#include <utility>

#include <QCoroTask>
#include <QDebug>
#include <QUrl>

#include "ulvox_protocol/crypto.h"
#include "ulvox_protocol/encoding.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_transport/lan/app_invitation.h"
#include "ulvoxen_app/l10n/app_localizations.h"
#include "ulvoxen_app/app_invitations/app_sharing_web_paths.h"
#include "ulvoxen_app/utils/attachment_labels.h"

namespace ulvox {
namespace {

// Copies the fragment of the landing page's address onto the client link. The page's policy admits
// this script by the hash of its exact bytes, so the script element must hold this constant with
// no added whitespace.
constexpr const char* kClientScript = "document.getElementById('client').hash = window.location.hash;";

// Has to be inline: the page's policy allows inline styles and blocks style sheets loaded from
// elsewhere.
constexpr const char* kStyleSheet =
    "body{font-family:system-ui,sans-serif;color:#17212f;background:#f7f8fa;max-width:40rem;margin:0 auto;"
    "padding:1rem;overflow-wrap:anywhere}"
    "h1{font-size:2rem;line-height:1.25}"
    "a{display:block;text-align:center;min-height:3rem;padding:1rem;border-radius:1rem;background:#1d4ed8;"
    "color:#fff;font-weight:600;text-decoration:none;box-sizing:border-box}"
    "a.secondary{background:transparent;color:#1d4ed8;border:.125rem solid #1d4ed8;margin-top:1rem}"
    "a:focus-visible,summary:focus-visible{outline:.2rem solid #1d4ed8;outline-offset:.25rem}"
    "p{line-height:1.5}"
    "details{margin:1rem 0}"
    "summary{min-height:3rem;cursor:pointer;border-radius:.5rem;padding:.75rem .5rem;box-sizing:border-box}"
    "dt{font-weight:bold;margin-top:1rem}"
    "dd{margin:.5rem 0 0 0}"
    "code{unicode-bidi:isolate;overflow-wrap:anywhere;word-break:break-all}"
    "@media (prefers-color-scheme:dark){body{color:#e2e8f0;background:#101720}"
    "a{background:#9cc5ff;color:#101720}"
    "a.secondary{background:transparent;color:#9cc5ff;border-color:#9cc5ff}"
    "a:focus-visible,summary:focus-visible{outline-color:#9cc5ff}}";

// Base64 of the raw digest, the form a Content-Security-Policy hash source takes; the hex form
// used for the fingerprints would not match.
std::string scriptHash() {
    const std::string_view script(kClientScript);
    const Bytes digest = crypto::sha256(ByteView(reinterpret_cast<const std::uint8_t*>(script.data()), script.size()));
    return base64Encode(digest);
}

// A text shorter than the prefix gives a shorter substr and compares unequal, so no length test is
// needed.
bool startsWith(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

// Passes the package's chunks on only while the content still serves.
class GuardedStream final : public LanByteStream {
public:
    GuardedStream(std::unique_ptr<LanByteStream> inner, std::function<bool()> current)
        : m_inner(std::move(inner)), m_current(std::move(current)) {}
    QCoro::Task<std::optional<Bytes>> next() override {
        // Asked before the read and again after it: if sharing ends while a chunk is being read,
        // that chunk is dropped and the download fails instead of going on.
        if (!m_current()) throw StateError(kLocalSharingEnded);
        // The inner stream is null when the package has no opener; the reader then gets an error
        // at its first chunk, not an empty file.
        if (!m_inner) throw StateError(kLocalSharingEnded);
        auto reading = m_inner->next();
        std::optional<Bytes> chunk = co_await reading;
        if (!m_current()) throw StateError(kLocalSharingEnded);
        co_return chunk;
    }
    // Does not ask the check, so the inner stream can still be cancelled after sharing has ended.
    QCoro::Task<void> cancel() override {
        if (!m_inner) co_return;
        auto cancelling = m_inner->cancel();
        co_await cancelling;
    }

private:
    std::unique_ptr<LanByteStream> m_inner;
    std::function<bool()> m_current;
};

}  // namespace

// --- the package ------------------------------------------------------------------------

AppSharingPackage::AppSharingPackage(std::string versionName, std::int64_t versionCode, Bytes sha256,
                                     Bytes certificateSha256, std::int64_t length, Open open,
                                     std::function<bool()> valid)
    : m_versionName(std::move(versionName)),
      m_versionCode(versionCode),
      m_sha256(std::move(sha256)),
      m_certificateSha256(std::move(certificateSha256)),
      m_length(length),
      m_open(std::move(open)),
      m_valid(std::move(valid)) {}

std::unique_ptr<LanByteStream> AppSharingPackage::open() const { return m_open ? m_open() : nullptr; }

// Runs the validity test at each ask until one fails; from then on the answer is false without
// running it. A package without a test is current until retired. An ask made from inside the test
// itself gets false, which stops endless recursion and does not retire the package.
bool AppSharingPackage::current() {
    if (m_retired || m_checking) return false;
    if (!m_valid) return true;
    m_checking = true;
    bool valid = false;
    try {
        valid = m_valid();
    } catch (...) {
        // A test that throws counts as failed for good, yet the caller still sees the exception;
        // packageOffered() turns it into a plain no.
        m_checking = false;
        m_retired = true;
        throw;
    }
    m_checking = false;
    if (!valid) m_retired = true;
    // Reads the flag and not the test's result, because retire() may have been called while the
    // test ran.
    return !m_retired;
}

AppSharingPackageCopy appSharingPackageCopy(const AppLocalizations& texts, const AppSharingPackage& package) {
    // Filled by position, so the order must follow the struct: all nine are strings, and a swapped
    // pair would still compile. The sixth is the package's size as text, the others are fixed
    // labels.
    return AppSharingPackageCopy{texts.appShareDownloadAndroid().toStdString(),
                                 texts.appShareInsecureDownloadHint().toStdString(),
                                 texts.appShareDetails().toStdString(),
                                 texts.version().toStdString(),
                                 texts.appShareSize().toStdString(),
                                 attachmentSizeLabel(package.length(), texts).toStdString(),
                                 texts.appShareChecksum().toStdString(),
                                 texts.appShareCertificate().toStdString(),
                                 texts.appShareTrustHint().toStdString()};
}

// Leaves packageCopy unset, and without it the landing page shows no package section; prepare()
// fills it once a package has been read.
AppInvitationWebCopy appInvitationWebCopy(const AppLocalizations& texts, std::string languageTag, bool rightToLeft) {
    AppInvitationWebCopy copy;
    copy.languageTag = std::move(languageTag);
    copy.openInBrowserLabel = texts.appInviteOpenBrowser().toStdString();
    copy.browserHint = (texts.appShareBrowserHint() + QStringLiteral("\n\n") + texts.inPersonCompareHint()).toStdString();
    copy.rightToLeft = rightToLeft;
    copy.parentDownloadLabel = texts.babyMonitorBrowserDownload().toStdString();
    copy.parentFileHint = texts.babyMonitorBrowserFile().toStdString();
    copy.checksumLabel = texts.appShareChecksum().toStdString();
    return copy;
}

std::string htmlEscaped(std::string_view text) {
    std::string escaped;
    escaped.reserve(text.size());
    // Looks at each input character once, so the ampersands it writes are not escaped again: a<b&c
    // becomes a&lt;b&amp;c. Single quotes pass unchanged, so attributes built from this text must
    // use double quotes.
    for (const char c : text) {
        switch (c) {
            case '&': escaped += "&amp;"; break;
            case '<': escaped += "&lt;"; break;
            case '>': escaped += "&gt;"; break;
            case '"': escaped += "&quot;"; break;
            default: escaped += c;
        }
    }
    return escaped;
}

std::optional<std::string> appInvitationLandingPage(const AppInvitationWebCopy& copy, const std::string& token,
                                                    const AppSharingPackage* package, bool offlineClient,
                                                    const std::optional<std::string>& parentChecksum) {
    // A package without its localized texts counts as not offered. If the client and the parent
    // file are missing too, there is no page at all.
    const bool packageShown = package != nullptr && copy.packageCopy.has_value();
    if (!packageShown && !offlineClient && !parentChecksum) return std::nullopt;
    const auto e = [](const std::string& text) { return htmlEscaped(text); };
    std::string html;
    html += "<!DOCTYPE html>\n";
    html += "<html lang=\"" + e(copy.languageTag) + "\" dir=\"" + (copy.rightToLeft ? "rtl" : "ltr") + "\">\n";
    html += "<head>\n<meta charset=\"utf-8\">\n";
    html += "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n";
    html += "<meta name=\"referrer\" content=\"no-referrer\">\n";
    // Must come before the style and script elements, since a policy in a meta element does not
    // cover content that precedes it. Everything is denied but inline styles and the one script
    // with this hash.
    html += "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; script-src 'sha256-" +
            scriptHash() + "'; style-src 'unsafe-inline'; base-uri 'none'; form-action 'none'\">\n";
    html += "<title>" + e(copy.productName) + "</title>\n";
    html += std::string("<style>") + kStyleSheet + "</style>\n</head>\n<body>\n";
    html += "<h1>" + e(copy.productName) + "</h1>\n";
    if (packageShown) {
        const AppSharingPackageCopy& p = *copy.packageCopy;
        html += "<a id=\"android-package\" href=\"/ulvox/app/" + token +
                "/android.apk\" download=\"Ulvoxen.apk\" aria-describedby=\"android-package-hint\">" +
                e(p.downloadLabel) + "</a>\n";
        html += "<p id=\"android-package-hint\">" + e(p.insecureDownloadHint) + "</p>\n";
        html += "<details><summary>" + e(p.detailsTitle) + "</summary>\n<dl>\n";
        // Forced left to right so that a version such as 1.2 (7) keeps its order on a
        // right-to-left page.
        html += "<dt>" + e(p.versionLabel) + "</dt><dd dir=\"ltr\">" + e(package->versionName()) + " (" +
                std::to_string(package->versionCode()) + ")</dd>\n";
        html += "<dt>" + e(p.sizeLabel) + "</dt><dd>" + e(p.sizeText) + "</dd>\n";
        html += "<dt>" + e(p.checksumLabel) + "</dt><dd><code dir=\"ltr\">" + hexEncode(package->sha256()) +
                "</code></dd>\n";
        html += "<dt>" + e(p.certificateLabel) + "</dt><dd><code dir=\"ltr\">" +
                hexEncode(package->certificateSha256()) + "</code></dd>\n";
        html += "</dl>\n<p>" + e(p.trustHint) + "</p>\n</details>\n";
    }
    if (offlineClient) {
        // Takes the outlined style when the package link stands above it, and the filled one when
        // there is no package. The id is the one the script looks up.
        html += std::string("<a id=\"client\"") + (packageShown ? " class=\"secondary\"" : "") +
                " href=\"/ulvox/client/" + token + "\">" + e(copy.openInBrowserLabel) + "</a>\n";
    }
    // The checksum goes in unescaped; prepare() makes it with hexEncode, so it has no characters
    // special to HTML.
    if (parentChecksum) {
        html += "<a id=\"parent-reader\" class=\"secondary\" href=\"/ulvox/app/" + token +
                "/babyphone-parent.html\" download=\"Ulvoxen-parent.html\">" + e(copy.parentDownloadLabel) +
                "</a>\n";
        html += "<p>" + e(copy.parentFileHint) + "</p>\n";
        html += "<details><summary>" + e(copy.checksumLabel) + "</summary><code dir=\"ltr\">" + *parentChecksum +
                "</code></details>\n";
    }
    html += "<p>" + e(copy.browserHint) + "</p>\n";
    // Placed after the link, so the element exists when the script runs, and written only when
    // there is a link, since the lookup would otherwise give null.
    if (offlineClient) html += std::string("<script>") + kClientScript + "</script>\n";
    html += "</body>\n</html>\n";
    return html;
}

// --- the content ------------------------------------------------------------------------

WebAppSharingContent::WebAppSharingContent(Sources sources)
    : m_sources(std::move(sources)), m_copy(m_sources.copy) {}

// False before prepare() has stored an owner. While the owner's check runs, a nested ask gets
// false without retiring anything. A check that throws a standard exception is logged and counts
// as false, which retires the content for good.
bool WebAppSharingContent::current() {
    if (m_retired || m_checking || !m_owner) return false;
    m_checking = true;
    bool holds = false;
    try {
        holds = m_owner();
    } catch (const std::exception& error) {
        qDebug() << "The invitation's owner check failed:" << error.what();
    }
    if (!holds) retire();
    m_checking = false;
    return !m_retired;
}

void WebAppSharingContent::check() {
    if (!current()) throw StateError(kApplicationSharingEnded);
}

// Passes the end on to the package, so downloads and callers that still hold it see it as no
// longer current.
void WebAppSharingContent::retire() {
    m_retired = true;
    if (m_package) m_package->retire();
}

QCoro::Task<void> WebAppSharingContent::prepare(std::shared_ptr<AppInvitation> invitation,
                                                std::function<bool()> owner) {
    // m_preparing is not cleared again, so even a prepare() that failed cannot be repeated; a new
    // attempt needs a new content object.
    if (m_preparing || m_retired || !invitation) throw StateError(kApplicationSharingAlreadyOwned);
    m_preparing = true;
    m_owner = std::move(owner);
    m_token = invitation->token();
    // Expires when this object is destroyed. It must be tested after a wait before any member is
    // used.
    const std::weak_ptr<bool> alive = m_alive;
    check();
    std::shared_ptr<AppSharingPackage> package;
    if (m_sources.packageReader) {
        // The reader may call this after the content is gone; testing the token first keeps
        // current() from running on a destroyed object.
        auto reading = m_sources.packageReader([this, alive] { return !alive.expired() && current(); });
        package = co_await reading;
        // With the content destroyed there is nothing left to prepare, so this ends quietly; if it
        // still exists but has been retired, check() throws instead.
        if (alive.expired()) co_return;
        check();
    }
    std::optional<Bytes> parent;
    if (m_sources.parentScreen) parent = m_sources.parentScreen();
    // The sources are outside callbacks during which the invitation may end, hence a check after
    // each of them.
    check();
    if (package) {
        if (!m_sources.packageCopy) throw ArgumentError(kLocalizedPackageDetailsRequired);
        m_copy.packageCopy = m_sources.packageCopy(*package);
        check();
    }
    // Stored after the last check, with no wait before m_prepared is set, so a retired content
    // does not take up a package and serving() does not see a half-filled one.
    m_package = std::move(package);
    m_copy.productName = "Ulvoxen";
    m_parent = std::move(parent);
    if (m_parent) m_parentChecksum = hexEncode(crypto::sha256(*m_parent));
    m_prepared = true;
}

QCoro::Task<void> WebAppSharingContent::close() {
    retire();
    co_return;
}

// Its failure leaves the content itself current: the next landing page simply lacks the package
// section.
bool WebAppSharingContent::packageOffered() {
    if (!m_package) return false;
    try {
        return m_package->current();
    } catch (const std::exception& error) {
        // The package retired itself; it is offered no more.
        qWarning() << "The shared package's check failed:" << error.what();
    }
    return false;
}

// Asks the owner's check, which may retire the content, but not the package's own check. A caller
// that keeps the pointer must ask the package again later.
std::shared_ptr<AppSharingPackage> WebAppSharingContent::package() {
    if (!serving() || !m_package) return nullptr;
    return m_package;
}

std::optional<std::string> WebAppSharingContent::parentReaderChecksum() {
    if (!serving()) return std::nullopt;
    return m_parentChecksum;
}

QCoro::Task<std::optional<LanContent>> WebAppSharingContent::load(QUrl uri) {
    std::optional<LanContent> none;
    if (!serving()) co_return none;
    const std::weak_ptr<bool> alive = m_alive;
    switch (appSharingWebPath(uri, m_token)) {
        case AppSharingWebPath::landing: {
            const AppSharingPackage* offered = packageOffered() ? m_package.get() : nullptr;
            const std::optional<std::string> page =
                appInvitationLandingPage(m_copy, m_token, offered, m_sources.offlineClient, m_parentChecksum);
            // Asked again because the package's check has run since the first ask and may have
            // ended the sharing.
            if (!page || !current()) co_return none;
            co_return LanContent{Bytes(page->begin(), page->end()), "text/html; charset=utf-8"};
        }
        case AppSharingWebPath::parentScreen:
            if (!m_parent) co_return none;
            co_return LanContent{*m_parent, "application/octet-stream"};
        case AppSharingWebPath::clientStart: {
            if (!m_sources.offlineClient || !m_sources.offlineWeb) co_return none;
            // Asks for the root of the client, not the requested address, which carries the
            // invitation's token.
            auto loading = m_sources.offlineWeb(QUrl(QStringLiteral("/")));
            std::optional<LanContent> start = co_await loading;
            // The token comes first: once it has expired, current() must not be called.
            if (alive.expired() || !current() || !start) co_return none;
            if (!startsWith(start->contentType, "text/html")) co_return none;
            const std::string body(start->body.begin(), start->body.end());
            // Serves the start page only if it is HTML and carries the marker of a locally hosted
            // client; another page gives no answer.
            if (body.find(kLocalHostMarker) == std::string::npos) co_return none;
            co_return start;
        }
        case AppSharingWebPath::clientFile: {
            if (!m_sources.offlineWeb) co_return none;
            auto loading = m_sources.offlineWeb(uri);
            std::optional<LanContent> file = co_await loading;
            // HTML is refused here, so a client page can go out only through the start path, where
            // the marker is tested.
            if (alive.expired() || !current() || !file || startsWith(file->contentType, "text/html")) co_return none;
            co_return file;
        }
        // The package is streamed by loadStream(), so here its path gets no answer, like a refused
        // one.
        case AppSharingWebPath::package:
        case AppSharingWebPath::refused:
            break;
    }
    co_return none;
}

QCoro::Task<std::optional<LanStreamContent>> WebAppSharingContent::loadStream(QUrl uri) {
    std::optional<LanStreamContent> none;
    if (!serving() || appSharingWebPath(uri, m_token) != AppSharingWebPath::package) co_return none;
    const std::shared_ptr<AppSharingPackage> package = m_package;
    if (!packageOffered() || !current()) co_return none;
    const std::weak_ptr<bool> alive = m_alive;
    const std::weak_ptr<AppSharingPackage> weakPackage = package;
    // Shared by the opener and the stream, which runs it around each chunk. The package is held
    // weakly, so a running stream does not keep it alive through this check, and its loss ends the
    // download.
    auto still = [this, alive, weakPackage] {
        const auto held = weakPackage.lock();
        return !alive.expired() && held && held->current() && current();
    };
    // The length is given at once, but the package is opened only when this opener runs. That can
    // be later, so the check is repeated.
    co_return LanStreamContent(package->length(), [package, still]() -> std::unique_ptr<LanByteStream> {
        if (!still()) throw StateError(kLocalSharingEnded);
        return std::make_unique<GuardedStream>(package->open(), still);
    });
}

}  // namespace ulvox
