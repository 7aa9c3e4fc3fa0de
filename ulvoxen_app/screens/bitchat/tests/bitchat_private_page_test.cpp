// The private conversation page over a source the test answers for: what
// decides between the request, the thread and the composer, where the
// nickname and the composer go, loading (historical pages, pages opened by
// peer only, a full page with hidden rows, a failed load), the guards (a
// tap built before a cover, the background or a refresh; one operation at a
// time; late results dropped), the notification view; then its screenshots.
#include "ulvoxen_app/screens/bitchat/bitchat_private_page_screen.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <QCoroTask>
#include <QClipboard>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QFont>
#include <QPointer>
#include <QQuickItem>

#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/social/social_profile_action.h"
#include "ulvoxen_app/kernel/app_lifecycle_binding.h"
#include "ulvoxen_app/kernel/app_ui.h"
#include "ulvoxen_app/l10n/locale_lookup.h"
#include "ulvoxen_app/screens/bitchat/bitchat_private_actions.h"
#include "ulvoxen_app/screens/bitchat/bitchat_private_media.h"
#include "ulvoxen_app/screens/bitchat/bitchat_private_rows.h"
#include "ulvoxen_app/screens/bitchat/bitchat_private_source.h"
#include "ulvoxen_app/screens/bitchat/bitchat_request_view.h"
#include "ulvoxen_app/screens/kit/navigator.h"
#include "ulvoxen_app/screens/testing/screen_fixture.h"

namespace ulvox {
namespace {

const std::string kPeer = "0123456789abcdef";
// 64 hex digits: the 16 of kPeer followed by 48 times the letter a, so the peer id is the
// beginning of this key.
const std::string kNoise = "0123456789abcdef" + std::string(48, 'a');
const std::string kPersona = "fedcba9876543210";

// Builds a stored message. Kind 0 is a text, 1 a voice note and 2 a photo; state 1 reads "Sent".
// The id is "m" and the sequence, so row(5, ...) is message "m5", the name the hidden and received
// collections use.
SqlRow row(std::int64_t sequence, bool outgoing, const std::string& body, std::int64_t kind = 0,
           std::int64_t state = 1) {
    // Made once and shared by all the rows.
    static const auto names = std::make_shared<const SqlColumnNames>(
        std::vector<std::string>{"sequence", "message_id", "outgoing", "body", "state", "message_type"});
    // The values have to follow the order of the column names. State comes before the message type
    // here, the other way round than in the parameters.
    return SqlRow(names, {SqlValue(sequence), SqlValue("m" + std::to_string(sequence)),
                          SqlValue(std::int64_t{outgoing ? 1 : 0}), SqlValue(body), SqlValue(state), SqlValue(kind)});
}

// What the runtime answers, set by the test.
struct SourceState {
    // The pointer itself is the identity of the live conversation; the number behind it is not
    // looked at. Empty means that there is none.
    std::shared_ptr<const int> conversation;
    std::string persona = kPersona;
    std::string noise = kNoise;
    // False ends the live conversation while its identity stays in place.
    bool current = true;
    BitchatPrivateConsent consent = BitchatPrivateConsent::accepted;
    bool requested = false;
    // An answer given but not saved yet. While it is set the page shows the request, even when the
    // consent reads accepted.
    std::optional<bool> pendingDecision;
    BitchatPrivateDrafts drafts;
    // A page opened for a persona other than this one is a historical one.
    std::optional<std::string> activePersona = kPersona;
    // The stored threads by persona and Noise key.
    std::map<std::pair<std::string, std::string>, std::vector<SqlRow>> threads;
    // Message ids. A hidden row is still returned by threadPage(); the page leaves it out
    // afterwards.
    std::set<std::string> hidden;
    std::optional<BitchatPrivateModeration> moderation = BitchatPrivateModeration{};
    bool running = true;
    bool visible = true;
    BleStatus status = BleStatus::active;
    bool connecting = false;
    bool failed = false;
    bool loadFails = false;
    // A thread read waits for this while set.
    std::optional<SharedResult<void>> hold;
    // Each read capture; a new generation makes the old ones fail.
    std::shared_ptr<int> readGeneration = std::make_shared<int>(0);
    // Counts the calls of threadPage(), those that fail or wait included.
    int reads = 0;
    // The live conversation asked for: once per refresh.
    int conversationAsks = 0;
    int starts = 0;
    // One entry for each answer stored: true for accepted, false for refused.
    std::vector<bool> decisions;
    // The first value is the block choice and the second the mute choice; an empty one was not
    // touched.
    std::vector<std::pair<std::optional<bool>, std::optional<bool>>> choices;
    // An operation body waits for this while set.
    std::optional<SharedResult<void>> operationHold;
    // The outbox: its mark, what it was sent, whether it admits.
    std::shared_ptr<const void> mark;
    // When false, send() keeps the text as a waiting draft and leaves the mark as it was.
    bool admits = true;
    std::vector<std::vector<std::string>> sent;
    std::vector<std::pair<BitchatPrivateDraftKind, bool>> resolved;
    // The preview: the plans shown, the answer, and what runs while it is
    // open.
    std::vector<std::size_t> previews;
    bool previewAnswer = false;
    std::function<void()> whilePreviewing;
    // The received revisions the conversation holds, and the reads asked.
    std::map<std::string, std::shared_ptr<const int>> received;
    std::vector<std::string> readAsked;
    // Messages sent again (id, kind) and hide choices (id, hide).
    std::vector<std::pair<std::string, std::int64_t>> retried;
    std::vector<std::pair<std::string, bool>> hideChoices;
    // The media pages: the purposes, what was opened, how it ends.
    bool imagePurpose = true;
    bool voicePurpose = true;
    bool outboxImages = true;
    bool mayUseImages = true;
    std::map<std::string, std::shared_ptr<const int>> receivedMedia;
    std::vector<std::string> mediaShown;
    // What the last media page was given, kept so that a test can ask its checks while the page is
    // open and after a change.
    std::optional<BitchatPrivateMediaPage> lastPage;
    std::optional<BitchatPrivateMediaView> lastView;
    std::optional<SharedResult<void>> mediaHold;
    bool mediaSent = true;
    bool mediaFails = false;
};

// Answers the page from SourceState alone. The operations that can be held wait first and check
// their gesture or decision after it, so one retired during the wait throws and leaves no trace in
// the state.
class TestPrivateSource final : public BitchatPrivateSource {
public:
    explicit TestPrivateSource(SourceState& state) : m_state(state) {}
    std::optional<BitchatPrivateLive> conversation(const std::string& peerId) override {
        // Counted even when the answer is empty, so the number tells how often the page refreshed.
        ++m_state.conversationAsks;
        if (peerId != kPeer || !m_state.conversation || !m_state.current) return std::nullopt;
        return BitchatPrivateLive{m_state.conversation, m_state.persona, m_state.noise};
    }
    bool conversationCurrent(const std::shared_ptr<const void>& identity) override {
        // Compared by pointer. An empty identity is refused first, since it would equal an empty
        // conversation.
        return identity && identity == m_state.conversation && m_state.current;
    }
    BitchatPrivateConsent consent(const std::shared_ptr<const void>&) override { return m_state.consent; }
    bool requested(const std::shared_ptr<const void>&) override { return m_state.requested; }
    std::optional<bool> pendingDecision(const std::shared_ptr<const void>&) override {
        return m_state.pendingDecision;
    }
    BitchatPrivateDrafts drafts(const std::shared_ptr<const void>&) override { return m_state.drafts; }
    Check capturePrivateRead() override {
        // The check remembers the number of now, so a raise from 0 to 1 turns it false for good,
        // while a check captured afterwards holds.
        const int captured = *m_state.readGeneration;
        // A weak pointer, so a check kept by a late coroutine answers false instead of reading a
        // state that is gone.
        std::weak_ptr<int> generation = m_state.readGeneration;
        return [captured, generation] {
            const auto held = generation.lock();
            return held && *held == captured;
        };
    }
    std::optional<std::string> activePersona() override { return m_state.activePersona; }
    QCoro::Task<std::vector<SqlRow>> threadPage(std::optional<std::int64_t> before, Check read, std::string persona,
                                                std::string noise) override {
        // Counted before the hold, so a read that is still waiting is already in the number.
        ++m_state.reads;
        if (m_state.hold) co_await *m_state.hold;
        // After the hold, so a test can let a load wait and decide in the meantime that it fails.
        if (m_state.loadFails) throw StateError("disk refused");
        // A read captured under an older generation fails here and returns no rows.
        if (!read()) throw StateError("retired");
        // An unknown pair of keys gets an empty thread.
        std::vector<SqlRow> all = m_state.threads[{persona, noise}];
        std::vector<SqlRow> out;
        for (const SqlRow& r : all) {
            // Strictly below the limit: with before at 45 the rows 1 to 44 are taken, so pages do
            // not repeat their border row.
            if (!before || r.get("sequence").optionalInteger().value_or(0) < *before) out.push_back(r);
        }
        // Keeps the newest 256. Of 300 rows the first 44 go, and the page begins at sequence 45.
        if (out.size() > 256) out.erase(out.begin(), out.end() - 256);
        co_return out;
    }
    QCoro::Task<std::optional<BitchatPrivateModeration>> moderation(std::string, Check) override {
        co_return m_state.moderation;
    }
    bool hidden(const SqlRow& r, const std::string&, const std::string&) override {
        return m_state.hidden.count(r.get("message_id").optionalText().value_or("")) > 0;
    }
    bool running() override { return m_state.running; }
    bool mayBeVisible() override { return m_state.visible; }
    bool mayUseImages() override { return m_state.mayUseImages; }
    BleStatus bluetoothStatus() override { return m_state.status; }
    bool connecting(const std::string&) override { return m_state.connecting; }
    bool failed(const std::string&) override { return m_state.failed; }
    void forgetFailure(const std::string& peerId) override {
        // The page may clear a failure just for the peer it shows.
        EXPECT_EQ(peerId, kPeer);
        m_state.failed = false;
    }
    QCoro::Task<void> startPrivate(std::string, std::shared_ptr<SocialProfileAction> action) override {
        if (m_state.operationHold) co_await *m_state.operationHold;
        // Asked after the hold, so a gesture retired in the meantime ends in an error and starts
        // stays as it was.
        if (!action->claim()) throw StateError("Original gesture retired");
        ++m_state.starts;
    }
    QCoro::Task<void> decide(std::shared_ptr<const void>, bool accept, Check still) override {
        if (m_state.operationHold) co_await *m_state.operationHold;
        if (!still()) throw StateError("Original decision retired");
        m_state.decisions.push_back(accept);
        // The stored consent follows the answer, so the page's next refresh shows the composer or
        // the refused state.
        m_state.consent = accept ? BitchatPrivateConsent::accepted : BitchatPrivateConsent::refused;
    }
    QCoro::Task<void> moderate(std::string, std::optional<bool> blocked, std::optional<bool> muted,
                               std::shared_ptr<SocialProfileAction> action) override {
        if (m_state.operationHold) co_await *m_state.operationHold;
        if (!action->current()) throw StateError("Original choice retired");
        m_state.choices.emplace_back(blocked, muted);
        // A choice made while no moderation is stored creates it, with the untouched value at its
        // default.
        if (!m_state.moderation) m_state.moderation = BitchatPrivateModeration{};
        if (blocked) m_state.moderation->blocked = *blocked;
        if (muted) m_state.moderation->muted = *muted;
    }
    std::shared_ptr<const int> receivedRevision(const std::shared_ptr<const void>&, const std::string& id) override {
        const auto found = m_state.received.find(id);
        return found == m_state.received.end() ? nullptr : found->second;
    }
    QCoro::Task<bool> read(std::shared_ptr<const void>, std::string id, Check visible) override {
        // An invisible text is turned away before it is recorded, so readAsked holds just the ids
        // that passed the page's own check.
        if (!visible()) co_return false;
        m_state.readAsked.push_back(id);
        co_return true;
    }
    // The page can tell an admitted message by this pointer being another one than before the
    // send.
    std::shared_ptr<const void> admissionMark(const std::shared_ptr<const void>&) override { return m_state.mark; }
    QCoro::Task<void> send(std::shared_ptr<const void>, bitchat::BitchatTextPlan plan,
                           std::shared_ptr<SocialProfileAction> action) override {
        if (m_state.operationHold) co_await *m_state.operationHold;
        if (!action->claim()) throw StateError("Original gesture retired");
        std::vector<std::string> parts;
        for (const auto& part : plan.parts()) parts.push_back(part.text);
        m_state.sent.push_back(parts);
        if (m_state.admits) {
            // A new object is a new identity, although its value stays 0; the pointers are what
            // differs.
            m_state.mark = std::make_shared<const int>(0);
        } else {
            // Not admitted: the text waits as a draft, and since the mark is unchanged the page
            // cannot take it for sent.
            m_state.drafts.text = QString::fromStdString(plan.text());
        }
    }
    QCoro::Task<void> resolveDraft(std::shared_ptr<const void>, BitchatPrivateDraftKind kind, bool cancel,
                                   std::shared_ptr<SocialProfileAction> action) override {
        if (!action->claim()) throw StateError("Original gesture retired");
        m_state.resolved.emplace_back(kind, cancel);
        // The text draft goes both on Retry and on Cancel; putting a cancelled text back into the
        // composer is left to the page.
        if (kind == BitchatPrivateDraftKind::text) m_state.drafts.text.reset();
        // A retry counts as admitted and so gets a new mark, a cancel does not.
        if (!cancel) m_state.mark = std::make_shared<const int>(0);
        co_return;
    }
    QCoro::Task<bool> preview(bitchat::BitchatTextPlan plan, Check canSend) override {
        // Records the number of parts, which is how a test sees both that the preview came and how
        // the text was split.
        m_state.previews.push_back(plan.parts().size());
        if (m_state.whilePreviewing) m_state.whilePreviewing();
        // A yes counts only while the page may still send once the preview is over.
        co_return m_state.previewAnswer && canSend();
    }
    QCoro::Task<void> retryMessage(std::shared_ptr<const void>, std::string id, std::int64_t kind,
                                   std::shared_ptr<SocialProfileAction> action) override {
        if (m_state.operationHold) co_await *m_state.operationHold;
        if (!action->claim()) throw StateError("Original gesture retired");
        m_state.retried.emplace_back(id, kind);
    }
    QCoro::Task<void> setHidden(SqlRow r, std::string, std::string, bool hide) override {
        const std::string id = r.get("message_id").optionalText().value_or("");
        m_state.hideChoices.emplace_back(id, hide);
        // The hidden set changes together with the record, so the reload after the choice shows
        // the thread without the row, or with it again.
        if (hide) {
            m_state.hidden.insert(id);
        } else {
            m_state.hidden.erase(id);
        }
        co_return;
    }
    Check captureImagePurpose(const std::shared_ptr<const void>&) override {
        // The check points at the state and not at this source, so it still works after the page
        // has destroyed the source.
        SourceState* held = &m_state;
        return [held] { return held->imagePurpose; };
    }
    Check captureVoicePurpose(const std::shared_ptr<const void>&) override {
        SourceState* held = &m_state;
        return [held] { return held->voicePurpose; };
    }
    bool outboxUsesImages(const std::shared_ptr<const void>&) override { return m_state.outboxImages; }
    std::shared_ptr<const int> receivedMediaRevision(const std::shared_ptr<const void>&, const std::string& id,
                                                     bool) override {
        // Again the pointer is the revision; replacing it stands for the same message received
        // anew.
        const auto found = m_state.receivedMedia.find(id);
        return found == m_state.receivedMedia.end() ? nullptr : found->second;
    }
    QCoro::Task<bool> showImageSending(std::shared_ptr<const void>, BitchatPrivateMediaPage page, std::string,
                                       QPointer<QQuickItem>) override {
        co_return co_await shown("photo", page);
    }
    QCoro::Task<bool> showVoiceCapture(std::shared_ptr<const void>, BitchatPrivateMediaPage page,
                                       std::string fileName) override {
        // The page makes up the file name itself; its beginning is fixed, the rest is left open.
        EXPECT_EQ(fileName.rfind("voice_", 0), 0U);
        co_return co_await shown("voice", page);
    }
    QCoro::Task<void> showMedia(BitchatPrivateMediaView view, QPointer<QQuickItem>) override {
        m_state.lastView = view;
        // A viewing page has no answer, so the value is dropped, but a failure still reaches the
        // caller.
        co_await shown(view.image ? "view photo " + view.messageId : "view voice " + view.messageId, view.page);
    }
    void notify() { Q_EMIT changed(); }

private:
    QCoro::Task<bool> shown(std::string what, BitchatPrivateMediaPage page) {
        // Recorded before the hold, so a test can see the page opened while its flow is still
        // running.
        m_state.mediaShown.push_back(std::move(what));
        m_state.lastPage = page;
        if (m_state.mediaHold) co_await *m_state.mediaHold;
        if (m_state.mediaFails) throw StateError("page failed");
        co_return m_state.mediaSent;
    }
    SourceState& m_state;
};

class BitchatPrivatePageTest : public test::ScreenFixture {
protected:
    void SetUp() override {
        AppLifecycleBinding::instance().reset();
        AppLifecycleBinding::instance().setState(AppLifecycleState::resumed);
        // The default is a live, accepted conversation with an outbox, which lets the composer
        // appear; a test takes away what it needs gone.
        state.conversation = std::make_shared<const int>(1);
        state.drafts.outbox = true;
    }
    void TearDown() override {
        // Held results are completed before the pages are popped, so no operation of a closing
        // page is left waiting for them.
        release();
        while (navigator().depth() > 1) navigator().pop();
        settleScreen();
        ScreenFixture::TearDown();
        AppLifecycleBinding::instance().reset();
    }

