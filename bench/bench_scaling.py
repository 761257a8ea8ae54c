"""FileReader::get_signals over every read of a file of at least 1 GB: the
speed-up of the full worker pool over MARROWFIN_NUM_THREADS=1, both measured
now by the C++ benchmark program (target: at least 0.6 x the number of cores)."""
import os
import subprocess

from common import ROOT, large_signal_file


def run(path, threads=None):
    env = dict(os.environ)
    if threads:
        env["MARROWFIN_NUM_THREADS"] = str(threads)
    out = subprocess.run([str(ROOT / "build" / "bench" / "bench_signals"), str(path)], env=env,
                         capture_output=True, text=True, check=True).stdout
    return float(out.split()[0]), out.strip()


def main():
    path = large_signal_file()
    print(f"file: {path.name}, {path.stat().st_size / 1e9:.2f} GB")
    one, text1 = run(path, 1)
    full, textn = run(path)
    cores = os.cpu_count()
    print(f"1 thread: {text1}\nall:      {textn}")
    print(f"speed-up {one / full:.2f} on {cores} cores = {one / full / cores:.2f} x cores (target >= 0.6)")


if __name__ == "__main__":
    main()
