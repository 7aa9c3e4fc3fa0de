// The area voice service on virtual time, between devices whose transports
// are fakes linked in memory: fetching for listening scopes, autoplay
// announcements, the gates and the generation, erasures of public history,
// publishing once per key, and clips that move from one device to the next.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <QCoroTask>
#include <QFile>
#include <QProcess>

#include "test_support/async_test.h"
#include "test_support/expect_error.h"
#include "test_support/temporary_folder.h"
#include "test_support/vectors.h"
#include "ulvox_async/task_owner.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/iso_time.h"
#include "ulvox_protocol/mesh/mesh_wire.h"
#include "ulvox_protocol/mesh_identity.h"
#include "ulvox_transport/area/area_voice_transfer.h"
#include "ulvoxen_app/area_voice/area_voice_binding.h"
#include "ulvoxen_app/area_voice/area_voice_service.h"
#include "ulvoxen_app/area_voice/area_voice_store.h"
#include "ulvoxen_app/area_voice/tests/area_voice_test_support.h"
#include "ulvoxen_app/history/message_history_guards.h"
#include "ulvoxen_app/history/message_history_scope.h"
#include "ulvoxen_app/kernel/errors/app_errors.h"
#include "ulvoxen_app/storage/history/database_service.h"
#include "ulvoxen_app/area/transport_public_area.h"

namespace ulvox::test {

// Runs real AreaVoiceService objects against real in-memory databases, while the transport, the
// post list and the clock are plain values that a test edits directly. A Phone hands its service
// callbacks that read those values at call time, so changing a member takes effect without any
// notification. The fixture joins phones with links that pass encoded controls to the other side's
// transfer. Time moves when a test calls pass or await; otherwise the clock stands still. The
// probe stands outside the unnamed namespace so that other code can name it.
class AreaVoiceServiceProbe {
public:
    static AreaVoiceBinding binding(AreaVoiceService& service, const AreaPost& post) { return service.binding(post); }
};

namespace {

using namespace std::chrono_literals;


// One device: its history database, its guards, and a transport that holds
// posts, gates and links as plain values.
struct Phone {
    // The parameters hide the members of the same names, and the name has been moved from by the
    // time the body runs. That is why the body and its lambdas go through this-> for both.
    Phone(std::string name, ProtocolTime* clock, VirtualTimerFactory* timers, std::uint8_t seed)
        : name(std::move(name)), clock(clock),
          identity(MeshIdentity::fromPrivateSeeds(Bytes(32, seed), Bytes(32, static_cast<std::uint8_t>(seed + 1)))) {
        HistoryDatabaseOptions options;
        options.path = ":memory:";
        database = std::make_shared<DatabaseService>(options, [this] { return *this->clock; });
        // The schema has to be open before the service starts below, since its start and the
        // tests' own queries use this database.
        runTask(database->open());
        guards = std::make_shared<MessageHistoryGuards>();
        // A test that changes the account and wants the gate open again has to rebuild exactly
        // this text, for example "b:" followed by the id of B's identity.
        account = this->name + ":" + identity.id();
        AreaVoiceServiceInputs inputs;
        // Reads the member on each call, so a test can switch accounts under a running service.
        inputs.account = [this] { return account; };
        inputs.unflagged = [this](const AreaPost& post) { return !flagged.contains(post.id); };
        inputs.canPublish = [this] { return permitted; };
        inputs.database = database;
        inputs.guards = guards;
        // Attaching stores the endpoint by value and the returned function empties it. An empty
        // endpoint therefore means detached, and links to this phone then drop what they carry.
        inputs.attach = [this](transport::AreaVoiceEndpoint attached) -> std::function<void()> {
            endpoint = std::move(attached);
            return [this] { endpoint.reset(); };
        };
        // Builds a fresh list on each call, leaving out links whose flag is down. A link added by
        // connect after the service started is thus found at the next call.
        inputs.links = [this] {
            std::vector<AreaVoiceLink> out;
            for (const auto& link : links) {
                if (link.alive && *link.alive) out.push_back(link.link);
            }
            return out;
        };
        inputs.mayUse = [this](const AreaPost& post) { return permitted && !hidden.contains(post.id); };
        // Keeps the service's receiver so that a test can play the mesh and deliver a post by
        // calling newPost. Adding to posts alone delivers nothing through this path.
        inputs.newPosts = [this](std::function<void(const AreaPost&)> receive) -> std::function<void()> {
            newPost = std::move(receive);
            return [this] { newPost = {}; };
        };
        inputs.now = [this] { return *this->clock; };
        inputs.onError = [this](std::exception_ptr error) {
            // An exception_ptr has no readable message of its own; rethrowing it is the way to get
            // at what(). The texts are kept in order, so tests can look at the last one.
            try {
                std::rethrow_exception(error);
            } catch (const std::exception& failure) {
                errors.push_back(failure.what());
            }
        };
        inputs.isOwn = [this](const AreaPost& post) { return post.author.id == identity.id(); };
        inputs.permitted = [this] { return permitted; };
        inputs.posts = [this] { return posts; };
        inputs.publishOnce = [this](std::string voiceId, std::string text, AreaVoiceDescriptor descriptor,
                                    std::function<QCoro::Task<void>(std::string, std::string)> admit,
                                    std::function<bool()> current) {
            return publish(std::move(voiceId), std::move(text), std::move(descriptor), std::move(admit),
                           std::move(current));
        };
        inputs.timers = timers;
        service = std::make_shared<AreaVoiceService>(std::move(inputs));
        // Started last, once the database is open and every callback it may use is in place.
        service->onInit();
    }
    ~Phone() {
        // The service is closed while its database, its callbacks and this object still exist,
        // then released, and the database is closed last. Reversing the order would leave the
        // service's closing work without a database. A test that closed the service itself makes
        // this the second onClose.
        runTask(service->onClose());
        service.reset();
        runTask(database->closeAndWait());
    }

