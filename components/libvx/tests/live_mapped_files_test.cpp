// A live process's files are the files it maps, whatever the caller's own
// root and mount namespace hold at their paths: a library bind-mounted over
// in the process's own mount namespace, a container root (an overlay entered
// with pivot_root), a library replaced on disk after it was loaded, a file
// planted at the literal "... (deleted)" path, a chroot (whose maps paths
// carry its directory), a FIFO made at a library's path, links a chrooted
// process puts in its root to files outside it, names the maps text
// escapes, a library whose first page the process unmapped, a sysroot copy
// cut short. Each process is named from the fixture's own builds, by a
// caller as root and by one without CAP_SYS_ADMIN and
// CAP_CHECKPOINT_RESTORE (no map_files: the process's root serves), and is
// let go as it was. And a sysroot's copy is checked against the process's
// memory before it is used.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "elf_fixtures.h"
#include "fixture.h"
#include "frame_stack.h"
#include "live_child.h"
#include "vx/asset.h"
#include "vx/pmap.h"
#include "vx/resolve.h"
#include "vx/vx.h"

namespace fs = std::filesystem;
using namespace vxi::test;

namespace {

// Four functions calling one another, each in a 256-byte slot; ORDER lays
// the slots out. f_d writes READY and waits.
const char *const kLibSource = R"(#include <fcntl.h>
#include <unistd.h>
#define SLOT __attribute__((noinline, aligned(256)))
int f_b(const char *); int f_c(const char *); int f_d(const char *);
volatile int sink;
#define F_A SLOT int f_a(const char *r) { return f_b(r) + sink; }
#define F_B SLOT int f_b(const char *r) { return f_c(r) + sink; }
#define F_C SLOT int f_c(const char *r) { return f_d(r) + sink; }
#define F_D SLOT int f_d(const char *r) { close(open(r, O_CREAT | O_WRONLY, 0644)); for (;;) pause(); return sink; }
ORDER
)";

// Mode "unmap" unmaps the library's first page before the calls; mode
// "chroot" enters jail, beside the program, once the libraries are loaded
// (keeping its working directory outside, where READY is written).
const char *const kMainSource = R"(#define _GNU_SOURCE
#include <dlfcn.h>
#include <link.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>
int f_a(const char *);
int main(int argc, char **argv)
{
	const char *ready = argv[1];
	if (argc > 3 && strcmp(argv[3], "unmap") == 0) {
		struct link_map *lm = 0;
		void *h = dlopen("libfoo.so", RTLD_NOW | RTLD_NOLOAD);
		if (h == 0 || dlinfo(h, RTLD_DI_LINKMAP, &lm) != 0 || munmap((void *)lm->l_addr, 4096) != 0)
			return 2;
	} else if (argc > 3 && strcmp(argv[3], "chroot") == 0) {
		char *slash = strrchr(argv[1], '/');
		*slash = 0;
		if (chdir(argv[1]) != 0 || chroot("jail") != 0)
			return 2;
		ready = slash + 1;
	}
	return f_a(ready);
}
)";

// The library built twice: v1 lays the functions out a, b, c, d; v2 the
// other way round and longer, so that v1's addresses read in v2 name the
// wrong functions (and its segments differ). v2 also without a build id;
// v1 without one (bare), and stripped with and without one (the bare
// strip linked to a debug file "libfoo.debug"). Bravo is v1 bare with
// other names of the same length (f_w to f_z): its headers are v1 bare's,
// its debug file "bravo.debug".
struct Builds {
	fs::path v1, v2, v2_bare, v1_bare, v1_stripped, v1_bare_stripped, bravo, bravo_debug;
};

fs::path build_library(const fs::path &dir, const std::string &order, const std::string &flags,
    const std::string &names = "abcd")
{
	fs::create_directories(dir);
	std::string source = kLibSource;
	source.replace(source.find("ORDER"), 5, order);
	for (size_t at = source.find(" f_"); at != std::string::npos; at = source.find(" f_", at + 1))
		if (size_t k = std::string("abcd").find(source[at + 3]); k != std::string::npos)
			source[at + 3] = names[k];
	fs::path out = dir / "libfoo.so";
	compile("gcc", source, "-g -O0 -fPIC -shared -Wl,-soname,libfoo.so " + flags, out);
	return out;
}

