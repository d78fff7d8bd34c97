#!/usr/bin/env python3
"""CPU time of plain JSON readers on one answer, for the drive client's
benchmark: Python's json.loads in process, and `jq -c .` (the file holding
the answer REPEATS times, so start-up weighs little). With "dumps", the
time json.dumps takes to write the value the file holds instead.

Usage: json_baseline.py FILE REPEATS -> {"loads_us": .., "jq_us": ..}
       json_baseline.py FILE REPEATS dumps -> {"dumps_us": ..}
"""
import json
import resource
import subprocess
import sys
import tempfile
import time


def main():
    path, repeats = sys.argv[1], int(sys.argv[2])
    data = open(path, "rb").read()
    if len(sys.argv) > 3 and sys.argv[3] == "dumps":
        value = json.loads(data)
        json.dumps(value)
        start = time.process_time()
        for _ in range(repeats):
            json.dumps(value, separators=(",", ":"), sort_keys=True)
        print(json.dumps({"dumps_us": (time.process_time() - start) / repeats * 1e6}))
        return
    json.loads(data)
    start = time.process_time()
    for _ in range(repeats):
        json.loads(data)
    loads = (time.process_time() - start) / repeats
    with tempfile.NamedTemporaryFile(suffix=".json") as many:
        for _ in range(repeats):
            many.write(data)
            many.write(b"\n")
        many.flush()
        before = resource.getrusage(resource.RUSAGE_CHILDREN)
        subprocess.run(["jq", "-c", ".", many.name], stdout=subprocess.DEVNULL, check=True)
        after = resource.getrusage(resource.RUSAGE_CHILDREN)
    jq = (after.ru_utime + after.ru_stime - before.ru_utime - before.ru_stime) / repeats
    print(json.dumps({"loads_us": loads * 1e6, "jq_us": jq * 1e6}))


if __name__ == "__main__":
    main()
