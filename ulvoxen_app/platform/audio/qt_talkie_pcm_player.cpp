/*
 * Answers the talkie PCM channel by writing 16-bit samples straight into the sink's QIODevice. A
 * call passes from the channel handler through handle to answer, which checks the method name,
 * then the owner, then whether an output is held. The owner, the sink and its device are set by a
 * successful open and cleared together by release, on close or destruction. A write takes only
 * what the sink has room for now, so the caller must offer the rest again.
 */
#include "ulvoxen_app/platform/audio/qt_talkie_pcm_player.h"

#include <algorithm>
#include <utility>

#include <QAudioDevice>
#include <QAudioFormat>
#include <QAudioSink>
#include <QCoroTask>
#include <QIODevice>
#include <QMediaDevices>

#include "ulvoxen_app/kernel/platform/platform_channels.h"
#include "ulvoxen_app/media/talkie/talkie_pcm_output.h"

namespace ulvox {
namespace {

constexpr const char* kChannel = kTalkiePcmChannel;

[[noreturn]] void invalidArguments(const std::string& method) {
    throw PlatformException("invalid-arguments", "Invalid arguments for " + method);
}

const std::string& ownerOf(const std::string& method, const Value& arguments) {
    const auto* map = arguments.map();
    const auto* owner = map ? map->get("owner").text() : nullptr;
    if (owner == nullptr || owner->empty()) invalidArguments(method);
    return *owner;
}

}  // namespace

QtTalkiePcmPlayer::QtTalkiePcmPlayer() = default;

QtTalkiePcmPlayer::~QtTalkiePcmPlayer() { release(); }

void QtTalkiePcmPlayer::install(PlatformChannels& channels) {
    channels.setNativeHandler(kChannel, [this](std::string method, Value arguments) {
        return handle(std::move(method), std::move(arguments));
    });
}

// The coroutine holds both arguments by value, so the references that answer takes stay valid; an
// exception from answer reaches the caller through the task.
QCoro::Task<Value> QtTalkiePcmPlayer::handle(std::string method, Value arguments) {
    co_return answer(method, arguments);
}

Value QtTalkiePcmPlayer::answer(const std::string& method, const Value& arguments) {
    // The name is checked before the owner, so an unknown method counts as a missing
    // implementation even when its arguments are wrong too.
    if (method != "open" && method != "write" && method != "finish" && method != "close") {
        throw MissingPluginException(kChannel, method);
    }
    const std::string& owner = ownerOf(method, arguments);
    if (method == "open") {
        // A repeated open by the holder is true again and leaves the running sink untouched.
        if (m_owner) return Value(*m_owner == owner && m_sink != nullptr);
        QAudioFormat format;
        format.setSampleRate(16000);
        format.setChannelCount(1);
        format.setSampleFormat(QAudioFormat::Int16);
        const QAudioDevice device = QMediaDevices::defaultAudioOutput();
        if (device.isNull() || !device.isFormatSupported(format)) return Value(false);
        m_sink = std::make_unique<QAudioSink>(device, format);
        m_sink->setBufferSize(kBufferBytes);
        m_device = m_sink->start();
        if (m_device == nullptr) {
            m_sink.reset();
            return Value(false);
        }
        // Recorded only once start has given a device, so a failed open leaves the player free for
        // the next owner.
        m_owner = owner;
        return Value(true);
    }
    if (method == "close") {
        if (m_owner == owner) release();
        return Value(true);
    }
    if (m_owner != owner || !m_sink || m_device == nullptr) {
        // The map is there, as ownerOf has just found the owner in it. A write without bytes is an
        // argument error even when the caller holds nothing.
        if (method == "write" && !arguments.map()->get("pcm").bytes()) invalidArguments(method);
        return method == "write" ? Value(std::int64_t{0}) : Value(false);
    }
    if (method == "finish") return Value(true);
    const auto* pcm = arguments.map()->get("pcm").bytes();
    if (pcm == nullptr || pcm->empty() || pcm->size() % 2 != 0) invalidArguments(method);
    // Rounded down to whole samples: 641 free bytes offer 640, which is 320 samples.
    const auto free = static_cast<std::size_t>(std::max<qsizetype>(m_sink->bytesFree(), 0)) / 2 * 2;
    const auto offered = std::min(free, pcm->size());
    if (offered == 0) return Value(std::int64_t{0});
    const auto written = m_device->write(reinterpret_cast<const char*>(pcm->data()), static_cast<qint64>(offered));
    // QIODevice reports a failed write as -1, which counts as no samples taken.
    return Value(static_cast<std::int64_t>(std::max<qint64>(written, 0) / 2));
}

void QtTalkiePcmPlayer::release() {
    m_owner.reset();
    // The device belongs to the sink, so the pointer is dropped before the sink goes.
    m_device = nullptr;
    if (m_sink) {
        m_sink->stop();
        m_sink.reset();
    }
}

}  // namespace ulvox
