// What a hosted invitation serves to a browser: the landing page with its
// sections as the content offers them and every outside text escaped, the
// table of paths with the requests it refuses, the one prepare, and the
// end of serving (and of a download under way) once the owner lets go.
#include "ulvoxen_app/screens/sharing/app_sharing_web_content.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <QCoroTask>
#include <QUrl>

#include "test_support/async_test.h"
#include "test_support/expect_error.h"
#include "ulvox_protocol/crypto.h"
#include "ulvox_protocol/encoding.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/mesh_identity.h"
#include "ulvox_transport/lan/app_invitation.h"
#include "ulvoxen_app/screens/people/tests/people_test_texts.h"
#include "ulvoxen_app/utils/attachment_labels.h"

namespace ulvox {
namespace {

// Each call creates fresh identities, so a second invitation made inside a test is not the
// fixture's own. The callbacks are fixed: one always answers true, the other always gives zero
// microseconds, which keeps them from changing anything while a test runs.
std::shared_ptr<AppInvitation> newInvitation() {
    const MeshIdentity account = MeshIdentity::create();
    const MeshIdentity discovery = MeshIdentity::create();
    return AppInvitation::create(account.id(), account, [] { return true; }, discovery,
                                 [] { return std::chrono::microseconds(0); });
}

// A stream of two fixed chunks.
class TwoChunks final : public LanByteStream {
public:
    // Two calls return three bytes apiece and the third returns an empty optional, the end of the
    // stream. That adds up to 6 bytes, the length samplePackage() declares.
    QCoro::Task<std::optional<Bytes>> next() override {
        if (m_sent >= 2) co_return std::nullopt;
        ++m_sent;
        co_return Bytes{1, 2, 3};
    }

private:
    int m_sent = 0;
};

// The default version name holds angle brackets on purpose, so the landing page cases see escaping
// as well: it has to come out as "2.1 &lt;beta&gt; (42)". The last argument is a factory, which
// gives a newly opened download its own TwoChunks, counting from zero.
std::shared_ptr<AppSharingPackage> samplePackage(std::string versionName = "2.1 <beta>") {
    return std::make_shared<AppSharingPackage>(std::move(versionName), 42, Bytes(32, 0xab), Bytes(32, 0x01), 6,
                                               [] { return std::make_unique<TwoChunks>(); });
}

// Chooses which sources make() fills in. The tests set it by position, so {true, false, true}
// means package and parent screen without the client; reordering the fields would silently change
// those cases.
struct Served {
    bool package = false;
    bool client = false;
    bool parent = false;
};

class AppSharingWebContentTest : public ::testing::Test {
protected:
    // Builds content whose callbacks capture the fixture and read its members when they are
    // called, not when make() runs. A test can therefore replace `package` up to the moment it
    // calls prepare(). The content must not be used after the fixture is gone.
    std::shared_ptr<WebAppSharingContent> make(Served served, std::string browserHint = "Chat now") {
        WebAppSharingContent::Sources sources;
        sources.copy = appInvitationWebCopy(test::englishTexts(), "en-US", false);
        // Set after the standard texts are built, so that a test can put markup where the page
        // expects a translated sentence.
        sources.copy.browserHint = std::move(browserHint);
        sources.packageCopy = [](const AppSharingPackage& p) { return appSharingPackageCopy(test::englishTexts(), p); };
        sources.offlineClient = served.client;
        // Plays the bundled web client. It answers "/", "/main.js" and "/other.html" and nothing
        // else, so when a test sees "/" or "/other.html" refused, the refusal comes from the
        // content and not from a file that isn't there.
        sources.offlineWeb = [this](QUrl uri) -> QCoro::Task<std::optional<LanContent>> {
            asked.push_back(uri.toString().toStdString());
            const std::string path = uri.path().toStdString();
            if (path == "/") co_return LanContent{toBytes(std::string("<html><head>") + kLocalHostMarker + "</head></html>"),
                                                  "text/html; charset=utf-8"};
            if (path == "/main.js") co_return LanContent{toBytes("main()"), "application/javascript"};
            if (path == "/other.html") co_return LanContent{toBytes("<html></html>"), "text/html; charset=utf-8"};
            co_return std::nullopt;
        };
        // An unwanted source stays an empty function instead of one that returns nothing, and the
        // same goes for the package reader below.
        if (served.parent) sources.parentScreen = [] { return std::optional<Bytes>(toBytes("parent screen")); };
        if (served.package) {
            sources.packageReader = [this](std::function<bool()>) -> QCoro::Task<std::shared_ptr<AppSharingPackage>> {
                // Hands out the fixture's own package and no copy of it. Tests rely on this when
                // they compare pointers or ask `package->current()` after the content has ended.
                co_return std::shared_ptr<AppSharingPackage>(package);
            };
        }
        return std::make_shared<WebAppSharingContent>(std::move(sources));
    }
    // The owner check reads `ownerCurrent` afresh at each call, so setting it to false later also
    // reaches content that is already prepared.
    void prepare(WebAppSharingContent& content) {
        test::runTask(content.prepare(invitation, [this] { return ownerCurrent; }));
    }
    static Bytes toBytes(const std::string& text) { return Bytes(text.begin(), text.end()); }
    // Keeps just the body, and turns a refused request into an empty optional. It takes any
    // address, not just that of the landing page.
    std::optional<std::string> page(WebAppSharingContent& content, const QString& uri) {
        const auto answer = test::runTask(content.load(QUrl(uri)));
        if (!answer) return std::nullopt;
        return std::string(answer->body.begin(), answer->body.end());
    }
    // Addresses from here and from app() have no scheme or host; the path table relies on that
    // when it adds a host to one and expects a refusal.
    QString invite() const { return QStringLiteral("/ulvox/invite/") + QString::fromStdString(invitation->token()); }
    QString app(const char* file) const {
        return QStringLiteral("/ulvox/app/") + QString::fromStdString(invitation->token()) + u'/' + QLatin1String(file);
    }