// A stripped copy of lib at out, linked to debug when given.
fs::path stripped(const fs::path &lib, const fs::path &out, const fs::path &debug = {})
{
	fs::create_directories(out.parent_path());
	std::string link = debug.empty() ? "" : " --add-gnu-debuglink=" + quote(debug.string());
	EXPECT_EQ(run("objcopy --strip-all" + link + " " + quote(lib.string()) + " " + quote(out.string())).status, 0);
	return out;
}

const Builds &builds(const fs::path &dir)
{
	static Builds b;
	if (b.v1.empty()) {
		const std::string v1 = "F_A F_B F_C F_D";
		const std::string v2 = "F_D F_C F_B F_A SLOT void f_pad(void) { __asm__ volatile(\".fill 8192, 1, 0x90\"); }";
		b.v1 = build_library(dir / "v1", v1, "");
		b.v2 = build_library(dir / "v2", v2, "");
		b.v2_bare = build_library(dir / "v2-bare", v2, "-Wl,--build-id=none");
		b.v1_bare = build_library(dir / "v1-bare", v1, "-Wl,--build-id=none");
		b.v1_stripped = stripped(b.v1, dir / "v1-stripped" / "libfoo.so");
		fs::path debug = dir / "v1-bare-stripped" / "libfoo.debug";
		fs::create_directories(debug.parent_path());
		EXPECT_EQ(run("objcopy --only-keep-debug " + quote(b.v1_bare.string()) + " " + quote(debug.string())).status, 0);
		b.v1_bare_stripped = stripped(b.v1_bare, dir / "v1-bare-stripped" / "libfoo.so", debug);
		b.bravo = build_library(dir / "bravo", v1, "-Wl,--build-id=none", "wxyz");
		b.bravo_debug = dir / "bravo" / "bravo.debug";
		EXPECT_EQ(run("objcopy --only-keep-debug " + quote(b.bravo.string()) + " " + quote(b.bravo_debug.string())).status,
		    0);
	}
	return b;
}

// The program, finding libfoo.so by rpath.
void build_program(const fs::path &out, const Builds &b, const std::string &rpath)
{
	fs::create_directories(out.parent_path());
	compile("gcc", kMainSource,
	    "-g -O0 -Wl,--no-as-needed -L" + quote(b.v1.parent_path().string()) + " -lfoo -Wl,-rpath," + quote(rpath), out);
}

void place(const fs::path &from, const fs::path &to)
{
	fs::create_directories(to.parent_path());
	fs::copy_file(from, to, fs::copy_options::overwrite_existing);
}

const std::vector<std::string> kChain = {"f_d", "f_c", "f_b", "f_a", "main"};

// The functions of the library and main among the process's frames, as
// this library names them (attached with sysroot as its map path, the
// caller's path its fallback, when not empty); the log of the attach in
// log.
std::vector<std::string> chain_of(pid_t pid, const std::string &sysroot, std::string &log, std::string &failure,
    size_t &walked)
{
	walked = 0;
	std::vector<std::string> out;
	LogCapture capture;
	vx_target target{};
	vx_process process{};
	vx_process_options options{};
	options.map_path = sysroot.empty() ? nullptr : sysroot.c_str();
	options.map_path_fallback = !sysroot.empty();
	vx_error error{};
	if (!vx_target_process(&target, pid, nullptr, &error)) {
		failure = vx_error_message(&error);
		return out;
	}
	if (vx_process_attach(&process, &target, &options, &error)) {
		if (process.threads == nullptr) {
			failure = "no thread";
		} else {
			ThreadStack stack(process.threads);
			std::vector<ShownFrame> frames = stack.resolve(VX_RESOLVE_SYMBOL | VX_RESOLVE_FRAME);
			walked = frames.size();
			for (const ShownFrame &f : frames) {
				std::string name = f.name.empty() ? f.symbol : f.name;
				if (name.starts_with("f_") || name == "main")
					out.push_back(name);
			}
		}
		if (!vx_process_detach(&process, 0, &error))
			failure = vx_error_message(&error);
		vx_process_deinit(&process);
	} else {
		failure = vx_error_message(&error);
	}
	vx_target_deinit(&target);
	log = LogCapture::text();
	return out;
}

