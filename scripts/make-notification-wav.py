#!/usr/bin/env python3
"""Writes src/web/notification.wav: the chime the page plays when an agent asks for a secret.

Two soft bell tones a perfect fifth apart (A5, then E6), each with a short attack,
a few quiet overtones and an exponential decay, mixed to mono 16-bit PCM at
32,000 samples per second, a little over one second long. The output is fully
determined by this script, so running it again gives the same bytes.

Usage: scripts/make-notification-wav.py [OUTPUT]   (default: src/web/notification.wav)
"""
import math
import os
import struct
import sys
import wave

RATE = 32000
SAMPLES = 33883            # 67,766 data bytes: about 1.06 seconds
PEAK = 0.42                # of full scale: clearly audible, never harsh
ATTACK_S = 0.006           # a few milliseconds of rise, so the start does not click
FADE_OUT_S = 0.08          # the last moments fall to silence

# (start in seconds, fundamental in Hz, loudness, decay time constant in seconds)
NOTES = [
    (0.00, 880.00, 1.00, 0.22),
    (0.17, 1318.51, 0.85, 0.30),
]
# Bell-like partials: (frequency ratio, relative loudness, decay speed factor).
PARTIALS = [
    (1.0, 1.00, 1.0),
    (2.0, 0.28, 1.8),
    (3.0, 0.10, 2.6),
    (4.2, 0.04, 3.5),
]


def note_sample(t, freq, decay):
    if t < 0.0:
        return 0.0
    rise = min(1.0, t / ATTACK_S)
    value = 0.0
    for ratio, loud, speed in PARTIALS:
        value += loud * math.exp(-t * speed / decay) * math.sin(2.0 * math.pi * freq * ratio * t)
    return rise * value


def render():
    raw = []
    for n in range(SAMPLES):
        t = n / RATE
        v = sum(loud * note_sample(t - start, freq, decay) for start, freq, loud, decay in NOTES)
        remaining = (SAMPLES - 1 - n) / RATE
        if remaining < FADE_OUT_S:
            v *= remaining / FADE_OUT_S
        raw.append(v)
    top = max(abs(v) for v in raw) or 1.0
    scale = PEAK * 32767.0 / top
    return b"".join(struct.pack("<h", int(round(v * scale))) for v in raw)


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.normpath(os.path.join(here, "..", "src", "web", "notification.wav"))
    frames = render()
    with wave.open(out, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(RATE)
        w.writeframes(frames)
    print(f"{out}: {os.path.getsize(out)} bytes, {SAMPLES / RATE:.2f} s")


if __name__ == "__main__":
    main()
