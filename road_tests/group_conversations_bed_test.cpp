// Group conversations between whole devices of the bed: the first device
// creates a group with the others it invites as it finds them among its
// group contacts, each accepts the invitation as it arrives, and the posts
// of the author reach every member exactly once while every member's
// receipt comes back to the author. Over LAN with no radio between them,
// on the air only with the devices in a line, the members between carrying
// the parcels of those at the ends, and with devices around that are no
// members and must learn nothing of the group. A member that was away for
// two hours gets every post once when it is back; one away for more than a
// day gets none of them, and the author holds them failed. An author that
// restarts while its posts are on their way, or while one still waits for
// a member that is away, shuts down in time and delivers each post once.
// Beside the posts, the group's controls between whole devices: a talkie
// floor claim, a poll with its votes and close, reactions, mentions and a
// member's live-video invitation.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <QCoroTask>

#include "ulvox_async/task_owner.h"
#include "ulvox_protocol/encoding.h"
#include "ulvox_protocol/groups/group_mention.h"
#include "ulvox_protocol/groups/group_poll.h"
#include "ulvox_protocol/groups/private_group.h"
#include "ulvox_protocol/groups/private_reaction.h"
#include "ulvox_protocol/json.h"
#include "ulvox_protocol/tokens.h"
#include "ulvox_protocol/media/live_video_signal.h"
#include "ulvox_protocol/voice/talkie_floor_signal.h"
#include "ulvox_transport/groups/group_mentions.h"
#include "ulvox_transport/groups/group_posting.h"
#include "ulvox_transport/groups/private_group_engine.h"
#include "ulvox_transport/mesh/mesh_router.h"
#include "ulvox_transport/mesh/mesh_routes.h"
#include "ulvox_transport/mesh/mesh_transit_queue.h"
#include "ulvoxen_app/storage/history/database_mesh_store.h"
#include "ulvoxen_app/storage/history/database_service.h"
#include "ulvoxen_app/storage/sql/sql_database.h"
#include "ulvoxen_app/transport_service/feature/transport_group_entries.h"
#include "ulvoxen_app/live_video/group_live_video_transport_binding.h"
#include "ulvoxen_app/live_video/transport_group_live_video.h"
#include "ulvoxen_app/transport_service/testing/bed/testbed_screen.h"
#include "ulvoxen_app/transport_service/testing/bed/transport_testbed.h"
#include "ulvoxen_app/transport_service/core_ports/talkie_floor_observation.h"
#include "ulvoxen_app/transport_service/transport_service.h"