// The paths the process maps that are FIFOs now, as the caller sees them.
std::vector<std::string> mapped_fifos(pid_t pid)
{
	std::vector<std::string> out;
	std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
	for (std::string line; std::getline(maps, line);) {
		size_t slash = line.find('/');
		if (slash == std::string::npos)
			continue;
		std::string path = line.substr(slash);
		if (path.ends_with(" (deleted)"))
			path.resize(path.size() - 10);
		struct stat st;
		if (stat(path.c_str(), &st) == 0 && S_ISFIFO(st.st_mode))
			out.push_back(path);
	}
	return out;
}

// Watches the directory outside a chrooted process's root that the case
// keeps beside it (its root's path + ".outside"): opens of its files show.
class OutsideWatch {
public:
	explicit OutsideWatch(pid_t pid)
	{
		std::error_code ec;
		fs::path root = fs::read_symlink("/proc/" + std::to_string(pid) + "/root", ec);
		dir_ = root.string() + ".outside";
		if (ec || root == "/" || !fs::is_directory(dir_))
			return;
		fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
		EXPECT_GE(fd_, 0);
		EXPECT_GE(inotify_add_watch(fd_, dir_.c_str(), IN_OPEN), 0);
	}
	~OutsideWatch()
	{
		if (fd_ >= 0)
			close(fd_);
	}
	// The names of the files opened so far.
	std::vector<std::string> opened()
	{
		std::vector<std::string> names;
		alignas(inotify_event) char buffer[4096];
		ssize_t n;
		while (fd_ >= 0 && (n = read(fd_, buffer, sizeof buffer)) > 0)
			for (char *p = buffer; p < buffer + n;) {
				auto *e = reinterpret_cast<inotify_event *>(p);
				names.push_back(e->len != 0 ? e->name : dir_);
				p += sizeof *e + e->len;
			}
		return names;
	}

private:
	std::string dir_;
	int fd_ = -1;
};

struct Case {
	const char *name;
	bool held_without_map_files; // the process's root or the caller's path holds the mapped file
	const char *warning;         // the refusal warned of without map_files, "" for none
	bool sysroot;                // attached with the sysroot beside its program (warned of as root too)
};

// What a caller sees of one process, attached within a bound: every
// function named from the build it runs when a source holds the mapped
// file; else none of the library's named (another build offered refused,
// with the warning). No file outside a chroot is opened; the process is
// let go as it was.
void expect_named(pid_t pid, const Case &c, bool held)
{
	std::string log, failure;
	size_t walked = 0;
	std::map<pid_t, ThreadState> before = proc_thread_states(pid);
	std::string sysroot;
	if (c.sysroot)
		sysroot = fs::read_symlink("/proc/" + std::to_string(pid) + "/exe").parent_path() / "sysroot";
	OutsideWatch outside(pid);
	auto attach = std::async(std::launch::async, [&] { return chain_of(pid, sysroot, log, failure, walked); });
	bool bounded = attach.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
	// A reader waiting on a FIFO is let through, each time, so that the
	// test ends.
	std::set<std::string> woken;
	auto ready = [&] { return attach.wait_for(std::chrono::milliseconds(200)) == std::future_status::ready; };
	for (bool done = bounded; !done; done = ready())
		for (const std::string &fifo : mapped_fifos(pid)) {
			int fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
			woken.insert(fifo + (fd >= 0 ? "" : ": " + std::string(strerror(errno))));
			close(fd);
		}
	std::vector<std::string> chain = attach.get();
	EXPECT_TRUE(bounded) << "the attach waited; FIFOs opened to end it: " << testing::PrintToString(woken);
	ASSERT_EQ(failure, "");
	// Let go as it was, while this caller lives on.
	EXPECT_TRUE(wait_thread_states(pid, before, 2000)) << testing::PrintToString(proc_thread_states(pid));
	EXPECT_EQ(outside.opened(), std::vector<std::string>{}) << "opened outside the process's root";
	if (held) {
		EXPECT_EQ(chain, kChain) << log;
	} else {
		// Down through the library's frames, unnamed.
		EXPECT_GT(walked, 2u) << log;
		for (const std::string &name : chain) {
			EXPECT_FALSE(name.starts_with("f_")) << name << " named from a file the process does not map";
		}
	}
	const char *warning = held && !c.sysroot ? "" : c.warning;
	if (*warning != '\0')
		EXPECT_NE(log.find(warning), std::string::npos) << log;
	else
		EXPECT_EQ(log.find("not using it"), std::string::npos) << log;
	EXPECT_NE(log.find("Attempting to open"), std::string::npos) << "the log shows each file opened";
}

