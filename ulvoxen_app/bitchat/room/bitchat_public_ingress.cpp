/*
 * Takes received public frames, works out who sent them, and stores the admitted ones in the
 * history. receive handles one frame at a time: the channel turns it into an event, and
 * persistSteps then filters repeats, inspects media, finds the sender's key, asks m_admit and
 * writes. The channel reaches back into keys, current and reject through weak pointers. The steps
 * share one latching check, current(), and ask it again after their waits, because the ingress can
 * retire while they are suspended. close retires first and then waits for the running receive and
 * the channel.
 */
#include "ulvoxen_app/bitchat/room/bitchat_public_ingress.h"

#include <algorithm>
#include <cctype>
#include <exception>
#include <string_view>
#include <utility>

#include "ulvox_protocol/bitchat/bitchat_media.h"
#include "ulvox_protocol/crypto.h"
#include "ulvox_protocol/encoding.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_transport/bitchat/bitchat_log.h"
#include "ulvox_transport/bitchat/bitchat_persona.h"
#include "ulvoxen_app/bitchat/history/bitchat_media_history.h"
#include "ulvoxen_app/files/attachments/attachment_source.h"
#include "ulvoxen_app/kernel/errors/app_errors.h"
#include "ulvoxen_app/storage/history/database_service.h"

namespace ulvox::bitchat {

namespace {

// The letters are taken as unsigned char because std::tolower is undefined for negative values
// other than EOF, which bytes above 127 can become as plain char. "Audio/MP4" comes out as
// "audio/mp4".
std::string lowerCase(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char letter) { return static_cast<char>(std::tolower(letter)); });
    return text;
}

// An empty function answers false too, so an ingress created without radioCurrent retires at its
// first check.
bool answers(const std::function<bool()>& check) {
    try {
        return check && check();
    } catch (...) {
        // A check that fails says the work is over.
        return false;
    }
}

}  // namespace

// What one stored event holds beyond its own steps: the author's key read
// and the prepared media, retired whatever the outcome, and whether the
// event turned out to carry an image.
struct BitchatPublicIngress::Persisting {
    // Stays null for an announce, which brings its own key.
    std::shared_ptr<BitchatPublicKeyRead> keyRead;
    std::shared_ptr<PreparedBitchatFile> prepared;
    // Once set, the event's check also requires m_images to be current.
    bool image = false;
};

std::shared_ptr<BitchatPublicIngress> BitchatPublicIngress::create(
    std::string account, Admit admit, std::function<bool()> radioCurrent,
    std::shared_ptr<BitchatIngressDiagnostics> diagnostics, PrivateKeys privateKeys, BitchatHistoryStore& history,
    BitchatMediaOptimizer imagePreparer, std::function<bool()> canUseImages,
    std::shared_ptr<const BitchatPersonaSnapshot> snapshot, std::shared_ptr<BitchatPublicCache> roomCache,
    std::shared_ptr<BitchatPersona> persona, BitchatMediaOptimizer voicePreparer) {
    // The history must belong to the same account and persona as the snapshot; otherwise events
    // would be filed under another identity. This has to run before the moves below, which empty
    // account and hand away the pointers tested here.
    if (!snapshot || !persona || persona->snapshot() != snapshot || history.account() != account ||
        history.persona() != hexEncode(snapshot->peerId) || !roomCache || !diagnostics || !admit) {
        throw ArgumentError(kOriginalJournal);
    }
    std::shared_ptr<BitchatPublicIngress> self(new BitchatPublicIngress());
    self->m_account = std::move(account);
    self->m_admit = std::move(admit);
    self->m_radioCurrent = std::move(radioCurrent);
    self->m_diagnostics = std::move(diagnostics);
    self->m_privateKeys = std::move(privateKeys);
    // Held as a plain pointer, like the database below, so the history store must outlive the
    // ingress.
    self->m_history = &history;
    self->m_imagePreparer = std::move(imagePreparer);
    self->m_voicePreparer = std::move(voicePreparer);
    self->m_images = std::make_shared<SocialProfileAction>(std::move(canUseImages));
    self->m_roomCache = std::move(roomCache);

    // The ingress owns the cache and the channel, and both receive these callbacks. A strong
    // pointer in them would form a cycle that keeps all three alive.
    const std::weak_ptr<BitchatPublicIngress> weak = self;
    auto ingressCurrent = [weak] {
        const auto ingress = weak.lock();
        return ingress && ingress->current();
    };
    DatabaseService* database = &history.database();
    self->m_cache = BitchatPublicCache::create([database] { return database->incomingFileNow(); }, ingressCurrent);
    self->m_channel = BitchatPublicChannel::create(
        ingressCurrent, [] { return false; },
        [weak](Bytes peerId) -> QCoro::Task<std::shared_ptr<BitchatPublicKeyRead>> {
            // The strong pointer stays in the coroutine's frame, so the ingress lives until this
            // key read has finished.
            const auto ingress = weak.lock();
            if (!ingress) throw StateError(kRetired);
            QCoro::Task<std::shared_ptr<BitchatPublicKeyRead>> task = ingress->keys(std::move(peerId));
            co_return co_await std::move(task);
        },
        std::move(snapshot), std::move(persona),
        [weak](BitchatIngressRejection rejection) {
            if (const auto ingress = weak.lock()) ingress->reject(rejection);
        });
    return self;
}

