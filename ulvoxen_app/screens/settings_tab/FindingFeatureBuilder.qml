// Shows a finding entry built by `content`; the entry decides itself from
// the finding checks (`finding`) whether it shows anything. Without a
// finding runtime, as on Linux, it is the content alone; with one, the
// content is built again once the runtime is ready and at every change of
// the finding permissions and of the native host's revocations.
import QtQuick
import QtQuick.Layouts
import Ulvoxen.Finding

Loader {
    id: builder
    property Component content
    readonly property FindingEntryWatch finding: watch
    property int revision: watch.revision
    sourceComponent: content
    onRevisionChanged: {
        active = false
        active = true
    }
    FindingEntryWatch {
        id: watch
    }
}