    // Stands in for the mesh's publishing: it signs a frame, lets the service store its source
    // through admit, and lists the post afterwards. The parameters are taken by value because the
    // coroutine still needs them after it has suspended.
    QCoro::Task<AreaPost> publish(std::string voiceId, std::string text, AreaVoiceDescriptor descriptor,
                                  std::function<QCoro::Task<void>(std::string, std::string)> admit,
                                  std::function<bool()> current) {
        // Counted before the check below, so a refused attempt counts too. A count of 1 after two
        // sends therefore shows that the second never got here.
        ++publications;
        if (!current()) throw StateError("Public voice admission retired");
        ValueMap body{{"version", 4},
                      {"kind", "public"},
                      {"id", voiceId},
                      {"profile", ValueMap{{"id", identity.id()}, {"name", "Ana"}, {"identity", identity.publicKeys()}}},
                      {"text", text},
                      {"alert", false},
                      {"reach", 1},
                      {"lifetimeMs", 10800000},
                      {"areaVoice", descriptor.toJson()}};
        // The same span as lifetimeMs above: 10800000 ms / 3600000 = 3 hours.
        const ProtocolTime deadline = *clock + 3h;
        ValueMap frame = MeshWire::sign(body, identity);
        // The two local times are set after signing, so the signature does not cover them. They
        // are this device's own notes on the frame, stored along with it.
        frame.set("_localReceivedAt", isoTimeText(*clock));
        frame.set("_localDeadline", isoTimeText(deadline));
        auto admitting = admit(voiceId, MeshWire::storedText(frame));
        // The post joins the list after admission has succeeded. If admit throws, the coroutine
        // ends here, no post is listed, and the caller gets the error.
        co_await admitting;
        AreaPost post = AreaPost::parse(body, *clock, deadline);
        posts.push_back(post);
        co_return post;
    }

    // Pairs what the service sees with the flag that decides whether the link still counts. Both
    // directions of a connection share one flag, so lowering it would cut both at once.
    struct Link {
        AreaVoiceLink link;
        std::shared_ptr<bool> alive;
    };

    std::string name;
    ProtocolTime* clock;
    // Declared after the name and the clock because members are initialised in declaration order,
    // and ahead of the account, which is built from its id.
    MeshIdentity identity;
    std::shared_ptr<DatabaseService> database;
    std::shared_ptr<MessageHistoryGuards> guards;
    std::string account;
    bool permitted = true;
    std::set<std::string> flagged;
    std::set<std::string> hidden;
    std::vector<AreaPost> posts;
    std::vector<Link> links;
    std::optional<transport::AreaVoiceEndpoint> endpoint;
    std::function<void(const AreaPost&)> newPost;
    std::vector<std::string> errors;
    int publications = 0;
    std::shared_ptr<AreaVoiceService> service;
};

class AreaVoiceServiceTest : public AsyncTest {
protected:
    ~AreaVoiceServiceTest() override {
        // Phones go first: their destructors still run tasks and need the clock, the timers and
        // the event loop. Closing the owner afterwards ends the deliveries that links have
        // started.
        phones.clear();
        runTask(owner.close());
    }

