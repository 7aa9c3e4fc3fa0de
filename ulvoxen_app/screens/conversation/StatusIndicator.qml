// The coloured dot of a device's status: online in the primary colour,
// nearby in the first signal colour, otherwise the on-surface-variant colour.
import QtQuick
import Ulvoxen.Kit
import Ulvoxen.Conversation

Rectangle {
    id: dot
    objectName: "status-indicator"
    // A DeviceStatus value: 0 all, 1 online, 2 offline, 3 nearby.
    property int status: 2
    readonly property string role: ConversationViews.statusRole(dot.status)
    width: 10
    height: 10
    radius: 5
    border.width: 1.5
    border.color: AppTheme.surface
    color: role === "primary" ? AppTheme.primary : role === "signal" ? AppTheme.palette.success : AppTheme.onSurfaceVariant
    Accessible.ignored: true
}
