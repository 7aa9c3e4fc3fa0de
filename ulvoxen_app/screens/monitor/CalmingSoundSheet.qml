// The calming sounds: one of four sounds and 15, 30 or 60 minutes, white
// noise for 15 minutes at first; Play answers the selection's code (sound
// times three plus duration), a dismissal answers -1.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Ulvoxen.Kit

BottomSheet {
    id: sheet
    objectName: "calmingSoundSheet"
    required property var texts
    property int sound: 0
    property int duration: 0
    property bool answered: false
    signal chosen(int code)

    onAboutToShow: {
        sound = 0
        duration = 0
        answered = false
    }
    onClosed: if (!answered) chosen(-1)

    ColumnLayout {
        width: Math.min(sheet.availableWidth, 560)
        Accessible.name: sheet.texts.sounds
        spacing: 8
        Label {
            objectName: "calmingSoundTitle"
            Layout.fillWidth: true
            text: sheet.texts.sounds
            font.pixelSize: Math.round(22 * AppTheme.textScale)
            wrapMode: Text.Wrap
            Accessible.role: Accessible.Heading
            Accessible.name: text
        }
        Repeater {
            model: [sheet.texts.soundWhite, sheet.texts.soundPink, sheet.texts.soundBrown, sheet.texts.soundHeartbeat]
            RadioButton {
                required property string modelData
                required property int index
                objectName: "calmingSound" + index
                Layout.fillWidth: true
                text: modelData
                checked: sheet.sound === index
                onClicked: sheet.sound = index
                Accessible.name: text
            }
        }
        ComboBox {
            objectName: "calmingSoundDuration"
            Layout.fillWidth: true
            model: [sheet.texts.minutes15, sheet.texts.minutes30, sheet.texts.minutes60]
            currentIndex: sheet.duration
            onActivated: index => sheet.duration = index
            Accessible.name: sheet.texts.duration
        }
        KitButton {
            objectName: "calmingSoundPlay"
            Layout.fillWidth: true
            Layout.minimumHeight: 48
            iconName: "play_arrow"
            text: sheet.texts.play
            Accessible.name: text
            onClicked: {
                sheet.answered = true
                sheet.chosen(sheet.sound * 3 + sheet.duration)
                sheet.close()
            }
        }
    }
}
