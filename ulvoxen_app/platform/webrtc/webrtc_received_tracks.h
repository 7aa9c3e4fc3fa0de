// The decoded media of the tracks a connection receives, for whoever records
// them. The connection's decoders hand every decoded buffer to the track's
// tap on their streaming thread, and the tap passes it to the sinks attached
// at that moment. A connection publishes each track under its connection,
// receiver and track ids once it reported the track, and withdraws them all
// when it is released, which ends every sink still attached.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

typedef struct _GstBuffer GstBuffer;
typedef struct _GstCaps GstCaps;

namespace ulvox {

// Called on a streaming thread, under the tap's lock: it must not block.
class ReceivedTrackSink {
public:
    virtual ~ReceivedTrackSink() = default;
    virtual void received(GstBuffer* buffer, GstCaps* caps) = 0;
    // The track will deliver nothing more (its connection is gone).
    virtual void ended() = 0;
};

class ReceivedTrackTap {
public:
    explicit ReceivedTrackTap(bool video) : m_video(video) {}
    bool video() const { return m_video; }
    // False when the track has already ended.
    bool attach(std::shared_ptr<ReceivedTrackSink> sink);
    // Once it returns, the sink is never called again.
    void detach(const ReceivedTrackSink* sink);
    void deliver(GstBuffer* buffer, GstCaps* caps);
    void end();

private:
    const bool m_video;
    std::mutex m_mutex;
    std::vector<std::shared_ptr<ReceivedTrackSink>> m_sinks;
    bool m_ended = false;
};

namespace received_tracks {

void publish(const std::string& connection, const std::string& receiver, const std::string& track,
             std::shared_ptr<ReceivedTrackTap> tap);
// Ends and forgets every track of the connection.
void withdraw(const std::string& connection);
// None when no such track is received now.
std::shared_ptr<ReceivedTrackTap> find(const std::string& connection, const std::string& receiver,
                                       const std::string& track);

}  // namespace received_tracks

}  // namespace ulvox
