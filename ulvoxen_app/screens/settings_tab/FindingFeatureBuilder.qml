// Shows a finding entry built by `content`; the entry decides itself from
// the finding checks whether it shows anything. Without a finding runtime,
// as in this build, it is the content alone; `revision` rebuilds it.
import QtQuick
import QtQuick.Layouts

Loader {
    id: builder
    property Component content
    property int revision: 0
    sourceComponent: content
    onRevisionChanged: {
        active = false
        active = true
    }
}
