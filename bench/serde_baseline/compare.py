#!/usr/bin/env python3
"""Decoding speed against serde_json, per workload, from interleaved runs.

Each round runs the serde_json baseline and our request_bench/records_bench decoders (and,
with --old, the same benchmarks of an earlier build) one after the other, in an order that
rotates from round to round. Prints for each workload the median over the rounds of ns per case, and our speed as
a multiple of serde_json's (and of the earlier build's): the median over the rounds of the
ratio within each round, which a machine whose load changes between rounds disturbs less.

  python3 bench/serde_baseline/compare.py --bin build/rel/bin [--old DIR] [--rounds 9]
"""
import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
WORKLOADS = {
    "requests": ("request_bench", "BM_RequestDecode"),
    "spool": ("records_bench", "BM_SpoolDecode"),
    "history": ("records_bench", "BM_HistoryDecode"),
}


def default_data():
    for d in (os.path.join(ROOT, "bench", "data"), os.path.join(ROOT, "..", "shared", "bench-data")):
        if os.path.exists(os.path.join(d, "requests.hex")):
            return os.path.normpath(d)
    return os.path.join(ROOT, "bench", "data")


def build_serde(target_dir):
    subprocess.run(
        ["cargo", "build", "--release", "--offline", "--quiet",
         "--manifest-path", os.path.join(ROOT, "bench", "serde_baseline", "Cargo.toml"),
         "--config", 'source.crates-io.replace-with="debian"',
         "--config", 'source.debian.directory="/usr/share/cargo/registry"'],
        check=True, env=dict(os.environ, CARGO_TARGET_DIR=target_dir))
    return os.path.join(target_dir, "release", "serde_baseline")


def run_serde(exe, data):
    out = subprocess.run([exe, data], check=True, capture_output=True, text=True, timeout=300).stdout
    return {name: float(ns) for name, ns in (line.split() for line in out.splitlines())}


def run_ours(bin_dir, data):
    # The benchmarks take their data directory from the build; `data` is only for serde.
    result = {}
    for exe in sorted({e for e, _ in WORKLOADS.values()}):
        with tempfile.NamedTemporaryFile(suffix=".json") as out:
            subprocess.run(
                [os.path.join(bin_dir, exe), "--benchmark_filter=Decode$",
                 "--benchmark_min_time=0.3", f"--benchmark_out={out.name}",
                 "--benchmark_out_format=json"],
                check=True, capture_output=True, timeout=300)
            doc = json.load(out)
        for b in doc["benchmarks"]:
            for name, (e, bench) in WORKLOADS.items():
                if e == exe and b["name"] == bench:
                    result[name] = 1e9 / b["items_per_second"]
    return result


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bin", default=os.path.join(ROOT, "build", "rel", "bin"),
                    help="directory of our request_bench and records_bench (a Release build)")
    ap.add_argument("--old", help="directory of an earlier build's benchmarks to compare with")
    ap.add_argument("--data", default=default_data(), help="the workloads, for serde_json")
    ap.add_argument("--serde", help="a built serde_baseline (default: build it with cargo)")
    ap.add_argument("--rounds", type=int, default=9)
    args = ap.parse_args()

    serde = args.serde or build_serde(os.path.join(ROOT, "build", "serde"))
    runners = [("serde_json", lambda: run_serde(serde, args.data)),
               ("ours", lambda: run_ours(args.bin, args.data))]
    if args.old:
        runners.append(("old", lambda: run_ours(args.old, args.data)))
    samples = {who: {w: [] for w in WORKLOADS} for who, _ in runners}
    for r in range(args.rounds):
        order = runners[r % len(runners):] + runners[:r % len(runners)]
        for who, run in order:
            for w, ns in run().items():
                samples[who][w].append(ns)
        print(f"round {r + 1}/{args.rounds} done", file=sys.stderr)

    med = {who: {w: statistics.median(v) for w, v in s.items()} for who, s in samples.items()}

    def speedup(base, w):
        return statistics.median(b / o for b, o in zip(samples[base][w], samples["ours"][w]))
    header = f"{'workload':<10}" + "".join(f"{who + ' ns':>14}" for who, _ in runners)
    header += f"{'vs serde':>10}" + (f"{'vs old':>10}" if args.old else "")
    print(f"{args.rounds} interleaved rounds: median ns per case; median of the per-round speed"
          " ratios, >1 is faster")
    print(header)
    for w in WORKLOADS:
        line = f"{w:<10}" + "".join(f"{med[who][w]:>14.1f}" for who, _ in runners)
        line += f"{speedup('serde_json', w):>9.2f}x"
        if args.old:
            line += f"{speedup('old', w):>9.2f}x"
        print(line)


if __name__ == "__main__":
    main()
