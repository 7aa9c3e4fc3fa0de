#include "ulvoxen_app/platform/audio/aac_file_capture.h"

#include <mutex>
#include <utility>

#include <gst/gst.h>

#include <QMetaObject>

#include "ulvoxen_app/kernel/platform/platform_channels.h"
#include "ulvoxen_app/media/audio/audio_recorder.h"

namespace ulvox {
namespace {

// The path goes in as a property, never into the description.
constexpr const char* kPipeline =
    "pulsesrc name=source ! audioconvert name=convert ! audioresample ! capsfilter name=format ! "
    "voaacenc name=encoder ! mp4mux name=muxer ! filesink name=file";

[[noreturn]] void refuse(const std::string& reason) {
    throw PlatformException("audio", "Microphone could not start: " + reason);
}

GstElement* element(GstElement* pipeline, const char* name) { return gst_bin_get_by_name(GST_BIN(pipeline), name); }

}  // namespace

AacFileCapture::AacFileCapture(const AudioRecordSettings& settings, std::string path) : m_path(std::move(path)) {
    GError* error = nullptr;
    if (!gst_is_initialized() && !gst_init_check(nullptr, nullptr, &error)) {
        const std::string reason = error ? error->message : "GStreamer did not start";
        if (error) g_error_free(error);
        refuse(reason);
    }
    m_pipeline = gst_parse_launch(kPipeline, &error);
    if (error || !m_pipeline) {
        // A missing element still yields a partial pipeline with an error.
        const std::string reason = error ? error->message : "no pipeline";
        if (error) g_error_free(error);
        if (m_pipeline) gst_object_unref(m_pipeline);
        m_pipeline = nullptr;
        refuse(reason);
    }
    GstElement* format = element(m_pipeline, "format");
    GstCaps* caps = gst_caps_new_simple("audio/x-raw", "rate", G_TYPE_INT, settings.sampleRate, "channels", G_TYPE_INT,
                                        settings.channels, nullptr);
    g_object_set(format, "caps", caps, nullptr);
    gst_caps_unref(caps);
    gst_object_unref(format);
    if (settings.bitRate) {
        GstElement* encoder = element(m_pipeline, "encoder");
        g_object_set(encoder, "bitrate", *settings.bitRate, nullptr);
        gst_object_unref(encoder);
    }
    GstElement* file = element(m_pipeline, "file");
    g_object_set(file, "location", m_path.c_str(), nullptr);
    gst_object_unref(file);

    // The first encoded frame on its way to the muxer: sound has reached
    // the file's track.
    GstElement* encoder = element(m_pipeline, "encoder");
    GstPad* encoded = gst_element_get_static_pad(encoder, "src");
    gst_pad_add_probe(
        encoded, GST_PAD_PROBE_TYPE_BUFFER,
        [](GstPad*, GstPadProbeInfo* info, gpointer data) -> GstPadProbeReturn {
            auto* self = static_cast<AacFileCapture*>(data);
            GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
            if (!buffer || gst_buffer_get_size(buffer) == 0) return GST_PAD_PROBE_OK;
            if (!self->m_soundSeen.exchange(true)) {
                QMetaObject::invokeMethod(
                    self, [self] { self->onSound(); }, Qt::QueuedConnection);
            }
            return GST_PAD_PROBE_REMOVE;
        },
        this, nullptr);
    gst_object_unref(encoded);
    gst_object_unref(encoder);

    GstBus* bus = gst_element_get_bus(m_pipeline);
    gst_bus_set_sync_handler(
        bus,
        [](GstBus*, GstMessage* message, gpointer data) -> GstBusSyncReply {
            auto* self = static_cast<AacFileCapture*>(data);
            switch (GST_MESSAGE_TYPE(message)) {
                case GST_MESSAGE_EOS:
                    QMetaObject::invokeMethod(
                        self, [self] { self->onEnd(std::nullopt); }, Qt::QueuedConnection);
                    break;
                case GST_MESSAGE_ERROR: {
                    GError* error = nullptr;
                    gst_message_parse_error(message, &error, nullptr);
                    std::string reason = error ? error->message : "the sound pipeline failed";
                    if (error) g_error_free(error);
                    {
                        std::lock_guard lock(self->m_errorLock);
                        if (self->m_firstError.empty()) self->m_firstError = reason;
                    }
                    QMetaObject::invokeMethod(
                        self, [self, reason = std::move(reason)] { self->onEnd(reason); }, Qt::QueuedConnection);
                    break;
                }
                default: break;
            }
            return GST_BUS_DROP;
        },
        this, nullptr);
    gst_object_unref(bus);
}

AacFileCapture::~AacFileCapture() {
    if (!m_pipeline) return;
    // Stopping joins the streaming threads; a call they queued before that
    // dies with this object.
    gst_element_set_state(m_pipeline, GST_STATE_NULL);
    GstBus* bus = gst_element_get_bus(m_pipeline);
    gst_bus_set_sync_handler(bus, nullptr, nullptr, nullptr);
    gst_object_unref(bus);
    gst_object_unref(m_pipeline);
}

void AacFileCapture::start() {
    if (gst_element_set_state(m_pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
        std::lock_guard lock(m_errorLock);
        refuse(m_firstError.empty() ? std::string("the sound source did not open") : m_firstError);
    }
}

void AacFileCapture::finish() {
    if (m_ended || m_finishing) return;
    m_finishing = true;
    // The end of stream goes in below the source: a live source that stopped
    // delivering holds an event sent to it (and the pipeline's state lock)
    // until it reads again, which hung the application's thread for good,
    // and the pipeline's stop in the destructor behind it. Below it the
    // event waits at most for a buffer on its way through.
    GstElement* convert = element(m_pipeline, "convert");
    GstPad* input = gst_element_get_static_pad(convert, "sink");
    gst_pad_send_event(input, gst_event_new_eos());
    gst_object_unref(input);
    gst_object_unref(convert);
}

void AacFileCapture::onSound() {
    if (m_sounded) return;
    m_sounded = true;
    Q_EMIT sounded();
    Q_EMIT changed();
}

void AacFileCapture::onEnd(std::optional<std::string> failure) {
    if (m_ended) return;
    m_ended = true;
    m_failure = std::move(failure);
    Q_EMIT ended();
    Q_EMIT changed();
}

}  // namespace ulvox