namespace ulvox {
namespace {

using namespace std::chrono_literals;

// Over LAN only; on the air only with the devices in a line, each hearing
// its neighbours; on the air only with the devices spread over a field in
// rows, each hearing those next to it, diagonals included; or both with
// every device in everyone's range.
enum class Reach { lan, airLine, airField, lanAndAir };

// What happens while the posts travel.
enum class Turn {
    none,
    lastMemberBackAfterTwoHours,
    lastMemberAwayPastADay,
    // The author restarts right after its last post, while the flushes
    // that hand its posts to the members still run.
    authorRestartedMidFlush,
    // The author restarts once the members around hold every post, while
    // the posts still wait for the last member, which is away.
    authorRestartedWhileAMemberIsAway,
};

struct GroupRoad {
    const char* name;
    std::size_t devices;
    // The first `members` devices form the group; the rest stay outside it.
    std::size_t members;
    Reach reach;
    int posts;
    Turn turn = Turn::none;
    // Whether each device has a screen in the foreground, as live video
    // asks.
    bool screens = false;
    // The devices outside the group are strangers to its members, as people
    // standing by are: no contact recognises them, nor they anyone.
    bool othersStrangers = false;
    // Devices to a row of the field.
    std::size_t fieldRow = 5;
};

std::ostream& operator<<(std::ostream& out, const GroupRoad& road) { return out << road.name; }

// The forms in which a text shows in what a device holds: as it stands
// (in a JSON text, a nested JSON text or raw bytes; plain letters, digits
// and spaces pass every JSON escape unchanged), and inside the base64 of
// bytes that hold it, in either alphabet, wherever in those bytes it
// starts (a sealed frame's body, a stored packet). Empty for a text too
// short to tell a post from chance.
std::vector<std::string> formsOfText(const std::string& text) {
    static constexpr std::size_t kShortest = 24;
    if (text.size() < kShortest) return {};
    std::vector<std::string> forms{text};
    // Each start within a group of three bytes leaves whole groups from
    // the first boundary inside the text on.
    for (std::size_t skip = 0; skip < 3; ++skip) {
        const std::size_t whole = (text.size() - skip) / 3 * 3;
        const Bytes bytes(text.begin() + static_cast<std::ptrdiff_t>(skip),
                          text.begin() + static_cast<std::ptrdiff_t>(skip + whole));
        forms.push_back(base64Encode(bytes));
        forms.push_back(base64UrlEncode(bytes));
    }
    return forms;
}

bool showsText(std::string_view held, const std::vector<std::string>& forms) {
    return std::any_of(forms.begin(), forms.end(),
                       [held](const std::string& form) { return held.find(form) != std::string_view::npos; });
}

// Every text or blob cell of every table of a history database, against
// each text's forms: where one shows, as "table.column holds text N". The
// table names come from the database's own schema, which a test may trust.
std::vector<std::string> textsInHistory(SqlDatabase& database, const std::vector<std::vector<std::string>>& forms) {
    std::vector<std::string> tables;
    auto names = database.prepare(
        "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%' ORDER BY name");
    while (names.step()) tables.push_back(names.text(0));
    names.reset();
    std::vector<std::string> found;
    for (const std::string& table : tables) {
        std::string quoted = "\"";
        for (const char c : table) quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
        auto rows = database.prepare("SELECT * FROM " + quoted + "\"");
        while (rows.step()) {
            for (int column = 0; column < rows.columnCount(); ++column) {
                const SqlValue cell = rows.value(column);
                std::string_view held;
                if (const auto* text = cell.text()) held = *text;
                if (const auto* blob = cell.blob()) {
                    held = std::string_view(reinterpret_cast<const char*>(blob->data()), blob->size());
                }
                for (std::size_t t = 0; t < forms.size(); ++t) {
                    if (!held.empty() && showsText(held, forms[t])) {
                        found.push_back(table + "." + rows.columnName(column) + " holds text " + std::to_string(t));
                    }
                }
            }
        }
        rows.reset();
    }
    return found;
}

// The search finds a text as it stands and inside base64 at every start,
// and nothing that only resembles it: a search that cannot find is no check.
TEST(GroupConversationsBedTextSearch, FindsATextInEveryFormItIsHeldInAndNothingElse) {
    const std::string text = "Lantern note 1: the ferry leaves the north quay at seven";
    const auto bytesOf = [](const std::string& value) { return Bytes(value.begin(), value.end()); };
    struct Row {
        const char* name;
        std::string held;
        bool shows;
    };
    std::vector<Row> rows{
        {"as it stands in a nested JSON text", toJsonText(Value(toJsonText(Value(ValueMap{{"text", Value(text)}})))),
         true},
        {"another text", "Lantern note 2: the ferry leaves the north quay at seven", false},
        {"a text with one letter changed", "Lantern note 1: the ferry leaves the north quay at seveN", false},
        {"base64 of another text", base64Encode(bytesOf("Lantern note 2: the ferry leaves the north quay at seven")),
         false},
    };
    for (std::size_t before = 0; before < 4; ++before) {
        const Bytes bytes = bytesOf(std::string(before, 'x') + text + "y");
        rows.push_back({"inside standard base64", "frame " + base64Encode(bytes), true});
        rows.push_back({"inside URL base64", base64UrlEncode(bytes) + " end", true});
    }
    const auto forms = formsOfText(text);
    for (const Row& row : rows) EXPECT_EQ(showsText(row.held, forms), row.shows) << row.name << ": " << row.held;
    EXPECT_TRUE(formsOfText("post 1").empty()) << "a short text tells nothing";
}

QCoro::Task<std::string> postText(PrivateGroupEngine& engine, std::string groupId, std::string text,
                                  std::optional<GroupPoll> poll = std::nullopt) {
    GroupPostRequest request;
    request.groupId = std::move(groupId);
    request.text = std::move(text);
    request.poll = std::move(poll);
    auto posting = engine.post(std::move(request));
    std::string id = co_await posting;
    co_return id;
}

class GroupConversationsBedTest : public ::testing::TestWithParam<GroupRoad> {
protected:
    const std::size_t outlivedBefore = TaskOwner::outlivedCoroutines();

    void SetUp() override {
        const GroupRoad& road = GetParam();
        for (std::size_t i = 0; i < road.devices; ++i) names.push_back(std::string(1, static_cast<char>('A' + i)));
        if (road.screens) {
            bed.extendDevice = [this](TestbedDevice& device, transport::TransportDependencies& dependencies) {
                auto& screen = screens[device.name()];
                if (!screen) screen = std::make_shared<TestbedScreen>();
                screen->install(dependencies);
                // A live video's listener offers the device's own 127.0.0.N.
                dependencies.lanHost.listLoopbackAliases = true;
            };
        }
        if (road.othersStrangers) {
            for (std::size_t member = 0; member < road.members; ++member) {
                for (std::size_t other = road.members; other < road.devices; ++other) {
                    bed.strangers.emplace(names[member], names[other]);
                }
            }
        }
        bed.addDevices(names);
        // Over LAN no radio reaches; on the air there is no LAN at all, and
        // each device hears only its neighbours; with both, all reach all.
        const auto apart = [](std::size_t x, std::size_t y) { return x > y ? x - y : y - x; };
        for (std::size_t a = 0; a < names.size(); ++a) {
            for (std::size_t b = a + 1; b < names.size(); ++b) {
                if (road.reach == Reach::lan) {
                    bed.setInRange(names[a], names[b], false);
                } else if (road.reach == Reach::airField) {
                    bed.setLanCut(names[a], names[b], true);
                    const std::size_t row = road.fieldRow;
                    const bool near = apart(a % row, b % row) <= 1 && apart(a / row, b / row) <= 1;
                    if (!near) bed.setInRange(names[a], names[b], false);
                } else if (road.reach == Reach::airLine) {
                    bed.setLanCut(names[a], names[b], true);
                    if (b > a + 1) bed.setInRange(names[a], names[b], false);
                }
            }
        }
        for (const auto& name : names) bed.start(bed.device(name));
        for (const auto& [name, screen] : screens) screen->setForeground(bed.device(name).transport(), true);
    }

    void TearDown() override {
        bed.shutdownAll();
        // Every device's work ended before what it ran in went: a coroutine
        // pending when its owner went could resume into freed memory.
        EXPECT_EQ(TaskOwner::outlivedCoroutines(), outlivedBefore)
            << "owned coroutines outlived their owner (the log names them)";
    }

