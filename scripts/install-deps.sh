#!/usr/bin/env bash
# Installs what the build needs and does not find, then fetches the pinned SQLCipher
# amalgamation into deps/sqlcipher/. Safe to run any number of times: Debian packages are
# installed only when missing (with one `apt-get update` first), and the fetch is skipped
# while the extracted sources match third_party/sqlcipher.pin.
#
# Usage: scripts/install-deps.sh [--fuzz]
#   --fuzz   also install what only the `fuzz` preset needs (none beyond the compiler today)
set -euo pipefail

repo_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
pin_file="$repo_root/third_party/sqlcipher.pin"

packages=(
    build-essential cmake ninja-build pkg-config ccache git
    # The compiler of every tree: clang compiles this code in about half of GCC's time, which
    # keeps a cold build with two jobs inside its budget; its runtime brings the sanitizers
    # and libFuzzer.
    clang libclang-rt-14-dev
    lld # the linker: links the large test executables several times faster than GNU ld
    libssl-dev libsodium-dev libopus-dev libicu-dev nlohmann-json3-dev libspdlog-dev
    libsecp256k1-dev # the Nostr curve of private internet (x-only keys, shared x, BIP-340 signatures)
    qt6-base-dev qt6-websockets-dev qcoro-qt6-dev
    qt6-connectivity-dev # Qt Bluetooth, the platform's Bluetooth radio
    qt6-declarative-dev qml6-module-qtqml qml6-module-qtqml-models qml6-module-qtqml-workerscript # QML, for the catalogue's singleton and its offscreen test
    libgtest-dev libgmock-dev libbenchmark-dev
    libcbor-dev # the CBOR benchmark's reference
    libphonenumber-dev # the short-number data the guide's emergency numbers are tested against
    argon2 # the reference Argon2id the beacon exit code's digests are tested against
    zlib1g-dev # raw inflate of compressed Bitchat payloads
    libzip-dev ziptool # the offline web client archive the LAN hosts serve, and the archives its tests make
    libavahi-client-dev # DNS-SD announcements of the LAN host
    avahi-daemon avahi-utils dbus-daemon iproute2 util-linux # the announcement's test, in a namespace with only lo
    curl python3-websockets # the LAN host's tests with real clients
    qml6-module-qtquick-dialogs qml6-module-qt-labs-folderlistmodel # the save-file dialog of exports (its Qt Quick form lists folders through the model)
    qml6-module-qt-labs-qmlmodels # the conversation list's delegate per message kind (DelegateChooser)
    # The metadata-removal and vCard tests: a 3GP clip GStreamer tags with a
    # place (3gppmux, lamemp3enc, taginject in the good plugins) and reads
    # back, GIFs gifsicle writes, and vobject reading the saved vCards.
    gstreamer1.0-tools gstreamer1.0-plugins-base gstreamer1.0-plugins-good gstreamer1.0-plugins-base-apps
    gifsicle python3-vobject
    python3-cryptography # an old nearby peer of the legacy key exchange, in its tests
    qml6-module-qtquick qml6-module-qtquick-controls qml6-module-qtquick-templates qml6-module-qtquick-window
    qml6-module-qtquick-layouts # the screens and their offscreen tests
    qml6-module-qtquick-shapes # the screens' own drawn icons
    fonts-material-design-icons-iconfont # the kit's icon set
    qt6-translations-l10n # Qt's own texts in the application locale and its fallbacks
    libpam0g-dev libpam-wrapper pamtester # the application lock's device-owner check, tested through pam_matrix
    xvfb xauth # the screenshots of the screen tests
    openbox xdotool imagemagick at-spi2-core python3-pyatspi python3-gi # the real-window harness: a window manager, the pointer and keyboard, screenshots, the accessibility tree, its D-Bus services (notification server, accessibility bus alias)
    libsecret-1-dev # the secure key store over the Secret Service
    gnome-keyring dbus dbus-bin # the real-keyring tests: a private session bus and keyring
    sqlite3 # the tests write legacy plain histories with Debian's own sqlite3 program
    libxml2-utils # xmllint reads the temporary Windows WLAN profile the tests make
    qt6-multimedia-dev gstreamer1.0-plugins-bad # the microphone: Qt Multimedia's PCM source; voice notes go through GStreamer, AAC through voaacenc
    libgstreamer1.0-dev libgstreamer-plugins-base1.0-dev # the shell's inspection of monitor recordings (qtdemux into app sinks); openh264enc and mp4mux make its test files
    gstreamer1.0-libav ffmpeg # the shell's preview of monitor recordings decodes H.264 in its playbin (avdec_h264); ffprobe reads the same files apart from GStreamer in the inspection's tests
    opus-tools # opusdec decodes and opusinfo checks the talkie clip archives the tests write
    pulseaudio pulseaudio-utils gstreamer1.0-pulseaudio # pulsesrc, the voice notes' source; a private sound server whose microphone is a tone (the voice note walk, the talkie capture) and whose null sink parec hears (the talkie PCM player)
    fonts-noto-color-emoji # the reaction symbols drawn as colour emoji
    fonts-noto-core fonts-noto-cjk # every script of the catalogue's locales drawn, not shown as boxes (DejaVu covers Latin, Greek and Cyrillic only)
    hunspell hunspell-en-us # the catalogue's spelling check; each translation adds its language's dictionary
    hunspell-hu hunspell-id hunspell-it hunspell-ko hunspell-ne hunspell-nl myspell-nb # the second group's dictionaries
    aspell aspell-mr aspell-pa aspell-ta # Marathi, Punjabi and Tamil, which Debian spells only with Aspell
    hunspell-pl hunspell-ru hunspell-uk hunspell-ro hunspell-sv hunspell-pt-pt hunspell-pt-br hunspell-tr hunspell-sw hunspell-vi hunspell-th hunspell-te # the third group's dictionaries
    libopencc-data opencc # OpenCC's simplified-to-traditional character table (STCharacters.ocd2) and opencc_dict, which writes it out as text: the Taiwan texts hold no character it would change
    qml6-module-qtmultimedia # the attachment players: Qt Multimedia's player and video output on GStreamer (AAC through faad in the bad plugins, Ogg Opus and WAVE in the base plugins)
    python3-cryptography # recomputes a contact introduction and the Bitchat reference bytes apart from the C++ code
    python3-cbor2 # reads the signed gathering objects apart from the C++ code
    python3-nacl # checks private group manifest signatures apart from the C++ code
    python3-dissononce # speaks Noise to the Bitchat sessions apart from the C++ code
    stress-ng # the CPU load beside scripts/test-repeat.sh, under which timing faults show
    libqrencode-dev libzxing-dev # the QR codes: written with libqrencode, read with ZXing-cpp
    qrencode zbar-tools # the QR tests: a PNG drawn by qrencode, the painted view read back by zbarimg
    libgstreamer1.0-dev libgstreamer-plugins-base1.0-dev libgstreamer-plugins-bad1.0-dev # WebRTC: webrtcbin, DTLS and SRTP behind the media platform adapter
    gstreamer1.0-nice # the ICE elements webrtcbin's transport creates
    python3-aiortc # an independent WebRTC peer in the adapter's tests
    chromium # the browser monitor's parent page tested in a real browser, headless, over its DevTools protocol
    apertium apertium-eng-spa apertium-en-gl apertium-fr-es # offline translation: Apertium's stage programs (run as separate processes) and the pairs the build turns into language packs
)
fuzz_packages=()