enum Kind {
	kBindMount, kPivotRoot, kReplaced, kPlanted, kChrootNamespace, kFifo, kLinkOutElf, kLinkOutFile,
	kDebugLinkOut, kNamedDeleted, kNamedNewline, kNamedBackslash, kUnmapped, kCutCopy, kChrootAfterLoad
};

// In the order of Kind.
const Case kCases[] = {
    {"library bind-mounted in the process's mount namespace", true, "", false},
    {"container root entered with pivot_root", true, "", false},
    {"library replaced on disk after it was loaded", false, "not the file it maps", false},
    {"file planted at the (deleted) path", false, "not the file it maps", false},
    {"chroot in the process's mount namespace", true, "", false},
    {"FIFO made at the library's path in the process's mount namespace", false, "is not a regular file", false},
    {"chroot whose library path became a link out of it to an ELF of equal headers", false, "", false},
    {"chroot whose library path became a link out of it to an ordinary file", false, "", false},
    {"chroot whose debug file beside a library is a link out of it", true, "", false},
    {"library whose file is named (deleted)", true, "", false},
    {"library whose path holds a newline", true, "", false},
    {"library whose path holds a backslash and 012", true, "", false},
    {"library whose first page the process unmapped, replaced since", false, "no first page", false},
    {"sysroot copy cut short", true, "cut short", true},
    {"chroot entered after the libraries were loaded", true, "", false},
};

const std::vector<std::string> kPrivateNamespace = {"unshare", "--mount", "--propagation", "private", "sh", "-c"};

// A root for the program in work/layer: /app/prog, finding libfoo.so in
// work's own lib directory (where the caller has v1), which holds lib in
// the layer. Returns the shell commands that bind the system's directories
// and work/out (for READY) into the root at dir (a directory under $W, the
// case's directory, once the root is mounted there).
std::string program_root(const Builds &b, const fs::path &work, const fs::path &lib, const std::string &dir)
{
	fs::path layer = work / "layer";
	build_program(layer / "app" / "prog", b, (work / "lib").string());
	place(lib, layer / (work / "lib").relative_path() / "libfoo.so");
	for (const char *d : {"old", "out", "usr", "etc"})
		fs::create_directories(layer / d);
	fs::create_directories(work / "out");
	auto bind = [&](const std::string &from, const std::string &to) {
		return "mount --bind \"" + from + "\" \"$W/" + dir + "/" + to + "\"";
	};
	std::string binds = bind("/usr", "usr") + " && " + bind("/etc", "etc") + " && " + bind("$W/out", "out");
	for (const char *d : {"bin", "lib", "lib64", "sbin"}) {
		fs::path host = fs::path("/") / d;
		if (fs::is_symlink(host)) {
			fs::create_symlink(fs::read_symlink(host), layer / d);
		} else if (fs::is_directory(host)) {
			fs::create_directories(layer / d);
			binds += " && " + bind(host.string(), d);
		}
	}
	return binds;
}