    Phone& phone(const std::string& name) {
        // The seed is computed from the count before the new phone is added: the first phone gets
        // seeds 1 and 2, the second 11 and 12, the third 21 and 22. Identities therefore differ
        // between phones and repeat from run to run. The phones are held by pointer so that
        // references to them, in tests and in links, survive growth of the vector.
        phones.push_back(std::make_unique<Phone>(name, &now, &timers, static_cast<std::uint8_t>(10 * phones.size() + 1)));
        runTask(phones.back()->service->ready());
        return *phones.back();
    }
    // Links two phones both ways; controls arrive decoded from the wire at
    // the other phone's transfer.
    void connect(Phone& a, Phone& b, bool highBandwidth = true) {
        const auto alive = std::make_shared<bool>(true);
        // A route is an identity, not a value: both integers are 0, and what tells the routes
        // apart is the address. Each direction needs its own, because the receiver finds its link
        // back by comparing these pointers.
        const auto routeAB = std::make_shared<int>(0);
        const auto routeBA = std::make_shared<int>(0);
        // A's link carries routeAB and delivers to B, naming A and routeBA as the way back. The
        // next line is its mirror image.
        a.links.push_back({makeLink(b.identity.id(), routeAB, highBandwidth, alive, b, a.identity.id(), routeBA), alive});
        b.links.push_back({makeLink(a.identity.id(), routeBA, highBandwidth, alive, a, b.identity.id(), routeAB), alive});
    }
    AreaVoiceLink makeLink(std::string peer, std::shared_ptr<const void> route, bool highBandwidth,
                           std::shared_ptr<bool> alive, Phone& to, std::string back,
                           std::shared_ptr<const void> backRoute) {
        AreaVoiceLink link;
        link.peer = std::move(peer);
        link.route = std::move(route);
        link.highBandwidth = highBandwidth;
        link.current = [alive] { return *alive; };
        link.send = [this, &to, back, backRoute, highBandwidth, alive](AreaVoiceControl control) -> QCoro::Task<void> {
            // Counted under the receiver's name and before the checks below, so dropped controls
            // count as well. An unchanged number thus means that nothing was even attempted.
            ++sentTo[to.name];
            // A control can go stale between being queued and being sent, and the other phone may
            // have detached its endpoint. Both cases lose the control silently, as a radio would.
            if (!control.isCurrent() || !to.endpoint) co_return;
            // The round trip through the wire format keeps the sender's objects and callbacks from
            // reaching the receiver; it sees just what encoding preserves.
            auto decoded = AreaVoiceControl::decode(control.encode());
            AreaVoiceLink reply;
            reply.peer = back;
            reply.route = backRoute;
            reply.highBandwidth = highBandwidth;
            reply.current = [alive] { return *alive; };
            // The phone's own link back, found by route, answers.
            for (const auto& own : to.links) {
                if (own.link.route == backRoute) reply = own.link;
            }
            const auto transfer = to.endpoint->transfer();
            if (!transfer) co_return;
            // The receiving side runs as a task of its own, so send returns without waiting for
            // the answer. Awaiting it here would nest each reply inside the send that caused it.
            owner.start([transfer, reply, received = *decoded]() { return transfer->receive(reply, received); });
        };
        return link;
    }
    // The databases work on their own threads in real time: each round lets
    // every job submitted so far end and the loop take up what follows it.
    void drain() {
        // Work that goes from the loop to a database and back uses up one round per trip, so
        // twelve rounds follow a chain of about twelve such trips. Longer chains of awaited
        // queries would need more rounds.
        for (int round = 0; round < 12; ++round) {
            settle();
            // The empty job queues behind the jobs already submitted to that database, so its end
            // shows that they have ended.
            for (const auto& each : phones) runTask(each->database->run([](SqlDatabase&) {}));
        }
        settle();
    }
    void pass(std::chrono::milliseconds span) {
        // Lets pending work set its timers at the old time first; otherwise they would start late
        // by the first step.
        drain();
        for (auto left = span; left > 0ms; left -= 1000ms) {
            // The last step may be shorter: a span of 2500 ms advances by 1000, 1000 and 500.
            const auto step = std::min(left, std::chrono::milliseconds(1000));
            // The clock moves before the timers fire, so a callback that reads the time sees the
            // moment it was due or later. With the opposite order it could find its own deadline
            // still ahead.
            now += std::chrono::duration_cast<std::chrono::microseconds>(step);
            advance(step);
            drain();
        }
    }
    std::shared_ptr<AreaVoiceListeningScope> scope(Phone& at, bool autoplay = true) {
        auto made = at.service->listen(autoplay);
        // A scope is opened with its context off in mind: turning it on here is what makes it
        // count as listening, and turning it off again ends its requests.
        made->context(true);
        return made;
    }
    // The clip of a request, letting virtual time pass until it completes.
    std::optional<LocalAacClip> await(QCoro::Task<std::optional<LocalAacClip>> task, std::chrono::seconds limit = 60s) {
        // Sharing the result allows it to be polled while the task runs. A request that is already
        // answered leaves the loop before its first step and costs no virtual time.
        auto result = SharedResult<std::optional<LocalAacClip>>::fromTask(std::move(task));
        for (auto waited = 0s; waited < limit && !result.isFinished(); waited += 1s) pass(1s);
        EXPECT_TRUE(result.isFinished());
        // A stuck transfer is hard to read from a bare timeout, so the failure lists the errors
        // every phone reported and how many controls were sent to it.
        if (!result.isFinished()) {
            for (const auto& each : phones) {
                for (const auto& error : each->errors) ADD_FAILURE() << each->name << ": " << error;
                ADD_FAILURE() << each->name << " received " << sentTo[each->name] << " controls";
            }
            return std::nullopt;
        }
        return result.value();
    }
    static Bytes bytesOf(const LocalAacClip& clip) { return Bytes(clip.bytes().begin(), clip.bytes().end()); }
    // The default key is made anew on each call, so two calls without a key are two separate
    // publications. Passing the same key twice asks for the same one again.
    AreaPost published(Phone& at, const Bytes& clip, std::shared_ptr<const void> key = std::make_shared<int>(0)) {
        return runTask(at.service->send(std::move(key), "listen", LocalAacClip::inspect(clip), {}));
    }