    // GoogleTest builds a new fixture for each test, so a replaced package or a cleared
    // `ownerCurrent` does not carry over to the next one.
    std::shared_ptr<AppInvitation> invitation = newInvitation();
    std::shared_ptr<AppSharingPackage> package = samplePackage();
    bool ownerCurrent = true;
    std::vector<std::string> asked;
};

TEST_F(AppSharingWebContentTest, TheLandingPageOffersWhatTheContentHasInOrder) {
    struct Case {
        const char* name;
        Served served;
        std::vector<const char*> present;
        std::vector<const char*> absent;
    };
    // The same 32 bytes that samplePackage() passes as its first digest, written as 64 hex
    // characters. The cases keep a raw pointer into this string, so it has to outlive them.
    const std::string digest = hexEncode(Bytes(32, 0xab));
    // The link texts pin the styling too: the client link is "secondary" next to a package, but
    // alone its href follows the id directly, so an added class would fail that case. The script
    // belongs to the client link and must be absent when there is no client.
    const std::vector<Case> cases = {
        {"nothing to offer", {}, {}, {}},
        {"the package alone", {true, false, false},
         {"id=\"android-package\"", "download=\"Ulvoxen.apk\"", "Download for Android", "Application details",
          "2.1 &lt;beta&gt; (42)", digest.c_str()},
         {"id=\"client\"", "<script>", "parent-reader"}},
        {"the package and the client", {true, true, false},
         {"<a id=\"client\" class=\"secondary\" href=\"/ulvox/client/", "Open in browser", "<script>"}, {}},
        {"the client alone", {false, true, false}, {"<a id=\"client\" href=\"/ulvox/client/"}, {"android-package"}},
        {"the parent screen alone", {false, false, true},
         {"id=\"parent-reader\" class=\"secondary\"", "download=\"Ulvoxen-parent.html\"", "Download the parent screen",
          "Open the file you downloaded from Ulvoxen."},
         {"android-package", "<script>"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto content = make(c.served);
        prepare(*content);
        const auto html = page(*content, invite());
        // An empty `present` list marks the case where no page may exist at all, which differs
        // from a page without sections.
        if (c.present.empty()) {
            EXPECT_EQ(html, std::nullopt) << "no page without anything to offer";
            continue;
        }
        ASSERT_TRUE(html.has_value());
        // rfind() with position 0 can match only at the very start, so this checks a prefix:
        // nothing may come before the doctype.
        EXPECT_EQ(html->rfind("<!DOCTYPE html>\n<html lang=\"en-US\" dir=\"ltr\">", 0), 0u);
        for (const char* part : c.present) EXPECT_NE(html->find(part), std::string::npos) << part;
        for (const char* part : c.absent) EXPECT_EQ(html->find(part), std::string::npos) << part;
    }
}

// Outside text enters here as a version name, a browser hint and a language tag. The version name
// begins with a quote and a closing bracket, which would end an attribute and its tag if it were
// written out raw.
TEST_F(AppSharingWebContentTest, EveryOutsideTextIsEscapedAndTheScriptIsTheOneThePolicyAllows) {
    package = samplePackage("1\"><script>alert(1)</script>");
    auto content = make({true, true, true}, "Tom & \"Jerry\" <b>");
    prepare(*content);
    const std::string html = page(*content, invite()).value();
    EXPECT_NE(html.find("<p>Tom &amp; &quot;Jerry&quot; &lt;b&gt;</p>"), std::string::npos);
    EXPECT_NE(html.find("1&quot;&gt;&lt;script&gt;alert(1)&lt;/script&gt; (42)"), std::string::npos);
    // Looks for the injected call and not for a bare script tag, because the page rightly carries
    // a script of its own when the client is offered.
    EXPECT_EQ(html.find("<script>alert"), std::string::npos);
    // Browsers do not send the fragment to the server, so this script copies it to the client link
    // on the page itself.
    const std::string script = "document.getElementById('client').hash = window.location.hash;";
    // A content security policy hash covers the exact text between the script tags. Changing a
    // single space in the script without changing the hash would make the browser refuse to run
    // it, so the test pins the policy entry and the element together.
    const std::string hash = base64Encode(crypto::sha256(toBytes(script)));
    EXPECT_NE(html.find("script-src 'sha256-" + hash + "'"), std::string::npos);
    EXPECT_NE(html.find("<script>" + script + "</script>"), std::string::npos);
    // Computed from the bytes the parentScreen source returns. The page and parentReaderChecksum()
    // must both give this value, since a user compares the downloaded file with it.
    const std::string checksum = hexEncode(crypto::sha256(toBytes("parent screen")));
    EXPECT_NE(html.find("<code dir=\"ltr\">" + checksum + "</code>"), std::string::npos);
    EXPECT_EQ(content->parentReaderChecksum(), std::optional<std::string>(checksum));

    // Calls the page builder directly, as make() fixes the language to "en-US" and left to right.
    // The quote in the tag has to become &quot; inside the lang attribute, and the true flag has
    // to give dir="rtl".
    AppInvitationWebCopy rtl = appInvitationWebCopy(test::englishTexts(), "ar\"", true);
    const auto rtlPage = appInvitationLandingPage(rtl, "T", nullptr, true, std::nullopt);
    EXPECT_EQ(rtlPage->rfind("<!DOCTYPE html>\n<html lang=\"ar&quot;\" dir=\"rtl\">", 0), 0u);
}

TEST_F(AppSharingWebContentTest, OnlyThePathsOfTheTableAreServed) {
    // Everything is offered, so a refusal below is due to the request and not to a missing
    // section.
    auto content = make({true, true, true});
    prepare(*content);
    const QString token = QString::fromStdString(invitation->token());
    struct Case {
        QString uri;
        bool served;
    };
    // Most entries are near misses of a served path: a query, a fragment, an escaped slash, a
    // trailing space, a dot segment, a backslash, or a host in front. The altered token swaps its
    // first character for A, or for B if it already is A, so it always differs and keeps its
    // length.
    const std::vector<Case> cases = {
        {invite(), true},
        {invite() + QStringLiteral("?x=1"), false},
        {invite() + QStringLiteral("#v=1"), false},
        // An escape that stays one (a URL decodes those of unreserved
        // characters, which name the same path).
        {QStringLiteral("/ulvox/invite%2F") + token, false},
        {invite() + QStringLiteral("%20"), false},
        {QStringLiteral("/ulvox/invite/") + QString(token).replace(0, 1, token.front() == u'A' ? u'B' : u'A'), false},
        {app("babyphone-parent.html"), true},
        {QStringLiteral("http://127.0.0.2:4000") + app("babyphone-parent.html"), false},
        {QStringLiteral("/ulvox/app/") + token + QStringLiteral("/./babyphone-parent.html"), false},
        {QStringLiteral("/ulvox/client/") + token, true},
        {QStringLiteral("/main.js"), true},
        {QStringLiteral("/other.html"), false},
        {QStringLiteral("/"), false},
        {QStringLiteral("/index.html"), false},
        {QStringLiteral("/ulvox/discovery"), false},
        {QStringLiteral("/a/../main.js"), false},
        {QStringLiteral("/a\\main.js"), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.uri.toStdString());
        EXPECT_EQ(page(*content, c.uri).has_value(), c.served);
    }
    // The package goes out through loadStream() alone. An added query is refused there just as
    // load() refuses it for pages, and load() itself does not answer for the package path.
    EXPECT_TRUE(test::runTask(content->loadStream(QUrl(app("android.apk")))).has_value());
    EXPECT_FALSE(test::runTask(content->loadStream(QUrl(app("android.apk") + QStringLiteral("?a")))).has_value());
    EXPECT_FALSE(test::runTask(content->load(QUrl(app("android.apk")))).has_value());
}

TEST_F(AppSharingWebContentTest, TheClientStartPageNeedsTheLocalHostMarker) {
    WebAppSharingContent::Sources sources;
    sources.copy = appInvitationWebCopy(test::englishTexts(), "en", false);
    sources.offlineClient = true;
    // Answers whatever address it is asked for with the same page, so the refusal cannot come from
    // a missing file. The page spells out its head and meta tag by hand, where make() builds its
    // start page around kLocalHostMarker.
    sources.offlineWeb = [](QUrl) -> QCoro::Task<std::optional<LanContent>> {
        const std::string body = "<html><head id=x><meta name=\"ulvox-local-host\"></head></html>";
        co_return LanContent{Bytes(body.begin(), body.end()), "text/html; charset=utf-8"};
    };
    WebAppSharingContent content(std::move(sources));
    test::runTask(content.prepare(invitation, [] { return true; }));
    EXPECT_FALSE(test::runTask(content.load(QUrl(QStringLiteral("/ulvox/client/") +
                                                 QString::fromStdString(invitation->token()))))
                     .has_value());
}

TEST_F(AppSharingWebContentTest, PreparedOnceAndNothingIsServedBeforeOrAfter) {
    auto content = make({true, false, true});
    // Before prepare() the accessors are empty and the landing page is refused, although the
    // sources are already in place.
    EXPECT_EQ(content->package(), nullptr);
    EXPECT_EQ(content->parentReaderChecksum(), std::nullopt);
    EXPECT_FALSE(page(*content, invite()).has_value());
    prepare(*content);
    EXPECT_EQ(content->package(), package);
    // The second call brings a different invitation and must fail without disturbing the first,
    // whose address is requested again right after.
    test::expectError<StateError>([&] { test::runTask(content->prepare(newInvitation(), [] { return true; })); },
                                  "Application sharing already owned");
    EXPECT_TRUE(page(*content, invite()).has_value()) << "the first prepare still serves";

    content->retire();
    EXPECT_EQ(content->package(), nullptr);
    EXPECT_EQ(content->parentReaderChecksum(), std::nullopt);
    EXPECT_FALSE(page(*content, invite()).has_value());
    // Retiring counts as use: content that was never prepared refuses prepare() afterwards, with
    // the same error as content that already has an owner.
    auto retired = make({});
    retired->retire();
    test::expectError<StateError>([&] { test::runTask(retired->prepare(invitation, [] { return true; })); },
                                  "Application sharing already owned");
}

TEST_F(AppSharingWebContentTest, TheOwnerLettingGoEndsServingAndTheDownloadUnderWay) {
    auto content = make({true, false, false});
    prepare(*content);
    // The stream is obtained and opened while the owner is still current, so what follows tests a
    // download in progress and not a refused request.
    auto stream = test::runTask(content->loadStream(QUrl(app("android.apk"))));
    ASSERT_TRUE(stream.has_value());
    EXPECT_EQ(stream->length(), 6);
    auto reader = stream->open();
    EXPECT_EQ(test::runTask(reader->next()), std::optional<Bytes>(Bytes{1, 2, 3}));
    ownerCurrent = false;
    // The second chunk is ready, yet reading must throw. An empty optional would look like a
    // normal end after 3 of the 6 bytes.
    test::expectError<StateError>([&] { test::runTask(reader->next()); }, "Local sharing ended");
    // Nobody called retire(): the failed owner check during the read is what ended the content.
    EXPECT_TRUE(content->retired());
    EXPECT_FALSE(package->current()) << "the package went with the content";
    EXPECT_FALSE(page(*content, invite()).has_value());

    // An owner that is gone while preparing: nothing is served.
    ownerCurrent = false;
    // New content is needed because the first has retired. Here the owner is gone before prepare()
    // starts, so the call throws and `prepared()` stays false.
    auto late = make({true, false, false});
    test::expectError<StateError>([&] { prepare(*late); }, "Application sharing ended");
    EXPECT_FALSE(late->prepared());
}

// A package whose own check fails retires: it is offered no more, and
// nothing else of the content goes with it.
TEST_F(AppSharingWebContentTest, APackageWhoseCheckFailsIsNoLongerOffered) {
    bool failing = false;
    package = std::make_shared<AppSharingPackage>("1", 1, Bytes(32, 1), Bytes(32, 2), 6,
                                                  [] { return std::make_unique<TwoChunks>(); }, [&failing] {
                                                      // Throws instead of returning false, which shows
                                                      // that an exception from the check also counts as
                                                      // the package being withdrawn.
                                                      if (failing) throw StateError("Installed application withdrawn");
                                                      return true;
                                                  });
    // The parent screen is offered as well so that a page remains once the package drops out; with
    // the package alone there would be nothing to offer and no page to look at.
    auto content = make({true, false, true});
    prepare(*content);
    EXPECT_NE(page(*content, invite())->find("android-package"), std::string::npos);
    failing = true;
    const auto html = page(*content, invite());
    ASSERT_TRUE(html.has_value()) << "the parent screen is still offered";
    EXPECT_EQ(html->find("android-package"), std::string::npos);
    EXPECT_FALSE(test::runTask(content->loadStream(QUrl(app("android.apk")))).has_value());
    // The check would succeed again from here on, but a package that failed once must not come
    // back.
    failing = false;
    EXPECT_FALSE(package->current()) << "retired for good";
}

TEST_F(AppSharingWebContentTest, ThePackageCopyHasItsNineTextsInOrder) {
    const AppSharingPackageCopy copy = appSharingPackageCopy(test::englishTexts(), AppSharingPackage("1", 1, {}, {}, 1536, {}));
    EXPECT_EQ(copy.downloadLabel, "Download for Android");
    EXPECT_EQ(copy.detailsTitle, "Application details");
    EXPECT_EQ(copy.sizeLabel, "Size");
    // Compared with the shared size helper and not with a literal, so the page and the attachment
    // labels have to format 1536 bytes alike.
    EXPECT_EQ(copy.sizeText, attachmentSizeLabel(1536, test::englishTexts()).toStdString());
    EXPECT_EQ(copy.checksumLabel, "File SHA-256");
    EXPECT_EQ(copy.certificateLabel, "Certificate SHA-256");
    const AppInvitationWebCopy web = appInvitationWebCopy(test::englishTexts(), "en", false);
    // The hint is two texts joined by a blank line: how to open the browser version, then the
    // instruction to compare the six digits.
    EXPECT_EQ(web.browserHint, test::englishTexts().appShareBrowserHint().toStdString() + "\n\n" +
                                   "Read the code on both devices, side by side. Confirm only if all six digits match.");
    EXPECT_EQ(web.parentDownloadLabel, "Download the parent screen");
    // The general texts come without any for a package; make() supplies those through a separate
    // callback that takes the package.
    EXPECT_FALSE(web.packageCopy.has_value());
}

}  // namespace
}  // namespace ulvox