bool BitchatPublicIngress::current() {
    if (m_retired) return false;
    if (m_checking) {
        // Asked again from inside its own evaluation.
        retire();
        return false;
    }
    m_checking = true;
    bool ok = answers(m_radioCurrent);
    m_checking = false;
    // m_retired is read again because the radio check may itself have retired the ingress,
    // directly or by asking current() a second time. Either cache being retired ends the ingress
    // as well.
    ok = ok && !m_retired && !m_cache->retired() && !m_roomCache->retired();
    if (!ok) retire();
    return ok;
}

void BitchatPublicIngress::check() {
    if (!current()) throw StateError(kRetired);
}

void BitchatPublicIngress::reject(BitchatIngressRejection rejection) {
    // Rejections that arrive after the ingress has ended are not counted. Asking current() here
    // can itself retire the ingress.
    if (current()) m_diagnostics->reject(rejection);
}

std::vector<std::string> BitchatPublicIngress::retainedHintAuthors() { return m_cache->retainedHintAuthors(); }

void BitchatPublicIngress::retire() {
    if (m_retired) return;
    // Set before the cache and the channel are told, so a callback from them that reaches retire
    // again returns at once.
    m_retired = true;
    m_cache->retire();
    if (m_channel) m_channel->close();
}

SharedResult<void> BitchatPublicIngress::close() {
    if (m_closing) return *m_closing;
    SharedResult<void> result;
    // Kept before runClose starts, so later calls share one result and the waiting is done once.
    m_closing = result;
    retire();
    runClose(shared_from_this(), result);
    return result;
}

QCoro::Task<void> BitchatPublicIngress::runClose(std::shared_ptr<BitchatPublicIngress> self,
                                                 SharedResult<void> result) {
    std::exception_ptr first;
    // Each receive takes its own entry out before it completes it.
    while (!self->m_inFlight.empty()) {
        // Copied out of the map, because receive erases the entry before completing it and a
        // reference would then dangle.
        const SharedResult<void> running = self->m_inFlight.begin()->second;
        try {
            co_await running;
        } catch (...) {
            // Only the first error is kept, and the waiting goes on, so one failure does not leave
            // the channel's close unawaited.
            if (!first) first = std::current_exception();
        }
    }
    try {
        // retire() has already asked the channel to close; this call obtains a result to wait on.
        const SharedResult<void> channelClosed = self->m_channel->close();
        co_await channelClosed;
    } catch (...) {
        if (!first) first = std::current_exception();
    }
    if (first) {
        result.fail(first);
    } else {
        result.complete();
    }
}

