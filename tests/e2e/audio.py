"""The keyer's sound as captured from the null sink, for the end-to-end tests
and the benchmarks alike: WAV reading, the recorder that notes when each
piece of sound arrives, the tone finder (tone edges to the sample), the
grouping of tones into transmissions, and the Morse decoder back into text.

The capture is 16-bit little-endian PCM, mono, 48000 samples per second, as
parec writes it. Python 3 standard library only, but for the width and the
half-amplitude timing of a signal, which take numpy.
"""

import array
import bisect
import os
import re
import statistics
import struct
import subprocess
import sys
import threading
import time

from basics import wait_until

RATE = 48000

# The characters the keyer sends, "." a dot and "-" a dash.
MORSE = {
    "A": ".-", "B": "-...", "C": "-.-.", "D": "-..", "E": ".", "F": "..-.",
    "G": "--.", "H": "....", "I": "..", "J": ".---", "K": "-.-", "L": ".-..",
    "M": "--", "N": "-.", "O": "---", "P": ".--.", "Q": "--.-", "R": ".-.",
    "S": "...", "T": "-", "U": "..-", "V": "...-", "W": ".--", "X": "-..-",
    "Y": "-.--", "Z": "--..",
    "0": "-----", "1": ".----", "2": "..---", "3": "...--", "4": "....-",
    "5": ".....", "6": "-....", "7": "--...", "8": "---..", "9": "----.",
    "+": ".-.-.", ".": ".-.-.-", ",": "--..--", "-": "-....-", "=": "-...-",
    "/": "-..-.", "?": "..--..", "@": ".--.-.",
    "Å": ".--.-", "Ä": ".-.-", "Ö": "---.",
}
TEXT_OF_PATTERN = {pattern: char for char, pattern in MORSE.items()}