// Runs script (with $W the case's directory) in a private mount namespace;
// the program it starts writes READY under $W/out.
void start_in_namespace(const fs::path &work, const std::string &script, LiveChild &child)
{
	std::vector<std::string> prefix = kPrivateNamespace;
	prefix.push_back("W=$0; " + script);
	prefix.push_back(work.string());
	ASSERT_TRUE(child.start(work / "out" / "prog", 0, nullptr, prefix));
}
// A root at work for the program in the caller's own mount namespace,
// made of copies (no mount to undo): /app/prog finds lib, as libfoo.so,
// and libc in /opt. Its READY goes to work/out.
void copied_root(const Builds &b, const fs::path &work, const fs::path &lib)
{
	build_program(work / "app" / "prog", b, "/opt");
	place(lib, work / "opt" / "libfoo.so");
	std::string libc = run("gcc -print-file-name=libc.so.6").out;
	place(fs::canonical(libc.substr(0, libc.find('\n'))), work / "opt" / "libc.so.6");
	place(fs::canonical("/lib64/ld-linux-x86-64.so.2"), work / "lib64" / "ld-linux-x86-64.so.2");
	fs::create_directories(work / "out");
}

// Starts the chroot of copied_root in work; outside it, at work's path +
// ".outside", the files its links lead to: bravo (equal headers, no build
// id), an ordinary file, bravo's debug file.
void start_copied_root(Kind kind, const Builds &b, const fs::path &work, LiveChild &child)
{
	fs::path outside = work.string() + ".outside", lib = work / "opt" / "libfoo.so";
	place(b.bravo, outside / "libfoo.so");
	write_file(outside / "hostname", std::string("not a library\n"));
	place(b.bravo_debug, outside / "bravo.debug");
	copied_root(b, work, kind == kDebugLinkOut ? b.v1_bare_stripped : b.v1_bare);
	if (kind == kDebugLinkOut)
		fs::create_symlink(outside / "bravo.debug", work / "opt" / "libfoo.debug");
	ASSERT_TRUE(child.start(work / "out" / "prog", 0, nullptr,
	    {"sh", "-c", "exec chroot \"$0\" /app/prog \"/out/${2##*/}\"", work.string()}));
	if (kind != kDebugLinkOut) {
		fs::remove(lib);
		fs::create_symlink(outside / (kind == kLinkOutElf ? "libfoo.so" : "hostname"), lib);
	}
}

// Starts a process whose library is found through the link lib/libfoo.so
// at file (relative to work), the link then removed: its maps name it by
// file alone.
void start_named(const Builds &b, const fs::path &work, const fs::path &file, LiveChild &child)
{
	build_program(work / "prog", b, "$ORIGIN/lib");
	place(b.v1, work / file);
	fs::path link = file.parent_path() == "lib" ? work / "lib" / "libfoo.so" : work / "lib";
	fs::create_symlink(file.parent_path() == "lib" ? file.filename() : file.parent_path(), link);
	ASSERT_TRUE(child.start(work / "prog", 0));
	fs::remove(link);
}

