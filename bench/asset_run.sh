#!/usr/bin/env bash
# Asset caches of a large C++ program and the libraries it needs (default:
# a googletest + googlemock test binary linked against a shared
# libgtest_gmock.so built from /usr/src/googletest): generation time and
# the sizes of both sections, then 10,000 declaration lookups and 10,000
# global-variable queries answered from the mapped file, beside loading the
# same DWARF without a cache. N=count sets the number of queries.
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/common.sh
# BENCH_DIR names an existing build (with -DVX_BENCH=ON) to use instead.
if [[ -n ${BENCH_DIR:-} ]]; then dir=$BENCH_DIR; else bench_setup 1 OFF; fi
n=${N:-10000}
src=/usr/src/googletest
lib=$dir/bench/libgtest_gmock.so
prog=$dir/bench/gmock_program
if [[ ! -f $lib ]]; then
  g++ -g -O0 -fPIC -shared -std=c++17 -w \
    -I"$src/googletest/include" -I"$src/googletest" -I"$src/googlemock/include" -I"$src/googlemock" \
    "$src/googletest/src/gtest-all.cc" "$src/googlemock/src/gmock-all.cc" -o "$lib" -lpthread
fi
if [[ ! -f $prog ]]; then
  cat >"$dir/bench/gmock_program.cc" <<'C'
#include <gmock/gmock.h>
#include <gtest/gtest.h>
struct Turtle { virtual ~Turtle() {} virtual int Go(int) = 0; };
struct MockTurtle : Turtle { MOCK_METHOD(int, Go, (int), (override)); };
TEST(T, Mock) { MockTurtle t; EXPECT_CALL(t, Go(1)).WillOnce(testing::Return(2)); EXPECT_EQ(t.Go(1), 2); }
int main(int argc, char **argv) { testing::InitGoogleMock(&argc, argv); return RUN_ALL_TESTS(); }
C
  g++ -g -O0 -std=c++17 -w -I"$src/googletest/include" -I"$src/googlemock/include" "$dir/bench/gmock_program.cc" \
    "$lib" -Wl,-rpath,"$dir/bench" -lpthread -o "$prog"
fi
asset=$dir/bench/gmock_program.vx
rm -f "$asset"
echo "program: $prog; library: $lib ($(du -h --apparent-size "$lib" | cut -f1))"
"$dir/bench/asset_cache" gen "$prog" "$asset"
echo "asset file: $(stat -c %s "$asset") bytes"
"$dir/bench/asset_cache" query "$prog" "$asset" "$n"
"$dir/bench/asset_cache" plain "$lib"
