// A small host list of group message bubbles, one of each kind, for the
// bubble's page tests and screenshots: each bubble's presentation is worked
// out by the C++ rules from stored entries, the poll card and attachment
// tile get their own models.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <QFile>
#include <QTemporaryDir>
#include <QUrl>
#include <QVariantList>

#include "ulvoxen_app/screens/testing/screen_fixture.h"
#include "ulvoxen_app/kernel/app_services.h"
#include "ulvoxen_app/media/ports/group_media_presentations.h"
#include "ulvoxen_app/files/testing/unused_attachment_store.h"
#include "ulvoxen_app/l10n/app_localizations.h"
#include "ulvoxen_app/screens/conversation/group_attachment_tile_model.h"
#include "ulvoxen_app/screens/conversation/group_poll_form_model.h"
#include "ulvoxen_app/screens/groups/group_bubble_presentation.h"
#include "ulvoxen_app/screens/groups/tests/group_bubble_test_records.h"

namespace ulvox::test {

// A photo a quarter arrived.
class ArrivingPhoto final : public GroupMediaPresentations {
public:
    // The revision stays 0 and no change is ever signalled, so a tile keeps showing what its first
    // question returned.
    int presentationRevision() const override { return 0; }
    QCoro::Task<std::optional<GroupMediaPresentation>> presentation(std::string, std::string) override {
        // The tile's post is 48213 bytes long, and 48213 / 4 is a little over 12053. No path is
        // given, so there is no file to open yet.
        std::optional<GroupMediaPresentation> held = GroupMediaPresentation{std::nullopt, 12053, false};
        co_return held;
    }
    QCoro::Task<void> markRead(std::string, std::string, std::function<bool()>) override { co_return; }
};

// kinds() builds the inputs, loadKinds() turns the chosen ones into presentations and hands them
// to the host page together with one poll model and one tile model. These two are shared by the
// whole page: any bubble flagged for a poll or a tile gets the same one.
class GroupBubblePageFixture : public ScreenFixture {
protected:
    GroupBubblePageFixture() {
        // Both services are registered before loadKinds() can attach a tile to the graph.
        graph().registerService<GroupMediaPresentations>(std::make_shared<ArrivingPhoto>());
        graph().registerService<AttachmentStore>(std::make_shared<UnusedAttachmentStore>());
    }

    struct Kind {
        // The key by which loadKinds() picks bubbles; for the kinds below it equals the id of the
        // stored entry.
        QString name;
        GroupBubbleInputs inputs;
        bool poll = false;
        bool tile = false;
    };

    // The host page: a scrolling column of the bubbles given as
    // {p: presentation, poll, tile}; every actions request is recorded.
    QUrl hostPage() {
        // Each call writes the same path again, and opening for writing cuts off the old content.
        const QString path = m_folder.filePath(QStringLiteral("GroupBubbles.qml"));
        QFile file(path);
        // A file that cannot be opened gives an empty address, so the failure shows up when the
        // page is loaded.
        if (!file.open(QIODevice::WriteOnly)) return {};
        // Each delegate takes its bubble from modelData, and the poll card and the tile are null
        // unless the bubble is flagged for them. The request list is replaced through concat,
        // since adding to a var array in place would not notify bindings.
        file.write(R"(import QtQuick
import QtQuick.Controls
import Ulvoxen.Kit
import Ulvoxen.Groups
Page {
    id: root
    objectName: "group-bubbles-page"
    title: "Hikers"
    Accessible.name: title
    property var bubbles: []
    property var poll: null
    property var tile: null
    property var requested: []
    background: Rectangle { color: AppTheme.surface }
    Flickable {
        objectName: "group-bubbles-list"
        anchors.fill: parent
        contentHeight: column.height
        clip: true
        Column {
            id: column
            width: parent.width
            spacing: 4
            Repeater {
                model: root.bubbles
                delegate: GroupMessageBubble {
                    required property var modelData
                    width: column.width
                    presentation: modelData.p
                    pollCard: modelData.poll ? root.poll : null
                    attachmentTile: modelData.tile ? root.tile : null
                    onActionsRequested: root.requested = root.requested.concat([presentation.id])
                }
            }
        }
    }
}
)");
        // The QFile is closed and flushed as it goes out of scope here, so the caller finds the
        // whole text on disk.
        return QUrl::fromLocalFile(path);
    }

    static GroupBubbleInputs inputs(GroupEntryMap message, QString author, bool mine) {
        GroupBubbleInputs in;
        in.message = message;
        // The list starts with the message alone; kinds that need follow-up messages, such as the
        // SOS ones, append them afterwards.
        in.groupMessages = {message};
        in.mine = mine;
        const Value* text = message->find("text");
        // An entry without a text, or with one that is not a string, gives an empty text and no
        // failure.
        in.text = QString::fromStdString(text != nullptr && text->text() ? *text->text() : std::string());
        in.author = std::move(author);
        in.locale = LocaleCode::parse(u"en");
        // A fixed zone, with the fixed locale above, keeps the printed times the same on every
        // machine.
        in.zone = QTimeZone::utc();
        return in;
    }

