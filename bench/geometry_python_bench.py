"""Costs of the geometry module as a Python user meets them.

Run with the built package on the path:
    PYTHONPATH=build/release/python python3.12 bench/geometry_python_bench.py

Prints, each next to its baseline or goal measured in the same run:
  - gbox() against a plain Python object with nine float attributes;
  - union chains y = y + gbox(...) of 100, 1,000 and 10,000 boxes, each built
    in a fresh child process: build time, resident memory per box, the growth
    exponent from 1,000 to 10,000 and the memory ratio to the 100-box chain;
  - to_x3d() of the 100-box chain and a parameter change on the 10,000 chain;
  - x = x + x 10,000 times, then a parameter change;
  - chains of 2,000 and 20,000 boxes in which every other box takes one shared
    width, each in a fresh child process: one change of the shared width
    (goal < 50 ms at 20,000, growth exponent <= 1.1), next to a change of a
    width that one box alone holds; the value changes an observer on the top
    hears per change (goal 1).
"""

import json
import math
import os
import subprocess
import sys
import time
import timeit


class Plain:
    def __init__(self):
        self.wx = self.wy = self.wz = 2.0
        self.x = self.y = self.z = 0.0
        self.yaw = self.pitch = self.roll = 0.0


def best_per_call(function, number, repeat=5):
    return min(timeit.repeat(function, number=number, repeat=repeat)) / number


CHAIN_CHILD = """
import json, os, sys, time
from kestro.core.entities import parameter_obj
from kestro.scattering.geometry import gbox

def rss():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")

n = int(sys.argv[1])
width = parameter_obj.convert(2, "width")
before = rss()
start = time.perf_counter()
y = gbox(wx=width)
for i in range(n):
    y = y + gbox(position=(3 * (i % 4 + 1), 0, 0))
built = time.perf_counter() - start
memory = rss() - before
changes = []
for value in (3, 4, 5):
    start = time.perf_counter()
    width.value = value
    changes.append(time.perf_counter() - start)
x3d = None
if n <= 100:
    z = gbox(wx=width)
    for i in range(n):
        z = z + gbox(position=(3 * (i + 1), 0, 0))
    start = time.perf_counter()
    z.to_x3d()
    x3d = time.perf_counter() - start
print(json.dumps({"built": built, "memory": memory, "change": min(changes), "x3d": x3d}))
"""


SHARED_CHILD = """
import json, sys, time
from kestro._observers import bind
from kestro.core.entities import parameter_obj
from kestro.scattering.geometry import gbox

class Observer:
    value = 0
    def on_value_changed(self):
        self.value += 1
    def on_state_changed(self):
        pass

n = int(sys.argv[1])
shared = parameter_obj.convert(2, "shared")
own = parameter_obj.convert(2, "own")
y = gbox(shared, 1, 1)
y = y + gbox(own, 1, 1, position=(3, 0, 0))
for i in range(2, n):
    y = y + (gbox(shared, 1, 1, position=(3 * i, 0, 0)) if i % 2 == 0 else gbox(1, 1, 1, position=(3 * i, 0, 0)))
observer = Observer()
bind(y, observer)

def best(param):
    times = []
    for value in (3, 4, 5, 6, 7):
        start = time.perf_counter()
        param.value = value
        times.append(time.perf_counter() - start)
    return min(times)

one_body = best(own)
observer.value = 0
change = best(shared)
print(json.dumps({"change": change, "one_body": one_body, "heard": observer.value / 5}))
"""


def shared(n):
    done = subprocess.run([sys.executable, "-c", SHARED_CHILD, str(n)], capture_output=True, text=True,
                          check=True, env=os.environ.copy())
    return json.loads(done.stdout)


def chain(n):
    done = subprocess.run([sys.executable, "-c", CHAIN_CHILD, str(n)], capture_output=True, text=True,
                          check=True, env=os.environ.copy())
    return json.loads(done.stdout)


def main():
    from kestro.core.entities import parameter_obj
    from kestro.scattering.geometry import gbox

    plain = best_per_call(Plain, 20000)
    box = best_per_call(gbox, 2000)
    print(f"gbox() x1: {box * 1e6:.1f} us; plain object with nine floats: {plain * 1e6:.2f} us; "
          f"ratio {box / plain:.0f}; goal < 50 us")

    results = {n: chain(n) for n in (100, 1000, 10000)}
    for n, r in results.items():
        print(f"union chain of {n} boxes: built in {r['built']:.3f} s, {r['memory'] / n / 1024:.1f} KiB per box, "
              f"{r['memory'] / 2**20:.1f} MiB in all; parameter change {r['change'] * 1e3:.2f} ms")
    exponent = math.log(results[10000]["built"] / results[1000]["built"]) / math.log(10)
    memory_ratio = (results[10000]["memory"] / 10000) / (results[100]["memory"] / 100)
    print(f"union chain growth 1,000 -> 10,000: time exponent {exponent:.2f} (goal <= 1.1); "
          f"memory per box at 10,000 / at 100: {memory_ratio:.2f} (goal <= 1.2); "
          f"10,000 built in {results[10000]['built']:.2f} s (goal < 2 s)")
    print(f"to_x3d() of the 100-box chain: {results[100]['x3d'] * 1e3:.1f} ms")
    print(f"parameter change on the 10,000-box chain: {results[10000]['change'] * 1e3:.2f} ms")

    width = parameter_obj.convert(2, "width")
    x = gbox(wx=width)
    start = time.perf_counter()
    for _ in range(10000):
        x = x + x
    built = time.perf_counter() - start
    changes = []
    for value in (3, 4, 5):
        start = time.perf_counter()
        width.value = value
        changes.append(time.perf_counter() - start)
    print(f"x = x + x x10000: built in {built:.3f} s; parameter change {min(changes) * 1e3:.2f} ms "
          f"(first {changes[0] * 1e3:.2f} ms; goal < 100 ms)")

    held = {n: shared(n) for n in (2000, 20000)}
    for n, r in held.items():
        print(f"shared width in every other box of {n} boxes: change {r['change'] * 1e3:.2f} ms; "
              f"a width of one box {r['one_body'] * 1e3:.2f} ms; ratio {r['change'] / r['one_body']:.2f}; "
              f"top hears {r['heard']:.0f} value change(s) per change (goal 1)")
    exponent = math.log(held[20000]["change"] / held[2000]["change"]) / math.log(10)
    print(f"shared width growth 2,000 -> 20,000: exponent {exponent:.2f} (goal <= 1.1); "
          f"{held[20000]['change'] * 1e3:.1f} ms at 20,000 (goal < 50 ms)")


if __name__ == "__main__":
    main()