    PrivateGroupEngine& engine(std::size_t index) { return bed.device(names[index]).transport().groupEngine(); }
    transport::TransportService& transport(std::size_t index) { return bed.device(names[index]).transport(); }
    std::string id(std::size_t index) { return bed.device(names[index]).identity().id(); }

    GroupRecord groupOn(std::size_t index) {
        for (const auto& group : engine(index).groups()) {
            if (group->id() == groupId) return group;
        }
        return nullptr;
    }

    bool reachable(std::size_t from, std::size_t to) {
        return transport(from).isSecureReady(id(to)) || transport(from).canQueueSealed(id(to));
    }

    std::size_t memberCount() const { return GetParam().members; }

    std::string nameOf(const std::string& peerId) {
        for (std::size_t i = 0; i < names.size(); ++i) {
            if (id(i) == peerId) return names[i];
        }
        return peerId.substr(0, 8);
    }

    // What the device still queues: each entry's kind, recipient and the
    // peers it was handed to.
    std::string queuePicture(std::size_t index) {
        std::string out;
        for (const auto& [key, entry] : engine(index).state().tables.queue) {
            const auto body = engine(index).state().packetBody(entry);
            out += (body ? body->get("kind").asText() : std::string("?")) + " to ";
            const auto* recipient = entry->get("recipient").text();
            out += recipient ? nameOf(*recipient) : std::string("all");
            out += ", sent to";
            if (const auto* sent = entry->get("sent").map()) {
                for (const auto& [peer, flag] : *sent) out += " " + nameOf(peer.asText());
            }
            out += "\n";
        }
        return out;
    }

    // Which of the posts each reader holds, and the author's status of
    // each for it.
    std::string postsPicture(const std::vector<std::string>& posts) {
        std::string out;
        for (const std::size_t i : readers()) {
            const auto counts = postCounts(i);
            const auto statuses = statusesAtAuthor(posts, i);
            out += names[i] + ":";
            for (std::size_t p = 0; p < posts.size(); ++p) {
                const auto* status = statuses[p].text();
                out += std::string(counts.contains(posts[p]) ? " held" : " missing") + "/" +
                       (status != nullptr ? *status : std::string("-"));
            }
            out += "\n";
        }
        return out;
    }

    // Each member's epoch and the members it holds joined.
    std::string groupPicture() {
        std::string out;
        for (std::size_t i = 0; i < memberCount(); ++i) {
            const GroupRecord group = groupOn(i);
            out += names[i] + ": ";
            out += group ? "epoch " + std::to_string(group->epoch()) + ", " + std::to_string(group->joined.size()) +
                               " joined" + (group->accepted ? "" : ", not accepted")
                         : std::string("no group");
            out += "\n";
        }
        return out;
    }

    // Each device's links and the peers its mesh holds a route to, and the
    // members it cannot reach: what a failure to reach shows.
    std::string meshPicture() {
        std::string out;
        for (std::size_t i = 0; i < names.size(); ++i) {
            MeshRouter& mesh = transport(i).mesh();
            std::size_t routed = 0;
            for (const auto& [peer, known] : mesh.routes().peers()) routed += mesh.hasRoute(peer) ? 1 : 0;
            out += names[i] + ": " + std::to_string(mesh.activeLinkIds().size()) + " links, " + std::to_string(routed) +
                   " routed, unreached:";
            for (std::size_t j = 0; j < memberCount(); ++j) {
                if (j != i && !reachable(i, j)) out += " " + names[j];
            }
            out += "\n";
        }
        return out;
    }

    // The owner invites every other member once it can reach each; each
    // accepts once the invitation is there, and the owner holds all joined.
    void formGroup() {
        ASSERT_TRUE(bed.advanceUntil(
            [&] {
                for (std::size_t i = 1; i < memberCount(); ++i) {
                    if (!reachable(0, i) || !reachable(i, 0)) return false;
                }
                return true;
            },
            120s))
            << "the owner never reached every member\n"
            << meshPicture();
        std::vector<PeerProfile> members;
        std::size_t contacts = 0;
        for (const PeerProfile& contact : engine(0).inputs().groupContacts()) {
            ++contacts;
            for (std::size_t i = 1; i < memberCount(); ++i) {
                if (contact.id == id(i)) members.push_back(contact);
            }
        }
        const std::size_t contactsExpected = GetParam().othersStrangers ? memberCount() - 1 : names.size() - 1;
        ASSERT_EQ(contacts, contactsExpected) << "every other device the owner knows is a group contact of it";
        ASSERT_EQ(members.size(), memberCount() - 1);
        groupId = bed.run(engine(0).create("Friends", members))->id();
        for (std::size_t i = 1; i < memberCount(); ++i) {
            ASSERT_TRUE(bed.advanceUntil([&] { return groupOn(i) != nullptr; }, 120s))
                << names[i] << " never received the invitation\n"
                << queuePicture(0) << meshPicture();
            bed.run(engine(i).decide(groupId, true));
        }
        ASSERT_TRUE(bed.advanceUntil(
            [&] {
                for (std::size_t i = 0; i < memberCount(); ++i) {
                    const GroupRecord group = groupOn(i);
                    if (!group || group->joined.size() != memberCount()) return false;
                }
                return true;
            },
            120s))
            << "not every member saw every other join\n"
            << groupPicture() << meshPicture();
    }

    std::map<std::string, int> postCounts(std::size_t index) {
        std::map<std::string, int> counts;
        const GroupRecord group = groupOn(index);
        if (!group) return counts;
        for (const auto& entry : group->messages) ++counts[entry->get("id").asText()];
        return counts;
    }

