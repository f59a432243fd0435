#!/usr/bin/env bash
# Unwinds every thread of a gcore core of a 64-thread C++ program, resolves
# every frame (symbol, line, inline frames, variables) and reads every
# parameter and local (structure members and array elements included), beside
# gdb -batch -ex 'thread apply all bt full' on the same core. Prints the
# median wall time and peak RSS of each and the ratios (t/gdb: wall time,
# rss/gdb: peak RSS), and, as a sanity check, how many frames and values each
# shows. OPT=-O2 builds the program optimised (default -O0); RUNS=N sets the
# repetitions. LTO=1 links it with gcc's link-time optimisation (default
# -O2) behind UNITS=N (default 40) more units of code using the standard
# containers: every concrete function then lies in an <artificial> unit
# and names its origin, parameters and locals in its source's unit.
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/common.sh
bench_setup 5 OFF
lto=${LTO:-0}
if ((lto)); then opt=${OPT:--O2}; else opt=${OPT:--O0}; fi
cat >"$work/t.cpp" <<'CPP'
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <unistd.h>
enum class Color : unsigned char { Red = 1, Green = 2, Blue = 200 };
enum Mode { Idle = -1, Busy = 3 };
struct Point { int x; int y; };
struct Shape { Point corners[4]; double weight; Color color; const char *label; };
struct Base { long id; };
struct Node : Base { float scale; short tag; unsigned flags : 5; unsigned mode : 3; };
static pthread_barrier_t barrier;
// Inlined into level3 at every optimisation level: the thread waits inside it.
__attribute__((always_inline)) inline void wait_here(int depth, const Point &p)
{
	volatile int marker = depth + p.x;
	(void)marker;
	pthread_barrier_wait(&barrier);
	for (;;)
		pause();
}
__attribute__((noinline)) long level3(Node node, const Shape &shape, int64_t big, double ratio, Mode mode)
{
	int grid[3][4];
	for (int i = 0; i < 3; i++)
		for (int j = 0; j < 4; j++)
			grid[i][j] = i * 4 + j + node.tag;
	char name[16];
	snprintf(name, sizeof name, "t%ld", node.id);
	unsigned long long counter = (unsigned long long)big * 3;
	bool ok = ratio > 0.5;
	Point p{(int)node.id, 7};
	wait_here(3, p);
	return grid[1][1] + name[0] + (long)counter + ok + shape.corners[1].y + mode;
}
__attribute__((noinline)) long level2(long id, Color color, float scale)
{
	Shape shape{};
	for (int i = 0; i < 4; i++)
		shape.corners[i] = Point{(int)id + i, -i};
	shape.weight = scale * 2.5;
	shape.color = color;
	shape.label = "shape";
	Node node;
	node.id = id;
	node.scale = scale;
	node.tag = (short)(id % 100);
	node.flags = (unsigned)id & 31;
	node.mode = 5;
	double values[5] = {0.5, 1.5, scale, 3.5, 4.5};
	return level3(node, shape, id * 1000, values[2], id & 1 ? Busy : Idle) + 1;
}
__attribute__((noinline)) long level1(int index, unsigned short seed)
{
	char letter = (char)('a' + index % 26);
	long id = index * 17L + seed;
	return level2(id, index % 3 == 0 ? Color::Blue : Color::Green, (float)index * 0.5f) + letter;
}
static void *worker(void *arg)
{
	int index = (int)(long)arg;
	return (void *)level1(index, (unsigned short)(index * 3));
}
int main(int argc, char **argv)
{
	(void)argc;
	pthread_barrier_init(&barrier, 0, 65);
	pthread_t t;
	for (long i = 0; i < 64; i++)
		pthread_create(&t, 0, worker, (void *)i);
	pthread_barrier_wait(&barrier);
	FILE *f = fopen(argv[1], "w");
	if (f) { fputs("ready", f); fclose(f); }
	for (;;)
		pause();
}
CPP
if ((lto)); then
  for ((i = 0; i < ${UNITS:-40}; i++)); do
    sed "s/@/$i/g" >"$work/u$i.cpp" <<'CPP'
#include <map>
#include <string>
#include <vector>
struct Item@ { std::string name; std::vector<int> values; std::map<int, std::string> index; };
__attribute__((used, noinline)) int fill@(int v)
{
	Item@ item{std::to_string(v), {v, v + 1}, {{v, "x"}}};
	return (int)item.name.size() + item.values[1] + (int)item.index.size();
}
CPP
  done
  g++ -flto "$opt" -g -pthread -o "$work/t64" "$work"/u*.cpp "$work/t.cpp"
else
  g++ "$opt" -g -pthread -o "$work/t64" "$work/t.cpp"
fi
exe=$work/t64
core=$work/gcore
gcore_ready "$exe" "$core"
gdb_cmd=(gdb -nx -batch -ex 'thread apply all bt full' "$exe" "$core")
label=gcore-64thr built=$opt
((lto)) && label=gcore-64thr-lto built+=" -flto"
echo "frame_values ($built): $("$dir/bench/frame_values" "$core" "$exe")"
# gdb's view: frames, variables shown with a value (arguments gdb prints as
# scalars, and locals, not <optimized out>) and the scalar values in them.
"${gdb_cmd[@]}" 2>/dev/null | python3 -c '
import re, sys
frames = variables = leaves = 0
def scalars(text):
    text = re.sub(r"\"(\\.|[^\"\\])*\"", "s", text)  # a string is one value
    text = re.sub(r"<repeats (\d+) times>", "", text)
    return len([p for p in re.split(r"[{},]", text) if p.strip()])
for line in sys.stdin:
    m = re.match(r"#\d+\s+(?:0x[0-9a-f]+ in )?\S+ \((.*)\)( at | from |$)", line)
    if m:
        frames += 1
        for arg in re.findall(r"(\w+)=([^,]+)", m.group(1)):
            if arg[1] not in ("...", "<optimized out>"):
                variables += 1; leaves += 1
        continue
    m = re.match(r"        \w+ = (.*)", line)
    if m and "<optimized out>" not in m.group(1):
        variables += 1; leaves += scalars(m.group(1))
print("gdb bt full: %d frames (inline included), %d variables with a value, %d values printed" % (frames, variables, leaves))'
read -r vt vr < <(measure "$dir/bench/frame_values" "$core" "$exe")
read -r gt gr < <(measure "${gdb_cmd[@]}")
printf '%-16s %9s %18s %18s %6s %7s\n' core "file size" "frame_values" "gdb bt full" "t/gdb" "rss/gdb"
awk -v l="$label" -v s="$(du -h --apparent-size "$core" | cut -f1)" -v vt="$vt" -v vr="$vr" -v gt="$gt" -v gr="$gr" 'BEGIN {
  printf "%-16s %9s %8.2fms %6dKiB %8.2fms %6dKiB %6.3f %7.2f\n", l, s, vt / 1000, vr, gt / 1000, gr,
    vt / gt, vr / gr }'
echo "(wall time: median of $runs runs, including process start; RSS: peak of the runs)"
