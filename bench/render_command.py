#!/usr/bin/python3
"""Times the whole `render` command, process start to exit, on both built-in receipts.

Usage: bench/render_command.py [EXECUTABLE] [RUNS]   (default: build-release, 30 runs)
"""
import os
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
EXECUTABLE = sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build-release",
                                                                  "movri-thermal-printer")
RUNS = int(sys.argv[2]) if len(sys.argv) > 2 else 30


def main():
    with tempfile.TemporaryDirectory() as tmp:
        out = os.path.join(tmp, "ticket.png")
        for template in ("dispense-receipt", "test-page"):
            subprocess.run([EXECUTABLE, "render", template, "-o", out], check=True,
                           stdout=subprocess.DEVNULL)  # warm the page cache
            samples = []
            for _ in range(RUNS):
                start = time.perf_counter()
                subprocess.run([EXECUTABLE, "render", template, "-o", out], check=True,
                               stdout=subprocess.DEVNULL)
                samples.append((time.perf_counter() - start) * 1000)
            samples.sort()
            print(f"render {template:17s} n={RUNS:3d}  median {statistics.median(samples):6.2f} ms"
                  f"  min {samples[0]:6.2f} ms  max {samples[-1]:6.2f} ms")


if __name__ == "__main__":
    main()