    // The members other than the author, without the one left out.
    std::vector<std::size_t> readers(std::optional<std::size_t> without = std::nullopt) const {
        std::vector<std::size_t> out;
        for (std::size_t i = 1; i < memberCount(); ++i) {
            if (i != without) out.push_back(i);
        }
        return out;
    }

    bool everyPostAt(const std::vector<std::string>& posts, const std::vector<std::size_t>& at) {
        for (const std::size_t i : at) {
            const auto counts = postCounts(i);
            for (const auto& post : posts) {
                if (!counts.contains(post)) return false;
            }
        }
        return true;
    }
    bool everyPostEverywhere(const std::vector<std::string>& posts) { return everyPostAt(posts, readers()); }

    // The author's status of each post for the member: one per post, in
    // the order posted; none for a post it does not hold.
    std::vector<Value> statusesAtAuthor(const std::vector<std::string>& posts, std::size_t member) {
        std::vector<Value> out;
        const GroupRecord group = groupOn(0);
        for (const auto& post : posts) {
            Value status;
            for (const auto& entry : group ? group->messages : std::vector<GroupEntryMap>{}) {
                if (entry->get("id").asText() == post) status = entry->get("status").asMap().get(id(member));
            }
            out.push_back(status);
        }
        return out;
    }

    // Whether the author holds the status for every post from each member.
    bool everyStatusAtAuthor(const std::vector<std::string>& posts, const std::vector<std::size_t>& members,
                             const char* status) {
        for (const std::size_t i : members) {
            if (statusesAtAuthor(posts, i) != std::vector<Value>(posts.size(), Value(status))) return false;
        }
        return true;
    }
    bool everyReceiptBack(const std::vector<std::string>& posts) {
        return everyStatusAtAuthor(posts, readers(), "delivered");
    }

    // Each reader holds each post once and nothing else.
    void expectEachPostOnce(const std::vector<std::string>& posts, const std::vector<std::size_t>& at) {
        for (const std::size_t i : at) {
            const auto counts = postCounts(i);
            EXPECT_EQ(counts.size(), posts.size()) << names[i];
            for (const auto& [post, count] : counts) EXPECT_EQ(count, 1) << names[i] << " holds " << post;
        }
    }

    // Where the device holds the text of a post the members sent, as
    // "where holds text N" (N in the order sent): the frames of its mesh
    // router's transit queue, its mesh store, its group store's records as
    // committed and its engine's tables, and every cell of its history
    // database, where the mesh store, the group store and the
    // conversations all keep their rows.
    std::vector<std::string> postTextsOn(std::size_t index) {
        std::vector<std::vector<std::string>> forms;
        for (const auto& text : sentTexts) forms.push_back(formsOfText(text));
        std::vector<std::string> found;
        const auto look = [&](std::string_view held, const std::string& where) {
            for (std::size_t t = 0; t < forms.size(); ++t) {
                if (showsText(held, forms[t])) found.push_back(where + " holds text " + std::to_string(t));
            }
        };
        for (const auto& [key, frame] : transport(index).mesh().queue().frames()) {
            look(frame.storedText(), "the transit queue's frame " + key.storeId());
        }
        DatabaseService& history = bed.device(names[index]).database();
        DatabaseMeshStore meshStore(history);
        for (const auto& frame : bed.run(meshStore.load())) look(frame, "the mesh store");
        const auto& state = engine(index).state();
        for (const auto& [key, record] : state.committedRecords()) look(record, "the group record " + key);
        for (const auto& [key, record] : state.quarantinedRecords) look(record, "the quarantined record " + key);
        for (const auto& [key, entry] : state.tables.queue) look(toJsonText(Value(*entry)), "the queued " + key);
        for (const auto& [key, entry] : state.tables.receipts) look(toJsonText(Value(*entry)), "the receipt " + key);
        for (const auto& [key, group] : state.tables.groups) {
            for (const auto& message : group->messages) look(toJsonText(Value(*message)), "the group " + key);
        }
        for (auto& where :
             bed.run(history.run([forms](SqlDatabase& database) { return textsInHistory(database, forms); }))) {
            found.push_back("the history's " + std::move(where));
        }
        return found;
    }

    // A device outside the group holds no record of it, nothing queued,
    // seen or receipted for it, and the text of no post anywhere.
    void expectNothingOfTheGroupOutside() {
        for (std::size_t i = memberCount(); i < names.size(); ++i) {
            EXPECT_EQ(groupOn(i), nullptr) << names[i];
            const auto& tables = engine(i).state().tables;
            const auto mentions = [this](const std::string& key) { return key.find(groupId) != std::string::npos; };
            for (const auto& [key, entry] : tables.queue) EXPECT_FALSE(mentions(key)) << names[i] << " queues " << key;
            for (const auto& [key, entry] : tables.seen) EXPECT_FALSE(mentions(key)) << names[i] << " saw " << key;
            for (const auto& [key, entry] : tables.receipts) EXPECT_FALSE(mentions(key)) << names[i] << " keeps " << key;
            for (const auto& where : postTextsOn(i)) ADD_FAILURE() << names[i] << ": " << where;
        }
    }