    // Lets everything held go on. The fields are emptied too, so calls made afterwards pass
    // without a wait.
    void release() {
        if (state.hold) state.hold->complete();
        if (state.operationHold) state.operationHold->complete();
        if (state.mediaHold) state.mediaHold->complete();
        state.hold.reset();
        state.operationHold.reset();
        state.mediaHold.reset();
    }

    // Runs the loop until the result is there, so an operation held by the test has to be released
    // first.
    template <typename T>
    T await(SharedResult<T> result) {
        return test::runTask(test::awaitResult(std::move(result)));
    }

    // A reference into the stored threads, created when missing. Assigning to it changes what the
    // next read returns, but the page does not know until notify() or a reload.
    std::vector<SqlRow>& thread(const std::string& persona = kPersona) { return state.threads[{persona, kNoise}]; }

    void open(BitchatPrivatePageConfig config = {kPeer, "Bob", std::nullopt, std::nullopt}, QSize size = {480, 1200}) {
        // The placeholder below the page makes a depth of two. A root that is already loaded
        // stays, and then the size is not used.
        if (appRoot() == nullptr) {
            load(moduleUrl("Home", "PlaceholderPage.qml"), size, {{QStringLiteral("pageName"), QStringLiteral("Chats")}});
        }
        SourceState* held = &state;
        // A new open() replaces the result of the page before.
        shown = SharedResult<void>::fromTask(showBitchatPrivatePage(
            std::shared_ptr<AppUi>(sharedGraph(), &ui()),
            [held, this]() {
                // The page owns its source. Just a QPointer is kept in sources, which turns null
                // when the page destroys it.
                auto source = std::make_unique<TestPrivateSource>(*held);
                sources.push_back(source.get());
                return std::unique_ptr<BitchatPrivateSource>(std::move(source));
            },
            std::move(config)));
        settle();
    }

    // Brings the page to rest: it waits for the running operation or load, then draws, and looks
    // again, as the end of one may start the next. Eight passes bound the loop.
    void settle() {
        settleScreen();
        for (int pass = 0; pass < 8 && screen() != nullptr && (screen()->loading() || screen()->running()); ++pass) {
            // Waiting for a result the test itself holds would not end, so a held page is returned
            // as it stands.
            if (state.hold || state.operationHold || state.mediaHold) break;
            // A running operation is waited for before a load, since finishing it can ask for
            // another load.
            const SharedResult<void> waiting = screen()->running() ? *screen()->running() : *screen()->loading();
            test::runTask(test::awaitResult(waiting));
            settleScreen();
        }
        // The read pass the last frame asked for runs on the event loop.
        QCoreApplication::processEvents();
    }

    // Makes the pages look at the changed state. Sources of closed pages have turned null and are
    // skipped.
    void notify() {
        for (const QPointer<TestPrivateSource>& source : sources) {
            if (source) source->notify();
        }
        settle();
    }

    // The controller of the page on top, or null when the top page is of another kind or there is
    // none. The pointer is fetched anew at each call, as the page on top changes.
    BitchatPrivatePageScreen* screen() {
        QQuickItem* top = page();
        if (top == nullptr) return nullptr;
        return qobject_cast<BitchatPrivatePageScreen*>(top->property("controller").value<QObject*>());
    }
    // Needs the private page on top: screen() is used without a null check.
    BitchatRequestViewState* requestView() { return qobject_cast<BitchatRequestViewState*>(screen()->requestView()); }

    // The labels of the rows as shown, in order, so hidden messages are not among them.
    std::vector<std::string> bodies() {
        std::vector<std::string> out;
        for (const QVariant& r : screen()->rows()) out.push_back(r.toMap().value(QStringLiteral("label")).toString().toStdString());
        return out;
    }