QCoro::Task<bool> BitchatPublicIngress::receive(BitchatFrame frame, std::int64_t nowMilliseconds,
                                                std::function<bool()> purpose) {
    const std::shared_ptr<BitchatPublicIngress> self = shared_from_this();
    // A second receive is refused, not queued: the caller must wait for the first to end. A
    // retired ingress throws the same kStillOwned.
    if (self->m_busy || self->m_retired) throw StateError(kStillOwned);
    self->m_busy = true;
    const std::uint64_t id = self->m_nextReceive++;
    const SharedResult<void> ended;
    self->m_inFlight.emplace(id, ended);
    std::exception_ptr error;
    bool answer = false;
    try {
        self->check();
        QCoro::Task<std::optional<BitchatPublicEvent>> receiving =
            self->m_channel->receive(std::move(frame), nowMilliseconds, purpose, purpose);
        std::optional<BitchatPublicEvent> event = co_await std::move(receiving);
        // The ingress may have retired while the channel worked on the frame; the event is then
        // abandoned before anything is stored.
        self->check();
        if (event) {
            QCoro::Task<bool> storing = self->persist(std::move(*event));
            answer = co_await std::move(storing);
            // Retirement after the write still ends in StateError, so a caller must not take the
            // exception as proof that nothing was stored.
            self->check();
        }
    } catch (...) {
        error = std::current_exception();
        answer = false;
    }
    // m_busy and the map entry go before ended completes. A waiter resumed by the completion then
    // sees the receive as gone, and runClose's loop can end instead of awaiting the same result
    // again. The error is rethrown last, so these steps run on failure too.
    self->m_busy = false;
    self->m_inFlight.erase(id);
    ended.complete();
    if (error) std::rethrow_exception(error);
    co_return answer;
}

// Finds a sender's keys, for the channel as well as for persistSteps. The private source is asked
// first, and the ingress's own cache only when that source is current but has no keys.
QCoro::Task<std::shared_ptr<BitchatPublicKeyRead>> BitchatPublicIngress::keys(Bytes peerId) {
    const std::shared_ptr<BitchatPublicIngress> self = shared_from_this();
    self->check();
    std::shared_ptr<BitchatPublicKeyRead> first;
    if (self->m_privateKeys) {
        QCoro::Task<std::shared_ptr<BitchatPublicKeyRead>> reading = self->m_privateKeys(peerId);
        first = co_await std::move(reading);
    } else {
        // With no private source, an empty read that is always current takes its place, which
        // sends the search on to the cache.
        first = std::make_shared<BitchatPublicKeyRead>(nullptr, [] { return true; });
    }
    self->check();
    // A private read that is null or has ended yields a read that is not current. It does not fall
    // back to the cache, so cached keys cannot replace a private answer that was just withdrawn.
    if (!first || !first->current()) {
        co_return std::make_shared<BitchatPublicKeyRead>(nullptr, [] { return false; });
    }
    std::shared_ptr<BitchatPublicKeys> found = first->keys();
    std::shared_ptr<BitchatPublicKeyRead> cached;
    if (!found) {
        cached = self->m_cache->lookup(peerId);
        found = cached->keys();
    }
    const std::weak_ptr<BitchatPublicIngress> weak = self;
    // The answer lasts only as long as every source it was drawn from. The ingress is asked at
    // both ends because the checks in between may retire it.
    std::function<bool()> readCurrent = [weak, first, cached] {
        const auto ingress = weak.lock();
        return ingress && ingress->current() && first->current() && (!cached || cached->current()) &&
               ingress->current();
    };
    std::shared_ptr<BitchatPublicKeys> answer;
    if (found) {
        // The keys also carry the found keys' own check, so they can end while the read around
        // them is still current.
        answer = std::make_shared<BitchatPublicKeys>([readCurrent, found] { return readCurrent() && found->current(); },
                                                     found->noiseKey(), found->signingKey());
    }
    // When neither source has keys, the read is current but holds null, and persistSteps drops the
    // event as senderKeysGone.
    co_return std::make_shared<BitchatPublicKeyRead>(std::move(answer), std::move(readCurrent));
}