    // The same search finds every post's text on each member that holds
    // the posts, in its group records and in its history: a search that
    // finds nothing there would pass every device outside the group.
    void expectEveryPostTextOn(const std::vector<std::size_t>& members) {
        for (const std::size_t i : members) {
            const auto found = postTextsOn(i);
            for (std::size_t t = 0; t < sentTexts.size(); ++t) {
                const std::string text = " holds text " + std::to_string(t);
                const auto in = [&](const char* where) {
                    return std::any_of(found.begin(), found.end(), [&](const std::string& place) {
                        return place.starts_with(where) && place.ends_with(text);
                    });
                };
                EXPECT_TRUE(in("the group record ")) << names[i] << " shows no record of text " << t;
                EXPECT_TRUE(in("the history's ")) << names[i] << " shows no history of text " << t;
            }
        }
    }

    // A post of the author (or of another member); virtual time moves while
    // it waits on what its change waits for (a send to a member out of reach
    // among them).
    std::string post(std::string text, std::size_t author = 0, std::optional<GroupPoll> poll = std::nullopt) {
        sentTexts.push_back(text);
        auto posting =
            SharedResult<std::string>::fromTask(postText(engine(author), groupId, std::move(text), std::move(poll)));
        if (!bed.pumpUntil([&posting] { return posting.isFinished(); }, 60s)) {
            ADD_FAILURE() << "a post did not finish";
            return {};
        }
        return posting.value();
    }

    // A post as a screen sends it, through the member's transport.
    std::string postThrough(std::size_t author, GroupPostRequest request) {
        sentTexts.push_back(request.text);
        auto posting =
            SharedResult<std::string>::fromTask(transport(author).groupEntries().postGroup(std::move(request)));
        if (!bed.pumpUntil([&posting] { return posting.isFinished(); }, 60s)) {
            ADD_FAILURE() << "a post did not finish";
            return {};
        }
        return posting.value();
    }
    std::string postThrough(std::size_t author, std::string text, std::optional<GroupPoll> poll = std::nullopt) {
        GroupPostRequest request;
        request.groupId = groupId;
        request.text = std::move(text);
        request.poll = std::move(poll);
        return postThrough(author, std::move(request));
    }

    // Runs one change of a member's engine while virtual time moves.
    void settle(QCoro::Task<void> task, const char* what) {
        auto running = SharedResult<void>::fromTask(std::move(task));
        if (!bed.pumpUntil([&running] { return running.isFinished(); }, 60s)) {
            ADD_FAILURE() << what << " did not finish";
            return;
        }
        EXPECT_NO_THROW(running.value()) << what;
    }

    void bringBack(std::size_t index) {
        bed.restart(bed.device(names[index]));
        bed.start(bed.device(names[index]));
    }