    SourceState state;
    // The sources of the pages opened; those of closed pages are gone.
    std::vector<QPointer<TestPrivateSource>> sources;
    std::optional<SharedResult<void>> shown;
};

// --- what the page decides to show -----------------------------------------------------

TEST_F(BitchatPrivatePageTest, TheRequestAndTheComposerFollowConsentRowsAndDrafts) {
    // request and composer are the expected outcome; the fields before them are the state the page
    // opens with.
    struct Case {
        const char* name;
        BitchatPrivateConsent consent;
        bool requested;
        bool incoming;
        std::optional<bool> pending;
        BitchatPrivateDrafts drafts;
        bool running;
        bool request;
        bool composer;
    };
    // Both drafts are built without an outbox, like the empty ones in the table; the accepted case
    // shows that the composer does not depend on it.
    BitchatPrivateDrafts textDraft;
    textDraft.text = QStringLiteral("held back");
    BitchatPrivateDrafts imageDraft;
    imageDraft.image = true;
    const Case cases[] = {
        {"accepted", BitchatPrivateConsent::accepted, true, true, std::nullopt, {}, true, false, true},
        {"peer wrote first, undecided", BitchatPrivateConsent::undecided, true, true, std::nullopt, {}, true, true, false},
        {"user started, nothing received", BitchatPrivateConsent::undecided, false, false, std::nullopt, {}, true, false,
         true},
        {"undecided, requested, nothing received", BitchatPrivateConsent::undecided, true, false, std::nullopt, {}, true,
         false, false},
        {"accepted with an unsaved decision", BitchatPrivateConsent::accepted, true, true, true, {}, true, true, false},
        {"refused", BitchatPrivateConsent::refused, true, true, std::nullopt, {}, true, false, false},
        {"a text draft waits", BitchatPrivateConsent::accepted, true, true, std::nullopt, textDraft, true, false, false},
        {"an image draft waits", BitchatPrivateConsent::accepted, true, true, std::nullopt, imageDraft, true, false,
         false},
        {"runtime not running", BitchatPrivateConsent::accepted, true, true, std::nullopt, {}, false, false, false},
    };
    // All the deciding fields are set for each case and a new page is opened, so nothing carries
    // over.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        state.consent = c.consent;
        state.requested = c.requested;
        state.pendingDecision = c.pending;
        state.drafts = c.drafts;
        state.running = c.running;
        thread() = {row(1, true, "hello")};
        // The own message is always in the thread, so the cases differ in whether the peer has
        // written anything.
        if (c.incoming) thread().push_back(row(2, false, "hi there"));
        open();
        ASSERT_NE(screen(), nullptr);
        EXPECT_EQ(screen()->requestShown(), c.request);
        EXPECT_EQ(screen()->composerShown(), c.composer);
        // The same decision is checked twice, in the controller and in the items on the page, so a
        // binding that does not follow it fails too.
        EXPECT_EQ(shows(QStringLiteral("bitchatRequestView")), c.request);
        EXPECT_EQ(shows(QStringLiteral("bitchat-private-composer-region")), c.composer);
        if (c.request) {
            EXPECT_EQ(requestView()->body().toStdString(), "hi there");
            // The name stands between U+2068 and U+2069, the isolate marks that keep a name in
            // another writing direction from reordering the sentence around it.
            EXPECT_EQ(requestView()->heading().toStdString(), "Message from \u2068Bob\u2069");
        }
        // In none of these states may the page hold a control without a name.
        EXPECT_EQ(unnamedControls(), std::vector<std::string>{});
        navigator().pop();
        settle();
    }
}

TEST_F(BitchatPrivatePageTest, TheNicknameAndTheComposerGoWhereTheHeightsAllow) {
    struct Case {
        const char* name;
        QSize page;
        qreal scale;
        const char* nickname;
        bool heading;
        bool inlineComposer;
    };
    // One unbroken word of 120 wide letters, too long for a single title line even on the desktop
    // width.
    const std::string longName(120, 'w');
    // The heights: "Bob" in the title is one line (T = 16 + its line), the
    // composer label one line, the composer at most 30 % of the window
    // between 96 and 180.
    const Case cases[] = {
        {"phone", {360, 640}, 1, "Bob", false, false},
        {"desktop", {1280, 800}, 1, "Bob", false, false},
        // T > 56: the nickname moves; 584 on offer still holds the composer.
        {"phone at text scale 2", {360, 640}, 2, "Bob", true, false},
        {"landscape phone at text scale 2", {640, 360}, 2, "Bob", true, true},
        {"desktop, nickname of two lines", {1280, 800}, 1, longName.c_str(), true, false},
        {"short window", {1280, 280}, 1, "Bob", false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QFont title;
        // Pixel sizes grow with the text scale: at scale 2 the title is 44 pixels and the label
        // 30.
        title.setPixelSize(qRound(22 * c.scale));
        QFont label;
        label.setPixelSize(qRound(15 * c.scale));
        const double width = c.page.width();
        // The title gets the window's width less 56 and 32, so 272 of the phone's 360 pixels.
        const double titleHeight = bitchatTextHeight(QString::fromUtf8(c.nickname), title, width - 56 - 32, Qt::LeftToRight);
        const double hint = bitchatTextHeight(QStringLiteral("Write a message"), label, std::min(width, 720.0) - 32,
                                              Qt::LeftToRight);
        // A window 640 high would give 192 and is held to 180, one of 360 gives 108, and one of
        // 280 would give 84 and is raised to 96.
        const double composer = std::max(96.0, std::min(180.0, c.page.height() * 0.3));
        // Less the 56 pixels of the bar: 584 for the phone, 304 in landscape and 224 for the short
        // window.
        const double area = c.page.height() - 56;
        // No page is opened here; the decision is a function of the measured heights, so the sizes
        // can be checked without a window.
        const BitchatPrivateLayout decided = decideBitchatPrivateLayout(titleHeight, c.page.height(), hint, composer, area);
        EXPECT_EQ(decided.nicknameInConversation, c.heading);
        EXPECT_EQ(decided.composerInline, c.inlineComposer);
    }
}

// --- loading ----------------------------------------------------------------------------

TEST_F(BitchatPrivatePageTest, AnOlderPersonasThreadShowsNoComposerNoRequestAndOffersNew) {
    // Stored under a persona that is not the active one, with the same Noise key as the live
    // conversation.
    thread("1111222233334444") = {row(1, false, "from long ago"), row(2, true, "indeed")};
    state.consent = BitchatPrivateConsent::undecided;
    open({kPeer, "Bob", "1111222233334444", kNoise});
    // The live conversation has the same key, yet the page stays with the persona it was opened
    // for.
    EXPECT_TRUE(screen()->historical());
    EXPECT_EQ(bodies(), (std::vector<std::string>{"from long ago", "indeed"}));
    EXPECT_FALSE(screen()->requestShown());
    EXPECT_FALSE(screen()->composerShown());
    // Not even Chat is offered: the way on from an old thread is "New".
    EXPECT_FALSE(screen()->startShown());
    ASSERT_TRUE(shows(QStringLiteral("bitchatPrivateNew")));
    EXPECT_TRUE(screen()->newEnabled());
    EXPECT_EQ(textOf(QStringLiteral("bitchatPrivateNew")).toStdString(), "New");
    // "New" opens the live conversation of the same key without a persona.
    tap(QStringLiteral("bitchatPrivateNew"));
    settle();
    // The placeholder, the old thread and the live page on top of it; the old page is kept below.
    ASSERT_EQ(navigator().depth(), 3);
    EXPECT_FALSE(screen()->historical());
    EXPECT_EQ(screen()->persona(), kPersona);
}

TEST_F(BitchatPrivatePageTest, APageOpenedByPeerTakesTheLiveKeysAndKeepsThem) {
    // Kept aside and given back later, so that the conversation that appears has the identity
    // taken away here.
    const auto live = state.conversation;
    state.conversation.reset();
    thread() = {row(1, false, "hi"), row(2, true, "hello")};
    open();
    // The thread exists in the store, but without a live conversation the page has no persona or
    // key to read it by.
    EXPECT_TRUE(screen()->privateRows().empty());
    EXPECT_FALSE(screen()->persona().has_value());
    EXPECT_TRUE(screen()->startShown());
    EXPECT_EQ(textOf(QStringLiteral("bitchatPrivateStart")).toStdString(), "Chat");
    // The opening runs: "In progress…" and a disabled button.
    state.connecting = true;
    notify();
    EXPECT_EQ(textOf(QStringLiteral("bitchatPrivateStart")).toStdString(), "In progress\u2026");
    EXPECT_FALSE(screen()->startEnabled());
    state.connecting = false;
    state.conversation = live;
    notify();
    EXPECT_EQ(screen()->persona(), kPersona);
    EXPECT_EQ(screen()->noise(), kNoise);
    // The keys came with the conversation, and the stored rows were loaded in the same settling.
    EXPECT_EQ(bodies(), (std::vector<std::string>{"hi", "hello"}));
    // The conversation ends: the stored thread stays under the keys taken.
    state.current = false;
    notify();
    EXPECT_EQ(screen()->persona(), kPersona);
    EXPECT_EQ(bodies(), (std::vector<std::string>{"hi", "hello"}));
    EXPECT_FALSE(screen()->composerShown());
}

TEST_F(BitchatPrivatePageTest, ALiveConversationOfAnotherKeyIsIgnored) {
    // The same peer id, now with a live key other than the one the page is opened with.
    state.noise = std::string(64, 'b');
    thread() = {row(1, false, "mine")};
    open({kPeer, "Bob", std::nullopt, kNoise});
    EXPECT_FALSE(screen()->composerShown());
    EXPECT_TRUE(screen()->startShown());
    // The page keeps its own key and offers Chat; taking over the other key would put a different
    // identity under this thread.
    EXPECT_EQ(screen()->noise(), kNoise);
}

TEST_F(BitchatPrivatePageTest, AFullPageOffersThePreviousPageThoughRowsAreHidden) {
    // 300 rows with alternating direction. A page holds 256, so the newest one runs from 45 to
    // 300.
    for (int i = 1; i <= 300; ++i) thread().push_back(row(i, i % 2 == 0, "row " + std::to_string(i)));
    // Hides the 15 oldest rows of that page, 45 to 59.
    for (int i = 45; i < 60; ++i) state.hidden.insert("m" + std::to_string(i));
    open();
    EXPECT_EQ(screen()->privateRows().size(), 256u);
    // 256 less the 15 hidden ones, 241. The loaded rows keep all of them, the shown rows do not.
    EXPECT_EQ(screen()->rows().size(), 256 - 15);
    // The border is the oldest row loaded, although that row is hidden. Taking the oldest one
    // shown, 60, would read the hidden rows again.
    EXPECT_EQ(screen()->olderSequence(), 45);
    ASSERT_TRUE(shows(QStringLiteral("bitchatPrivatePreviousPage")));
    screen()->previousPage(screen()->generationNumber());
    settle();
    // The rows 1 to 44. Fewer than 256 means that nothing older is left, so no further page is
    // offered.
    EXPECT_EQ(screen()->privateRows().size(), 44u);
    EXPECT_FALSE(screen()->olderSequence().has_value());
    EXPECT_EQ(screen()->beforeSequence(), 45);
    ASSERT_TRUE(shows(QStringLiteral("bitchatPrivateLastPage")));
    screen()->lastPage(screen()->generationNumber());
    settle();
    // Back at the newest page, which is full again.
    EXPECT_EQ(screen()->privateRows().size(), 256u);
}

TEST_F(BitchatPrivatePageTest, AFailedLoadShowsRetryAndALaterLoadClearsIt) {
    thread() = {row(1, false, "hi")};
    state.loadFails = true;
    open();
    EXPECT_TRUE(screen()->loadFailed());
    // The page uses this one sentence for its failures with the store, a failed read included.
    EXPECT_EQ(textOf(QStringLiteral("bitchatPrivateStatus")).toStdString(), "Unable to save data. Please try again.");
    state.loadFails = false;
    tap(QStringLiteral("bitchatPrivateRetry"));
    settle();
    EXPECT_FALSE(screen()->loadFailed());
    // The line goes with the load that worked, without any dismissal by the user.
    EXPECT_FALSE(shows(QStringLiteral("bitchatPrivateStatus")));
    EXPECT_EQ(bodies(), std::vector<std::string>{"hi"});
}

TEST_F(BitchatPrivatePageTest, TheNoticeSaysWhyTheUserCannotWrite) {
    // The last field is the sentence expected; an empty one means that the user may write.
    struct Case {
        bool running;
        bool visible;
        BleStatus status;
        const char* notice;
    };
    const Case cases[] = {
        {true, true, BleStatus::active, ""},
        {false, true, BleStatus::off, "Turn on Bluetooth to find nearby people."},
        {false, true, BleStatus::unavailable, "Bluetooth is unavailable on this device."},
        {false, true, BleStatus::starting, "Starting Bluetooth\u2026"},
        {true, false, BleStatus::active, "You can read the room without being visible."},
    };
    thread() = {row(1, false, "hi")};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.notice);
        state.running = c.running;
        state.visible = c.visible;
        state.status = c.status;
        open();
        EXPECT_EQ(screen()->noticeText().toStdString(), c.notice);
        // The composer and the notice exclude each other: the user either can write or is told why
        // not.
        EXPECT_EQ(screen()->composerShown(), std::string(c.notice).empty());
        navigator().pop();
        settle();
    }
}

// --- the guards -------------------------------------------------------------------------------