    // 480000 hours are 20000 whole days, a fixed start on a whole second. It is declared before
    // the phones because they hold a pointer to it.
    ProtocolTime now{std::chrono::hours(480000)};
    std::vector<std::unique_ptr<Phone>> phones;
    std::map<std::string, std::size_t> sentTo;
    TaskOwner owner;
};

// Asks GStreamer's discoverer, an independent reader, how long the clip is. Each failure comes
// back as a short text instead of an exception.
std::string discoveredDuration(const Bytes& clip) {
    TemporaryFolder folder;
    const std::string path = folder.file("clip.m4a");
    QFile file(QString::fromStdString(path));
    if (!file.open(QIODevice::WriteOnly)) return "unwritable";
    file.write(reinterpret_cast<const char*>(clip.data()), static_cast<qint64>(clip.size()));
    // Closing writes out buffered bytes before the other process opens the file.
    file.close();
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(QStringLiteral("gst-discoverer-1.0"), {QString::fromStdString(path)});
    if (!process.waitForFinished(60'000) || process.exitCode() != 0) return "unreadable";
    const QString output = QString::fromUtf8(process.readAll());
    const qsizetype at = output.indexOf(QStringLiteral("Duration: "));
    // The 24 characters are "Duration: " (10) plus 14 of the time, as in 0:00:10.541678, so the
    // comparison is to the microsecond.
    return at < 0 ? "no duration" : output.mid(at, 24).trimmed().toStdString();
}

TEST_F(AreaVoiceServiceTest, ReadyIsSharedAndTheServiceIsAvailableOnceStarted) {
    Phone& a = phone("a");
    EXPECT_TRUE(a.service->available());
    ASSERT_TRUE(a.endpoint);
    EXPECT_TRUE(a.endpoint->active());
    runTask(a.service->ready());
    EXPECT_TRUE(a.errors.empty());
}

TEST_F(AreaVoiceServiceTest, AClipGoesFromItsAuthorToItsNeighboursAndOnToTheirs) {
    Phone& a = phone("a");
    Phone& b = phone("b");
    Phone& c = phone("c");
    Phone& d = phone("d");
    const Bytes clip = readAacClip("public_voice_44100_454_frames.m4a");
    const AreaPost post = published(a, clip);
    EXPECT_EQ(post.voice->blockCount(), 35);
    // No mesh runs between the phones, so the post is handed to each by hand; a service fetches
    // for posts its own device lists.
    for (Phone* each : {&b, &c, &d}) each->posts.push_back(post);
    connect(a, b, false);  // Bluetooth: blocks wait for the byte budget
    connect(a, c, true);   // the local network
    connect(c, d, true);
    const ProtocolTime started = now;
    auto atB = scope(b, false);
    const auto clipAtB = await(atB->request(post), 120s);
    ASSERT_TRUE(clipAtB);
    EXPECT_EQ(bytesOf(*clipAtB), clip);
    // 215040 bytes at 6000 a second after a burst of 12000: 34 seconds, and
    // a stall of 20 seconds when the first offer lapses mid-clip.
    EXPECT_LE(now - started, std::chrono::seconds(60));
    EXPECT_EQ(discoveredDuration(bytesOf(*clipAtB)), discoveredDuration(clip));
    auto atC = scope(c, false);
    const auto clipAtC = await(atC->request(post), 10s);
    ASSERT_TRUE(clipAtC);
    EXPECT_EQ(bytesOf(*clipAtC), clip);
    // D reaches only C, which now holds the clip.
    auto atD = scope(d, false);
    const auto clipAtD = await(atD->request(post), 10s);
    ASSERT_TRUE(clipAtD);
    EXPECT_EQ(bytesOf(*clipAtD), clip);
    // The streamed text is evaluated when the check fails, which means the list has an entry;
    // front() is not reached for an empty list.
    for (Phone* each : {&b, &c, &d}) EXPECT_TRUE(each->errors.empty()) << each->name << ": " << each->errors.front();
}

TEST_F(AreaVoiceServiceTest, AClipThatIsNoAacClipEndsItsFetchAndFreesTheSlot) {
    Phone& a = phone("a");
    Phone& b = phone("b");
    // A holds bytes that match their descriptor but no player reads.
    Bytes noise(2 * kVoiceBlock - 10);
    for (std::size_t i = 0; i < noise.size(); ++i) noise[i] = static_cast<std::uint8_t>(i * 13);
    AreaPost post = signedVoicePost(a.identity, voicePostId(1), noise, now, now + 1h);
    a.posts.push_back(post);
    b.posts.push_back(post);
    const AreaVoiceBinding held = AreaVoiceServiceProbe::binding(*a.service, post);
    // The row is written by hand because the normal way in takes a LocalAacClip, which this noise
    // cannot become. The metadata comes from A's own binding so that the store recognises the row,
    // the deadline is in whole milliseconds, and source 1 marks it as A's own clip.
    runTask(a.database->run([account = a.account, id = post.id, metadata = held.metadata(), noise,
                             deadline = std::chrono::floor<std::chrono::milliseconds>(post.deadline)
                                            .time_since_epoch()
                                            .count()](SqlDatabase& db) {
        db.prepare("INSERT INTO area_voice_cache (account, id, descriptor, deadline, received_at, bytes, source) "
                   "VALUES (?1, ?2, ?3, ?4, 0, ?5, 1)")
            .bindAll(account, id, metadata, deadline, noise)
            .run();
    }));
    connect(a, b);
    auto listening = scope(b, false);
    const auto clip = await(listening->request(post), 10s);
    EXPECT_FALSE(clip) << "the waiter is answered with nothing";
    // Blocks that arrive intact but make no clip must not hold one of the two fetch places; both
    // the service and its transfer have to let go.
    EXPECT_EQ(b.service->fetchingCount(), 0u);
    EXPECT_EQ(b.service->transfer()->downloadCount(), 0u);
    ASSERT_FALSE(b.errors.empty());
    EXPECT_EQ(b.errors.back(), "Unsupported local AAC clip");
}

TEST_F(AreaVoiceServiceTest, AutoplayAnnouncesOnlyFreshClipsOfOthersForAutoplayingScopes) {
    Phone& a = phone("a");
    Phone& b = phone("b");
    const Bytes clip = readAacClip("mono_16000_165_frames.m4a");
    const AreaPost fresh = published(a, clip);
    const AreaPost flagged = published(a, readAacClip("mono_44100_43_frames.m4a"));
    b.posts = {fresh, flagged};
    // Set before the post is delivered, so the flag is already in force when the service first
    // looks at it.
    b.flagged.insert(flagged.id);
    connect(a, b);
    std::vector<std::string> announced;
    QObject::connect(b.service.get(), &AreaVoiceService::readyClips,
                     [&announced](const AreaPost& post) { announced.push_back(post.id); });
    std::vector<std::string> announcedAtA;
    QObject::connect(a.service.get(), &AreaVoiceService::readyClips,
                     [&announcedAtA](const AreaPost& post) { announcedAtA.push_back(post.id); });
    auto autoplaying = scope(b);
    auto own = scope(a);
    b.newPost(fresh);
    b.newPost(flagged);
    a.newPost(fresh);
    pass(5s);
    EXPECT_EQ(announced, std::vector<std::string>{fresh.id});
    EXPECT_TRUE(announcedAtA.empty()) << "an own post is never fetched";
    // Stored already: returned without a fetch and never announced.
    const auto again = await(autoplaying->request(fresh), 5s);
    ASSERT_TRUE(again);
    EXPECT_EQ(announced.size(), 1u);
    // The first claim takes the clip's single playback and the second finds it gone, which keeps a
    // clip from being played twice.
    EXPECT_TRUE(runTask(b.service->claim(fresh.id, {})));
    EXPECT_FALSE(runTask(b.service->claim(fresh.id, {})));
}

TEST_F(AreaVoiceServiceTest, APreviewScopeGetsItsClipWithoutAnAnnouncement) {
    Phone& a = phone("a");
    Phone& b = phone("b");
    const AreaPost post = published(a, readAacClip("mono_16000_165_frames.m4a"));
    b.posts = {post};
    connect(a, b);
    int announcements = 0;
    QObject::connect(b.service.get(), &AreaVoiceService::readyClips, [&announcements] { ++announcements; });
    auto preview = scope(b, false);
    EXPECT_TRUE(await(preview->request(post), 5s));
    EXPECT_EQ(announcements, 0);
}

TEST_F(AreaVoiceServiceTest, RequestsAreSharedWithinAScopeGenerationAndEndWhenItLeaves) {
    Phone& a = phone("a");
    Phone& b = phone("b");
    const AreaPost post = published(a, readAacClip("mono_16000_165_frames.m4a"));
    b.posts = {post};
    auto listening = scope(b, false);
    // No neighbour yet: both requests wait for the one fetch.
    auto first = SharedResult<std::optional<LocalAacClip>>::fromTask(listening->request(post));
    auto second = SharedResult<std::optional<LocalAacClip>>::fromTask(listening->request(post));
    pass(2s);
    EXPECT_FALSE(first.isFinished());
    EXPECT_EQ(b.service->fetchingCount(), 1u);
    listening->context(false);
    drain();
    ASSERT_TRUE(first.isFinished() && second.isFinished());
    EXPECT_FALSE(first.value());
    EXPECT_FALSE(second.value());
    EXPECT_EQ(b.service->fetchingCount(), 0u) << "no other scope wanted it";
    listening->context(true);
    // Requested before the link exists, so the fetch has to pick up a neighbour that appears
    // later.
    auto third = listening->request(post);
    connect(a, b);
    EXPECT_TRUE(await(std::move(third), 30s)) << "a new request after the scope came back";
}

TEST_F(AreaVoiceServiceTest, AThirdClipWaitsForOneOfTheTwoFetches) {
    Phone& a = phone("a");
    Phone& b = phone("b");
    std::vector<AreaPost> posts;
    for (const char* name : {"mono_16000_165_frames.m4a", "mono_44100_43_frames.m4a", "mono_16000_16_frames.m4a"}) {
        // Each name is a different clip, so the three posts have different descriptors and cannot
        // share a fetch.
        posts.push_back(published(a, readAacClip(name)));
        pass(16s);  // the router's rate for ordinary posts
    }
    b.posts = posts;
    auto listening = scope(b, false);
    std::vector<SharedResult<std::optional<LocalAacClip>>> requests;
    for (const auto& post : posts) {
        requests.push_back(SharedResult<std::optional<LocalAacClip>>::fromTask(listening->request(post)));
    }
    drain();
    EXPECT_EQ(b.service->fetchingCount(), 2u);
    EXPECT_EQ(b.service->queuedCount(), 1u);
    connect(a, b);
    // The two offers of the first fetches hold the route's two places for
    // 20 seconds; the third queries again after that.
    pass(60s);
    for (const auto& request : requests) {
        EXPECT_TRUE(request.isFinished());
        if (request.isFinished()) EXPECT_TRUE(request.value());
    }
    for (const auto& error : b.errors) ADD_FAILURE() << error;
    EXPECT_EQ(b.service->fetchingCount(), 0u);
    EXPECT_EQ(b.service->queuedCount(), 0u);
    EXPECT_EQ(b.service->transfer()->downloadCount(), 0u);
}

TEST_F(AreaVoiceServiceTest, LosingPermissionRaisesTheGenerationOnceAndAnotherAccountClosesTheGate) {
    Phone& b = phone("b");
    Phone& a = phone("a");
    const AreaPost post = published(a, readAacClip("mono_16000_165_frames.m4a"));
    b.posts = {post};
    // The phones are not connected, which keeps the request open until the gate closes.
    auto listening = scope(b, false);
    auto waiting = SharedResult<std::optional<LocalAacClip>>::fromTask(listening->request(post));
    drain();
    const std::int64_t before = b.service->generation();
    // Nothing is signalled: the service has to notice the changed value itself as time passes. Two
    // seconds leave room for more than one look, which is why the generation is checked for
    // exactly one step.
    b.permitted = false;
    pass(2s);
    EXPECT_EQ(b.service->generation(), before + 1) << "once, however many refreshes follow";
    EXPECT_FALSE(b.service->available());
    ASSERT_TRUE(waiting.isFinished());
    EXPECT_FALSE(waiting.value());
    b.permitted = true;
    pass(2s);
    EXPECT_TRUE(b.service->available());
    EXPECT_EQ(b.service->fetchingCount(), 0u) << "getting it back starts nothing";

    b.account = "someone-else";
    pass(2s);
    EXPECT_FALSE(b.service->available());
    // Run without letting virtual time pass, so the refusal has to come without waiting for a
    // timer.
    EXPECT_FALSE(runTask(listening->request(post))) << "every post is refused";
    b.account = "b:" + b.identity.id();
    pass(2s);
    EXPECT_TRUE(b.service->available()) << "the account key read at construction is back";
}

TEST_F(AreaVoiceServiceTest, EachFieldOfAPostsVersionInvalidatesABinding) {
    Phone& b = phone("b");
    const MeshIdentity author = MeshIdentity::fromPrivateSeeds(Bytes(32, 50), Bytes(32, 51));
    const MeshIdentity other = MeshIdentity::fromPrivateSeeds(Bytes(32, 52), Bytes(32, 53));
    const Bytes clip = readAacClip("mono_16000_165_frames.m4a");
    const AreaPost post = signedVoicePost(author, voicePostId(1), clip, now, now + 1h);
    struct Case {
        const char* name;
        std::function<void(AreaPost&)> change;
    };
    const std::vector<Case> cases = {
        {"author id", [](AreaPost& p) { p.author.id = "someone"; }},
        {"signing key", [&](AreaPost& p) { p.author.identity->set("signing", other.publicKeys().get("signing")); }},
        {"recipient key",
         [&](AreaPost& p) { p.author.identity->set("recipient", other.publicKeys().get("recipient")); }},
        {"clip hash", [](AreaPost& p) { p.voice = AreaVoiceDescriptor::fromClip(Bytes(100, 1)); }},
        {"fast reach", [](AreaPost& p) { p.voiceFastReach = 2; }},
        {"deadline", [](AreaPost& p) { p.deadline += 1min; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        b.posts = {post};
        const AreaVoiceBinding bound = AreaVoiceServiceProbe::binding(*b.service, post);
        EXPECT_TRUE(bound.valid());
        AreaPost changed = post;
        c.change(changed);
        b.posts = {changed};
        // No time passes between the change and this check, so validity is worked out from the
        // current list and not from the last refresh. For the same reason, restoring the post
        // below makes the binding valid again.
        EXPECT_FALSE(bound.valid());
        b.posts = {post};
        EXPECT_TRUE(bound.valid());
    }
    // A post that leaves the list loses its token for good.
    pass(1s);
    const AreaVoiceBinding bound = AreaVoiceServiceProbe::binding(*b.service, post);
    EXPECT_TRUE(bound.valid());
    b.posts = {};
    // Unlike in the cases above, time passes while the post is missing, so the service sees the
    // gap. The returning post is identical, yet the old binding stays invalid.
    pass(1s);
    b.posts = {post};
    pass(1s);
    EXPECT_FALSE(bound.valid());
}

TEST_F(AreaVoiceServiceTest, AnErasureMidDownloadLeavesNothingAndTheClipIsNotFetchedAgain) {
    Phone& a = phone("a");
    Phone& b = phone("b");
    const AreaPost post = published(a, readAacClip("public_voice_44100_454_frames.m4a"));
    b.posts = {post};
    connect(a, b, false);
    auto listening = scope(b, false);
    auto waiting = SharedResult<std::optional<LocalAacClip>>::fromTask(listening->request(post));
    // At the slow link's rate about 12000 + 5 x 6000 = 42000 of the 215040 bytes can have arrived,
    // so the erasure meets a clip with some blocks stored and most still to come.
    pass(5s);
    ASSERT_GT(countRows(*b.database, "SELECT COUNT(*) FROM incoming_chunks"), 0);
    ASSERT_FALSE(waiting.isFinished());

    // A second erasure that begins meanwhile waits for the first.
    std::vector<std::string> order;
    // Both erasures are submitted before time passes, so the second really overlaps the first.
    // Their bodies just record the order; removing the clip is left to the service's part in the
    // guarded run.
    auto first = SharedResult<void>::fromTask(b.guards->run(MessageHistoryScope::publicHistoryOnly(),
                                                            [&]() -> QCoro::Task<void> {
                                                                order.push_back("first");
                                                                co_return;
                                                            }));
    auto second = SharedResult<void>::fromTask(b.guards->run(MessageHistoryScope::publicHistoryOnly(),
                                                             [&]() -> QCoro::Task<void> {
                                                                 order.push_back("second");
                                                                 co_return;
                                                             }));
    pass(2s);
    ASSERT_TRUE(first.isFinished() && second.isFinished());
    EXPECT_FALSE(first.isFailed());
    EXPECT_FALSE(second.isFailed());
    EXPECT_EQ(order, (std::vector<std::string>{"first", "second"}));
    ASSERT_TRUE(waiting.isFinished());
    EXPECT_FALSE(waiting.value());
    EXPECT_EQ(countRows(*b.database, "SELECT COUNT(*) FROM incoming_chunks"), 0);
    EXPECT_EQ(countRows(*b.database, "SELECT COUNT(*) FROM area_voice_cache"), 0);
    EXPECT_TRUE(b.service->available());
    // Retired until its deadline: neither fetched nor offered again.
    const std::size_t before = sentTo["a"];
    EXPECT_FALSE(await(listening->request(post), 5s));
    pass(30s);
    EXPECT_EQ(countRows(*b.database, "SELECT COUNT(*) FROM incoming_chunks"), 0);
    EXPECT_EQ(sentTo["a"], before) << "nothing asked for the retired clip";
}

TEST_F(AreaVoiceServiceTest, PublishesEachKeyOnce) {
    Phone& a = phone("a");
    const Bytes clip = readAacClip("mono_16000_165_frames.m4a");
    // The pointer is the key, not the integer behind it; the new pointer to another 0 further down
    // counts as a different key.
    const auto key = std::make_shared<int>(0);
    const AreaPost first = published(a, clip, key);
    const AreaPost again = published(a, clip, key);
    EXPECT_EQ(first.id, again.id);
    EXPECT_EQ(a.publications, 1);
    EXPECT_EQ(countRows(*a.database, "SELECT COUNT(*) FROM area_voice_cache WHERE source = 1"), 1);
    // A key stays bound to the text and clip it was first sent with, so reusing it for other
    // content is an error and not a second post.
    expectTaskError<StateError>(a.service->send(key, "other text", LocalAacClip::inspect(clip), {}),
                                AreaVoiceService::kChangedCapture);
    expectTaskError<StateError>(
        a.service->send(std::make_shared<int>(0), "listen", LocalAacClip::inspect(clip), [] { return false; }),
        AreaVoiceService::kSourceUnavailable);
    // Past the post's life the source is no longer retained.
    now += 3h;
    expectTaskError<StateError>(a.service->send(key, "listen", LocalAacClip::inspect(clip), {}),
                                AreaVoiceService::kNoLongerRetained);
}

TEST_F(AreaVoiceServiceTest, RefusesThe129thScope) {
    Phone& a = phone("a");
    std::vector<std::shared_ptr<AreaVoiceListeningScope>> scopes;
    // The vector keeps the scopes open; the next listen has to be refused while they are.
    for (std::size_t i = 0; i < AreaVoiceService::kMaximumScopes; ++i) scopes.push_back(a.service->listen());
    expectError<StateError>([&] { a.service->listen(); }, AreaVoiceService::kListenerUnavailable);
    // Closing gives the place back at once, without time passing, even though the vector still
    // holds the closed scope.
    scopes.back()->close();
    EXPECT_NO_THROW(a.service->listen());
}

TEST_F(AreaVoiceServiceTest, AfterCloseNothingIsFetchedListenedToOrPublished) {
    Phone& a = phone("a");
    Phone& b = phone("b");
    const Bytes clip = readAacClip("mono_16000_165_frames.m4a");
    const AreaPost post = published(a, clip);
    b.posts = {post};
    connect(a, b);
    auto listening = scope(b, false);
    runTask(b.service->onClose());
    EXPECT_TRUE(listening->closed()) << "close closes every open scope";
    // Goes to the service directly, past the closed scope. A request after closing is answered
    // with nothing, while listening and sending raise errors.
    EXPECT_FALSE(runTask(b.service->request(listening, post)));
    expectError<StateError>([&] { b.service->listen(); }, AreaVoiceService::kListenerUnavailable);
    expectTaskError<StateError>(b.service->send(std::make_shared<int>(0), "listen", LocalAacClip::inspect(clip), {}),
                                AreaVoiceService::kSourceUnavailable);
    EXPECT_FALSE(b.endpoint) << "the endpoint is detached";
}

}  // namespace
}  // namespace ulvox::test