    std::map<std::string, std::shared_ptr<TestbedScreen>> screens;
    TransportTestbed bed;
    std::vector<std::string> names;
    std::string groupId;
    // The text of every post sent, in order.
    std::vector<std::string> sentTexts;
};

TEST_P(GroupConversationsBedTest, EveryMemberGetsEveryPostOnceAndTheReceiptsReachTheAuthor) {
    const GroupRoad& road = GetParam();
    ASSERT_NO_FATAL_FAILURE(formGroup());
    const std::size_t away = memberCount() - 1;
    const bool memberAway = road.turn == Turn::lastMemberBackAfterTwoHours ||
                            road.turn == Turn::lastMemberAwayPastADay ||
                            road.turn == Turn::authorRestartedWhileAMemberIsAway;
    if (memberAway) bed.shutdown(bed.device(names[away]));
    std::vector<std::string> posts;
    // Long texts that nothing but the post itself holds, so that finding
    // one outside the group can only mean its plaintext got there.
    for (int i = 0; i < road.posts; ++i) {
        posts.push_back(post("Lantern note " + std::to_string(i) + " of " + road.name +
                             ": the ferry leaves the north quay at seven, bring the blue rope"));
    }
    const auto present = readers(away);
    if (memberAway) {
        ASSERT_TRUE(bed.advanceUntil([&] { return everyPostAt(posts, present); }, 120s)) << "a post never arrived";
        ASSERT_TRUE(bed.advanceUntil([&] { return everyStatusAtAuthor(posts, present, "delivered"); }, 120s))
            << "a receipt never came back";
        EXPECT_EQ(statusesAtAuthor(posts, away), std::vector<Value>(posts.size(), Value("pending")));
    }
    switch (road.turn) {
        case Turn::none:
            break;
        case Turn::lastMemberBackAfterTwoHours:
            bed.advance(2h, 30s);
            bringBack(away);
            break;
        case Turn::lastMemberAwayPastADay: {
            // The day passes with every device put away, so that the bed does
            // not run a day of flushes; the author's start purges what
            // expired meanwhile.
            for (const std::size_t i : present) bed.shutdown(bed.device(names[i]));
            bed.shutdown(bed.device(names[0]));
            bed.advance(24h + 10min, 10min);
            bringBack(0);
            for (const std::size_t i : present) bringBack(i);
            ASSERT_TRUE(bed.advanceUntil(
                [&] { return statusesAtAuthor(posts, away) == std::vector<Value>(posts.size(), Value("failed")); },
                60s))
                << "the posts for the member away never failed";
            bringBack(away);
            // Nothing of the day before reaches it, nor does the author's
            // failure turn back into a delivery.
            bed.advance(120s, 500ms);
            EXPECT_TRUE(postCounts(away).empty());
            EXPECT_EQ(statusesAtAuthor(posts, away), std::vector<Value>(posts.size(), Value("failed")));
            EXPECT_TRUE(everyStatusAtAuthor(posts, present, "delivered"));
            expectEachPostOnce(posts, present);
            return;
        }
        case Turn::authorRestartedMidFlush:
            ASSERT_NO_THROW(bringBack(0));
            break;
        case Turn::authorRestartedWhileAMemberIsAway: {
            ASSERT_NO_THROW(bringBack(0));
            // The posts are still queued for the member away, and only for it.
            std::size_t queuedPosts = 0;
            for (const auto& [key, entry] : engine(0).state().tables.queue) {
                const auto body = engine(0).state().packetBody(entry);
                if (body && body->get("kind") == Value("post")) ++queuedPosts;
            }
            EXPECT_EQ(queuedPosts, posts.size());
            EXPECT_EQ(statusesAtAuthor(posts, away), std::vector<Value>(posts.size(), Value("pending")));
            bringBack(away);
            break;
        }
    }
    ASSERT_TRUE(bed.advanceUntil([&] { return everyPostEverywhere(posts); }, 120s))
        << "a post never arrived\n"
        << postsPicture(posts) << queuePicture(0) << meshPicture();
    ASSERT_TRUE(bed.advanceUntil([&] { return everyReceiptBack(posts); }, 120s))
        << "a receipt never came back\n"
        << postsPicture(posts) << queuePicture(0) << meshPicture();
    // Later flushes, relays and answers change nothing.
    bed.advance(60s, 500ms);
    expectEachPostOnce(posts, readers());
    EXPECT_TRUE(everyReceiptBack(posts));
    expectNothingOfTheGroupOutside();
    std::vector<std::size_t> members = readers();
    members.push_back(0);
    expectEveryPostTextOn(members);
}

INSTANTIATE_TEST_SUITE_P(
    Roads, GroupConversationsBedTest,
    ::testing::Values(GroupRoad{"ThreeOverLan", 3, 3, Reach::lan, 3},
                      GroupRoad{"FiveInALineOnTheAir", 5, 5, Reach::airLine, 3},
                      GroupRoad{"FourMembersAndTwoOthersOverLan", 6, 4, Reach::lan, 3},
                      // Both rows on a field run long (the nine for about
                      // half a minute, the twenty for three to four): they
                      // run only under the ctest label "long".
                      GroupRoad{"NineOnAFieldOfThreeRowsOnTheAir", 9, 9, Reach::airField, 3, Turn::none, false, false,
                                3},
                      GroupRoad{"SixteenMembersAndFourOthersOnAFieldOnTheAir", 20, 16, Reach::airField, 3, Turn::none,
                                false, true, 5},
                      GroupRoad{"AMemberBackAfterTwoHours", 3, 3, Reach::lan, 10, Turn::lastMemberBackAfterTwoHours},
                      GroupRoad{"AMemberAwayPastADay", 3, 3, Reach::lan, 3, Turn::lastMemberAwayPastADay},
                      GroupRoad{"TheAuthorRestartedMidFlush", 4, 4, Reach::lan, 5, Turn::authorRestartedMidFlush},
                      GroupRoad{"TheAuthorRestartedWhileAMemberIsAway", 3, 3, Reach::lan, 1,
                                Turn::authorRestartedWhileAMemberIsAway}),
    [](const ::testing::TestParamInfo<GroupRoad>& info) { return std::string(info.param.name); });

// A talkie floor claim in a group of five in a line on the air: it reaches
// the members two hops away through the members between within its 20
// seconds, and nothing reaches a member out of everyone's range.
class GroupFloorBedTest : public GroupConversationsBedTest {};

TEST_P(GroupFloorBedTest, AFloorClaimCrossesTheMembersBetweenAndNoFurther) {
    ASSERT_NO_FATAL_FAILURE(formGroup());
    const std::size_t away = memberCount() - 1;
    for (std::size_t i = 0; i < away; ++i) bed.setInRange(names[i], names[away], false);
    std::vector<std::vector<std::string>> heard(memberCount());
    for (std::size_t i = 1; i < memberCount(); ++i) {
        QObject::connect(&transport(i), &transport::TransportService::talkieFloorObserved, &transport(i),
                         [&heard, i](const transport::TalkieFloorObservation& observation) {
                             heard[i].push_back(observation.scope + "|" + observation.peerId);
                         });
    }
    const TalkieFloorSignal claim(newToken(), true);
    // The sends go out over the air while virtual time moves.
    auto sending = SharedResult<void>::fromTask(engine(0).sendTalkieFloor(groupId, claim, {}));
    const std::string expected = "group:" + groupId + "|" + id(0);
    ASSERT_TRUE(bed.advanceUntil(
        [&] {
            for (std::size_t i = 1; i < away; ++i) {
                if (heard[i].empty()) return false;
            }
            return true;
        },
        20s))
        << "a member in range never heard the claim";
    ASSERT_TRUE(bed.advanceUntil([&sending] { return sending.isFinished(); }, 20s)) << "the sends never ended";
    bed.advance(20s, 500ms);
    for (std::size_t i = 1; i < away; ++i) EXPECT_EQ(heard[i], std::vector<std::string>{expected}) << names[i];
    EXPECT_TRUE(heard[away].empty());
}

INSTANTIATE_TEST_SUITE_P(Roads, GroupFloorBedTest,
                         ::testing::Values(GroupRoad{"FiveInALineOnTheAir", 5, 5, Reach::airLine, 0}),
                         [](const ::testing::TestParamInfo<GroupRoad>& info) { return std::string(info.param.name); });

// A poll, its votes and its close, and a reaction, in a group of three
// whole devices over LAN: every member ends with the same result, carried
// by the transport's control sends and receipts. The posts go through the
// transport's entry, as a screen sends them; so do the mentions, which
// reach the members they name and nobody else.
class GroupPollBedTest : public GroupConversationsBedTest {
protected:
    std::int64_t epochOn(std::size_t index) { return groupOn(index)->epoch(); }

