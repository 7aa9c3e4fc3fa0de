"""What the walks that capture or play media start with: the walk's own
sound server (`sound_server`), the environment every instance started
after it inherits until the test ends (`use_environment`), and both with
GStreamer's test sources in place of a camera and a microphone
(`use_test_media`)."""

import array
import json
import math
import os
import shutil
import subprocess
import tempfile
import time

# No camera or microphone here: GStreamer's ranks pick the test sources (a
# test pattern and a tone) for every capture.
TEST_SOURCES = {"GST_PLUGIN_FEATURE_RANK": "audiotestsrc:MAX,videotestsrc:MAX"}


def sound_server(case, verbose=False):
    """A PulseAudio server of the walk's own on a private socket: no
    speakers, and a microphone that hears a 440 Hz tone over a faint noise,
    as one in a room would. Only the environment that names its socket
    reaches it."""
    pulseaudio = shutil.which("pulseaudio")
    case.assertIsNotNone(pulseaudio, "the voice note needs pulseaudio (scripts/install-deps.sh installs it)")
    # A socket's path holds at most 107 bytes, less than the shots
    # folder's: the server's own files live in a short temporary folder,
    # its log beside the shots.
    folder = tempfile.mkdtemp(prefix="ulvox-sound-")
    case.addCleanup(shutil.rmtree, folder, ignore_errors=True)
    socket_path = os.path.join(folder, "native")
    environment = dict(os.environ, HOME=folder, PULSE_RUNTIME_PATH=folder, PULSE_STATE_PATH=folder)
    os.makedirs(case.folder, exist_ok=True)
    log = open(os.path.join(case.folder, "pulseaudio.log"), "w", encoding="utf-8")
    # With no recorder the silent sink plays up to two seconds ahead; a
    # recorder joining makes it take that back, and its monitor then stays
    # quiet until the sink's clock has caught up: a three-second note heard
    # from nothing to one second of the tone. Without rewinds the sink never
    # plays ahead of its monitor, so every recording hears the tone at once.
    # With `verbose` its log keeps every stream's start, latency, underrun
    # and end with their times, for walks short enough that it stays small:
    # a recording that came out silent is read against it.
    server = subprocess.Popen(
        [pulseaudio, "-n", *(["-vvvv", "--log-time=1"] if verbose else []), "--daemonize=no", "--exit-idle-time=-1",
         "--use-pid-file=no", "--log-target=stderr",
         "-L", f"module-native-protocol-unix socket={socket_path} auth-anonymous=1",
         "-L", "module-null-sink sink_name=silence norewinds=1",
         "-L", "module-sine sink=silence frequency=440",
         "-L", "module-remap-source master=silence.monitor source_name=tone",
         "-L", "module-default-device-restore"],
        stdout=log, stderr=log, env=environment)

    def stop():
        server.terminate()
        try:
            server.wait(timeout=10)
        except subprocess.TimeoutExpired:
            server.kill()
            server.wait()
        log.close()

    case.addCleanup(stop)
    deadline = time.monotonic() + 30
    while not os.path.exists(socket_path):
        case.assertIsNone(server.poll(), "the sound server stopped at its start")
        case.assertLess(time.monotonic(), deadline, "the sound server's socket did not show")
        time.sleep(0.1)
    address = f"unix:{socket_path}"
    # The tone plays into the silent sink and the microphone is a source over
    # its monitor: GStreamer's pulsesrc takes one buffer from the server's own
    # sine source and then waits for good, so a note held for seconds kept a
    # fraction of one.
    subprocess.run(["pactl", "--server", address, "set-default-source", "tone"], check=True, timeout=30)
    _play_room_noise(case, address, deadline)
    return address


# The noise under the tone, a twentieth of full scale against the tone's
# half: the tone keeps nearly all of every block's power.
ROOM_NOISE = 0.05