TEST_F(BitchatPrivatePageTest, AControlBuiltBeforeACoverTheBackgroundOrARefreshDoesNothing) {
    // Without a live conversation the page offers Chat, whose handler is the control tried out
    // here.
    state.conversation.reset();
    struct Case {
        const char* name;
        std::function<void()> stale;
        std::function<void()> back;
    };
    // back undoes the change where that is possible. The point is that an old number stays refused
    // after the page is in front again.
    const Case cases[] = {
        {"covered by another page",
         [this] {
             navigator().push(RouteKind::page, moduleUrl("Home", "PlaceholderPage.qml"),
                              {{QStringLiteral("pageName"), QStringLiteral("Over")}});
             settle();
             navigator().pop();
             settle();
         },
         {}},
        {"sent to the background", [this] { setLifecycle(AppLifecycleState::paused); },
         [this] { setLifecycle(AppLifecycleState::resumed); }},
        {"the private generation changed",
         [this] {
             ++*state.readGeneration;
             notify();
         },
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        open();
        // A control passes the generation it was built with to its handler, so this stands for a
        // tap on a button drawn before the change.
        const int built = screen()->generationNumber();
        c.stale();
        if (c.back) c.back();
        settle();
        // The page is in front and usable again at this point; just the number is old.
        screen()->startConversation(built);
        settle();
        EXPECT_EQ(state.starts, 0);
        // Rebuilt, the control acts.
        screen()->startConversation(screen()->generationNumber());
        settle();
        EXPECT_EQ(state.starts, 1);
        // The cases share one state, so the count goes back to zero for the next.
        state.starts = 0;
        navigator().pop();
        settle();
    }
}

TEST_F(BitchatPrivatePageTest, OneOperationRunsAtATimeAndALateResultIsDropped) {
    thread() = {row(1, false, "hi")};
    open();
    // The next operation stops inside the source, which keeps the page busy for as long as the
    // test wants.
    state.operationHold = SharedResult<void>();
    const SharedResult<void> first = screen()->moderate(true, std::nullopt);
    // Draws the busy page; the operation itself is still held.
    settleScreen();
    EXPECT_TRUE(screen()->busy());
    EXPECT_FALSE(item(QStringLiteral("bitchatPrivateBlock"))->isEnabled());
    // A second tap while one runs does nothing.
    const SharedResult<void> second = screen()->moderate(std::nullopt, true);
    // The refused call returns a finished result instead of joining the running one or waiting
    // behind it.
    EXPECT_TRUE(second.isFinished());
    // The background retires the running token: its result lands nowhere.
    setLifecycle(AppLifecycleState::paused);
    // The order matters: the token is retired first, so when the source goes on it finds its
    // action no longer current and throws before recording the choice.
    release();
    await(first);
    settleScreen();
    EXPECT_TRUE(state.choices.empty());
    setLifecycle(AppLifecycleState::resumed);
    settle();
    EXPECT_FALSE(screen()->busy());
    // A load that returns after the page got another configuration lands
    // nowhere.
    state.hold = SharedResult<void>();
    // Starts a read under the first configuration, which then waits in the source.
    screen()->refresh();
    thread("1111222233334444") = {row(9, false, "elsewhere")};
    screen()->reconfigure({kPeer, "Bob", "1111222233334444", kNoise});
    // Changes the old thread while its read waits, so a result that landed after all would show as
    // "late".
    thread() = {row(1, false, "late")};
    release();
    settle();
    // Just the thread of the new configuration is shown, though the first read was let go as well.
    EXPECT_EQ(bodies(), std::vector<std::string>{"elsewhere"});
}

TEST_F(BitchatPrivatePageTest, TheNotificationViewNamesTheConversationOnlyWhileItIsInFront) {
    thread() = {row(1, false, "hi")};
    open();
    // The view tells the notifications which conversation is in front, by persona and key.
    ASSERT_TRUE(ui().bitchatView().has_value());
    EXPECT_EQ(ui().bitchatView()->persona.toStdString(), kPersona);
    EXPECT_EQ(ui().bitchatView()->noise.toStdString(), kNoise);
    EXPECT_TRUE(ui().bitchatView()->isCurrent());
    navigator().push(RouteKind::page, moduleUrl("Home", "PlaceholderPage.qml"),
                     {{QStringLiteral("pageName"), QStringLiteral("Over")}});
    settle();
    // Withdrawn while covered, although the page is still on the stack, since the user no longer
    // sees the conversation.
    EXPECT_FALSE(ui().bitchatView().has_value());
    navigator().pop();
    settle();
    ASSERT_TRUE(ui().bitchatView().has_value());
    navigator().pop();
    settle();
    // Popping the page withdraws it for good.
    EXPECT_FALSE(ui().bitchatView().has_value());
}

TEST_F(BitchatPrivatePageTest, APacketBurstRefreshesOnceAndAnUnchangedPageTellsNobody) {
    thread() = {row(1, false, "hi")};
    open();
    ASSERT_EQ(bodies(), std::vector<std::string>{"hi"});
    int viewChanges = 0;
    int pageChanges = 0;
    const QMetaObject::Connection viewWatch =
        QObject::connect(&ui(), &AppUi::bitchatViewChanged, [&viewChanges] { ++viewChanges; });
    // Counts what the page tells QML; an unchanged refresh must not raise it.
    const QMetaObject::Connection pageWatch =
        QObject::connect(screen(), &BitchatPrivatePageScreen::changed, [&pageChanges] { ++pageChanges; });
    // The runtime notifies at every packet of a transfer.
    constexpr int kPackets = 40;
    struct Case {
        const char* name;
        // Each packet on an event-loop turn of its own.
        bool ownTurns;
        // How often the page may ask for the live conversation during the burst.
        int refreshes;
    };
    // Forty notifications in one turn are merged into one refresh, while forty turns give one
    // each, 40 in all.
    const Case cases[] = {
        {"the packets of one turn", false, 1},
        {"a packet per turn", true, kPackets},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Totals from before the burst; the checks below use the difference, as the counters run
        // on across the cases.
        const int asked = state.conversationAsks;
        const int read = state.reads;
        for (int packet = 0; packet < kPackets; ++packet) {
            sources.back()->notify();
            if (c.ownTurns) settle();
        }
        settle();
        EXPECT_EQ(state.conversationAsks - asked, c.refreshes);
        // An upper bound: a refresh may do without a read, but may not cause more than one.
        EXPECT_LE(state.reads - read, c.refreshes);
        // The same conversation in front: the notifications are not made to
        // look at their notice again, and QML reads nothing anew.
        EXPECT_EQ(viewChanges, 0);
        EXPECT_EQ(pageChanges, 0);
        ASSERT_TRUE(ui().bitchatView().has_value());
        EXPECT_TRUE(ui().bitchatView()->isCurrent());
    }
    // A packet that completes a message, or leaves a draft waiting, still
    // shows on the page.
    thread().push_back(row(2, false, "done"));
    notify();
    EXPECT_EQ(bodies(), (std::vector<std::string>{"hi", "done"}));
    // The counters are never reset, so this is the first change after both bursts, and the draft
    // below is the second.
    EXPECT_EQ(pageChanges, 1);
    state.drafts.text = QStringLiteral("waiting");
    notify();
    EXPECT_TRUE(shows(QStringLiteral("bitchatPrivateDraftRetry-text")));
    EXPECT_EQ(pageChanges, 2);
    EXPECT_EQ(viewChanges, 0);
    // Another view taking AppUi's place is replaced at the next refresh.
    ui().setBitchatView(std::make_shared<int>(0),
                        BitchatView{QString(), QStringLiteral("other"), QStringLiteral("other"), [] { return true; }});
    // The page notices that the view in place is not its own and sets it again, though nothing
    // about its conversation has changed.
    notify();
    ASSERT_TRUE(ui().bitchatView().has_value());
    EXPECT_EQ(ui().bitchatView()->persona.toStdString(), kPersona);
    // The slots write to counters on this function's stack. Without the disconnects the closing
    // page in TearDown could still reach them after they are gone.
    QObject::disconnect(viewWatch);
    QObject::disconnect(pageWatch);
}

// --- the request and its answers --------------------------------------------------------------

TEST_F(BitchatPrivatePageTest, AcceptTwiceRecordsOnceThenTheThreadAndTheComposerAppear) {
    state.consent = BitchatPrivateConsent::undecided;
    state.requested = true;
    // A Latin line and an Arabic one, so the request has to decide the direction line by line.
    thread() = {row(1, false, "Hello\n\u0645\u0631\u062d\u0628\u0627")};
    open();
    ASSERT_TRUE(screen()->requestShown());
    BitchatRequestViewState* view = requestView();
    EXPECT_EQ(view->lines().size(), 2);
    EXPECT_FALSE(view->lines()[0].toMap().value(QStringLiteral("rtl")).toBool());
    EXPECT_TRUE(view->lines()[1].toMap().value(QStringLiteral("rtl")).toBool());
    state.operationHold = SharedResult<void>();
    // Both numbers are read once and used for both taps, as with two quick taps on the same drawn
    // button.
    const int built = view->generationNumber();
    const int request = view->requestSerial();
    const SharedResult<void> first = view->choose(BitchatRequestChoice::accept, built, request);
    const SharedResult<void> second = view->choose(BitchatRequestChoice::accept, built, request);
    // The second tap is turned away while the first is still being saved, so a single decision is
    // stored.
    EXPECT_TRUE(second.isFinished());
    settleScreen();
    // Checked while the source is held, as the text is there just until the answer is stored.
    EXPECT_EQ(view->statusText().toStdString(), "Saving\u2026");
    release();
    await(first);
    settle();
    // The source stored one answer and changed the consent, which moved the page on from the
    // request to the thread.
    EXPECT_EQ(state.decisions, std::vector<bool>{true});
    EXPECT_FALSE(screen()->requestShown());
    EXPECT_TRUE(screen()->composerShown());
}

TEST_F(BitchatPrivatePageTest, TheBackgroundDuringAnAnswerLeavesItUnclaimed) {
    state.consent = BitchatPrivateConsent::undecided;
    state.requested = true;
    thread() = {row(1, false, "hi")};
    open();
    BitchatRequestViewState* view = requestView();
    state.operationHold = SharedResult<void>();
    const SharedResult<void> answer =
        view->choose(BitchatRequestChoice::accept, view->generationNumber(), view->requestSerial());
    settleScreen();
    // Pausing before the release retires the answer: the source goes on, finds its check false and
    // throws, so nothing is stored.
    setLifecycle(AppLifecycleState::paused);
    release();
    await(answer);
    settleScreen();
    EXPECT_TRUE(state.decisions.empty());
    // The choice is free again. Were it kept, the request would come back with an answer marked
    // that was never stored.
    EXPECT_FALSE(view->chosen().has_value());
    setLifecycle(AppLifecycleState::resumed);
    settle();
    EXPECT_TRUE(screen()->requestShown());
}

TEST_F(BitchatPrivatePageTest, BlockAndRejectAnswerTheRequest) {
    // decisions lists the answers expected in the store, blocked the moderation expected
    // afterwards.
    struct Case {
        BitchatRequestChoice choice;
        std::vector<bool> decisions;
        bool blocked;
    };
    // Refusing stores the answer false. Blocking stores no answer at all; it goes through
    // moderate() and leaves the consent undecided.
    const Case cases[] = {
        {BitchatRequestChoice::refuse, {false}, false},
        {BitchatRequestChoice::block, {}, true},
    };
    for (const Case& c : cases) {
        state.consent = BitchatPrivateConsent::undecided;
        state.requested = true;
        state.decisions.clear();
        // A block by one case must not reach the next, so the moderation starts anew each time.
        state.moderation = BitchatPrivateModeration{};
        thread() = {row(1, false, "hi")};
        open();
        BitchatRequestViewState* view = requestView();
        await(view->choose(c.choice, view->generationNumber(), view->requestSerial()));
        settle();
        EXPECT_EQ(state.decisions, c.decisions);
        EXPECT_EQ(screen()->blocked(), c.blocked);
        if (c.blocked) {
            EXPECT_EQ(view->chosen(), BitchatRequestChoice::block);
            // After a block the request stays on the page with this acknowledgement.
            EXPECT_EQ(view->statusText().toStdString(), "OK");
        }
        navigator().pop();
        settle();
    }
}

TEST_F(BitchatPrivatePageTest, TheRequestButtonsStackWhenNarrow) {
    state.consent = BitchatPrivateConsent::undecided;
    state.requested = true;
    thread() = {row(1, false, "hi")};
    open();
    QFont font;
    font.setPixelSize(15);
    // The measure is the width offered against the labels in this font: 200 is too narrow at 15
    // pixels and 688 is enough, while at 30 pixels 328 is too narrow again.
    EXPECT_TRUE(requestView()->stacked(200, font));
    EXPECT_FALSE(requestView()->stacked(688, font));
    font.setPixelSize(30);
    EXPECT_TRUE(requestView()->stacked(328, font));
}

TEST_F(BitchatPrivatePageTest, ARefusedConversationCanBeAcceptedAfterAll) {
    state.consent = BitchatPrivateConsent::refused;
    // requested stays false here; the refusal alone brings up the offer to accept.
    thread() = {row(1, false, "hi")};
    open();
    ASSERT_TRUE(shows(QStringLiteral("bitchatPrivateAcceptAgain")));
    tap(QStringLiteral("bitchatPrivateAcceptAgain"));
    settle();
    // Accepting afterwards stores a plain accept, the same entry as an answer to the request.
    EXPECT_EQ(state.decisions, std::vector<bool>{true});
    EXPECT_TRUE(screen()->composerShown());
}

// --- reading ------------------------------------------------------------------------------------

class BitchatPrivateReadingTest : public BitchatPrivatePageTest {
protected:
    // Received texts held by the live conversation, from sequence 1.
    void receive(const std::vector<std::string>& bodies) {
        // Starts over each time, so the first body is sequence 1 and message "m1". Revisions
        // already in received are not cleared, just replaced by id.
        thread().clear();
        for (std::size_t i = 0; i < bodies.size(); ++i) {
            const auto sequence = static_cast<std::int64_t>(i + 1);
            thread().push_back(row(sequence, false, bodies[i]));
            // Without a revision held by the live conversation the page does not ask for a text to
            // be read.
            state.received["m" + std::to_string(sequence)] = std::make_shared<const int>(0);
        }
    }
    QQuickItem* viewport() { return item(QStringLiteral("private-reading-viewport")); }
    // Scrolls the conversation so that the line's top lies `above` pixels
    // over the viewport's top.
    void scrollLineAbove(const QString& line, double above) {
        QQuickItem* text = item(line);
        ASSERT_NE(text, nullptr);
        // Where the line's top stands now, measured from the viewport's top.
        const QPointF at = text->mapToItem(viewport(), QPointF(0, 0));
        const double contentY = viewport()->property("contentY").toDouble();
        viewport()->setProperty("contentY", contentY + at.y() + above);
        // Setting contentY moves the content; the read requests that follow come during the
        // settling.
        settle();
    }
};

TEST_F(BitchatPrivateReadingTest, ATextWithOnlyItsLastWordOnScreenIsRead) {
    // One line that wraps over several visual lines.
    std::string longLine;
    for (int i = 0; i < 60; ++i) longLine += "word" + std::to_string(i) + " ";
    longLine += "last";
    std::vector<std::string> bodies(20, "filler below");
    // The long text goes first and the fillers after it, so there is enough content below to
    // scroll it out.
    bodies.insert(bodies.begin(), longLine);
    receive(bodies);
    open({kPeer, "Bob", std::nullopt, std::nullopt}, {480, 600});
    // Opening the page already asked for what was visible; from here on the list shows what the
    // scroll asks for.
    state.readAsked.clear();
    QQuickItem* text = item(QStringLiteral("private-text-1-0"));
    ASSERT_NE(text, nullptr);
    // Guards the test itself: were the line not wrapped, scrolling to its last 10 pixels would
    // prove nothing.
    ASSERT_GT(text->height(), 60) << "the line wraps";
    // Everything but the last visual line scrolled out.
    scrollLineAbove(QStringLiteral("private-text-1-0"), text->height() - 10);
    // A strip of 10 pixels at the bottom is enough for the text to count as painted and be read.
    EXPECT_TRUE(screen()->painted(QStringLiteral("private-text-1-0")));
    EXPECT_NE(std::find(state.readAsked.begin(), state.readAsked.end(), "m1"), state.readAsked.end());
    // Scrolled out whole, it is not painted.
    scrollLineAbove(QStringLiteral("private-text-1-0"), text->height() + 40);
    // Its bottom edge now lies 40 pixels above the viewport.
    EXPECT_FALSE(screen()->painted(QStringLiteral("private-text-1-0")));
}

TEST_F(BitchatPrivateReadingTest, ATextUnderAFeedbackSurfaceIsReadOnlyOnceItGoes) {
    receive({"Meet at the gate"});
    auto cover = std::make_shared<const int>(0);
    ui().addBitchatOcclusion(cover, [] { return ScreenRect{-10000, -10000, 10000, 10000}; });
    open();
    // The text is laid out and inside the viewport, so the cover alone holds the request back.
    EXPECT_TRUE(state.readAsked.empty());
    ui().removeBitchatOcclusion(cover);
    settle();
    // Uncovering is enough to ask, without a scroll, and it asks once.
    EXPECT_EQ(state.readAsked, std::vector<std::string>{"m1"});
}

TEST_F(BitchatPrivateReadingTest, ATextUnderThePagesOwnSnackBarIsReadOnlyOnceTheSnackBarGoes) {
    // A page this short holds its composer in the conversation, so the snack
    // bar stands over texts (over a pinned composer it covers none).
    std::vector<std::string> bodies;
    for (int i = 1; i <= 12; ++i) bodies.push_back("Text " + std::to_string(i));
    receive(bodies);
    open({kPeer, "Bob", std::nullopt, std::nullopt}, {480, 280});
    // Makes sure the window is short enough; with a pinned composer the snack bar would not lie
    // over any text.
    ASSERT_TRUE(shows(QStringLiteral("bitchatPrivateInlineComposer")));
    // "Message copied", from the first text's sheet.
    tap(QStringLiteral("bitchat-private-actions-1"));
    // The menu of the first text is open now; copying from it is the way to a snack bar.
    settle();
    auto* sheet = qobject_cast<BitchatPrivateActionsState*>(screen()->actionsSheet());
    ASSERT_NE(sheet, nullptr);
    ASSERT_TRUE(sheet->choose(QStringLiteral("copy"), sheet->generationNumber()));
    settle();
    ASSERT_EQ(screen()->snackText().toStdString(), "Message copied");
    QQuickItem* snack = item(QStringLiteral("bitchatPrivateSnack"));
    ASSERT_NE(snack, nullptr);
    // The snack bar in the viewport's coordinates, the same ones scrollLineAbove() works in.
    const QRectF cover = snack->mapRectToItem(viewport(), QRectF(0, 0, snack->width(), snack->height()));
    QQuickItem* line = item(QStringLiteral("private-text-6-0"));
    ASSERT_NE(line, nullptr);
    // A line taller than the bar would stick out and rightly count as visible.
    ASSERT_LT(line->height(), cover.height()) << "the line fits under the snack bar";
    // Text 6's line in the middle of the snack bar, the texts before it above.
    state.readAsked.clear();
    scrollLineAbove(QStringLiteral("private-text-6-0"), line->height() / 2 - cover.center().y());
    ASSERT_TRUE(screen()->painted(QStringLiteral("private-text-5-0"))) << "the text above stands in the open";
    // The text above is read in the same scroll, so the missing "m6" is due to the bar and not to
    // a page that asks for nothing.
    EXPECT_NE(std::find(state.readAsked.begin(), state.readAsked.end(), "m5"), state.readAsked.end());
    EXPECT_EQ(std::find(state.readAsked.begin(), state.readAsked.end(), "m6"), state.readAsked.end())
        << "not read under the snack bar";
    // The snack bar's time is up: the text is uncovered and read.
    screen()->dismissSnack();
    settle();
    EXPECT_FALSE(shows(QStringLiteral("bitchatPrivateSnack")));
    // Nothing was scrolled in between; the bar going away is what makes the page look again.
    EXPECT_NE(std::find(state.readAsked.begin(), state.readAsked.end(), "m6"), state.readAsked.end());
}

TEST_F(BitchatPrivateReadingTest, OnlyAcceptedCurrentTextsAreAskedAndEachScrollAsksAgain) {
    struct Case {
        const char* name;
        BitchatPrivateConsent consent;
        // Whether the live conversation still holds the message as received.
        bool heldAsReceived;
        std::vector<std::string> reads;
    };
    const Case cases[] = {
        {"accepted", BitchatPrivateConsent::accepted, true, {"m1"}},
        {"refused", BitchatPrivateConsent::refused, true, {}},
        {"no received revision", BitchatPrivateConsent::accepted, false, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        receive({"Hello"});
        // The text stays in the thread and on the page; just its received revision is gone.
        if (!c.heldAsReceived) state.received.clear();
        state.consent = c.consent;
        state.readAsked.clear();
        open();
        // Opening the page already draws the text, so the request is expected without further
        // action.
        EXPECT_EQ(state.readAsked, c.reads);
        navigator().pop();
        settle();
    }
    // A scroll raises the visibility revision: one more request.
    receive({"Hello"});
    state.consent = BitchatPrivateConsent::accepted;
    state.readAsked.clear();
    open();
    // The starting point: one request for the one text when it first became visible.
    ASSERT_EQ(state.readAsked.size(), 1u);
    screen()->markVisible();
    EXPECT_EQ(state.readAsked.size(), 1u) << "the same revisions ask nothing";
    screen()->scrolled();
    settle();
    // The same text is asked for again, since it is seen under a new visibility revision.
    EXPECT_EQ(state.readAsked.size(), 2u);
}

TEST_F(BitchatPrivateReadingTest, AnOpenSheetStopsReading) {
    receive({"Meet at the gate"});
    // The revision is withheld so that opening the page asks for nothing; otherwise "m1" would
    // already be asked for before the sheet opens.
    state.received.clear();
    open();
    tap(QStringLiteral("bitchat-private-actions-1"));
    settle();
    ASSERT_TRUE(screen()->sheetOpen());
    // The text turns readable while the sheet is open: nothing is asked.
    state.received["m1"] = std::make_shared<const int>(0);
    screen()->scrolled();
    settle();
    // Asked directly as well, so the sheet is what stops the request and not a missed frame.
    screen()->markVisible();
    EXPECT_TRUE(state.readAsked.empty());
    tap(QStringLiteral("bitchat-private-action-cancel"));
    settle();
    EXPECT_FALSE(screen()->sheetOpen());
    // Closing the sheet makes the page look again, and the text that turned readable meanwhile is
    // asked for once.
    EXPECT_EQ(state.readAsked, std::vector<std::string>{"m1"});
}

TEST_F(BitchatPrivateReadingTest, BlankImageAndVoiceRowsAreNeverPainted) {
    // The first body has three lines: an empty one, one of blanks, and words. The other two rows
    // are a photo and a voice note.
    thread() = {row(1, false, "\n  \nwords"), row(2, false, "", 2), row(3, false, "", 1)};
    for (const char* id : {"m1", "m2", "m3"}) state.received[id] = std::make_shared<const int>(0);
    open();
    EXPECT_FALSE(screen()->painted(QStringLiteral("private-text-1-0")));
    EXPECT_FALSE(screen()->painted(QStringLiteral("private-text-1-1")));
    EXPECT_TRUE(screen()->painted(QStringLiteral("private-text-1-2")));
    EXPECT_FALSE(screen()->painted(QStringLiteral("private-text-2-0")));
    EXPECT_FALSE(screen()->painted(QStringLiteral("private-text-3-0")));
    // The media rows have a revision too and are still not asked for: these requests are for
    // texts, and one painted line was enough for "m1".
    EXPECT_EQ(state.readAsked, std::vector<std::string>{"m1"});
}

TEST_F(BitchatPrivateReadingTest, NothingIsReadWhileThePageIsCoveredOrInTheBackground) {
    receive({"Hello"});
    state.consent = BitchatPrivateConsent::accepted;
    // Paused before the page opens, so the first drawing already happens in the background.
    setLifecycle(AppLifecycleState::paused);
    open();
    EXPECT_TRUE(state.readAsked.empty());
    setLifecycle(AppLifecycleState::resumed);
    settle();
    // Coming back is enough; the page need not be opened again.
    EXPECT_EQ(state.readAsked, std::vector<std::string>{"m1"});
}

// --- sending ------------------------------------------------------------------------------------

// A card's text begins on the line of its menu button, beside it: no empty
// line above the text.
TEST_F(BitchatPrivatePageTest, ACardsTextStartsBesideItsActionsButton) {
    thread() = {row(1, false, "Meet at the gate"), row(2, true, "On my way"), row(3, false, "", 2), row(4, true, "", 1)};
    // Message 3 is a received photo and counts as held by the live conversation.
    state.receivedMedia["m3"] = std::make_shared<const int>(0);
    open();
    // The item's rectangle in scene coordinates, so items with different parents can be compared.
    const auto box = [](QQuickItem* shown) { return shown->mapRectToScene(QRectF(0, 0, shown->width(), shown->height())); };
    for (const int sequence : {1, 2, 3, 4}) {
        SCOPED_TRACE(sequence);
        QQuickItem* card = item(QStringLiteral("bitchat-private-message:%1").arg(sequence));
        QQuickItem* button = item(QStringLiteral("bitchat-private-actions-%1").arg(sequence));
        ASSERT_NE(card, nullptr);
        ASSERT_NE(button, nullptr);
        const QRectF menu = box(button);
        // The card's inner margin is 16, with one pixel allowed for rounding.
        EXPECT_NEAR(menu.right(), box(card).right() - 16, 1) << "the menu stands at the card's trailing edge";
        QQuickItem* text = item(QStringLiteral("private-text-%1-0").arg(sequence));
        QQuickItem* open = item(QStringLiteral("bitchat-private-open-%1").arg(sequence));
        // Texts begin with their first line, while the photo and the voice note have none and
        // begin with the button that opens them.
        QQuickItem* first = sequence <= 2 ? text : open;
        ASSERT_NE(first, nullptr);
        const QRectF content = box(first);
        EXPECT_LT(content.top(), menu.bottom()) << "the content starts on the button's line";
        EXPECT_LE(content.right(), menu.left()) << "beside the button, at its leading side";
        // Beside the button the text must still get a usable width; a text squeezed to a few
        // pixels would pass the checks above.
        if (sequence <= 2) EXPECT_GT(content.width(), 100);
        // The layout settles: frames later nothing has moved.
        for (int frame = 0; frame < 3; ++frame) settleScreen();
        // Compared exactly: a layout in which text and button push each other about would move a
        // little with each frame.
        EXPECT_EQ(box(first), content);
        EXPECT_EQ(box(button), menu);
    }
}

// A newer card follows the user's own message, or a reader who was at the
// end; a reader who had scrolled up stays where they were.
TEST_F(BitchatPrivateReadingTest, ANewerCardFollowsAnOwnMessageOrAReaderAtTheEnd) {
    // atEnd is where the reader stands, own who wrote the new message, and follows whether the
    // page moves to it.
    struct Case {
        const char* name;
        bool atEnd;
        bool own;
        bool follows;
    };
    for (const Case c : {Case{"received, reader at the end", true, false, true},
                         Case{"received, reader scrolled up", false, false, false},
                         Case{"own, reader scrolled up", false, true, true}}) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> bodies(30, "an older line of the conversation");
        receive(bodies);
        open({kPeer, "Bob", std::nullopt, std::nullopt}, {480, 600});
        QQuickItem* view = viewport();
        ASSERT_NE(view, nullptr);
        // The largest contentY, at which the last row touches the viewport's bottom.
        const double bottom = view->property("contentHeight").toDouble() - view->height();
        ASSERT_GT(bottom, 200) << "the conversation is taller than the page";
        // 100 from the top is well away from the end, as the check above makes sure that the end
        // is past 200.
        view->setProperty("contentY", c.atEnd ? bottom : 100.0);
        settle();
        // Read back after the settling, so it is the position the page really has before the new
        // row comes.
        const double before = view->property("contentY").toDouble();
        thread().push_back(row(31, c.own, "the newest line"));
        // An own message has no received revision, so there is nothing to read about it.
        if (!c.own) state.received["m31"] = std::make_shared<const int>(0);
        notify();
        settle();
        QQuickItem* newest = item(QStringLiteral("private-text-31-0"));
        ASSERT_NE(newest, nullptr);
        const QRectF shown = newest->mapRectToItem(view, QRectF(0, 0, newest->width(), newest->height()));
        // The whole line has to be in view; one cut off at the edge does not count as followed.
        const bool onScreen = shown.top() >= 0 && shown.bottom() <= view->height();
        EXPECT_EQ(onScreen, c.follows);
        // The reader who had scrolled up must not be moved by even a pixel.
        if (!c.follows) EXPECT_EQ(view->property("contentY").toDouble(), before);
        if (c.follows && !c.own) {
            EXPECT_NE(std::find(state.readAsked.begin(), state.readAsked.end(), "m31"), state.readAsked.end())
                << "the card followed to is read";
        }
        navigator().pop();
        settle();
    }
}

TEST_F(BitchatPrivatePageTest, ATextIsRefusedAboveTwelveThousandBytesAsJson) {
    struct Case {
        const char* name;
        QString text;
        bool sent;
    };
    // Each quote mark becomes two bytes in JSON, so 5,999 of them take 11,998 bytes and the
    // enclosing marks make it 12,000.
    const QString quotes(5999, QLatin1Char('"'));
    // The limit is on the text as a JSON string with its two enclosing marks, so 11,998 plain
    // letters fit exactly. A control character is written in six bytes: 11,992 + 6 + 2 = 12,000.
    // The two-byte letters count by their UTF-8 bytes, 5,999 x 2 + 2 = 12,000.
    const Case cases[] = {
        {"12,000 bytes", QString(11998, QLatin1Char('a')), true},
        {"12,001 bytes", QString(11999, QLatin1Char('a')), false},
        {"quotes escaped to 12,000", quotes, true},
        {"quotes escaped to 12,002", quotes + QLatin1Char('\\'), false},
        {"a control character counts six", QString(11992, QLatin1Char('a')) + QChar(1), true},
        {"two-byte letters to 12,000", QString(5999, QChar(0x00e9)), true},
        {"two-byte letters to 12,002", QString(6000, QChar(0x00e9)), false},
    };
    thread() = {row(1, false, "hi")};
    open();
    // Texts this long go in several parts, so the preview has to be confirmed for them to be sent.
    state.previewAnswer = true;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        state.sent.clear();
        screen()->setDraft(c.text);
        await(screen()->send());
        settle();
        EXPECT_EQ(!state.sent.empty(), c.sent);
        // The status is empty again after a text that went, so the refusal of the case before does
        // not linger.
        EXPECT_EQ(screen()->statusText().toStdString(),
                  c.sent ? "" : "Message too long (12,000 UTF-8 bytes maximum).");
        EXPECT_EQ(screen()->draft().isEmpty(), c.sent) << "a refused text stays in the composer";
    }
}

