// AArch64 crash dumps made at test time: a C program cross-compiled with
// aarch64-linux-gnu-gcc, run under qemu-user until it crashes, and the core
// qemu writes rewritten as a Linux ARM64 minidump (threads with every
// register, modules with paths and build ids, memory, maps) by
// libminidump/tests/aarch64_dump.py. Open the dump with CoreProcess (dump,
// program); gdb-multiarch on the program and qemu's core is the oracle.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "fixture.h"
#include "vx/process.h"

namespace vxi::test {

// The glibc the program runs against under qemu.
inline constexpr const char *kAarch64Sysroot = "/usr/aarch64-linux-gnu";

struct Aarch64Dump {
	std::filesystem::path program, core, dump;
	bool skip = false; // a tool is missing: why says which
	std::string why;   // why there is no dump
	bool ok() const { return !dump.empty(); }
};

// Compiles source (C, -g plus flags, e.g. "-O2 -no-pie -mbranch-protection=pac-ret")
// into dir/name, runs it (it must crash) and writes dir/name.dmp. A failed
// compile also fails the calling test. Tests use VX_AARCH64_DUMP below.
// dump_options go to the generator: "--libraries-at /device" records every
// object but the program under /device (libraries the debugger lacks).
Aarch64Dump make_aarch64_dump(const TempDir &dir, const std::string &name, const std::string &source,
    const std::string &flags, const std::string &dump_options = "");

// The host's counterpart: source compiled with gcc (-g plus flags) into
// dir/name, crashed natively and the kernel's core rewritten by the same
// generator as a Linux AMD64 minidump dir/name.dmp (gdb on the program and
// the core is the oracle).
Aarch64Dump make_x86_64_dump(const TempDir &dir, const std::string &name, const std::string &source,
    const std::string &flags, const std::string &dump_options = "");

// The same crash (d's program and core) written again as
// dir/name.dmp with other dump_options.
Aarch64Dump rewrite_aarch64_dump(const Aarch64Dump &d, const TempDir &dir, const std::string &name,
    const std::string &dump_options);

// In a test body: the dump d of make_aarch64_dump (flags and options), the test skipped when a
// tool is missing and failed when the dump could not be made.
#define VX_AARCH64_DUMP(d, dir, name, source, ...)                                                                 \
	::vxi::test::Aarch64Dump d = ::vxi::test::make_aarch64_dump(dir, name, source, __VA_ARGS__);             \
	if (d.skip)                                                                                               \
		GTEST_SKIP() << d.why;                                                                            \
	ASSERT_TRUE(d.ok()) << d.why

// gdb-multiarch -batch with the commands (-ex '...' words) on the program
// and qemu's core, the sysroot set: its output.
std::string gdb_multiarch(const Aarch64Dump &d, const std::string &commands);

// The pc of each frame of gdb-multiarch's backtrace of the crashed thread.
std::vector<uint64_t> gdb_multiarch_backtrace(const Aarch64Dump &d);

// [start, end) of each sized function of an AArch64 file, by name (nm -S).
std::map<std::string, std::pair<uint64_t, uint64_t>> aarch64_function_ranges(const std::filesystem::path &file);

// The pc of the thread's innermost frame and of each caller a walk finds
// (at most limit frames); with flags, each frame's cursor flags too.
std::vector<uint64_t> unwound_pcs(struct vx_thread *thread, size_t limit = 64,
    std::vector<uint32_t> *flags = nullptr);

} // namespace vxi::test