def _play_room_noise(case, address, deadline):
    """Plays a faint white noise into the silent sink beside the tone, from
    before the first recording to the end of the walk. A pure tone is the
    same in every AAC frame, and a voice note of it holds so few distinct
    byte values (216 to 245 of 256 in 40 notes of 4 s, 8 of them under 231)
    that about one public note in five counts as compressible, which the app
    never signs: the walk's public note was refused at random. Over the
    noise a note holds all 256 (30 notes of 30). The noise is a client of the server: should it starve under
    load, only the noise pauses, never the tone."""
    gst = shutil.which("gst-launch-1.0")
    case.assertIsNotNone(gst, "the room noise needs gst-launch-1.0 (scripts/install-deps.sh installs it)")
    noise = subprocess.Popen(
        [gst, "-q", "audiotestsrc", "wave=white-noise", f"volume={ROOM_NOISE}", "is-live=true", "!",
         "audio/x-raw,format=S16LE,rate=44100,channels=1", "!", "pulsesink", "device=silence", "client-name=room noise"],
        env=dict(os.environ, PULSE_SERVER=address), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def stop():
        noise.terminate()
        try:
            noise.wait(timeout=10)
        except subprocess.TimeoutExpired:
            noise.kill()
            noise.wait()

    case.addCleanup(stop)

    def playing():
        inputs = json.loads(subprocess.run(["pactl", "--server", address, "--format=json", "list", "sink-inputs"],
                                           check=True, timeout=30, capture_output=True, text=True).stdout)
        return any(stream["properties"].get("application.name") == "room noise" and not stream["corked"]
                   for stream in inputs)

    while not playing():
        case.assertIsNone(noise.poll(), "the room noise stopped at its start")
        case.assertLess(time.monotonic(), deadline, "the room noise did not reach the sound server")
        time.sleep(0.1)


TONE = 440.0


def toned_blocks(samples, rate, frequency=TONE):
    """For each 100 ms block of 16-bit `samples` at `rate`, whether it holds
    the tone: its Goertzel power at least half of what a pure tone of the
    block's power gives, above a floor of silence. A last partial block is
    not judged."""
    block = rate // 10
    coefficient = 2 * math.cos(2 * math.pi * frequency / rate)
    judged = []
    for start in range(0, len(samples) - block + 1, block):
        chunk = samples[start:start + block]
        energy = sum(s * s for s in chunk)
        previous = before = 0.0
        for s in chunk:
            previous, before = s + coefficient * previous - before, previous
        power = previous * previous + before * before - coefficient * previous * before
        # A pure tone's Goertzel power is its energy times half the block.
        judged.append(energy >= block * 100 * 100 and power >= 0.5 * energy * block / 2)
    return judged


def heard_blocks(path, rate=8000):
    """What a player plays of the recorded file at `path`, as toned_blocks
    judges it: decoded with the times its samples stand at, so that a gap
    in them plays as the silence it is. The decoded sound stays beside the
    file (`path`.raw, 16-bit mono at `rate`)."""
    raw = path + ".raw"
    subprocess.run(["gst-launch-1.0", "-q", "filesrc", f"location={path}", "!", "decodebin", "!", "audioconvert",
                    "!", "audioresample", "!", f"audio/x-raw,format=S16LE,channels=1,rate={rate}", "!", "audiorate",
                    "!", "filesink", f"location={raw}"], check=True, timeout=60, capture_output=True)
    samples = array.array("h")
    with open(raw, "rb") as decoded:
        data = decoded.read()
    samples.frombytes(data[:len(data) - len(data) % 2])
    return toned_blocks(samples, rate)


def silent_spans(blocks):
    """The runs of blocks without the tone, as (start, length) in seconds."""
    spans, start = [], None
    for index, toned in enumerate(blocks + [True]):
        if not toned and start is None:
            start = index
        elif toned and start is not None:
            spans.append((start / 10, (index - start) / 10))
            start = None
    return spans


def assert_tone_throughout(case, path, what):
    """A voice note recorded from the sound server's microphone, which
    hears the tone all along, plays the tone from its start to its end: a
    100 ms block at either end may hold too little of it (the encoder's
    own start among them)."""
    blocks = heard_blocks(path)
    inside = [True] + blocks[1:-1] + [True]
    # A public note whose bytes hold fewer than about 231 of the 256 values
    # cannot be signed: the count shows how far a note stands from that.
    with open(path, "rb") as note:
        values = len(set(note.read()))
    print(f"{what}: {len(blocks) / 10:.1f} s, {values} byte values, silent at {silent_spans(blocks)}", flush=True)
    case.assertGreater(len(blocks), 2, f"{what}: some sound in {path}")
    case.assertEqual(silent_spans(inside), [],
                     f"{what}: the tone throughout its {len(blocks) / 10:.1f} s, not silent at these (start, "
                     f"seconds); the note is kept at {path}")


def use_environment(test, values):
    """Sets `values` in the environment that every instance started from
    now on inherits; the test's end puts back what was there."""
    before = {key: os.environ.get(key) for key in values}
    os.environ.update(values)

    def restore():
        for key, value in before.items():
            if value is None:
                os.environ.pop(key, None)
            else:
                os.environ[key] = value

    test.addCleanup(restore)


def use_sound_server(test):
    """The walk's own sound server for every instance started from now on;
    answers its address."""
    server = sound_server(test)
    use_environment(test, {"PULSE_SERVER": server})
    return server


def use_test_media(test, more=None):
    """The test sources and the walk's own sound server (its microphone
    hears a tone) for every instance started from now on, with `more`
    beside them; answers the server's address."""
    server = sound_server(test)
    use_environment(test, {**TEST_SOURCES, "PULSE_SERVER": server, **(more or {})})
    return server