TEST_F(BitchatPrivatePageTest, OnePartSendsAtOnceAndSeveralArePreviewedFirst) {
    thread() = {row(1, false, "hi")};
    open();
    // One part: no preview.
    typeInto(QStringLiteral("message-draft"), QStringLiteral("See you at six"));
    EXPECT_EQ(screen()->draft().toStdString(), "See you at six");
    await(screen()->send());
    settle();
    // The preview answer is false by default here, so a text that went through the preview would
    // not have been sent.
    EXPECT_TRUE(state.previews.empty());
    EXPECT_EQ(state.sent, (std::vector<std::vector<std::string>>{{"See you at six"}}));
    EXPECT_TRUE(screen()->draft().isEmpty());
    // Two parts: the preview; Cancel keeps the text and sends nothing.
    const QString longText = QString(300, QLatin1Char('b'));
    screen()->setDraft(longText);
    state.previewAnswer = false;
    await(screen()->send());
    settle();
    // 300 letters make two parts. The list grows by one entry for each preview shown.
    EXPECT_EQ(state.previews, std::vector<std::size_t>{2});
    // Still just the short text from before.
    EXPECT_EQ(state.sent.size(), 1u);
    // The answer no is not a failure: the composer keeps every letter for another try.
    EXPECT_EQ(screen()->draft(), longText);
    // Confirmed: both parts go.
    state.previewAnswer = true;
    await(screen()->send());
    settle();
    ASSERT_EQ(state.sent.size(), 2u);
    // One send carries both parts; they are not sent as two messages of their own.
    EXPECT_EQ(state.sent[1].size(), 2u);
    EXPECT_TRUE(screen()->draft().isEmpty());
}

