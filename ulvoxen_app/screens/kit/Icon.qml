// A Material icon from the system's icon font by its name. Decorative: it
// is hidden from screen readers; a control whose only label is an icon
// carries its own accessible name.
import QtQuick
import Ulvoxen.Kit

Text {
    id: icon
    property string name
    property real size: 24
    readonly property var codepoints: ({
        arrow_back: 0xe5c4, face: 0xe87c, short_text: 0xe261, interests: 0xe7c8, waving_hand: 0xe766, cake: 0xe7e9, calendar_today: 0xe935, check: 0xe5ca, close: 0xe5cd,
        description: 0xe873, error: 0xe000, error_outline: 0xe001, event: 0xe878, expand_less: 0xe5ce,
        expand_more: 0xe5cf, favorite: 0xe87d, info: 0xe88e, info_outline: 0xe88f, lock: 0xe897,
        mail: 0xe158, people: 0xe7fb, person: 0xe7fd, person_outline: 0xe7ff, privacy_tip: 0xf0dc,
        refresh: 0xe5d5, restart_alt: 0xf053, shield: 0xe9e0, visibility: 0xe8f4, wifi_tethering: 0xe1e2,
        bluetooth: 0xe1a7, phone_android: 0xe324, add: 0xe145, chat_bubble_outline: 0xe0cb, radar: 0xf04e,
        health_and_safety: 0xe1d5, settings: 0xe8b8, search: 0xe8b6, groups: 0xf233, verified_user: 0xe8e8,
        forum: 0xe0bf, chevron_right: 0xe5cc, edit: 0xe3c9, battery_saver: 0xefe3, folder_off: 0xeb83,
        person_add: 0xe7fe, link: 0xe157, signal_cellular_4_bar: 0xe1c8, network_cell: 0xe1b9,
        signal_cellular_null: 0xe1cf, arrow_upward: 0xe5d8, arrow_downward: 0xe5db, more_vert: 0xe5d4, male: 0xe58e,
        female: 0xe590, web_stories: 0xe595, wifi: 0xe63e, hub: 0xe9f4, schedule: 0xe8b5, stop: 0xe047,
        play_arrow: 0xe037, file_download: 0xe2c4, content_copy: 0xe14d, group_add: 0xe7f0, qr_code_scanner: 0xf206,
        more_horiz: 0xe5d3, done_all: 0xe877, check_circle: 0xe86c, downloading: 0xf001, stop_circle: 0xef71,
        bolt: 0xea0b, attach_file: 0xe226, mic: 0xe31d, mic_none: 0xe31f, pause: 0xe034, replay: 0xe042,
        insert_drive_file: 0xe24d, remove_circle_outline: 0xe15d, check_box: 0xe834, check_box_outline_blank: 0xe835,
        radio_button_checked: 0xe837, radio_button_unchecked: 0xe836,
        push_pin: 0xf10d,
        translate: 0xe8e2, qr_code: 0xef6b, delete_forever: 0xe92b, block: 0xe14b, notifications: 0xe7f4,
        timer: 0xe425, "public": 0xe80b, gavel: 0xe90e, menu_book: 0xea19, landscape: 0xe3f7, warning: 0xe002,
        arrow_forward: 0xe5c8, storage: 0xe1db, router: 0xe328, videocam: 0xe04b, bar_chart: 0xe26b,
        open_in_new: 0xe89e, language: 0xe894, group: 0xe7ef, brightness_auto: 0xe1ab, chevron_left: 0xe5cb,
        wifi_off: 0xe648, computer: 0xe30a, send: 0xe163, inbox: 0xe156,
        image: 0xe3f4, audiotrack: 0xe3a1, movie: 0xe02c, picture_as_pdf: 0xe415, reply: 0xe15e, flag: 0xe153, delete: 0xe872, map: 0xe55b,
        tune: 0xe429, sos: 0xebf7, chat: 0xe0b7, visibility_off: 0xe8f5, volunteer_activism: 0xea70,
        priority_high: 0xe645, hourglass_empty: 0xe88b, filter_alt_off: 0xeb32,
        // The signal bands: full, two and one bar.
        signal_cellular_alt: 0xe202, signal_cellular_alt_2_bar: 0xebe3, signal_cellular_alt_1_bar: 0xebdf,
        // The mutual-aid categories.
        water_drop: 0xe798, restaurant: 0xe56c, battery_charging_full: 0xe1a3, medical_services: 0xf109,
        home: 0xe88a, directions_car: 0xe531, inventory_2: 0xe1a1,
        // The baby monitor screen.
        sensors: 0xe51e, hearing: 0xe023, volume_up: 0xe050, music_note: 0xe405, graphic_eq: 0xe1b8,
        folder: 0xe2c7, history: 0xe889, videocam_off: 0xe04c, photo_camera: 0xe412,
        // The emergency tab and relay mode.
        power_settings_new: 0xe8ac, swap_horiz: 0xe8d4, playlist_add_check: 0xe065, explore: 0xe87a
    })
    text: codepoints[name] !== undefined ? String.fromCodePoint(codepoints[name]) : ""
    font.family: "Material Icons"
    font.pixelSize: size
    width: size
    height: size
    horizontalAlignment: Text.AlignHCenter
    verticalAlignment: Text.AlignVCenter
    Accessible.ignored: true
}