// Starts the process of case kind in work, then changes its files as the
// case needs.
void start_case(Kind kind, const Builds &b, const fs::path &work, LiveChild &child)
{
	fs::path lib = work / "lib" / "libfoo.so";
	switch (kind) {
	case kPivotRoot: {
		// An overlay whose layer holds v2 where the caller has v1.
		place(b.v1, lib);
		fs::create_directories(work / "up");
		fs::create_directories(work / "wk");
		fs::create_directories(work / "root");
		std::string binds = program_root(b, work, b.v2, "root");
		start_in_namespace(work,
		    "mount -t overlay overlay -o lowerdir=\"$W/layer\",upperdir=\"$W/up\",workdir=\"$W/wk\" \"$W/root\" && " +
		        binds + " && cd \"$W/root\" && pivot_root . old && exec /app/prog \"/out/${2##*/}\"",
		    child);
		return;
	}
	case kChrootNamespace: {
		// A chroot whose library is v2 bound over v1 in the namespace:
		// its maps paths carry the chroot directory.
		place(b.v1, lib);
		place(b.v2, work / "v2" / "libfoo.so");
		std::string binds = program_root(b, work, b.v1, "layer");
		std::string inside = "$W/layer" + lib.string();
		start_in_namespace(work,
		    binds + " && mount --bind \"$W/v2/libfoo.so\" \"" + inside +
		        "\" && exec chroot \"$W/layer\" /app/prog \"/out/${2##*/}\"",
		    child);
		return;
	}
	case kLinkOutElf:
	case kLinkOutFile:
	case kDebugLinkOut:
		start_copied_root(kind, b, work, child);
		return;
	case kNamedDeleted:
		start_named(b, work, "lib/libfoo.so (deleted)", child);
		return;
	case kNamedNewline:
		start_named(b, work, "real\nlib/libfoo.so", child);
		return;
	case kNamedBackslash:
		start_named(b, work, "real\\012lib/libfoo.so", child);
		return;
	default:
		break;
	}
	place(kind == kCutCopy ? b.v1_stripped : b.v1, lib);
	build_program(work / "prog", b, "$ORIGIN/lib");
	std::vector<std::string> prefix;
	const char *mode = kind == kUnmapped ? "unmap" : kind == kChrootAfterLoad ? "chroot" : nullptr;
	if (kind == kBindMount || kind == kFifo) {
		// v2 bound over v1 in the process's own mount namespace.
		place(b.v2, work / "v2" / "libfoo.so");
		prefix = kPrivateNamespace;
		prefix.push_back(std::string(kind == kBindMount ? "mount --bind \"$0/v2/libfoo.so\" \"$0/lib/libfoo.so\" && " : "") +
		    "exec \"$@\"");
		prefix.push_back(work.string());
	} else if (kind == kUnmapped) {
		// Bound at once: lazy binding would read the unmapped page.
		prefix = {"env", "LD_BIND_NOW=1"};
	} else if (kind == kChrootAfterLoad) {
		fs::create_directories(work / "jail");
	}
	ASSERT_TRUE(child.start(work / "prog", 0, mode, prefix));
	if (kind == kReplaced || kind == kUnmapped) {
		place(b.v2, work / "lib" / "libfoo.so.new");
		fs::rename(work / "lib" / "libfoo.so.new", lib);
	} else if (kind == kPlanted) {
		fs::remove(lib);
		place(b.v2, work / "lib" / "libfoo.so (deleted)");
	} else if (kind == kFifo) {
		fs::remove(lib);
		ASSERT_EQ(mkfifo(lib.c_str(), 0600), 0);
	} else if (kind == kCutCopy) {
		std::vector<uint8_t> bytes = read_file(b.v1_stripped);
		ASSERT_GT(bytes.size(), 5000u);
		bytes.resize(5000);
		fs::path copy = work / "sysroot" / lib.relative_path();
		fs::create_directories(copy.parent_path());
		write_file(copy, bytes);
	}
}

bool privileged()
{
	if (geteuid() != 0)
		return false;
	std::string out = run("unshare --mount --propagation private true 2>&1").out;
	return out.empty();
}

class LiveMappedFiles : public ::testing::Test {
protected:
	static void SetUpTestSuite() { init_library(); }

	// Starts every case's process, ready and waiting, in files of its own.
	void start_all(const std::string &test)
	{
		const Builds &b = builds(dir_ / "builds");
		fs::path top = fs::canonical(dir_.path());
		for (size_t i = 0; i < std::size(kCases); i++) {
			SCOPED_TRACE(kCases[i].name);
			start_case(static_cast<Kind>(i), b, top / (test + std::to_string(i)), children_[i]);
			ASSERT_TRUE(proc_wait_state(children_[i].pid(), 'S', 5000));
		}
	}

	static inline TempDir dir_;
	LiveChild children_[std::size(kCases)];
};

TEST_F(LiveMappedFiles, AsRootEachProcessIsNamedFromTheFileItMaps)
{
	if (!privileged())
		GTEST_SKIP() << "needs root and mount namespaces";
	start_all("root");
	for (size_t i = 0; i < std::size(kCases); i++) {
		SCOPED_TRACE(kCases[i].name);
		expect_named(children_[i].pid(), kCases[i], true);
	}
}

// The same processes attached by this test program run again through
// capsh without the two capabilities; that run checks each.
TEST_F(LiveMappedFiles, WithoutMapFilesTheProcessRootServes)
{
	if (!privileged() || !have_tool("capsh"))
		GTEST_SKIP() << "needs root, mount namespaces and capsh";
	start_all("dropped");
	std::string pids;
	for (const LiveChild &child : children_)
		pids += std::to_string(child.pid()) + " ";
	RunResult r = run("VX_MAPPED_FILES_PIDS=" + quote(pids) +
	    " capsh --drop=cap_sys_admin,cap_checkpoint_restore -- -c 'exec \"$0\" "
	    "--gtest_filter=LiveMappedFilesUnprivileged.*' " + quote(fs::read_symlink("/proc/self/exe").string()) + " 2>&1");
	EXPECT_EQ(r.status, 0) << r.out;
	EXPECT_NE(r.out.find("[  PASSED  ] 1 test"), std::string::npos) << r.out;
}