TEST_F(BitchatPrivatePageTest, ATextThePlanCannotSplitIsRefusedAndStays) {
    thread() = {row(1, false, "hi")};
    open();
    // One grapheme longer than a part: a letter under 200 combining accents.
    const QString cluster = QStringLiteral("a") + QString(200, QChar(0x0301));
    screen()->setDraft(cluster);
    await(screen()->send());
    settle();
    // The preview is not reached either; the plan fails before there is anything to show.
    EXPECT_TRUE(state.sent.empty());
    EXPECT_EQ(screen()->statusText().toStdString(), "Shorten the text or use fewer lines.");
    EXPECT_EQ(screen()->draft(), cluster);
}

TEST_F(BitchatPrivatePageTest, ThePagesOwnPreviewKeepsTheGeneration) {
    thread() = {row(1, false, "hi")};
    open();
    // The number that marks old controls and operations as out of date; were it raised by the
    // preview, the send waiting behind that preview would be dropped.
    const std::uint64_t before = screen()->generation();
    state.previewAnswer = true;
    // The preview covers the page while it is open.
    state.whilePreviewing = [this] {
        navigator().push(RouteKind::page, moduleUrl("Home", "PlaceholderPage.qml"),
                         {{QStringLiteral("pageName"), QStringLiteral("Before sending")}});
        settleScreen();
        navigator().pop();
        settleScreen();
    };
    screen()->setDraft(QString(300, QLatin1Char('c')));
    // The push and pop happen inside this call, between the split of the text and the send.
    await(screen()->send());
    settle();
    EXPECT_EQ(state.sent.size(), 1u);
    EXPECT_EQ(screen()->generation(), before);
    // Another page over it does raise it.
    state.whilePreviewing = {};
    // Kept now, since screen() looks at the top page and would find the placeholder after the
    // push.
    BitchatPrivatePageScreen* covered = screen();
    navigator().push(RouteKind::page, moduleUrl("Home", "PlaceholderPage.qml"),
                     {{QStringLiteral("pageName"), QStringLiteral("Over")}});
    settle();
    // Shows that the equality above is an exception for the own preview and not a number that
    // never moves.
    EXPECT_GT(covered->generation(), before);
}

TEST_F(BitchatPrivatePageTest, TheFirstSendOfAConversationTheUserStartedAcceptsIt) {
    state.consent = BitchatPrivateConsent::undecided;
    // Nobody asked the user, so there is no request to answer and the composer is open from the
    // start.
    state.requested = false;
    thread() = {};
    open();
    ASSERT_TRUE(screen()->composerShown());
    screen()->setDraft(QStringLiteral("Hello Bob"));
    await(screen()->send());
    settle();
    // Sending is the answer: the acceptance is stored without a question, and the text goes in the
    // same operation.
    EXPECT_EQ(state.decisions, std::vector<bool>{true});
    EXPECT_EQ(state.sent.size(), 1u);
}

TEST_F(BitchatPrivatePageTest, ADraftEditedDuringTheSendStays) {
    thread() = {row(1, false, "hi")};
    open();
    // Holds the send inside the source, so the draft can be edited while the first text is on its
    // way.
    state.operationHold = SharedResult<void>();
    screen()->setDraft(QStringLiteral("first"));
    const SharedResult<void> sending = screen()->send();
    settleScreen();
    // The composer stays editable during the send.
    screen()->setDraft(QStringLiteral("second thought"));
    release();
    await(sending);
    settle();
    EXPECT_EQ(state.sent.size(), 1u);
    // A finished send empties the composer only while it still holds the text that was sent.
    EXPECT_EQ(screen()->draft().toStdString(), "second thought");
}

TEST_F(BitchatPrivatePageTest, ACancelledDraftReturnsOnlyIntoAnEmptyComposer) {
    struct Case {
        const char* composer;
        const char* after;
    };
    // The waiting text comes back into an empty composer, but must not overwrite words typed
    // since.
    const Case cases[] = {{"", "held back"}, {"new words", "new words"}};
    thread() = {row(1, false, "hi")};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.composer);
        // Cancelling removed the draft in the case before, so it is set again.
        state.drafts.text = QStringLiteral("held back");
        open();
        ASSERT_TRUE(shows(QStringLiteral("bitchatPrivateDraft-text")));
        EXPECT_FALSE(screen()->composerShown());
        // Set through the controller, as the composer itself is not shown while a draft waits.
        screen()->setDraft(QString::fromUtf8(c.composer));
        tap(QStringLiteral("bitchatPrivateDraftCancel-text"));
        settle();
        EXPECT_EQ(screen()->draft().toStdString(), c.after);
        EXPECT_TRUE(screen()->composerShown());
        navigator().pop();
        settle();
    }
    // Cancel reached the source in both cases, including the one where the text was not put back.
    EXPECT_EQ(state.resolved.size(), 2u);
}

TEST_F(BitchatPrivatePageTest, AnUnadmittedTextStaysAsAPendingDraft) {
    thread() = {row(1, false, "hi")};
    open();
    // The send itself succeeds, but the mark stays the same and the text comes back as a waiting
    // draft.
    state.admits = false;
    screen()->setDraft(QStringLiteral("not now"));
    await(screen()->send());
    settle();
    // The controller keeps the text although the composer is replaced by the draft's card.
    EXPECT_EQ(screen()->draft().toStdString(), "not now");
    EXPECT_TRUE(shows(QStringLiteral("bitchatPrivateDraft-text")));
    EXPECT_FALSE(screen()->composerShown());
    // Retry admits it: the composer comes back empty.
    tap(QStringLiteral("bitchatPrivateDraftRetry-text"));
    settle();
    // The retry gave a new mark, so the text kept here counts as sent and is cleared.
    EXPECT_TRUE(screen()->draft().isEmpty());
    EXPECT_TRUE(screen()->composerShown());
}

// --- screenshots --------------------------------------------------------------------------------


// --- media flows ----------------------------------------------------------------------------------

TEST_F(BitchatPrivatePageTest, PhotoAndVoiceDoNothingUnlessTheConversationMaySendThem) {
    struct Case {
        const char* name;
        std::function<void()> set;
        bool photo;
        bool voice;
    };
    // Each set makes one change to a conversation that may send both. The last two show that the
    // permission for photos and the one for voice do not affect each other.
    const Case cases[] = {
        {"nothing waits", [] {}, true, true},
        {"a text draft waits", [this] { state.drafts.text = QStringLiteral("held"); }, false, false},
        {"an image draft waits", [this] { state.drafts.image = true; }, false, false},
        {"a voice draft waits", [this] { state.drafts.voice = true; }, false, false},
        {"no outbox", [this] { state.drafts.outbox = false; }, false, false},
        {"consent undecided", [this] { state.consent = BitchatPrivateConsent::undecided; }, false, false},
        {"the outbox may not send photos", [this] { state.outboxImages = false; }, false, true},
        {"the voice purpose fails", [this] { state.voicePurpose = false; }, true, false},
    };
    thread() = {row(1, false, "hi")};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Back to the permissive state before the case's own change.
        state.drafts = {};
        state.drafts.outbox = true;
        state.consent = BitchatPrivateConsent::accepted;
        state.outboxImages = true;
        state.voicePurpose = true;
        state.mediaShown.clear();
        c.set();
        open();
        // A refused flow gives a result as well, so the test can await both calls in every case.
        await(screen()->chooseImage());
        settle();
        await(screen()->recordVoice());
        settle();
        std::vector<std::string> expected;
        if (c.photo) expected.push_back("photo");
        if (c.voice) expected.push_back("voice");
        // The order is that of the two calls; a refused flow leaves no entry.
        EXPECT_EQ(state.mediaShown, expected);
        // Neither a refused nor a finished flow may leave the page locked.
        EXPECT_FALSE(screen()->busy());
        navigator().pop();
        settle();
    }
}

TEST_F(BitchatPrivatePageTest, AMediaFlowHoldsTheBusyTokenAndASentNoteReturnsToTheNewestPage) {
    // More than one page of 256, so there is an older page to go back to.
    for (std::int64_t sequence = 1; sequence <= 300; ++sequence) thread().push_back(row(sequence, false, "m"));
    open();
    screen()->previousPage(screen()->generationNumber());
    settle();
    ASSERT_TRUE(screen()->beforeSequence().has_value());
    // The capture page stays open until the release, and the page's operation with it.
    state.mediaHold = SharedResult<void>();
    const SharedResult<void> recording = screen()->recordVoice();
    settle();
    EXPECT_TRUE(screen()->busy());
    EXPECT_EQ(state.mediaShown, std::vector<std::string>{"voice"});
    // Nothing else starts meanwhile.
    EXPECT_TRUE(screen()->chooseImage().isFinished());
    // Other operations are refused as well, not just a second media page.
    EXPECT_TRUE(screen()->moderate(true, std::nullopt).isFinished());
    EXPECT_EQ(state.mediaShown.size(), 1U);
    EXPECT_TRUE(state.choices.empty());
    // The opening check goes with the voice purpose.
    ASSERT_TRUE(state.lastPage);
    EXPECT_TRUE(state.lastPage->owner());
    state.voicePurpose = false;
    // The check asks the purpose anew each time, so a permission withdrawn while the capture page
    // is open ends it there.
    EXPECT_FALSE(state.lastPage->owner());
    state.voicePurpose = true;
    release();
    await(recording);
    settle();
    EXPECT_FALSE(screen()->busy());
    // The note was sent, so the page leaves the older rows for the newest ones, where the note
    // will appear.
    EXPECT_FALSE(screen()->beforeSequence().has_value());
    EXPECT_TRUE(screen()->statusText().isEmpty());
}

TEST_F(BitchatPrivatePageTest, AFailedCapturePageSaysSoAndAFailedPhotoPageDoesNot) {
    thread() = {row(1, false, "hi")};
    open();
    state.mediaFails = true;
    await(screen()->chooseImage());
    settle();
    // The photo page failed, yet the conversation says nothing.
    EXPECT_TRUE(screen()->statusText().isEmpty());
    EXPECT_FALSE(screen()->busy());
    await(screen()->recordVoice());
    settle();
    EXPECT_EQ(screen()->statusText().toStdString(), "Something went wrong. Please try again.");
    // After a failure the page is usable again, whether or not it said something.
    EXPECT_FALSE(screen()->busy());
}

TEST_F(BitchatPrivatePageTest, AReceivedPhotoIsReadOnlyWhileItIsTheSameRevisionAndAnOwnOneNever) {
    thread() = {row(1, false, "", 2), row(2, true, "", 2), row(3, false, "", 1)};
    // Two received messages are held by the live conversation; the own photo has no received
    // revision.
    state.receivedMedia["m1"] = std::make_shared<const int>(0);
    state.receivedMedia["m3"] = std::make_shared<const int>(0);
    open();
    // Keeps the viewing page open, so its checks can be asked while things change.
    state.mediaHold = SharedResult<void>();
    SharedResult<void> viewing = screen()->openImage(thread()[0]);
    settle();
    ASSERT_TRUE(state.lastView);
    EXPECT_EQ(state.lastView->messageId, "m1");
    EXPECT_FALSE(state.lastView->outgoing);
    EXPECT_EQ(state.lastView->saveTitle.toStdString(), "Save File");
    ASSERT_TRUE(state.lastView->readGate);
    bool controller = true;
    // The gate joins the viewer's own check with the page's check of the revision; the tests below
    // turn them off one at a time.
    const std::function<bool()> gate = state.lastView->readGate([&controller] { return controller; });
    EXPECT_TRUE(gate());
    controller = false;
    EXPECT_FALSE(gate());
    controller = true;
    // The message received again is another revision: this display does
    // not read it.
    state.receivedMedia["m1"] = std::make_shared<const int>(1);
    // The viewer's check is true again here, so the refusal comes from the new revision alone. The
    // pointers differ, whatever the message holds.
    EXPECT_FALSE(gate());
    release();
    await(viewing);
    settle();
    EXPECT_FALSE(screen()->busy());
    // An own photo opens to be saved, never read.
    await(screen()->openImage(thread()[1]));
    settle();
    ASSERT_TRUE(state.lastView);
    EXPECT_EQ(state.lastView->messageId, "m2");
    EXPECT_TRUE(state.lastView->outgoing);
    // Without a gate there is nothing to read; for an own photo the source must not be asked.
    EXPECT_FALSE(state.lastView->readGate);
    // A received voice note reads by the same rule; no photo permission asked.
    state.mayUseImages = false;
    await(screen()->openImage(thread()[0]));
    settle();
    // Still the view from before: without the permission for photos no page was opened.
    EXPECT_EQ(state.lastView->messageId, "m2");
    await(screen()->openVoice(thread()[2]));
    settle();
    EXPECT_EQ(state.lastView->messageId, "m3");
    EXPECT_FALSE(state.lastView->image);
    // The permission for photos is still off, and the voice note opens all the same.
    EXPECT_TRUE(state.lastView->readGate);
    EXPECT_EQ(state.mediaShown, (std::vector<std::string>{"view photo m1", "view photo m2", "view voice m3"}));
}