    // Every kind a group conversation shows; Arabic names when asked.
    std::vector<Kind> kinds(bool arabic) {
        const QString ben = arabic ? QStringLiteral("بن") : QStringLiteral("Ben");
        const QString chiara = arabic ? QStringLiteral("كيارا") : QStringLiteral("Chiara");
        const std::string benLabel = "@" + ben.toStdString();
        std::vector<Kind> out;
        // One fixed base time for all the entries; later ones are written as offsets from it, so
        // their order does not depend on the clock.
        constexpr std::int64_t at = 1781524800000;

        const std::string mentionText = "\U0001F44B " + benLabel + " the hut is open " + "\U0001F389";
        auto mention = inputs(bubbleEntry("text-mention", "chiara", at, mentionText), chiara, false);
        const QString shownMention = QString::fromStdString(mentionText);
        // Searched in the QString, because the range counts UTF-16 units and not bytes. The waving
        // hand takes two units and the space one, so the label starts at 3.
        const auto start = shownMention.indexOf(QString::fromStdString(benLabel));
        // The end is exclusive: "@Ben" has 4 units and gives 3 to 7, the Arabic label has 3 and
        // gives 3 to 6. The size of the std::string would be wrong there, as each Arabic letter
        // takes two bytes.
        mention.mentions = {{start, start + static_cast<qsizetype>(QString::fromStdString(benLabel).size()), "c"}};
        mention.quote = QStringLiteral("Who has the key?");
        mention.reactions = {PrivateReactionChoice::thumbsUp, PrivateReactionChoice::heart};
        out.push_back({QStringLiteral("text-mention"), mention});

        // Three recipients in three different states, so the bubble has to sum up a delivery that
        // is only partly done.
        auto own = inputs(bubbleEntry("text-own", "olga", at + 60000, "On my way, 10 minutes.",
                                      {{"status", statusMap({{"ben", "read"}, {"chiara", "delivered"},
                                                             {"dan", "pending"}})}}),
                          QString(), true);
        own.reactionPending = true;
        out.push_back({QStringLiteral("text-own"), own});

        // One recipient failed while another has read it, so the failure has to show in spite of
        // the success.
        auto failed = inputs(bubbleEntry("text-failed", "olga", at + 120000, "Anyone at the lake?",
                                         {{"status", statusMap({{"ben", "failed"}, {"chiara", "read"}})}}),
                             QString(), true);
        out.push_back({QStringLiteral("text-failed"), failed});

        auto express = inputs(bubbleEntry("express", "ben", at, "Need water", {{"express", Value(3)}}), ben, false);
        out.push_back({QStringLiteral("express"), express});

        // Degrees times ten million: 488584000 stands for 48.8584 and 22945000 for 2.2945. They
        // match the geo line in the SOS text below, whose u=12 repeats the accuracy in metres;
        // change them together.
        const Value where(ValueMap{{Value("latitudeE7"), Value(488584000)},
                                   {Value("longitudeE7"), Value(22945000)},
                                   {Value("accuracyMeters"), Value(12)}});
        auto sosEntry = bubbleEntry("sos", "ben", at, "Twisted ankle near the bridge\ngeo:48.8584000,2.2945000;u=12",
                                    {{"sos", Value(true)}, {"location", where}});
        auto sos = inputs(sosEntry, ben, false);
        // The update is a message of its own that names the SOS by its id, "sos". It goes into the
        // group's messages, where the presentation can find it, and is not added as a bubble.
        sos.groupMessages.push_back(bubbleEntry("sos-u1", "ben", at + 30000, "Can still walk slowly",
                                                {{"sosUpdate", sosUpdateValue("sos", "info")}}));
        out.push_back({QStringLiteral("sos"), sos});

        // The outcome is stored on the entry itself, and its time, at + 600000, is that of the
        // closing update appended below.
        auto resolvedEntry = bubbleEntry("sos-resolved", "chiara", at, "Lost the path",
                                         {{"sos", Value(true)}, {"sosFinalStatus", Value("resolved")},
                                          {"sosFinalAt", Value(at + 600000)}});
        auto resolved = inputs(resolvedEntry, chiara, false);
        resolved.groupMessages.push_back(bubbleEntry("r-u1", "chiara", at + 60000, "Following the river",
                                                     {{"sosUpdate", sosUpdateValue("sos-resolved", "info")}}));
        resolved.groupMessages.push_back(bubbleEntry("r-uf", "chiara", at + 600000, "Found it, all fine",
                                                     {{"sosUpdate", sosUpdateValue("sos-resolved", "resolved")}}));
        out.push_back({QStringLiteral("sos-resolved"), resolved});

        auto safe = inputs(bubbleEntry("safety", "ben", at, "I\u2019m safe.", {{"safety", Value(true)}}), ben, false);
        out.push_back({QStringLiteral("safety"), safe});

        // The location value is the same as for the SOS, but the geo line here carries no
        // accuracy.
        auto meeting = inputs(bubbleEntry("meeting", "olga", at, "At the old mill\ngeo:48.8584000,2.2945000",
                                          {{"contentType", Value("meeting")}, {"location", where},
                                           {"status", statusMap({{"ben", "read"}, {"chiara", "read"}})}}),
                              QString(), true);
        out.push_back({QStringLiteral("meeting"), meeting});

        // The question and these two options are repeated where loadKinds() binds the poll model;
        // both places have to agree, or the card and its entry would differ.
        Value::List options{Value("Hut"), Value("Lake")};
        auto pollEntry = bubbleEntry("poll", "olga", at, "Where do we meet?",
                                     {{"poll", Value(ValueMap{{Value("options"), Value(options)},
                                                              {Value("multiple"), Value(false)}})},
                                      {"status", statusMap({{"ben", "read"}, {"chiara", "read"}})}});
        auto poll = inputs(pollEntry, QString(), true);
        poll.canClosePoll = true;
        // The third value sets the poll flag, which makes the page pass its poll model to this
        // bubble.
        out.push_back({QStringLiteral("poll"), poll, true});

        auto photo = inputs(bubbleEntry("photo", "chiara", at, "", {{"attachment", photoAttachment()}}), chiara, false);
        // Here poll is false and tile is true, so this bubble alone gets the attachment tile.
        out.push_back({QStringLiteral("photo"), photo, false, true});
        return out;
    }