// Runs persistSteps and holds any error back until the prepared media and the key read are
// retired, so stored, dropped and failed events all release them.
QCoro::Task<bool> BitchatPublicIngress::persist(BitchatPublicEvent event) {
    const std::shared_ptr<BitchatPublicIngress> self = shared_from_this();
    const auto state = std::make_shared<Persisting>();
    std::exception_ptr error;
    bool answer = false;
    try {
        QCoro::Task<bool> steps = self->persistSteps(std::move(event), state);
        answer = co_await std::move(steps);
    } catch (...) {
        error = std::current_exception();
    }
    if (state->prepared) state->prepared->retire();
    if (state->keyRead) state->keyRead->retire();
    if (error) std::rethrow_exception(error);
    co_return answer;
}

QCoro::Task<bool> BitchatPublicIngress::persistSteps(BitchatPublicEvent event, std::shared_ptr<Persisting> state) {
    const std::shared_ptr<BitchatPublicIngress> self = shared_from_this();
    const std::weak_ptr<BitchatPublicIngress> weak = self;
    const std::shared_ptr<BitchatPublicScope> scope = event.scope;
    // The prepared media keep this check as their purpose, and the state
    // keeps the prepared media: the check holds the state weakly, so the
    // two do not keep each other alive. The state lives as long as the
    // persisting does; past it the event is no longer current.
    const std::weak_ptr<Persisting> weakState = state;
    // Conditions join as the steps advance: keyRead counts once it has been read, and m_images
    // once the event is known to be an image. The ingress is asked again at the end because the
    // checks before it may have retired it.
    const std::function<bool()> verified = [weak, scope, weakState] {
        const auto ingress = weak.lock();
        const auto held = weakState.lock();
        if (!ingress || !ingress->current() || !held) return false;
        if (!scope || !scope->current()) return false;
        if (held->keyRead && !held->keyRead->current()) return false;
        if (held->image && !ingress->m_images->current()) return false;
        return ingress->current();
    };
    const auto requireVerified = [&verified] {
        if (!verified()) throw StateError(kEventRetired);
    };
    const bool isFile = event.kind == BitchatPublicKind::file;
    const bool content = event.kind == BitchatPublicKind::message || isFile;

    // Logs the reason and returns false, so a step can log and end in a single co_return.
    const auto drop = [&event](std::string_view reason) {
        logBitchatPublicDrop(reason, event.frame);
        return false;
    };
    requireVerified();
    // Repeats are dropped here, before the costlier inspection, key read and admission. Every kind
    // is looked up in the ingress's cache but only messages and files in the room's, matching what
    // settle remembers.
    if (self->m_cache->seen(event)) co_return drop("seenByIngress");
    if (content && self->m_roomCache->seen(event)) co_return drop("seenByRoom");
    // Later code dereferences event.text for messages and relies on this test.
    if (event.kind == BitchatPublicKind::message && (!event.text || event.text->empty())) co_return drop("emptyText");

    if (isFile) {
        if (!event.file) co_return false;
        self->m_diagnostics->file();
        // A missing type becomes an empty string, takes the non-image branch and is refused there
        // as mediaMime if its length is right.
        const std::string mime = lowerCase(event.file->mimeType().value_or(std::string()));
        // Searching backwards from position 0 makes this a prefix test: "image/png" matches,
        // "x-image/png" does not.
        if (mime.rfind("image/", 0) == 0) {
            state->image = true;
            if (!self->m_images->current()) {
                self->reject(BitchatIngressRejection::imagePurpose);
                co_return false;
            }
            // Only FormatError counts as a bad container; other exceptions leave through persist
            // and fail the receive.
            try {
                (void)BitchatImageClip::inspectFile(*event.file);
            } catch (const FormatError&) {
                self->reject(BitchatIngressRejection::imageContainer);
                co_return false;
            }
        } else {
            self->m_diagnostics->audioHeader(event.file->content());
            // The size the file reports must equal the bytes it holds: 5000 reported with 4096
            // present is refused.
            if (event.file->size() != static_cast<std::int64_t>(event.file->content().size())) {
                self->reject(BitchatIngressRejection::mediaLength);
                co_return false;
            }
            if (mime != "audio/mp4" && mime != "audio/m4a" && mime != "audio/aac") {
                self->reject(BitchatIngressRejection::mediaMime);
                co_return false;
            }
            try {
                (void)BitchatVoiceClip::inspectFile(*event.file);
            } catch (const FormatError&) {
                self->reject(BitchatIngressRejection::aacContainer);
                co_return false;
            }
        }
    }

    Bytes noiseKey;
    if (event.kind == BitchatPublicKind::announce) {
        if (!event.announcement) co_return false;
        noiseKey = Bytes(event.announcement->noiseKey().begin(), event.announcement->noiseKey().end());
    } else {
        const ByteView sender = event.frame.sender();
        QCoro::Task<std::shared_ptr<BitchatPublicKeyRead>> reading = self->keys(Bytes(sender.begin(), sender.end()));
        // Kept in the state so that from here on verified() also fails when this key read ends,
        // and so that persist can retire it.
        state->keyRead = co_await std::move(reading);
        requireVerified();
        if (!state->keyRead || !state->keyRead->keys()) co_return drop("senderKeysGone");
        noiseKey = state->keyRead->keys()->noiseKey();
    }
    // The 32-byte hash gives 64 hex characters. Peer rows are looked up by this value, while
    // author below comes from the frame's sender field.
    const std::string fingerprint = hexEncode(crypto::sha256(noiseKey));

    // An empty answer is a refusal. Otherwise the answer is itself a check, asked again up to the
    // end of settle, so admission can be withdrawn while the event is being stored.
    QCoro::Task<std::optional<Admission>> admitting = self->m_admit(event, fingerprint);
    const std::optional<Admission> admitted = co_await std::move(admitting);
    if (!admitted) {
        if (isFile) self->reject(BitchatIngressRejection::policyOrQuota);
        co_return drop("notAdmitted");
    }
    const Admission admission = *admitted;
    // Captures by value because it is handed on to the history and to media preparation.
    // verified() is asked on both sides because running the admission check may itself end the
    // event.
    const BitchatHistoryPurpose commit = [verified, admission] {
        return verified() && answers(admission) && verified();
    };
    const auto requireCommit = [&commit] {
        if (!commit()) throw StateError(kAdmissionRetired);
    };
    // An admission that has ended already is a plain drop; the same finding after a later wait
    // throws kAdmissionRetired.
    if (!commit()) co_return drop("admissionEnded");
    // What follows a stored event, whatever its kind.
    const auto settle = [&](bool answer) {
        requireCommit();
        if (content) {
            self->m_roomCache->remember(event);
            requireCommit();
        }
        const bool taken = self->m_cache->remember(event);
        self->check();
        // The cache may decline the event, or admission or image use may have ended meanwhile. The
        // event is then reported as not taken, though nothing here undoes the history write.
        if (!taken || !answers(admission) || (state->image && !self->m_images->current())) {
            if (answer) drop("notKept");
            answer = false;
        }
        if (answer && isFile) self->m_diagnostics->accepted();
        return answer;
    };

    BitchatHistoryStore& history = *self->m_history;
    const std::string author = hexEncode(event.frame.sender());
    const std::string identity = BitchatPublicCache::identity(event);
    if (event.kind == BitchatPublicKind::message) {
        // The author's row and the text in one transaction.
        const SharedResult<BitchatPublicArrival> recording =
            history.recordPublicOfPeer(fingerprint, author, *event.text, commit, identity);
        const BitchatPublicArrival arrival = co_await recording;
        requireCommit();
        // Leaves without settle, so neither cache remembers a blocked author's message. Any other
        // outcome goes through settle, and only recorded can answer true.
        if (arrival == BitchatPublicArrival::blockedAuthor) co_return drop("blockedAuthor");
        co_return settle(arrival == BitchatPublicArrival::recorded);
    }
    std::optional<SqlRow> row;
    try {
        const SharedResult<std::optional<SqlRow>> reading = history.peer(fingerprint, commit);
        row = co_await reading;
    } catch (...) {
        if (isFile) self->reject(BitchatIngressRejection::history);
        throw;
    }
    requireCommit();
    // A peer without a row counts as not blocked and gets an empty nickname. A blocked sender's
    // file is counted under the same reason as one that was not admitted.
    if (row && row->get("blocked").isFlagSet()) {
        if (isFile) self->reject(BitchatIngressRejection::policyOrQuota);
        co_return false;
    }
    const std::string nickname = row ? row->get("nickname").optionalText().value_or(std::string()) : std::string();

    bool answer = false;
    switch (event.kind) {
        case BitchatPublicKind::announce: {
            // The announcement was tested for null where its key was taken.
            const SharedResult<void> saving = history.savePeer(commit, event.announcement->nickname(), fingerprint);
            co_await saving;
            answer = true;
            break;
        }
        case BitchatPublicKind::message:
            // Recorded with the author's row above.
            break;
        case BitchatPublicKind::file: {
            const Bytes bytes(event.file->content().begin(), event.file->content().end());
            if (state->image) {
                auto source = std::make_shared<NamedMemoryFile>(bytes, event.file->fileName().value_or("image.jpg"));
                std::shared_ptr<PreparedBitchatImage> image;
                try {
                    QCoro::Task<std::shared_ptr<PreparedBitchatImage>> preparing = PreparedBitchatImage::prepare(
                        commit, event.file->fileName().value_or("image.jpg"), self->m_imagePreparer, source);
                    image = co_await std::move(preparing);
                } catch (const ImagePreparationException&) {
                    // If the event ended during preparation, the failure says nothing about the
                    // image, so it is raised as a retirement and not counted as a rejection.
                    if (!verified()) throw StateError(kEventRetired);
                    self->reject(BitchatIngressRejection::imagePreparation);
                    co_return false;
                }
                // Stored before the next check, so persist retires the prepared image even if that
                // check throws.
                state->prepared = image;
                if (!commit()) throw StateError(kImageRetired);
                try {
                    const SharedResult<bool> recording = BitchatImageHistory::recordPublicImage(
                        history, author, commit, identity, image, nickname, true);
                    answer = co_await recording;
                } catch (...) {
                    // A history failure is counted and passed on as an error, whereas a failed
                    // preparation ends quietly with false.
                    self->reject(BitchatIngressRejection::history);
                    throw;
                }
            } else {
                auto source = std::make_shared<NamedMemoryFile>(bytes, event.file->fileName().value_or("voice.m4a"));
                std::shared_ptr<PreparedBitchatVoice> voice;
                try {
                    QCoro::Task<std::shared_ptr<PreparedBitchatVoice>> preparing = PreparedBitchatVoice::prepare(
                        commit, event.file->fileName().value_or("voice.m4a"), self->m_voicePreparer, source);
                    voice = co_await std::move(preparing);
                } catch (const AudioPreparationException&) {
                    // The same distinction as for images: an ended event throws, and only a
                    // failure on a live one counts as audioPreparation.
                    if (!verified()) throw StateError(kEventRetired);
                    self->reject(BitchatIngressRejection::audioPreparation);
                    co_return false;
                }
                // Handed to the state first, so a throw from the check or the recording still gets
                // the voice retired.
                state->prepared = voice;
                if (!commit()) throw StateError(kVoiceRetired);
                try {
                    const SharedResult<bool> recording = BitchatMediaHistory::recordPublicVoice(
                        history, author, commit, identity, nickname, voice, true);
                    answer = co_await recording;
                } catch (...) {
                    self->reject(BitchatIngressRejection::history);
                    throw;
                }
            }
            break;
        }
        // Nothing is written for a leave, yet settle still remembers it in the ingress's cache.
        case BitchatPublicKind::leave:
            answer = false;
            break;
    }
    co_return settle(answer);
}

}  // namespace ulvox::bitchat