TEST_F(BitchatPrivatePageTest, BlockingOrHidingWhileAPhotoIsOpenEndsItsCheck) {
    struct Case {
        const char* name;
        std::function<void()> change;
    };
    // Each change takes away one thing the open photo depends on.
    const Case cases[] = {
        {"blocked", [this] { state.moderation->blocked = true; }},
        {"hidden", [this] { state.hidden.insert("m1"); }},
        {"photos no longer allowed", [this] { state.mayUseImages = false; }},
        {"the private generation changed", [this] { ++*state.readGeneration; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Undoes what the case before changed. The generation needs no reset, as each page
        // captures the number it finds.
        state.moderation = BitchatPrivateModeration{};
        state.hidden.clear();
        state.mayUseImages = true;
        thread() = {row(1, false, "", 2)};
        open();
        state.mediaHold = SharedResult<void>();
        const SharedResult<void> viewing = screen()->openImage(thread()[0]);
        settle();
        ASSERT_TRUE(state.lastView);
        // Copied, so it can be asked on its own while the page is open.
        const std::function<bool()> owner = state.lastView->page.owner;
        EXPECT_TRUE(owner());
        c.change();
        // The page learns of the change by a notification, as it would from the runtime.
        notify();
        EXPECT_FALSE(owner());
        // The held page is still let go after its check failed, so the flow ends and the next case
        // starts without it.
        release();
        await(viewing);
        settle();
        navigator().pop();
        settle();
    }
}

// An outbox that records the calls made to it. The mark tells whether a note was admitted, and
// draft is a note left waiting from an earlier attempt.
class FakeVoiceOutbox final : public BitchatPrivateVoiceOutbox {
public:
    std::shared_ptr<const void> mark = std::make_shared<const int>(0);
    std::optional<Draft> draft;
    std::vector<std::string> calls;
    bool fails = false;
    // With fails it gives the awkward case: the note is admitted and an error follows all the
    // same.
    bool admitsBeforeFailing = false;
    std::shared_ptr<const void> admissionMark() override { return mark; }
    std::optional<Draft> voiceDraft() override { return draft; }
    QCoro::Task<void> retryVoiceAdmission(std::shared_ptr<SocialProfileAction>) override {
        calls.push_back("retry");
        co_await finish();
    }
    QCoro::Task<void> sendVoice(std::shared_ptr<SocialProfileAction>) override {
        calls.push_back("send");
        co_await finish();
    }
    // The runtime's own operations still to run before the outbox is free.
    int running = 0;
    bool busy() override { return running > 0; }
    QCoro::Task<void> idle() override {
        calls.push_back("wait");
        // One wait ends one of the running operations, so the caller has to ask busy() again after
        // each.
        --running;
        co_return;
    }

private:
    QCoro::Task<void> finish() {
        // Sending too early is an error, so a caller that does not wait until the outbox is free
        // fails the test.
        if (running > 0) throw StateError("Original outgoing operation still owned");
        // The mark moves before the error is thrown, so the caller can see that the note got in.
        if (!fails || admitsBeforeFailing) mark = std::make_shared<const int>(1);
        if (fails) throw StateError("link lost");
        co_return;
    }
};

// A note sent while the runtime's own flush or bind runs (a receipt, the
// link bound again after a photo) waits for it instead of failing.
TEST(BitchatPrivateVoiceSend, ANoteWaitsForTheRuntimesOwnOperationsToEnd) {
    const Bytes note = {1, 2, 3, 4};
    for (const bool retried : {false, true}) {
        SCOPED_TRACE(retried ? "retried" : "sent");
        FakeVoiceOutbox outbox;
        // The same name and bytes as the note sent below, which makes it a retry of that note.
        if (retried) outbox.draft = BitchatPrivateVoiceOutbox::Draft{"voice_a.m4a", note};
        // Two operations, so a caller that waited once and went ahead would meet the error in
        // finish().
        outbox.running = 2;
        const bool sent = test::runTask(sendBitchatPrivateVoice(outbox, "voice_a.m4a", note,
                                                                std::make_shared<SocialProfileAction>([] { return true; })));
        EXPECT_TRUE(sent);
        EXPECT_EQ(outbox.calls, (std::vector<std::string>{"wait", "wait", retried ? "retry" : "send"}));
    }
}

TEST(BitchatPrivateVoiceSend, TheSameRecordingRetriesItsAdmissionAndAnotherIsRefused) {
    const Bytes note = {1, 2, 3, 4};
    // answer and error are the two ways out: the returned value, or the text of the StateError
    // that took its place.
    struct Case {
        const char* name;
        std::optional<BitchatPrivateVoiceOutbox::Draft> draft;
        bool fails;
        bool admitsBeforeFailing;
        std::vector<std::string> calls;
        std::optional<bool> answer;
        std::string error;
    };
    // The draft matches just when its name and all of its bytes do, the length included. A draft
    // that does not match must be settled first, so no call reaches the outbox.
    const Case cases[] = {
        {"no draft: sent", std::nullopt, false, false, {"send"}, true, ""},
        {"the same recording: retried", BitchatPrivateVoiceOutbox::Draft{"voice_a.m4a", note}, false, false, {"retry"},
         true, ""},
        {"another file name", BitchatPrivateVoiceOutbox::Draft{"voice_b.m4a", note}, false, false, {}, std::nullopt,
         kResolveVoiceDraftFirst},
        {"same name, other bytes", BitchatPrivateVoiceOutbox::Draft{"voice_a.m4a", Bytes{1, 2, 3, 5}}, false, false, {},
         std::nullopt, kResolveVoiceDraftFirst},
        {"same name, longer", BitchatPrivateVoiceOutbox::Draft{"voice_a.m4a", Bytes{1, 2, 3, 4, 0}}, false, false, {},
         std::nullopt, kResolveVoiceDraftFirst},
        {"a failure before admission", std::nullopt, true, false, {"send"}, std::nullopt, "link lost"},
        {"a failure after admission", std::nullopt, true, true, {"send"}, true, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeVoiceOutbox outbox;
        outbox.draft = c.draft;
        outbox.fails = c.fails;
        outbox.admitsBeforeFailing = c.admitsBeforeFailing;
        // A token that stays current, so the outcomes depend on the draft and the failure alone.
        auto token = std::make_shared<SocialProfileAction>([] { return true; });
        std::optional<bool> answer;
        std::string error;
        try {
            // The last case returns true in spite of "link lost": the mark had moved, so the note
            // was admitted and reporting a failure would invite sending it twice.
            answer = test::runTask(sendBitchatPrivateVoice(outbox, "voice_a.m4a", note, token));
        } catch (const StateError& failure) {
            error = failure.what();
        }
        EXPECT_EQ(outbox.calls, c.calls);
        // Empty when an error was thrown, since the assignment above was never reached.
        EXPECT_EQ(answer, c.answer);
        EXPECT_EQ(error, c.error);
    }
}

// --- the cards and the actions sheet ----------------------------------------------------------

AppLocalizations englishTexts() { return lookupAppLocalizations(LocaleCode::parse(u"en")); }

// The keys in the order the sheet shows them; the order is part of what is checked.
std::vector<std::string> keysOf(const std::vector<BitchatPrivateAction>& actions) {
    std::vector<std::string> out;
    for (const BitchatPrivateAction& action : actions) out.push_back(action.key.toStdString());
    return out;
}

TEST(BitchatPrivateActions, TheOfferedActionsFollowTypeDirectionStateAndConsent) {
    struct Case {
        const char* name;
        std::int64_t kind;
        bool outgoing;
        std::int64_t state;
        bool accepted;
        bool noise;
        bool blocked;
        std::vector<std::string> keys;
    };
    // The pattern in these cases: copying is for texts, reporting for received messages, and
    // blocking needs the peer's key. Retry is for own messages in state 0, 1 or 4 while the
    // conversation is accepted; a message delivered, read or in state 5 is not sent again.
    const Case cases[] = {
        {"received text", 0, false, 1, true, true, false, {"copy", "hide", "report", "block"}},
        {"received text, peer blocked", 0, false, 1, true, true, true, {"copy", "hide", "report", "unblock"}},
        {"received text, no key", 0, false, 1, true, false, false, {"copy", "hide", "report"}},
        {"received photo", 2, false, 1, true, true, false, {"hide", "report", "block"}},
        {"received voice", 1, false, 1, true, true, false, {"hide", "report", "block"}},
        {"own queued text", 0, true, 0, true, true, false, {"copy", "retry", "hide", "block"}},
        {"own sent text", 0, true, 1, true, true, false, {"copy", "retry", "hide", "block"}},
        {"own failed photo", 2, true, 4, true, true, false, {"retry", "hide", "block"}},
        {"own delivered text", 0, true, 2, true, true, false, {"copy", "hide", "block"}},
        {"own read voice", 1, true, 3, true, true, false, {"hide", "block"}},
        {"own text sent without retry", 0, true, 5, true, true, false, {"copy", "hide", "block"}},
        {"own failed text, consent not accepted", 0, true, 4, false, true, false, {"copy", "hide", "block"}},
    };
    const AppLocalizations texts = englishTexts();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<BitchatPrivateAction> actions =
            bitchatPrivateActions(texts, row(1, c.outgoing, "x", c.kind, c.state), {c.accepted, c.noise, c.blocked});
        EXPECT_EQ(keysOf(actions), c.keys);
    }
    // An own text that failed offers copy, retry, hide and block, so the positions 1 to 3 below
    // are the last three of them.
    const std::vector<BitchatPrivateAction> own = bitchatPrivateActions(texts, row(1, true, "x", 0, 4), {true, true, false});
    EXPECT_EQ(own[1], (BitchatPrivateAction{QStringLiteral("retry"), QStringLiteral("Retry sending"), QStringLiteral("refresh")}));
    EXPECT_EQ(own[2].label.toStdString(), "Hide");
    EXPECT_EQ(own[3].label.toStdString(), "Block");
}

TEST(BitchatPrivateActions, EachStoredStateHasItsStatusText) {
    const AppLocalizations texts = englishTexts();
    // State 5 reads "Sent" like state 1, though it is not offered a retry. Numbers the page does
    // not know give an empty text instead of a wrong one.
    const std::vector<std::pair<std::int64_t, std::string>> cases = {
        {0, "Pending"}, {1, "Sent"}, {2, "Delivered"}, {3, "Read"},
        {4, "The message is not sent. Offline at the moment."}, {5, "Sent"}, {6, ""}, {-1, ""}};
    for (const auto& [state, text] : cases) EXPECT_EQ(bitchatPrivateStatus(texts, state).toStdString(), text) << state;
}

TEST(BitchatPrivateRowsModel, ItChangesRowByRow) {
    BitchatPrivateRowsModel model;
    // The sequence is what identifies a row between two updates; the status is the part that
    // changes.
    const auto card = [](qint64 sequence, const QString& status) {
        return QVariant(QVariantMap{{QStringLiteral("sequence"), sequence}, {QStringLiteral("status"), status}});
    };
    QVariantList rows;
    for (qint64 sequence = 1; sequence <= 256; ++sequence) rows.append(card(sequence, QStringLiteral("Sent")));
    model.update(rows);
    EXPECT_EQ(model.count(), 256);
    // Counted by the rows and not by the calls, for one update that fills an empty model.
    EXPECT_EQ(model.lastChanges().inserted, 256);
    // A receipt turns one row "Read": that row alone changes.
    rows[100] = card(101, QStringLiteral("Read"));
    model.update(rows);
    EXPECT_EQ(model.lastChanges().changed, 1);
    // The row keeps its place: it is not taken out and put in again, which would rebuild its card.
    EXPECT_EQ(model.lastChanges().inserted + model.lastChanges().removed, 0);
    EXPECT_EQ(model.at(100).value(QStringLiteral("status")).toString().toStdString(), "Read");
    // A hidden row goes, the newest page moves on by one.
    rows.removeAt(10);
    // Index 10 was removed first, so it was still the row of sequence 11. The other way round it
    // would have been sequence 12.
    rows.removeAt(0);
    rows.append(card(257, QStringLiteral("Pending")));
    model.update(rows);
    EXPECT_EQ(model.lastChanges().removed, 2);
    // The added row is the only one reported; rows that just moved up are neither changed nor
    // inserted.
    EXPECT_EQ(model.lastChanges().inserted, 1);
    EXPECT_EQ(model.lastChanges().changed, 0);
    // 256 less the two removed and plus the one added.
    EXPECT_EQ(model.count(), 255);
    EXPECT_EQ(model.at(0).value(QStringLiteral("sequence")).toLongLong(), 2);
    EXPECT_EQ(model.at(254).value(QStringLiteral("sequence")).toLongLong(), 257);
    // Another page replaces everything.
    model.update({card(1000, QStringLiteral("Sent"))});
    EXPECT_EQ(model.count(), 1);
    // No sequence is common to both lists, so all 255 rows go.
    EXPECT_EQ(model.lastChanges().removed, 255);
    model.update({});
    EXPECT_EQ(model.count(), 0);
}

class BitchatPrivateSheetTest : public BitchatPrivatePageTest {
protected:
    // Null while no sheet is open, as qobject_cast passes null on.
    BitchatPrivateActionsState* sheet() { return qobject_cast<BitchatPrivateActionsState*>(screen()->actionsSheet()); }
    // Opens the sheet of the row through its card's menu button.
    BitchatPrivateActionsState* openSheet(std::int64_t sequence) {
        tap(QStringLiteral("bitchat-private-actions-%1").arg(sequence));
        settle();
        // Null when the tap opened nothing, which the tests check for before they go on.
        return sheet();
    }
    bool choose(const QString& key) {
        BitchatPrivateActionsState* shown = sheet();
        if (shown == nullptr) return false;
        // Passes the sheet's present generation, as a tile drawn just now would. The answer tells
        // whether the sheet acted on it.
        const bool acted = shown->choose(key, shown->generationNumber());
        settle();
        return acted;
    }
    // Needs an open sheet; the keys come in the order shown.
    std::vector<std::string> shownKeys() {
        std::vector<std::string> out;
        for (const QVariant& action : sheet()->shownActions()) {
            out.push_back(action.toMap().value(QStringLiteral("key")).toString().toStdString());
        }
        return out;
    }
};

TEST_F(BitchatPrivateSheetTest, AReceiptChangesOneCardAndTheOthersKeepTheirItems) {
    thread() = {row(1, true, "first", 0, 1), row(2, true, "second", 0, 1)};
    open();
    EXPECT_EQ(textOf(QStringLiteral("bitchat-private-status-1")).toStdString(), "Sent");
    // A guarded pointer: were the card rebuilt, this would be null or point to another item than
    // the one found later.
    const QPointer<QQuickItem> first = item(QStringLiteral("private-text-1-0"));
    ASSERT_TRUE(first);
    // The same message with its state moved from 1 to 3, as a receipt does it.
    thread()[1] = row(2, true, "second", 0, 3);
    notify();
    EXPECT_EQ(textOf(QStringLiteral("bitchat-private-status-2")).toStdString(), "Read");
    // The second row was changed in place.
    EXPECT_EQ(screen()->rowsModel()->lastChanges().changed, 1);
    // The very same item as before, so the untouched card kept its state on screen.
    EXPECT_EQ(item(QStringLiteral("private-text-1-0")), first.data());
}

TEST_F(BitchatPrivateSheetTest, BlockAsksFirstThenBlocks) {
    thread() = {row(1, false, "hi")};
    open();
    ASSERT_NE(openSheet(1), nullptr);
    EXPECT_TRUE(screen()->sheetOpen());
    EXPECT_EQ(textOf(QStringLiteral("bitchat-private-actions-title")).toStdString(), "Bob");
    EXPECT_EQ(shownKeys(), (std::vector<std::string>{"copy", "hide", "report", "block"}));
    EXPECT_FALSE(shows(QStringLiteral("bitchat-private-actions-confirm")));
    // The number the first set of tiles was drawn with; asking the question raises it.
    const int before = sheet()->generationNumber();
    EXPECT_TRUE(choose(QStringLiteral("block")));
    // The tap asked the question; the source has not been called yet.
    EXPECT_TRUE(state.choices.empty());
    EXPECT_TRUE(shows(QStringLiteral("bitchat-private-actions-confirm")));
    EXPECT_EQ(textOf(QStringLiteral("bitchat-private-actions-confirm")).toStdString(), "Block this person?");
    // While the question stands the sheet offers the answer and Cancel; the other actions are
    // gone.
    EXPECT_EQ(shownKeys(), std::vector<std::string>{"block"});
    EXPECT_TRUE(shows(QStringLiteral("bitchat-private-action-cancel")));
    // A tile built before the question does nothing, and stays inert.
    EXPECT_FALSE(sheet()->choose(QStringLiteral("hide"), before));
    EXPECT_FALSE(sheet()->choose(QStringLiteral("hide"), before));
    tap(QStringLiteral("bitchat-private-action-block"));
    settle();
    EXPECT_EQ(sheet(), nullptr);
    EXPECT_FALSE(screen()->sheetOpen());
    ASSERT_EQ(state.choices.size(), 1U);
    // The first value of the pair is the block choice.
    EXPECT_EQ(state.choices[0].first, std::optional<bool>(true));
    // Blocked now, the sheet offers Unblock, which unblocks at once.
    ASSERT_NE(openSheet(1), nullptr);
    EXPECT_EQ(shownKeys(), (std::vector<std::string>{"copy", "hide", "report", "unblock"}));
    EXPECT_TRUE(choose(QStringLiteral("unblock")));
    ASSERT_EQ(state.choices.size(), 2U);
    // No question this time, so the choice reached the source straight from the tile.
    EXPECT_EQ(state.choices[1].first, std::optional<bool>(false));
}

// Blocking ends the channel, and what the peer sends while blocked is
// refused and recorded as the peer's failure; after the unblock the page
// offers Chat, not "Connection failed".
TEST_F(BitchatPrivateSheetTest, AfterBlockThenUnblockThePageOffersChatWithoutAFailure) {
    thread() = {row(1, false, "hi")};
    open();
    ASSERT_NE(openSheet(1), nullptr);
    EXPECT_TRUE(choose(QStringLiteral("block")));
    tap(QStringLiteral("bitchat-private-action-block"));
    settle();
    ASSERT_EQ(state.choices.size(), 1U);
    // Set after the block, as a failure the peer caused while it was blocked.
    state.failed = true;
    notify();
    ASSERT_NE(openSheet(1), nullptr);
    // Unblocking must also forget this failure, which in the fake sets failed back to false.
    EXPECT_TRUE(choose(QStringLiteral("unblock")));
    ASSERT_EQ(state.choices.size(), 2U);
    // The channel is over, so the page has to offer a way to begin again; with the failure still
    // set it would show that instead.
    state.current = false;
    notify();
    EXPECT_TRUE(shows(QStringLiteral("bitchatPrivateStart")));
    EXPECT_FALSE(shows(QStringLiteral("bitchatPrivateStartFailed")));
}

TEST_F(BitchatPrivateSheetTest, ASheetOnARowAReloadRemovedTurnsInert) {
    thread() = {row(1, false, "hi"), row(2, false, "there")};
    open();
    ASSERT_NE(openSheet(1), nullptr);
    EXPECT_TRUE(sheet()->enabled());
    EXPECT_FALSE(shows(QStringLiteral("bitchat-private-actions-stale")));
    // Just the shown message is gone. The page reloads while its sheet is open.
    thread() = {row(2, false, "there")};
    notify();
    // The sheet stays up and explains itself instead of vanishing under the user's finger.
    ASSERT_NE(sheet(), nullptr);
    EXPECT_FALSE(sheet()->enabled());
    EXPECT_TRUE(shows(QStringLiteral("bitchat-private-actions-stale")));
    EXPECT_FALSE(item(QStringLiteral("bitchat-private-action-hide"))->isEnabled());
    // Refused although the number passed is the present one: the sheet as a whole is out of use.
    EXPECT_FALSE(choose(QStringLiteral("hide")));
    // The row coming back does not revive the sheet.
    thread() = {row(1, false, "hi"), row(2, false, "there")};
    notify();
    // A row with the same id may no longer be the one the user chose from, so the user has to open
    // the sheet again.
    EXPECT_FALSE(sheet()->enabled());
    // Cancel still works.
    tap(QStringLiteral("bitchat-private-action-cancel"));
    settle();
    EXPECT_EQ(sheet(), nullptr);
    EXPECT_TRUE(state.hideChoices.empty());
}

TEST_F(BitchatPrivateSheetTest, CopyPutsTheBodyOnTheClipboardAndSaysSo) {
    thread() = {row(1, false, "line one\nline two")};
    open();
    ASSERT_NE(openSheet(1), nullptr);
    EXPECT_TRUE(choose(QStringLiteral("copy")));
    // The whole body with its line break, although the card shows the lines as separate texts.
    EXPECT_EQ(QGuiApplication::clipboard()->text().toStdString(), "line one\nline two");
    EXPECT_EQ(screen()->snackText().toStdString(), "Message copied");
    // Just a message, so it leaves after a while; there is nothing in it to act on.
    EXPECT_FALSE(screen()->snackPersists());
    EXPECT_TRUE(shows(QStringLiteral("bitchatPrivateSnack")));
    EXPECT_FALSE(shows(QStringLiteral("bitchatPrivateSnackCancel")));
}

TEST_F(BitchatPrivateSheetTest, HideTakesTheRowAwayUntilTheSnackBarsCancel) {
    struct Case {
        const char* key;
    };
    // Reporting does the same on this device as hiding, so both go through the same checks.
    for (const Case c : {Case{"hide"}, Case{"report"}}) {
        SCOPED_TRACE(c.key);
        state.hideChoices.clear();
        // Both the record and the hidden set are cleared, or the second case would start with "m1"
        // already gone.
        state.hidden.clear();
        thread() = {row(1, false, "hi"), row(2, false, "there")};
        open();
        ASSERT_NE(openSheet(1), nullptr);
        EXPECT_TRUE(choose(QString::fromLatin1(c.key)));
        EXPECT_EQ(state.hideChoices, (std::vector<std::pair<std::string, bool>>{{"m1", true}}));
        // The row is still stored; the reload after the choice leaves it out.
        EXPECT_EQ(bodies(), std::vector<std::string>{"there"});
        EXPECT_EQ(screen()->snackText().toStdString(), "Content hidden on this device.");
        EXPECT_TRUE(shows(QStringLiteral("bitchatPrivateSnackCancel")));
        tap(QStringLiteral("bitchatPrivateSnackCancel"));
        settle();
        // Cancel asks the source to show the same message again, and the row returns to its old
        // place.
        EXPECT_EQ(state.hideChoices.back(), (std::pair<std::string, bool>{"m1", false}));
        EXPECT_EQ(bodies(), (std::vector<std::string>{"hi", "there"}));
        EXPECT_FALSE(shows(QStringLiteral("bitchatPrivateSnack")));
        navigator().pop();
        settle();
    }
}

TEST_F(BitchatPrivateSheetTest, RetrySendsTheRowAgainByItsType) {
    // The states 4, 0 and 1, failed, pending and sent, each of which offers a retry, with one row
    // for each kind.
    thread() = {row(1, true, "text", 0, 4), row(2, true, "", 1, 0), row(3, true, "", 2, 1)};
    open();
    for (std::int64_t sequence : {1, 2, 3}) {
        ASSERT_NE(openSheet(sequence), nullptr);
        // The sheet closes after the choice, so the next round can open another.
        EXPECT_TRUE(choose(QStringLiteral("retry")));
    }
    EXPECT_EQ(state.retried,
              (std::vector<std::pair<std::string, std::int64_t>>{{"m1", 0}, {"m2", 1}, {"m3", 2}}));
}

TEST_F(BitchatPrivateSheetTest, AChoiceIsDroppedWhenThePageWentToTheBackground) {
    thread() = {row(1, false, "hi")};
    open();
    ASSERT_NE(openSheet(1), nullptr);
    // While paused the sheet refuses; back in front its old tiles stay inert.
    const int built = sheet()->generationNumber();
    setLifecycle(AppLifecycleState::paused);
    // The number is still the present one here; the refusal comes from the paused app.
    EXPECT_FALSE(sheet()->choose(QStringLiteral("hide"), built));
    setLifecycle(AppLifecycleState::resumed);
    settle();
    // The pause raised the generation, so the number from before it is out of date now that the
    // page is in front again.
    EXPECT_FALSE(sheet()->choose(QStringLiteral("hide"), built));
    // choose() in this fixture reads the new number, as a tile drawn again would, and the same
    // sheet acts.
    EXPECT_TRUE(choose(QStringLiteral("hide")));
    EXPECT_EQ(state.hideChoices.size(), 1U);
}

TEST_F(BitchatPrivatePageTest, Screenshot) {
    const std::string arabic = "\u0645\u0631\u062d\u0628\u0627\u060c \u0647\u0644 \u0623\u0646\u062a \u0639\u0646\u062f \u0627\u0644\u0628\u0648\u0627\u0628\u0629\u061f";
    for (const ScreenshotLook& look : screenshotLooks()) {
        SCOPED_TRACE(look.name);
        applyLook(look);
        state.consent = BitchatPrivateConsent::accepted;
        // One card of each kind: received and own texts, a right-to-left text, a received photo
        // and an own voice note. The own ones carry the states read and delivered, so their status
        // lines are in the picture.
        thread() = {row(1, false, "Is anyone at the north gate?"), row(2, true, "On my way, ten minutes.", 0, 3),
                    row(3, false, arabic), row(4, false, "", 2), row(5, true, "", 1, 2)};
        // Loaded for each look, so that the root under the page has the look's size and open()
        // does not load one.
        load(moduleUrl("Home", "PlaceholderPage.qml"), look.size, {{QStringLiteral("pageName"), QStringLiteral("Chats")}});
        open({kPeer, "Bob", std::nullopt, std::nullopt}, look.size);
        saveScreenshot(QStringLiteral("bitchat_private_page_%1").arg(QString::fromLatin1(look.name)));
        // The actions sheet of the own message, Block asked about.
        screen()->openActions(2, screen()->generationNumber());
        settle();
        saveScreenshot(QStringLiteral("bitchat_private_actions_%1").arg(QString::fromLatin1(look.name)));
        // Only saves pictures: where the sheet did not open, its pictures are left out and the
        // test goes on.
        if (auto* sheet = qobject_cast<BitchatPrivateActionsState*>(screen()->actionsSheet())) {
            sheet->choose(QStringLiteral("block"), sheet->generationNumber());
            settle();
            saveScreenshot(QStringLiteral("bitchat_private_actions_block_%1").arg(QString::fromLatin1(look.name)));
            // Closes the sheet without blocking, so the person is not blocked in the pictures that
            // follow.
            sheet->choose(QStringLiteral("cancel"), sheet->generationNumber());
            settle();
        }
        // The hide's snack bar with its Cancel.
        screen()->openActions(1, screen()->generationNumber());
        settle();
        if (auto* sheet = qobject_cast<BitchatPrivateActionsState*>(screen()->actionsSheet())) {
            sheet->choose(QStringLiteral("hide"), sheet->generationNumber());
            settle();
            saveScreenshot(QStringLiteral("bitchat_private_hidden_%1").arg(QString::fromLatin1(look.name)));
        }
        // The hide stays in the state after its picture, so it is undone before the next look uses
        // the same message id.
        state.hidden.clear();
        navigator().pop();
        settle();
        // The second page of each look is the request: undecided, asked for by the peer, with a
        // text in both directions.
        state.consent = BitchatPrivateConsent::undecided;
        state.requested = true;
        thread() = {row(1, false, "Hello from the market\n" + arabic)};
        open({kPeer, "Bob", std::nullopt, std::nullopt}, look.size);
        saveScreenshot(QStringLiteral("bitchat_request_view_%1").arg(QString::fromLatin1(look.name)));
        navigator().pop();
        settle();
        // The next look starts with the accepted thread again; the consent and the rows are set at
        // the top of the loop.
        state.requested = false;
    }
}

}  // namespace
}  // namespace ulvox
