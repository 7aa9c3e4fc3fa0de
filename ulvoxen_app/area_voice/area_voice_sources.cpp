/*
 * Publishes the device's own clips once per caller key and writes each into the store as it goes
 * out. send() finds or creates the source for a key, starts publish() as work owned by the host,
 * and lets later callers with that key await the same shared result. publish() hands the host an
 * admit callback, and that callback runs admitOwn(), which parses the signed frame and passes the
 * clip to the store. Sources are held by pointer, so a raw Source* stays good while the vector
 * grows; dropExpired() keeps those with a publication in flight for the same reason.
 */
#include "ulvoxen_app/area_voice/area_voice_sources.h"

#include <algorithm>
#include <utility>

#include <QCoroTask>

#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/iso_time.h"
#include "ulvox_protocol/mesh/mesh_wire.h"
#include "ulvoxen_app/area_voice/area_voice_binding.h"
#include "ulvoxen_app/area_voice/area_voice_store.h"
#include "ulvoxen_app/kernel/errors/app_errors.h"

namespace ulvox {

AreaVoiceSources::AreaVoiceSources(AreaVoiceSourceHost& host) : m_host(host) {}

AreaVoiceSources::~AreaVoiceSources() = default;

// Once published, a source lives exactly as long as its post. Before that it gets 10800 seconds
// from creation, so one created at 12:00 without a post expires at 15:00.
ProtocolTime AreaVoiceSources::expiryOf(const Source& source) {
    return source.post ? source.post->deadline : source.createdAt + kUnpublishedLifetime;
}

// A source whose expiry equals the present moment is dropped too. An unfinished publication holds
// its source back whatever its age, because publish() still works with the pointer.
void AreaVoiceSources::dropExpired() {
    const ProtocolTime now = m_host.now();
    std::erase_if(m_sources, [now](const std::unique_ptr<Source>& source) {
        return !(source->publishing && !source->publishing->isFinished()) && expiryOf(*source) <= now;
    });
}

QCoro::Task<AreaPost> AreaVoiceSources::send(std::shared_ptr<const void> key, std::string text, LocalAacClip clip,
                                             std::function<bool()> check) {
    auto found = std::find_if(m_sources.begin(), m_sources.end(),
                              [&key](const auto& source) { return source->key == key; });
    if (found == m_sources.end()) {
        // Finished publications no longer count towards the limit of two, but their sources still
        // fill the 128 places until they expire or are cleared. A known key skips both limits.
        const auto publishing = std::count_if(m_sources.begin(), m_sources.end(), [](const auto& source) {
            return source->publishing && !source->publishing->isFinished();
        });
        if (m_sources.size() >= kMaximumSources || static_cast<std::size_t>(publishing) >= kMaximumPublishing) {
            throw IncomingFileCapacityReached();
        }
        const AreaVoiceDescriptor descriptor = AreaVoiceDescriptor::fromClip(clip.bytes());
        m_sources.push_back(std::make_unique<Source>(Source{key, m_host.newVoiceId(), text, descriptor, clip,
                                                            m_host.now(), std::nullopt, m_host.generation(),
                                                            std::nullopt}));
        found = std::prev(m_sources.end());
    }
    Source* source = found->get();
    // A key stays tied to its first clip and text. A freshly added source passes trivially; for a
    // known key, another file hash or text is refused rather than answered with the earlier post.
    if (AreaVoiceDescriptor::fromClip(clip.bytes()).fileHash() != source->descriptor.fileHash() ||
        text != source->text) {
        throw StateError(kChangedCapture);
    }
    // The id and generation are copied so that purpose can still be asked after the source itself
    // has gone. It turns false once the host closes, its generation moves on or the id is retired.
    const std::string sourceId = source->id;
    const std::int64_t sourceGeneration = source->generation;
    AreaVoiceSourceHost* host = &m_host;
    std::function<bool()> purpose = [host, sourceId, sourceGeneration] {
        return host->open() && host->generation() == sourceGeneration && !host->retired(sourceId);
    };
    if (!purpose() || !m_host.canPublish() || (check && !check())) throw StateError(kSourceUnavailable);
    // A source can outlast its post's deadline until the next dropExpired(), so the deadline is
    // tested here again. An expired post is reported as no longer retained and is not published
    // anew.
    if (source->post) {
        if (source->post->deadline > m_host.now()) co_return AreaPost(*source->post);
        throw StateError(kNoLongerRetained);
    }
    // With no post set, a finished publication is one that failed, so the same source is tried
    // again under its first voice id.
    if (!source->publishing || source->publishing->isFinished()) {
        const SharedResult<AreaPost> publishing;
        source->publishing = publishing;
        // The lambda captures nothing and takes its state as parameters, which are copied into the
        // coroutine frame. Captures would die with the temporary lambda while the coroutine is
        // suspended.
        const bool started = m_host.own(
            [](AreaVoiceSources* self, Source* forSource, SharedResult<AreaPost> into, std::function<bool()> forPurpose,
               std::function<bool()> forCheck) -> QCoro::Task<void> {
                try {
                    auto publishingPost = self->publish(forSource, std::move(forPurpose), std::move(forCheck));
                    AreaPost post = co_await publishingPost;
                    into.complete(std::move(post));
                } catch (...) {
                    // The failure goes to the callers awaiting the shared result and, rethrown, to
                    // the host that owns the work.
                    into.fail(std::current_exception());
                    throw;
                }
            }(this, source, publishing, purpose, check),
            "area voice publication");
        // Work that was refused never completes the result, so it is failed here; otherwise those
        // awaiting it would wait forever.
        if (!started) publishing.fail(std::make_exception_ptr(StateError(kSourceUnavailable)));
    }
    const SharedResult<AreaPost> publishing = *source->publishing;
    AreaPost post = co_await publishing;
    co_return post;
}

QCoro::Task<AreaPost> AreaVoiceSources::publish(Source* source, std::function<bool()> purpose,
                                                std::function<bool()> check) {
    // The source stays among the sources while its publication is in flight
    // (the upkeep keeps it); close and erasures wait for the publication
    // before they clear them.
    const std::string id = source->id;
    const std::string text = source->text;
    const AreaVoiceDescriptor descriptor = source->descriptor;
    const LocalAacClip clip = source->clip;
    AreaVoiceSourceHost* host = &m_host;
    // Admission is stricter than purpose: it also needs canPublish() and the caller's own check.
    // The host receives purpose alone as its check for the rest of the publication.
    std::function<bool()> admission = [host, purpose, check] {
        return purpose() && host->canPublish() && (!check || check());
    };
    std::function<QCoro::Task<void>(std::string, std::string)> admit =
        [this, clip, admission](std::string postId, std::string frameText) {
            return admitOwn(std::move(postId), std::move(frameText), clip, admission);
        };
    auto publishing = m_host.publishOnce(id, text, descriptor, std::move(admit), purpose);
    AreaPost post = co_await publishing;
    // The pointer is looked up by address before it is used, so the post is recorded only on a
    // source that is still held.
    for (const auto& present : m_sources) {
        if (present.get() == source) {
            source->post = post;
            break;
        }
    }
    m_host.schedulePrune(post.deadline);
    co_return post;
}

QCoro::Task<void> AreaVoiceSources::admitOwn(std::string postId, std::string frameText, LocalAacClip clip,
                                             std::function<bool()> check) {
    const ValueMap frame = MeshWire::restore(frameText);
    const ValueMap body = MeshWire::body(frame);
    const Value* deadlineText = frame.find("_localDeadline");
    // A missing, non-text or unreadable deadline leaves this empty, and the frame is refused
    // before anything is marked as admitting.
    std::optional<ProtocolTime> deadline =
        deadlineText && deadlineText->text() ? parseIsoTime(*deadlineText->text()) : std::nullopt;
    if (!deadline) throw FormatError("Invalid public voice frame");
    const AreaPost post = AreaPost::parse(body, m_host.now(), *deadline);
    m_admitting.insert(postId);
    // Erasing by iterator takes out a single entry. Erasing by value would take out every equal
    // id, and admitting() would turn false while another admission of the same post still runs.
    const auto leave = [this, &postId] {
        if (const auto found = m_admitting.find(postId); found != m_admitting.end()) m_admitting.erase(found);
    };
    try {
        auto admitting = m_host.store().admitSource(m_host.binding(post), std::move(clip), std::move(frameText), check);
        co_await admitting;
    } catch (...) {
        leave();
        throw;
    }
    leave();
}

}  // namespace ulvox