// Run only by the test above, without the capabilities: map_files is
// closed to it, and each process is named from its own root or the
// caller's path.
void each_process_is_named_from_its_root(const char *pids)
{
	init_library();
	std::istringstream in(pids);
	for (const Case &c : kCases) {
		SCOPED_TRACE(c.name);
		pid_t pid = 0;
		ASSERT_TRUE(in >> pid);
		fs::path map_files = "/proc/" + std::to_string(pid) + "/map_files";
		fs::directory_iterator first(map_files);
		ASSERT_NE(first, fs::directory_iterator());
		errno = 0;
		EXPECT_LT(open(first->path().c_str(), O_RDONLY | O_CLOEXEC), 0) << "map_files is open to this caller";
		EXPECT_TRUE(errno == EPERM || errno == EACCES) << errno;
		expect_named(pid, c, c.held_without_map_files);
	}
}

class Unprivileged : public ::testing::Test {
public:
	explicit Unprivileged(const char *pids) : pids_(pids) {}
	void TestBody() override { each_process_is_named_from_its_root(pids_); }

private:
	const char *pids_;
};

// Registered only in that run, so that no other run lists it as skipped.
[[maybe_unused]] const bool registered = [] {
	const char *pids = getenv("VX_MAPPED_FILES_PIDS");
	if (pids != nullptr)
		testing::RegisterTest("LiveMappedFilesUnprivileged", "EachProcessIsNamedFromItsRoot", nullptr, nullptr,
		    __FILE__, __LINE__, [pids]() -> ::testing::Test * { return new Unprivileged(pids); });
	return pids != nullptr;
}();

// A copy of the library offered through a sysroot: one of another build
// (by build id, or by its headers when it has none) is refused with a
// warning naming both and the process's mapping serves; one of the same
// build is used.
TEST_F(LiveMappedFiles, SysrootCopyIsUsedOnlyWhenItIsTheMappedFile)
{
	const Builds &b = builds(dir_ / "builds");
	fs::path work = fs::canonical(dir_.path()) / "sysroot-case";
	fs::path lib = work / "lib" / "libfoo.so";
	place(b.v1, lib);
	build_program(work / "prog", b, "$ORIGIN/lib");
	LiveChild child;
	ASSERT_TRUE(child.start(work / "prog", 0));
	ASSERT_TRUE(proc_wait_state(child.pid(), 'S', 5000));
	fs::path root = work / "sysroot";
	fs::path copy = root / lib.relative_path();
	const struct {
		const char *name;
		fs::path offered;
		const char *warning; // "" when the copy is used
	} rows[] = {
	    {"another build", b.v2, "build id "},
	    {"another build without a build id", b.v2_bare, "ELF headers in the process differ"},
	    {"the same build", b.v1, ""},
	};
	for (const auto &row : rows) {
		SCOPED_TRACE(row.name);
		place(row.offered, copy);
		vx_process_options options{};
		std::string root_text = root.string();
		options.map_path = root_text.c_str();
		options.map_path_fallback = true;
		LogCapture capture;
		vx_target target{};
		vx_process process{};
		vx_error error{};
		ASSERT_TRUE(vx_target_process(&target, child.pid(), nullptr, &error)) << vx_error_message(&error);
		ASSERT_TRUE(vx_process_attach(&process, &target, &options, &error)) << vx_error_message(&error);
		std::vector<std::string> chain;
		{
			ThreadStack stack(process.threads);
			for (const ShownFrame &f : stack.resolve(VX_RESOLVE_SYMBOL | VX_RESOLVE_FRAME))
				if (f.symbol.starts_with("f_") || f.symbol == "main")
					chain.push_back(f.symbol);
		}
		const char *path = nullptr;
		vx_bf *bf = vx_pmap_bf_name(&process.map, "libfoo.so", 0, &path);
		// Read before the release; checked once the process is let go.
		std::string named = bf != nullptr ? path : "", opened = bf != nullptr ? bf->path : "";
		EXPECT_TRUE(vx_process_detach(&process, 0, &error));
		vx_process_deinit(&process);
		vx_target_deinit(&target);
		ASSERT_NE(bf, nullptr);
		EXPECT_EQ(named, lib.string()) << "named by the process's path";
		EXPECT_EQ(opened, (*row.warning != '\0' ? lib : copy).string());
		EXPECT_EQ(chain, kChain) << LogCapture::text();
		if (*row.warning != '\0') {
			std::string want = lib.string() + ": " + row.warning;
			EXPECT_NE(LogCapture::text().find(want), std::string::npos) << LogCapture::text();
			EXPECT_NE(LogCapture::text().find(copy.string() + ": not the file it maps"), std::string::npos)
			    << LogCapture::text();
		} else {
			EXPECT_EQ(LogCapture::text().find("not the file it maps"), std::string::npos) << LogCapture::text();
		}
	}
}