def read_wav(path):
    """Returns (rate, samples) of a 16-bit mono PCM WAV file.

    The samples run to the end of the file whatever the header's sizes say:
    a recorder stopped by a signal may leave them unfinished.
    """
    with open(path, "rb") as f:
        data = f.read()
    if data[:4] != b"RIFF" or data[8:12] != b"WAVE":
        raise ValueError(f"{path}: not a RIFF/WAVE file")
    pos = 12
    rate = None
    while pos + 8 <= len(data):
        chunk_id = data[pos:pos + 4]
        size = struct.unpack_from("<I", data, pos + 4)[0]
        body = pos + 8
        if chunk_id == b"fmt ":
            fmt, channels, rate, _, _, bits = struct.unpack_from("<HHIIHH", data, body)
            if fmt != 1 or channels != 1 or bits != 16:
                raise ValueError(f"{path}: want 16-bit mono PCM, got format {fmt}, "
                                 f"{channels} channels, {bits} bits")
        elif chunk_id == b"data":
            raw = data[body:]
            raw = raw[:len(raw) // 2 * 2]
            samples = array.array("h")
            samples.frombytes(raw)
            if sys.byteorder != "little":
                samples.byteswap()
            if rate is None:
                raise ValueError(f"{path}: data before fmt")
            return rate, samples
        pos = body + size + (size & 1)
    raise ValueError(f"{path}: no data chunk")


def wav_sample_count(path):
    """The number of samples captured so far (the file may still grow)."""
    try:
        with open(path, "rb") as f:
            head = f.read(4096)
        pos = head.find(b"data")
        if pos < 0:
            return 0
        return max(0, (os.path.getsize(path) - (pos + 8)) // 2)
    except OSError:
        return 0


_MASKS = {}


def _loudness_mask(threshold):
    """A table from the high byte of a little-endian sample to "L" (loud,
    |v| > threshold, whatever the low byte), "Q" (quiet whatever the low
    byte) or "A" (the low byte decides: the sample is looked at whole)."""
    if threshold not in _MASKS:
        table = bytearray(256)
        for b in range(256):
            low = (b - 256 if b >= 128 else b) * 256  # the smallest sample of this high byte
            high = low + 255
            if low > threshold or high < -threshold:
                table[b] = ord("L")
            elif low >= -threshold and high <= threshold:
                table[b] = ord("Q")
            else:
                table[b] = ord("A")
        _MASKS[threshold] = bytes(table)
    return _MASKS[threshold]


def _pcm_bytes(samples):
    """16-bit little-endian bytes of `samples`: bytes as they are, an array
    or a sequence of sample values converted."""
    if isinstance(samples, (bytes, bytearray, memoryview)):
        return samples
    values = samples if isinstance(samples, array.array) and samples.typecode == "h" \
        else array.array("h", samples)
    if sys.byteorder != "little":
        values = array.array("h", values)
        values.byteswap()
    return values.tobytes()


def tone_segments(samples, threshold=300, bridge=96, start=0, end=None):
    """Finds the tones between sample indices `start` and `end`: a list of
    (first, end) sample indices, end exclusive. `samples` is a sequence of
    sample values (as read_wav gives) or the raw 16-bit little-endian bytes
    (as the recorder holds them).

    A sample is loud when its magnitude exceeds `threshold` (about 1 % of full
    scale by default: the keyer's tone starts at phase 0, so its first loud
    sample is the first or second of the tone). Loud samples closer than
    `bridge` samples (2 ms) belong to one tone: that bridges the zero crossings
    of tones down to 250 Hz, while the shortest silence the keyer makes at
    usual unit lengths is far longer. `first` is the first loud sample and
    `end` one past the last.

    The samples are classified by their high bytes in one pass of bytes.translate
    (a long Run's recording holds tens of millions of them); only those whose
    high byte leaves it open are looked at whole.
    """
    data = _pcm_bytes(samples)
    count = len(data) // 2
    end = count if end is None else min(end, count)
    if start >= end:
        return []
    mask = bytearray(bytes(data[2 * start + 1:2 * end:2]).translate(_loudness_mask(threshold)))
    for m in re.finditer(b"A", mask):
        i = 2 * (start + m.start())
        v = int.from_bytes(data[i:i + 2], "little", signed=True)
        mask[m.start()] = ord("L") if (v > threshold or v < -threshold) else ord("Q")
    tone = re.compile(rb"L(?:Q{0,%d}L)*" % max(bridge - 1, 0))
    return [(start + m.start(), start + m.end()) for m in tone.finditer(mask)]


def split_transmissions(segments, longest_gap):
    """Tones grouped into transmissions: a list of lists of tones, a new one
    begun after each silence longer than `longest_gap` samples."""
    groups = []
    for segment in segments:
        if not groups or segment[0] - groups[-1][-1][1] > longest_gap:
            groups.append([])
        groups[-1].append(segment)
    return groups


def to_ms(samples_count, rate=RATE):
    return samples_count * 1000.0 / rate


def estimate_unit(segments, rate=RATE):
    """The unit in samples: the shortest element of the keyer's rhythm.

    A dot's tone and the gap after every element last one unit, so the
    shortest tones and gaps that recur are one unit long. Rare shorter values
    (a dropout of the sound output cutting a tone in two) are passed over: the
    unit is the median of the first cluster of lengths within 1.6 times its
    shortest that holds at least a tenth of all lengths (and at least three).
    """
    lengths = [end - first for first, end in segments]
    lengths += [segments[i + 1][0] - segments[i][1] for i in range(len(segments) - 1)]
    lengths = sorted(x for x in lengths if x > 0)
    if not lengths:
        raise ValueError("no tones to take the unit from")
    needed = min(len(lengths), max(3, len(lengths) // 10))
    for i, shortest in enumerate(lengths):
        cluster = [x for x in lengths[i:] if x <= shortest * 1.6]
        if len(cluster) >= needed:
            return statistics.median(cluster)
    return statistics.median(lengths)


def bridge_dropouts(segments, unit, limit=0.5):
    """Joins tones separated by a silence shorter than `limit` units: the
    keyer never makes one, but a sound output that underruns puts a short
    silence inside a tone. Returns the joined segments and, for each, how
    many silences were bridged inside it."""
    joined = []
    counts = []
    for first, end in segments:
        if joined and first - joined[-1][1] < limit * unit:
            joined[-1] = (joined[-1][0], end)
            counts[-1] += 1
        else:
            joined.append((first, end))
            counts.append(0)
    return joined, counts


def decode(segments, rate=RATE, unit=None, unit_ms=None, carrier_units=5, break_units=15,
           letter_units=2.5, word_units=7.5, dropout_units=0.5):
    """Turns tone segments into text transmissions.

    Returns a list of transmissions, each a dict with "text" (the decoded
    message, words separated by one space, "#" for a pattern not in the
    table), "carriers" (lengths in ms of tones longer than `carrier_units`,
    which key no element), "dropouts" (short silences inside tones that were
    bridged, see bridge_dropouts) and "segments" (the tone segments of that
    transmission). The unit is `unit` samples, or `unit_ms` milliseconds, or
    else estimated from the sound.

    A silence longer than `break_units` ends a transmission, unless it follows
    a carrier (the pause between carrier and text): within a message the
    longest silence is the 11-unit word gap. With `break_units` None the
    segments are one transmission; with `carrier_units` None every tone keys
    an element.

    Each length is taken as the nearest of the keyer's: tones under 2 units
    are dots (1), longer ones dashes (3); silences under `letter_units` (2.5)
    separate elements (1), under `word_units` (7.5) letters (4), longer ones
    words (11). Silences under `dropout_units` are taken for dropouts inside a
    tone (0: none is).
    """
    if not segments:
        return []
    if unit is None:
        unit = unit_ms * rate / 1000.0 if unit_ms is not None else estimate_unit(segments)
    segments, dropouts = bridge_dropouts(segments, unit, dropout_units)
    transmissions = []
    current = {"text": "", "carriers": [], "dropouts": 0, "segments": []}
    pattern = ""

    def end_letter():
        nonlocal pattern
        if pattern:
            current["text"] += TEXT_OF_PATTERN.get(pattern, "#")
            pattern = ""

    previous_end = None
    after_carrier = False
    for (first, end), bridged in zip(segments, dropouts):
        if previous_end is not None:
            gap = (first - previous_end) / unit
            if break_units is not None and gap > break_units and not after_carrier:
                end_letter()
                transmissions.append(current)
                current = {"text": "", "carriers": [], "dropouts": 0, "segments": []}
            elif gap >= word_units:
                end_letter()
                if current["text"]:
                    current["text"] += " "
            elif gap >= letter_units:
                end_letter()
        length = (end - first) / unit
        current["segments"].append((first, end))
        current["dropouts"] += bridged
        after_carrier = carrier_units is not None and length > carrier_units
        if after_carrier:
            end_letter()
            current["carriers"].append(to_ms(end - first, rate))
        else:
            pattern += "." if length < 2 else "-"
        previous_end = end
    end_letter()
    transmissions.append(current)
    return transmissions


class TimedRecorder:
    """Records the null sink through a pipe in small pieces, noting when each
    arrives on the monotonic clock (the one the keyer stamps its calls with).
    A piece's arrival time minus the samples before its end bounds when a
    sample reached the sink's monitor: from above, to within the recorder's
    own wake-up latency, and exactly only while the sink's clock keeps pace
    with the monotonic one. `data` holds the raw 16-bit little-endian
    samples."""

    def __init__(self, env):
        self.process = subprocess.Popen(
            ["parec", "-d", "capture.monitor", "--format=s16le", f"--rate={RATE}",
             "--channels=1", "--raw", "--latency-msec=2"], env=env, stdout=subprocess.PIPE)
        self.data = bytearray()
        self.arrived_ns = array.array("q")  # per piece: when it arrived
        self.counts = array.array("q")  # per piece: samples recorded with it
        self.first_sample_ns = None
        self.lock = threading.Lock()
        self.thread = threading.Thread(target=self._read, daemon=True)
        self.thread.start()
        wait_until(lambda: len(self.data) > 0, 10.0, "the recording to start")

    def _read(self):
        while True:
            piece = self.process.stdout.read1(4096)
            if not piece:
                return
            arrived_ns = time.monotonic_ns()
            with self.lock:
                self.data.extend(piece)
                count = len(self.data) // 2
                self.arrived_ns.append(arrived_ns)
                self.counts.append(count)
            first = arrived_ns - count * 1_000_000_000 / RATE
            if self.first_sample_ns is None or first < self.first_sample_ns:
                self.first_sample_ns = first

    def sample_count(self):
        return len(self.data) // 2

    def wait_more(self, seconds):
        """Waits until `seconds` more of sound have been recorded: whatever
        was on its way to the sink is then in."""
        target = self.sample_count() + int(seconds * RATE)
        wait_until(lambda: self.sample_count() >= target, seconds + 30,
                   "the recording to go on", interval=0.05)

    def stop(self):
        """Lets what is on its way arrive, then ends the recorder."""
        if self.process.poll() is None:
            time.sleep(0.3)
            self.process.terminate()
        self.thread.join(timeout=10)
        self.process.wait()

    def samples(self):
        """The samples recorded so far, as an array of values."""
        with self.lock:
            count = len(self.data) // 2
            values = array.array("h")
            values.frombytes(bytes(self.data[:count * 2]))
        if sys.byteorder != "little":
            values.byteswap()
        return values

    def sample_ns(self, index):
        """When sample `index` reached the sink's monitor on the monotonic
        clock, from the earliest bound over the whole recording (the sink's
        clock taken to keep pace: for recordings of a few seconds)."""
        return self.first_sample_ns + index * 1_000_000_000 // RATE

    def time_ns(self, sample, window_s):
        """When `sample` reached the sink's monitor on the monotonic clock: the
        lowest bound given by the pieces that arrived within `window_s`
        seconds of sound around it."""
        w = int(window_s * RATE)
        lo = bisect.bisect_left(self.counts, sample - w)
        hi = bisect.bisect_right(self.counts, sample + w)
        if lo >= hi:
            raise RuntimeError(f"no recorded piece near sample {sample}")
        return min(self.arrived_ns[i] - (self.counts[i] - sample) * 1e9 / RATE
                   for i in range(lo, hi))

    def drift(self, begin, end, window_s=5.0):
        """How much longer one of the sink's samples lasts on the monotonic
        clock than 1/RATE, as a fraction (160 ppm = 160e-6), between samples
        `begin` and `end`: from the lower envelope of arrival time minus the
        samples before it, taken near each end."""
        w = int(min(window_s * RATE, (end - begin) / 4))

        def envelope(a, b):
            lo = bisect.bisect_left(self.counts, a)
            hi = bisect.bisect_right(self.counts, b)
            return min(self.arrived_ns[i] - self.counts[i] * 1e9 / RATE for i in range(lo, hi))
        if w <= 0:
            return 0.0
        span_ns = (end - begin - w) * 1e9 / RATE
        return (envelope(end - w, end) - envelope(begin, begin + w)) / span_ns


# ---- a signal's width (numpy) -------------------------------------------------

def keyed_tones(message, unit_ms):
    """The tones of `message` as this keyer keys it, as (start, end) in ms from
    the first: elements 1 unit apart, characters 4, words 11."""
    tones, t, gap = [], 0.0, None
    for ch in message:
        if ch == " ":
            gap += 7 * unit_ms
            continue
        for element in MORSE[ch]:
            if gap is not None:
                t += gap
            length = unit_ms * (1 if element == "." else 3)
            tones.append((t, t + length))
            t += length
            gap = unit_ms
        gap += 3 * unit_ms
    return tones


def ideal_keying(message, unit_ms, tone_hz=800, rise_ms=5.0, rate=RATE, amplitude=0.5):
    """`message` keyed in software with exact timing and raised-cosine slopes
    of `rise_ms` centred on each edge (half amplitude on the edge), with
    100 ms of silence either side; a numpy array of floats."""
    import numpy as np
    tones = keyed_tones(message, unit_ms)
    pad = 0.1 * rate
    n = int(pad * 2 + tones[-1][1] * rate / 1000.0 + rise_ms * rate / 1000.0)
    t = np.arange(n) + 0.5  # the middle of each sample
    envelope = np.zeros(n)
    w = rise_ms * rate / 1000.0
    for start, end in tones:
        a, b = pad + start * rate / 1000.0, pad + end * rate / 1000.0
        if w > 0:
            rise = np.clip((t - (a - w / 2)) / w, 0, 1)
            fall = np.clip((t - (b - w / 2)) / w, 0, 1)
            envelope += 0.5 - 0.5 * np.cos(np.pi * rise) - (0.5 - 0.5 * np.cos(np.pi * fall))
        else:
            envelope += ((t >= a) & (t < b)).astype(float)
    return amplitude * envelope * np.sin(2 * np.pi * tone_hz * (np.arange(n) - pad) / rate)


def occupied_width(samples, rate=RATE, levels=(40, 60), segment=8192, loud=300):
    """The width (Hz) of the band above -level dB of the peak, for each
    level, from a Welch power spectrum of `samples` (Hann window of
    `segment` points, half overlap, only frames that hold sound: a sample
    above `loud`, or 1 % of the largest for float samples)."""
    import numpy as np
    x = np.asarray(samples, dtype=float)
    if x.dtype == float and np.max(np.abs(x)) <= 1.0:
        loud = 0.01 * np.max(np.abs(x))
    window = np.hanning(segment)
    power, frames = np.zeros(segment // 2 + 1), 0
    for start in range(0, len(x) - segment + 1, segment // 2):
        frame = x[start:start + segment]
        if np.max(np.abs(frame)) <= loud:
            continue
        power += np.abs(np.fft.rfft(frame * window)) ** 2
        frames += 1
    if frames == 0:
        return [0.0 for _ in levels]
    db = 10 * np.log10(power / power.max() + 1e-30)
    freqs = np.fft.rfftfreq(segment, 1.0 / rate)
    widths = []
    for level in levels:
        above = np.nonzero(db >= -level)[0]
        widths.append(float(freqs[above[-1]] - freqs[above[0]]))
    return widths


def half_amplitude_tones(samples, tone_hz=800, rate=RATE, start=0, end=None):
    """The tones in `samples` timed at half amplitude, as (start, end) sample
    positions (floats, interpolated): the envelope is the tone demodulated at
    `tone_hz` and averaged over one period, which leaves the middle of a
    symmetric slope where it is; half of the loudest envelope's level marks
    the edges."""
    import numpy as np
    x = np.asarray(samples[start:end], dtype=float)
    period = int(round(rate / tone_hz))
    n = np.arange(len(x))
    baseband = x * np.exp(-2j * np.pi * tone_hz * n / rate)

    def average(z):  # over one period, centred
        c = np.concatenate([[0], np.cumsum(z)])
        out = np.zeros(len(z), dtype=z.dtype)
        lo = np.clip(np.arange(len(z)) - period // 2, 0, len(z))
        hi = np.clip(np.arange(len(z)) - period // 2 + period, 0, len(z))
        out[:] = (c[hi] - c[lo]) / period
        return out
    envelope = 2 * np.abs(average(average(baseband)))  # twice over one period
    if len(envelope) == 0 or envelope.max() <= 0:
        return []
    level = np.median(envelope[envelope > 0.7 * envelope.max()])
    half = level / 2
    above = envelope >= half
    changes = np.nonzero(above[1:] != above[:-1])[0] + 1
    edges = []
    for k in changes:
        a, b = envelope[k - 1], envelope[k]
        edges.append(start + k - 1 + (half - a) / (b - a))
    if above[0]:
        edges = edges[1:]
    return [(edges[i], edges[i + 1]) for i in range(0, len(edges) - 1, 2)]


def decode_wav(path, **kwargs):
    """Reads a capture and decodes it; see decode()."""
    rate, samples = read_wav(path)
    return decode(tone_segments(samples), rate=rate, **kwargs)


if __name__ == "__main__":
    # python3 audio.py CAPTURE.wav: prints the tones and what they say.
    rate, samples = read_wav(sys.argv[1])
    segs = tone_segments(samples)
    for first, end in segs:
        print(f"{to_ms(first, rate):10.2f} ms  tone {to_ms(end - first, rate):8.2f} ms")
    for t in decode(segs, rate=rate):
        print(repr(t["text"]), "carriers:", t["carriers"], "dropouts:", t["dropouts"])
