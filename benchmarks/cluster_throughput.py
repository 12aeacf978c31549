#!/usr/bin/python3
"""Throughput of the `lumo` command with worker processes and on a local Dask cluster.

    nice -n 10 /usr/bin/python3 benchmarks/cluster_throughput.py [--pages 12] [--lang vi]
                                                                 [--weights DIR] [--items 300]

1. Pages per minute of `lumo --json` on the same folder of rendered pages (A4 at 150 dpi,
   the page benchmark's clean set, made once in build-bench/pages/) with `--jobs 1`,
   `--jobs 2`, `--cluster local:2` and that with `--send-bytes`, whole commands timed from
   start to end, so starting the processes, the cluster and the engines is included.
2. The cost per item of the cluster path with the network almost free: the tiny contract
   models of tests/models on a small image, read --items times by one engine in this
   process, then through `lumo.distributed.read` on a local cluster of one worker process
   and of two. Per item: the wall time, and the CPU time of this process (client and
   scheduler, which a local cluster runs here) and of the worker processes. CPU times
   hold up under load where wall times do not: the client and scheduler's CPU per item
   bounds how many items per second one scheduler can hand out, and the workers' CPU per
   item beyond the engine's is the cost of a task on a worker.

The machine is shared: figures are noisy. The load average is printed before and after;
compare figures taken in one run.
"""
import argparse
import json
import os
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(HERE)
sys.path[:0] = [HERE, os.path.join(REPO, "python"), os.path.join(REPO, "build", "python"),
                os.path.join(REPO, "tests", "models")]

import pages  # noqa: E402


def load_average():
    return " ".join(f"{v:.2f}" for v in os.getloadavg())


def time_command(args, folder, weights, lang):
    """Seconds of one whole `lumo --json` run, and the pages it read."""
    argv = [os.path.join(REPO, "scripts", "lumo"), "--json", "--lang", lang, "--weights", weights,
            *args, folder]
    start = time.perf_counter()
    result = subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, check=False)
    seconds = time.perf_counter() - start
    if result.returncode != 0:
        raise RuntimeError(f"{' '.join(argv)} failed ({result.returncode}): "
                           f"{result.stderr.decode()}")
    read = [json.loads(line) for line in result.stdout.decode().splitlines()]
    return seconds, len(read)


def command_table(count, lang, weights):
    cache = os.path.join(REPO, "build-bench", "pages", "cluster-seed1")
    images = [path for path, _ in pages.set_images(f"{lang}-clean-150", cache, 1, count, 0)]
    folder = os.path.dirname(images[0])
    print(f"{len(images)} pages ({lang}-clean-150) in {folder}, weights {weights}")
    print(f"{'command':<36} {'seconds':>8} {'pages/min':>10}")
    for args in (["--jobs", "1"], ["--jobs", "2"], ["--cluster", "local:2"],
                 ["--cluster", "local:2", "--send-bytes"]):
        seconds, read = time_command(args, folder, weights, lang)
        if read != len(images):
            raise RuntimeError(f"{' '.join(args)} read {read} of {len(images)} pages")
        print(f"{' '.join(args):<36} {seconds:8.1f} {60 * read / seconds:10.1f}")


def cpu_seconds():
    times = os.times()
    return times.user + times.system


def overhead_table(items):
    import contract_models
    import cv2
    import numpy as np

    import lumo
    from lumo.distributed import local_client, read

    work = tempfile.mkdtemp(prefix="lumo-cluster-bench-")
    weights = str(contract_models.write_weights(os.path.join(work, "weights")))
    image = np.full((64, 320, 3), 255, np.uint8)
    image[20:41, 20:300, 2] = 0
    paths = []
    for i in range(items):  # distinct paths: the client reads each distinct item once
        paths.append(os.path.join(work, f"item{i:04d}.png"))
        cv2.imwrite(paths[-1], image)

    engine = lumo.OcrEngine(weights)
    engine.extract(paths[0], lang="en")
    start, cpu = time.perf_counter(), cpu_seconds()
    for path in paths:
        engine.extract(path, lang="en")
    alone = (time.perf_counter() - start) / items
    alone_cpu = (cpu_seconds() - cpu) / items
    print(f"\n{items} items, contract models, one small image each (ms per item)")
    print(f"{'how':<28} {'wall':>8} {'items/s':>8} {'CPU here':>9} {'CPU workers':>12}")
    print(f"{'engine in this process':<28} {1000 * alone:8.2f} {1 / alone:8.0f} "
          f"{1000 * alone_cpu:9.2f} {'':>12}")
    for workers in (1, 2):
        with local_client(workers) as client:
            list(read(paths[:8], client, lang="en", weights=weights))  # engines loaded
            start, cpu = time.perf_counter(), cpu_seconds()
            cpu_workers = sum(client.run(cpu_seconds).values())
            documents = list(read(paths, client, lang="en", weights=weights))
            per_item = (time.perf_counter() - start) / items
            here = (cpu_seconds() - cpu) / items
            there = (sum(client.run(cpu_seconds).values()) - cpu_workers) / items
        if len(documents) != items or any("error" in d for d in documents):
            raise RuntimeError(f"the cluster of {workers} read {len(documents)} of {items} items")
        print(f"{f'local cluster, {workers} worker(s)':<28} {1000 * per_item:8.2f} "
              f"{1 / per_item:8.0f} {1000 * here:9.2f} {1000 * there:12.2f}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--pages", type=int, default=12)
    parser.add_argument("--lang", choices=("vi", "en"), default="vi")
    parser.add_argument("--weights", default=os.path.join(REPO, "weights"))
    parser.add_argument("--items", type=int, default=300)
    parser.add_argument("--skip-pages", action="store_true", help="only the cost per item")
    args = parser.parse_args()
    print(f"load average before: {load_average()}")
    if not args.skip_pages:
        command_table(args.pages, args.lang, args.weights)
    overhead_table(args.items)
    print(f"load average after: {load_average()}")


if __name__ == "__main__":
    main()