    // Loads the host with the kinds named (all when empty).
    QQuickItem* loadKinds(const std::vector<Kind>& all, QSize size, const QStringList& names = {}) {
        QVariantList bubbles;
        for (const Kind& kind : all) {
            // A name that matches no kind is passed over without an error and just leaves its
            // bubble out.
            if (!names.isEmpty() && !names.contains(kind.name)) continue;
            bubbles.push_back(QVariantMap{
                {QStringLiteral("p"), groupBubblePresentation(kind.inputs, m_texts).toVariant()},
                {QStringLiteral("poll"), kind.poll},
                {QStringLiteral("tile"), kind.tile},
            });
        }
        // The page shown before still reads the models it was given until
        // the new one replaces it.
        if (m_poll) m_retiredPolls.push_back(std::move(m_poll));
        // Retired models are kept until the fixture is destroyed, so any number of loads in one
        // test is fine.
        if (m_tile) m_retiredTiles.push_back(std::move(m_tile));
        // Made anew for each load, so a page does not start with state left by the page before.
        m_poll = std::make_unique<GroupPollCardModel>();
        m_poll->bind(QStringLiteral("Where do we meet?"), *GroupPoll::create({"Hut", "Lake"}, false), false,
                     {{"ben", 1}, {"chiara", 2}}, "olga",
                     GroupPollCardModel::Vote([this](int option) -> QCoro::Task<void> {
                         // Only the option is noted and the vote ends at once; the votes bound
                         // above do not change.
                         votes.push_back(option);
                         co_return;
                     }),
                     [this](int option) { voterRequests.push_back(option); }, m_texts);
        m_tile = std::make_unique<GroupAttachmentTileModel>();
        m_tile->attach(graph(), [](Bytes, std::string, std::string, std::function<bool()>) -> QCoro::Task<bool> {
            // Every attempt to save reports false, so no file is written from these pages.
            co_return false;
        });
        // The id "photo" and the size 48213 belong with the photo entry and with the byte count
        // that ArrivingPhoto reports.
        m_tile->setPost("group-1", "photo", {"photo.png", std::string(64, 'a'), 48213, false, false}, false);
        // The page gets plain pointers to the poll and the tile; ownership stays with the fixture.
        return load(hostPage(), size,
                    {{QStringLiteral("bubbles"), bubbles},
                     {QStringLiteral("poll"), QVariant::fromValue<QObject*>(m_poll.get())},
                     {QStringLiteral("tile"), QVariant::fromValue<QObject*>(m_tile.get())}});
    }

    // English also when kinds() is asked for Arabic names: that switch changes the names in the
    // bubbles, not the texts of the interface.
    AppLocalizations m_texts = lookupAppLocalizations(LocaleCode::parse(u"en"));
    // Holds the written host page and is removed with its content when the fixture goes.
    QTemporaryDir m_folder;
    std::unique_ptr<GroupPollCardModel> m_poll;
    std::unique_ptr<GroupAttachmentTileModel> m_tile;
    std::vector<std::unique_ptr<GroupPollCardModel>> m_retiredPolls;
    std::vector<std::unique_ptr<GroupAttachmentTileModel>> m_retiredTiles;
    // This list and the one below are not cleared by loadKinds(), so after a second load they
    // still hold the entries from the first.
    std::vector<int> votes;
    std::vector<int> voterRequests;
};

}  // namespace ulvox::test
