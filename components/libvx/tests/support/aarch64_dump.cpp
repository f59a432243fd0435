/*
 * Builds crash dumps for tests. It compiles a C program, runs it until it writes a core (under
 * qemu-aarch64 or natively) and passes the program and core to a Python generator that writes a
 * minidump. It also wraps gdb-multiarch and nm to produce oracle data, and walks a thread with the
 * library's unwinder. Both make functions fill one Aarch64Dump step by step, return early with
 * skip or why set, and end in rewrite_aarch64_dump. That call can be repeated on a finished dump
 * with other dump_options, and ok() holds only once its dump path is set.
 */
#include "aarch64_dump.h"
#include "core_fixtures.h"
#include "unwind_fixtures.h"

#include <regex>
#include <sstream>

#include "vx/vx_unwind.h"

namespace vxi::test {

namespace fs = std::filesystem;

namespace {

// The generator sits with the minidump tests' own.
fs::path generator()
{
	// __FILE__ is the path this file was compiled from, so the generator is found through the
	// source tree, not through the build or working directory.
	return fs::path(__FILE__).parent_path() / "../../../libminidump/tests/aarch64_dump.py";
}

} // namespace

Aarch64Dump make_aarch64_dump(const TempDir &dir, const std::string &name, const std::string &source,
    const std::string &flags, const std::string &dump_options)
{
	Aarch64Dump d;
	// A missing tool sets skip, which VX_AARCH64_DUMP turns into GTEST_SKIP rather than a failure.
	for (const char *tool : {"aarch64-linux-gnu-gcc", "qemu-aarch64", "python3"})
		if (!have_tool(tool)) {
			d.skip = true;
			d.why = std::string(tool) + " is not installed";
			return d;
		}
	// qemu-aarch64 is run with -L on this sysroot, so without its glibc the program cannot start.
	if (!fs::exists(fs::path(kAarch64Sysroot) / "lib/libc.so.6")) {
		d.skip = true;
		d.why = std::string("no AArch64 glibc under ") + kAarch64Sysroot;
		return d;
	}
	// Each program runs in its own directory, where qemu writes
	// qemu_NAME_DATE_PID.core; a directory named "core" there keeps the
	// kernel from writing a core of qemu itself (core_pattern "core").
	fs::path run_dir = dir / ("run-" + name);
	fs::create_directories(run_dir / "core");
	d.program = run_dir / name;
	// skip stays false here, so a compile error fails the test, and the program path is cleared.
	if (!compile("aarch64-linux-gnu-gcc", source, "-g " + flags, d.program)) {
		d.why = "aarch64-linux-gnu-gcc failed";
		d.program.clear();
		return d;
	}
	// ulimit applies to the same shell that starts qemu, so the core limit reaches it. The timeout
	// bounds a program that never crashes, and the exit status only goes into the message, since a
	// core's presence alone decides success.
	RunResult r = run("cd " + quote(run_dir.string()) + " && ulimit -c unlimited && timeout 60 qemu-aarch64 -L " +
	    quote(kAarch64Sysroot) + " ./" + quote(name));
	for (const auto &entry : fs::directory_iterator(run_dir)) {
		std::string file = entry.path().filename().string();
		// Only qemu's core names match, so the "core" guard directory is passed over; if several
		// match, the last one iterated wins.
		if (file.starts_with("qemu_" + name + "_") && file.ends_with(".core"))
			d.core = entry.path();
	}
	if (d.core.empty()) {
		d.why = "qemu-aarch64 wrote no core (exit " + std::to_string(r.status) + "): " + r.err;
		return d;
	}
	return rewrite_aarch64_dump(d, dir, name, dump_options);
}

Aarch64Dump make_x86_64_dump(const TempDir &dir, const std::string &name, const std::string &source,
    const std::string &flags, const std::string &dump_options)
{
	Aarch64Dump d;
	if (!have_tool("python3")) {
		d.skip = true;
		d.why = "python3 is not installed";
		return d;
	}
	fs::path run_dir = dir / ("run-" + name);
	fs::create_directories(run_dir);
	d.program = run_dir / name;
	if (!compile("gcc", source, "-g " + flags, d.program)) {
		d.why = "gcc failed";
		d.program.clear();
		return d;
	}
	std::optional<fs::path> core = kernel_core(run_dir / "work", d.program, {}, &d.why);
	if (!core) {
		// kernel_core fills why on failure: a reason starting "core_pattern" becomes a skip, any
		// other reason a failure.
		d.skip = d.why.starts_with("core_pattern"); // cores go elsewhere on this machine
		return d;
	}
	d.core = *core;
	return rewrite_aarch64_dump(d, dir, name, dump_options);
}

Aarch64Dump rewrite_aarch64_dump(const Aarch64Dump &d, const TempDir &dir, const std::string &name,
    const std::string &dump_options)
{
	// The caller's d is left as it was; clearing dump keeps ok() false until the generator
	// succeeds.
	Aarch64Dump out = d;
	out.dump.clear();
	fs::path dump = dir / (name + ".dmp");
	// A kernel core names the host's own files.
	std::string sysroot = d.core.filename().string().starts_with("qemu_") ? kAarch64Sysroot : "/";
	RunResult g = run("python3 " + quote(generator().string()) + " " + quote(d.core.string()) + " " +
	    quote(d.program.string()) + " " + quote(sysroot) + " " + quote(dump.string()) + " " + dump_options);
	if (g.status != 0) {
		out.why = "aarch64_dump.py failed: " + g.err;
		return out;
	}
	out.dump = dump;
	return out;
}

std::string gdb_multiarch(const Aarch64Dump &d, const std::string &commands)
{
	// stderr is discarded and only stdout returned, with a 120 second bound.
	return run("timeout 120 gdb-multiarch -nx -batch -ex " + quote(std::string("set sysroot ") + kAarch64Sysroot) +
	    " " + commands + " " + quote(d.program.string()) + " " + quote(d.core.string()) + " 2>/dev/null")
	    .out;
}

std::vector<uint64_t> gdb_multiarch_backtrace(const Aarch64Dump &d)
{
	// "#0  0x... in f (...)" or, for frame 0 at a line, "#0  f (...) at ...":
	// the pc of every frame comes from "info frame"-free output by asking
	// for $pc in each frame.
	std::string out = gdb_multiarch(d, "-ex 'set backtrace limit 64' -ex 'frame apply all -q p/x $pc'");
	std::vector<uint64_t> pcs;
	std::istringstream in(out);
	std::string line;
	// Only whole lines of the form "$N = 0x..." count, so pcs follow gdb's frame order, innermost
	// first.
	static const std::regex value(R"(^\$\d+ = (0x[0-9a-f]+)$)");
	std::smatch m;
	while (std::getline(in, line))
		if (std::regex_match(line, m, value))
			pcs.push_back(std::stoull(m[1], nullptr, 16));
	return pcs;
}

std::map<std::string, std::pair<uint64_t, uint64_t>> aarch64_function_ranges(const fs::path &file)
{
	std::map<std::string, std::pair<uint64_t, uint64_t>> out;
	std::istringstream in(run("aarch64-linux-gnu-nm -S " + quote(file.string())).out);
	std::string line;
	// An nm -S row has address, size, a type letter among T t W w i, and a name. Symbols without a
	// size have no second column and are left out, and a repeated name keeps its last row.
	// Example: "0000000000400560 0000000000000020 T main" gives main = {0x400560, 0x400580}.
	static const std::regex row(R"(^([0-9a-f]+) ([0-9a-f]+) [TtWwi] (\S+)$)");
	std::smatch m;
	while (std::getline(in, line))
		if (std::regex_match(line, m, row)) {
			uint64_t start = std::stoull(m[1], nullptr, 16);
			out[m[3]] = {start, start + std::stoull(m[2], nullptr, 16)};
		}
	return out;
}

std::vector<uint64_t> unwound_pcs(struct vx_thread *thread, size_t limit, std::vector<uint32_t> *flags)
{
	vx_error e{};
	std::vector<uint64_t> pcs;
	// Cleared first, so flags lines up index for index with the returned pcs.
	if (flags != nullptr)
		flags->clear();
	for (const WalkFrame &f : walk_thread_in_place(thread, &e, limit)) {
		pcs.push_back(f.pc);
		if (flags != nullptr)
			flags->push_back(f.flags);
	}
	return pcs;
}

} // namespace vxi::test