// The asset files searched for (read-write mode) for the library the
// process maps in its own mount namespace and for the caller's file of the
// same path: none is shared, so that neither's cache is read as, or
// cleared and rewritten for, the other.
TEST_F(LiveMappedFiles, AssetFilesOfAnotherNamespacesFileAreNotTheCallers)
{
	if (!privileged())
		GTEST_SKIP() << "needs root and mount namespaces";
	const Builds &b = builds(dir_ / "builds");
	fs::path work = fs::canonical(dir_.path()) / "assets";
	LiveChild child;
	start_case(kBindMount, b, work, child);
	ASSERT_TRUE(proc_wait_state(child.pid(), 'S', 5000));
	vx_target target{};
	vx_process process{};
	vx_error error{};
	ASSERT_TRUE(vx_target_process(&target, child.pid(), nullptr, &error)) << vx_error_message(&error);
	ASSERT_TRUE(vx_process_attach(&process, &target, nullptr, &error)) << vx_error_message(&error);
	vx_bf *mapped = vx_pmap_bf_name(&process.map, "libfoo.so", 0, nullptr);
	BfPtr callers = open_bf(work / "lib" / "libfoo.so");
	fs::path manual = work / "assets";
	fs::create_directories(manual);
	auto candidates = [&](vx_bf *bf) {
		vx_asset_key key;
		EXPECT_TRUE(vx_asset_key_init(&key));
		vx_asset_key_bf_set(&key, bf);
		vx_asset_key_mode_set(&key, VX_ASSET_MODE_READ_WRITE);
		EXPECT_TRUE(vx_asset_key_suffix_add(&key, "vx"));
		EXPECT_TRUE(vx_asset_key_manual_dir_set(&key, manual.c_str()));
		vx_asset_path_iterator it;
		vx_asset_path_iterator_init(&it, &key);
		std::vector<std::string> paths;
		while (vx_asset_path_iterator_next(&it))
			paths.push_back(it.path);
		vx_asset_key_destroy(&key);
		return paths;
	};
	// Read before the release; checked once the process is let go.
	std::string mapped_path = mapped != nullptr ? mapped->path : "";
	std::vector<std::string> ours = mapped != nullptr ? candidates(mapped) : std::vector<std::string>{};
	EXPECT_TRUE(vx_process_detach(&process, 0, &error));
	vx_process_deinit(&process);
	vx_target_deinit(&target);
	ASSERT_NE(mapped, nullptr);
	ASSERT_NE(callers, nullptr);
	EXPECT_EQ(mapped_path, callers->path) << "one path, two files";
	std::vector<std::string> theirs = candidates(callers.get());
	EXPECT_FALSE(ours.empty()) << "the build id still names a cache";
	EXPECT_FALSE(theirs.empty()) << "the caller's file names caches too";
	for (const std::string &path : ours)
		EXPECT_EQ(std::find(theirs.begin(), theirs.end(), path), theirs.end()) << path;
}

} // namespace