    bool sameEverywhere(const std::function<bool(std::size_t)>& holds) {
        for (std::size_t i = 0; i < memberCount(); ++i) {
            if (!holds(i)) return false;
        }
        return true;
    }
};

TEST_P(GroupPollBedTest, APollItsVotesItsCloseAndAReactionReachEveryMember) {
    ASSERT_NO_FATAL_FAILURE(formGroup());
    // Each member's first post tells the others it takes polls.
    std::vector<std::string> greetings;
    for (std::size_t i = 0; i < memberCount(); ++i) greetings.push_back(postThrough(i, "hello from " + names[i]));
    ASSERT_TRUE(bed.advanceUntil([&] { return engine(0).polls().canCreatePoll(groupId); }, 60s))
        << "the owner never learnt that every member takes polls";

    const std::string poll =
        postThrough(0, "Where do we meet?", GroupPoll::create({"north gate", "river", "square"}, false));
    ASSERT_FALSE(poll.empty());
    ASSERT_TRUE(bed.advanceUntil(
        [&] { return sameEverywhere([&](std::size_t i) { return engine(i).polls().pollFor(groupId, poll).has_value(); }); },
        120s))
        << "the poll never reached every member";

    // The second member changes its mind: a single choice keeps the last.
    settle(engine(1).vote(groupId, poll, {}, epochOn(1), 1), "a vote");
    settle(engine(2).vote(groupId, poll, {}, epochOn(2), 0), "a vote");
    settle(engine(2).vote(groupId, poll, {}, epochOn(2), 2), "a changed vote");
    const std::map<std::string, std::int64_t> votes{{id(1), 1 << 1}, {id(2), 1 << 2}};
    ASSERT_TRUE(bed.advanceUntil(
        [&] {
            return sameEverywhere([&](std::size_t i) {
                const auto view = engine(i).polls().pollFor(groupId, poll);
                return view && view->votes == votes;
            });
        },
        120s))
        << "the votes never settled everywhere";

    settle(engine(0).closePoll(groupId, poll, {}, epochOn(0)), "the close");
    ASSERT_TRUE(bed.advanceUntil(
        [&] {
            return sameEverywhere([&](std::size_t i) {
                const auto view = engine(i).polls().pollFor(groupId, poll);
                return view && view->closed;
            });
        },
        120s))
        << "the close never reached every member";
    for (std::size_t i = 0; i < memberCount(); ++i) {
        EXPECT_EQ(engine(i).polls().pollFor(groupId, poll)->votes, votes) << names[i];
    }

    // The third member reacts to the second member's greeting, then changes
    // its reaction.
    const std::string& greeting = greetings[1];
    // The greetings told every member of the others' reactions too, each
    // as its parcel arrives; a member reacts once it holds them all.
    ASSERT_TRUE(bed.advanceUntil([&] { return engine(2).reactions().canReactTo(groupId, greeting); }, 60s))
        << "the third member never learnt that every member takes reactions";
    settle(engine(2).react(groupId, greeting, PrivateReactionChoice::heart, {}, epochOn(2)), "a reaction");
    ASSERT_TRUE(bed.advanceUntil([&] { return !engine(2).reactions().reactionPending(groupId, greeting); }, 120s))
        << "the reaction never left";
    // A reaction is refused while a change of the group is under way (a
    // parcel of the first reaction recorded as taken, say), as a screen's
    // would be: the member changes it once it may.
    ASSERT_TRUE(bed.advanceUntil([&] { return engine(2).reactions().canReactTo(groupId, greeting); }, 60s))
        << "the third member could never react again";
    settle(engine(2).react(groupId, greeting, PrivateReactionChoice::thanks, {}, epochOn(2)), "a changed reaction");
    const std::map<std::string, PrivateReactionChoice> reactions{{id(2), PrivateReactionChoice::thanks}};
    ASSERT_TRUE(bed.advanceUntil(
        [&] {
            return sameEverywhere(
                [&](std::size_t i) { return engine(i).reactions().reactionsFor(groupId, greeting) == reactions; });
        },
        120s))
        << "the reaction never settled everywhere";
    bed.advance(30s, 500ms);
    for (std::size_t i = 0; i < memberCount(); ++i) {
        EXPECT_EQ(engine(i).reactions().reactionsFor(groupId, greeting), reactions) << names[i];
        EXPECT_EQ(engine(i).polls().pollFor(groupId, poll)->votes, votes) << names[i];
    }
    expectNothingOfTheGroupOutside();
}

TEST_P(GroupPollBedTest, AMentionReachesTheMembersItNamesAndNobodyElse) {
    ASSERT_NO_FATAL_FAILURE(formGroup());
    const auto mentionable = engine(0).mentions().mentionableMembers(groupId);
    ASSERT_EQ(mentionable.size(), memberCount() - 1) << "every member but the author";
    // The commitment and the "@" label of a member as the author's screen
    // offers them.
    const auto mentionOf = [&](std::size_t member) -> std::pair<std::string, std::string> {
        for (const auto& [commitment, profile] : mentionable) {
            if (profile.id == id(member)) return {commitment, GroupMention::label(profile.name)};
        }
        ADD_FAILURE() << names[member] << " is not mentionable";
        return {};
    };
    struct Row {
        const char* name;
        std::vector<std::size_t> named;
        // Without, the text holds a label that is no member's name where
        // the mention stands: the post goes without any mention.
        bool labelled;
    };
    const Row rows[] = {
        {"the second member", {1}, true},
        {"both other members", {1, 2}, true},
        {"a label that names no member", {1}, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        GroupPostRequest request;
        request.groupId = groupId;
        request.text = "look";
        for (const std::size_t member : row.named) {
            const auto [commitment, label] = mentionOf(member);
            request.text += " ";
            const auto start = static_cast<std::int64_t>(request.text.size());
            request.text += row.labelled ? label : "@Nobody";
            request.mentions.push_back(GroupMention{start, static_cast<std::int64_t>(request.text.size()), commitment});
        }
        const std::string message = postThrough(0, request);
        ASSERT_FALSE(message.empty());
        // The mentions are read from what each engine committed, which may
        // trail the groups its change holds.
        const auto committed = [&](std::size_t i) {
            const GroupRecord* held = engine(i).committedGroups().find(groupId);
            return held != nullptr && std::any_of((*held)->messages.begin(), (*held)->messages.end(),
                                                  [&](const auto& entry) { return entry->get("id") == Value(message); });
        };
        ASSERT_TRUE(bed.advanceUntil([&] { return sameEverywhere(committed); }, 60s))
            << "the post never reached every member";
        const std::size_t mentions = row.labelled ? row.named.size() : 0;
        for (std::size_t i = 0; i < memberCount(); ++i) {
            const bool named = row.labelled && std::find(row.named.begin(), row.named.end(), i) != row.named.end();
            EXPECT_EQ(engine(i).mentions().mentionsFor(groupId, message).size(), mentions) << names[i];
            EXPECT_EQ(engine(i).mentions().mentionsLocalMember(groupId, message), named) << names[i];
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Roads, GroupPollBedTest,
                         ::testing::Values(GroupRoad{"ThreeOverLan", 3, 3, Reach::lan, 0}),
                         [](const ::testing::TestParamInfo<GroupRoad>& info) { return std::string(info.param.name); });

// A member's live video in a group of three whole devices, over LAN alone
// (as on a machine without Bluetooth) and on LAN and air: the invitation
// reaches every member the host lets in, over the group's transient
// controls, and none it leaves out; its close withdraws the offer
// everywhere.
class GroupLiveVideoBedTest : public GroupConversationsBedTest {
protected:
    void SetUp() override {
        GroupConversationsBedTest::SetUp();
        // Each device's group live video, registered as the composition does.
        for (std::size_t i = 0; i < names.size(); ++i) transport::attachGroupLiveVideo(transport(i));
    }

    transport::TransportGroupLiveVideo& groupVideo(std::size_t index) {
        return *transport::groupLiveVideoOf(transport(index));
    }

    // Whether the member holds the host's pending offer of the video.
    bool offered(std::size_t member, const std::string& videoId) {
        for (const auto& offer : groupVideo(member).groupLiveVideoOffers(groupId)) {
            if (offer.invitation.session() == videoId && offer.host.id == id(0) && offer.invitation.destination()) {
                return true;
            }
        }
        return false;
    }
};

TEST_P(GroupLiveVideoBedTest, AnInvitationReachesTheMembersLetInAndItsCloseWithdrawsIt) {
    ASSERT_NO_FATAL_FAILURE(formGroup());
    transport::TransportGroupLiveVideo& video = groupVideo(0);
    ASSERT_TRUE(bed.advanceUntil([&] { return video.canOpenGroupLiveVideo(groupId); }, 30s))
        << "the host may never open a group video";
    struct Row {
        const char* name;
        std::optional<std::size_t> leftOut;
    };
    const Row rows[] = {{"every member", std::nullopt}, {"the third member left out", 2}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string videoId = newToken();
        transport::TransportGroupLiveVideo::MemberFilter filter;
        if (row.leftOut) filter = [left = id(*row.leftOut)](const std::string& member) { return member != left; };
        auto opening = SharedResult<std::shared_ptr<transport::GroupLiveVideoHost>>::fromTask(
            video.openGroupLiveVideo(groupId, videoId, filter, [] { return true; }));
        ASSERT_TRUE(bed.pumpUntil([&opening] { return opening.isFinished(); }, 20s)) << "the video never opened";
        const std::shared_ptr<transport::GroupLiveVideoHost> host = opening.value();
        settle(host->invite(), "the invitation");
        const std::vector<std::size_t> invited = readers(row.leftOut);
        ASSERT_TRUE(bed.advanceUntil(
            [&] {
                return std::all_of(invited.begin(), invited.end(), [&](std::size_t i) { return offered(i, videoId); });
            },
            20s))
            << "an invited member never got the offer";
        bed.advance(5s, 500ms);
        if (row.leftOut) EXPECT_FALSE(offered(*row.leftOut, videoId)) << "the member left out got the offer";
        settle(host->close(), "the close");
        ASSERT_TRUE(bed.advanceUntil(
            [&] {
                return std::none_of(invited.begin(), invited.end(), [&](std::size_t i) {
                    return !groupVideo(i).groupLiveVideoOffers(groupId).empty();
                });
            },
            20s))
            << "the close never withdrew an offer";
    }
    expectNothingOfTheGroupOutside();
}

INSTANTIATE_TEST_SUITE_P(Roads, GroupLiveVideoBedTest,
                         ::testing::Values(GroupRoad{"ThreeOnLanAndAir", 3, 3, Reach::lanAndAir, 0, Turn::none, true},
                                           GroupRoad{"ThreeOverLan", 3, 3, Reach::lan, 0, Turn::none, true}),
                         [](const ::testing::TestParamInfo<GroupRoad>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace ulvox