with_fuzz=0
for arg in "$@"; do
    case "$arg" in
        --fuzz) with_fuzz=1 ;;
        -h | --help)
            sed -n '2,8p' "${BASH_SOURCE[0]}" | sed 's/^# \{0,1\}//'
            exit 0
            ;;
        *)
            echo "install-deps: unknown argument '$arg' (try --help)" >&2
            exit 2
            ;;
    esac
done
if ((with_fuzz && ${#fuzz_packages[@]} > 0)); then
    packages+=("${fuzz_packages[@]}")
fi

log() { echo "install-deps: $*"; }
fail() {
    echo "install-deps: $*" >&2
    exit 1
}

as_root() {
    if [[ $(id -u) -eq 0 ]]; then
        "$@"
    elif command -v sudo >/dev/null; then
        sudo "$@"
    else
        fail "need root (or sudo) to run: $*"
    fi
}

is_installed() {
    dpkg-query -W -f='${db:Status-Status}\n' "$1" 2>/dev/null | grep -qx installed
}

install_packages() {
    local missing=() package
    for package in "${packages[@]}"; do
        is_installed "$package" || missing+=("$package")
    done
    # npm comes with NodeSource's nodejs on some machines and as Debian's own package on
    # others; only a missing command calls for Debian's package.
    command -v npm >/dev/null || missing+=(npm)
    if ((${#missing[@]} == 0)); then
        log "all packages present"
        return
    fi
    log "installing ${missing[*]}"
    as_root env DEBIAN_FRONTEND=noninteractive apt-get -q -o DPkg::Lock::Timeout=300 update
    # Installed daemons (avahi-daemon above all, which would announce on every
    # interface) must not start: only the tests start them, inside a network
    # namespace of their own.
    local blocker=/usr/sbin/policy-rc.d placed=0
    if [[ ! -e "$blocker" ]]; then
        printf '#!/bin/sh\nexit 101\n' | as_root tee "$blocker" >/dev/null
        as_root chmod +x "$blocker"
        placed=1
    fi
    as_root env DEBIAN_FRONTEND=noninteractive apt-get -q -o DPkg::Lock::Timeout=300 -o Dpkg::Use-Pty=0 install -y --no-install-recommends "${missing[@]}"
    if ((placed)); then as_root rm -f "$blocker"; fi
}

pin_value() {
    local value
    value=$(sed -n "s/^$1=//p" "$pin_file")
    [[ -n "$value" ]] || fail "$pin_file has no '$1'"
    printf '%s' "$value"
}

# Prints "<sha256>  <file>" lines for sha256sum -c from the pin's sha256:<file>=<hash> lines.
pinned_checksums() {
    sed -n 's/^sha256:\([^=]*\)=\(.*\)$/\2  \1/p' "$pin_file"
}

sources_verified() {
    local dir="$1"
    [[ -d "$dir" ]] || return 1
    (cd "$dir" && pinned_checksums | sha256sum --quiet --status -c -) 2>/dev/null
}

fetch_sqlcipher() {
    local package version integrity folder destination
    package=$(pin_value package)
    version=$(pin_value package_version)
    integrity=$(pin_value integrity)
    folder=$(pin_value package_folder)
    destination="$repo_root/$(pin_value destination)"

    if sources_verified "$destination"; then
        log "SQLCipher $(pin_value sqlcipher_version) sources present in ${destination#"$repo_root"/}"
        return
    fi
    command -v npm >/dev/null || fail "npm is missing"

    work=$(mktemp -d)
    trap 'rm -rf "$work"' EXIT

    log "fetching $package@$version with npm pack"
    local tarball
    tarball=$(cd "$work" && npm_config_update_notifier=false npm pack --silent "$package@$version" | tail -n 1)
    [[ -f "$work/$tarball" ]] || fail "npm pack did not produce a tarball"

    local actual
    actual=$(node -e '
        const data = require("fs").readFileSync(process.argv[1]);
        process.stdout.write("sha512-" + require("crypto").createHash("sha512").update(data).digest("base64"));
    ' "$work/$tarball")
    [[ "$actual" == "$integrity" ]] || fail "integrity mismatch for $tarball: expected $integrity, got $actual"

    # Only the amalgamation folder leaves the tarball; --touch gives the files the extraction
    # time so that a changed pin rebuilds the library.
    tar -xzf "$work/$tarball" -C "$work" --touch "package/$folder"
    sources_verified "$work/package/$folder" || fail "extracted sources do not match $pin_file"

    rm -rf "$destination"
    mkdir -p "$(dirname "$destination")"
    mv "$work/package/$folder" "$destination"
    log "SQLCipher $(pin_value sqlcipher_version) sources extracted to ${destination#"$repo_root"/}"
}

# The PAM service of the application lock: the account password, as every
# other login on the machine checks it. Written once; an existing file (an
# administrator's own policy) is left alone.
install_pam_service() {
    local service=/etc/pam.d/ulvoxen
    if [[ -e "$service" ]]; then
        log "PAM service ulvoxen present"
        return
    fi
    log "writing the PAM service $service"
    printf '%s\n' "# The Ulvoxen application lock: the user's own password." '@include common-auth' '@include common-account' |
        as_root tee "$service" >/dev/null
}

# The independent Nostr peers of the private-internet tests (a relay from
# @nostr-relay/core over ws, and nostr-tools), at the versions of their lock
# file, installed without running any package's scripts. Skipped while the
# installed tree was made from the same lock.
install_nostr_peers() {
    local folder="$repo_root/test_support/nostr_peers" stamp digest
    stamp="$folder/node_modules/.ulvox-lock-sha256"
    digest=$(sha256sum "$folder/package-lock.json" | cut -d' ' -f1)
    if [[ -f "$stamp" && "$(cat "$stamp")" == "$digest" ]]; then
        log "Nostr test peers present"
        return
    fi
    log "installing the Nostr test peers from their lock file"
    (cd "$folder" && npm_config_update_notifier=false npm ci --ignore-scripts --no-audit --no-fund --silent)
    printf '%s\n' "$digest" >"$stamp"
}

install_packages
install_pam_service
fetch_sqlcipher
install_nostr_peers
