// The pictures of the shell's recording preview players, by texture id: a
// player registers the QVideoSink its frames reach and reports the id on
// the monitor recordings channel; the preview screen finds the sink under
// that id and shows it. Ids start at 1 and are never reused in a run, so a
// screen holding a retired id finds nothing rather than another preview.
// Used on the event loop's thread only.
#pragma once

#include <cstdint>
#include <map>

#include <QObject>
#include <QPointer>

class QVideoSink;

namespace ulvox {

class RecordingPreviewTextures final : public QObject {
    Q_OBJECT
public:
    std::int64_t add(QVideoSink* sink);
    void remove(std::int64_t textureId);
    // None for an id never given or already removed.
    QVideoSink* sink(std::int64_t textureId) const;
    std::size_t size() const { return m_sinks.size(); }

Q_SIGNALS:
    void textureAdded(qint64 textureId);
    void textureRemoved(qint64 textureId);

private:
    std::map<std::int64_t, QPointer<QVideoSink>> m_sinks;
    std::int64_t m_next = 1;
};

}  // namespace ulvox
