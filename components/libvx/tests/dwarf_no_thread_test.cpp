// Loading DWARF starts no thread: libc's separate debug file (many
// compressed sections, megabytes of them) is read in a child process that
// is killed by the kernel the moment it asks for a thread or a process.
#include <gtest/gtest.h>

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "elf_fixtures.h"
#include "fixture.h"
#include "vx/dwarf.h"
#include "vx/internal/dwarf.h"

using namespace vxi::test;

namespace {

// Kills the calling process on clone, clone3, fork and vfork (and on any
// call made through another architecture's numbers).
bool forbid_new_tasks()
{
	sock_filter filter[] = {
		BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
		BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
		BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS),
		BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
		BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_clone, 4, 0),
		BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_clone3, 3, 0),
		BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_fork, 2, 0),
		BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_vfork, 1, 0),
		BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
		BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS),
	};
	sock_fprog prog{static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
	return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) == 0;
}

// The debug file of the running system's libc, when libc6-dbg is installed.
std::filesystem::path libc_debug_file()
{
	std::string id = readelf_build_id("/lib/x86_64-linux-gnu/libc.so.6");
	if (id.size() < 3)
		return {};
	std::filesystem::path p = "/usr/lib/debug/.build-id/" + id.substr(0, 2) + "/" + id.substr(2) + ".debug";
	return std::filesystem::exists(p) ? p : std::filesystem::path();
}

// readelf's count and total size of the compressed .debug_* sections.
std::pair<size_t, uint64_t> compressed_debug_sections(const std::filesystem::path &file)
{
	static const std::regex re(R"(\]\s+(\.debug_\S+)\s+\S+\s+[0-9a-f]+\s+[0-9a-f]+\s+([0-9a-f]+)\s+\S+\s+(\S*C\S*)\s)");
	std::pair<size_t, uint64_t> out{};
	for (const std::string &line : lines_of(run("readelf -SW " + quote(file.string())).out)) {
		std::smatch m;
		if (std::regex_search(line, m, re)) {
			out.first++;
			out.second += std::stoull(m[2], nullptr, 16);
		}
	}
	return out;
}

// readelf's names of the units, in section order (it may print the
// section twice: the first listing is taken).
std::vector<std::string> readelf_unit_names(const std::filesystem::path &file)
{
	static const std::regex name(R"(DW_AT_name\s*:\s*(?:\([^)]*\):\s*)?(.*)$)");
	std::vector<std::string> names;
	bool named = true;
	for (const std::string &line :
	    lines_of(run("readelf --debug-dump=info --dwarf-depth=1 " + quote(file.string()) + " 2>/dev/null").out)) {
		std::smatch m;
		if (line.find("Contents of the .debug_info section") != std::string::npos && !names.empty())
			break;
		if (line.find("Compilation Unit @") != std::string::npos) {
			names.emplace_back();
			named = false;
		} else if (!named && std::regex_search(line, m, name)) {
			names.back() = m[1];
			named = true;
		}
	}
	return names;
}

// In the sandboxed child: every unit read, named as readelf names it.
// Exit codes tell what failed; the unit names that differ go to stderr.
[[noreturn]] void load_and_check(const std::filesystem::path &file, const std::vector<std::string> &expected)
{
	if (!forbid_new_tasks())
		_exit(2);
	vx_bf *bf = vx_bf_open(file.c_str(), 0, 0);
	vx_dwarf *dwarf = bf != nullptr ? vx_bf_dwarf(bf) : nullptr;
	if (dwarf == nullptr)
		_exit(3);
	if (!(dwarf->debug_info.flags & VX_DWARF_SECTION_F_OWNED) || !(dwarf->debug_abbrev.flags & VX_DWARF_SECTION_F_OWNED))
		_exit(4);
	size_t n = 0, wrong = 0;
	vx_dwarf_cu_iterator_t it;
	vx_dwarf_cu_iterator_init(&it, dwarf, nullptr, nullptr, 0);
	while (vx_dwarf_cu *cu = vx_dwarf_cu_iterator_next(&it)) {
		std::string got = cu->name != nullptr ? cu->name : "";
		if (n >= expected.size() || got != expected[n])
			if (wrong++ < 5)
				fprintf(stderr, "unit %zu: %s, readelf: %s\n", n, got.c_str(), n < expected.size() ? expected[n].c_str() : "(none)");
		n++;
	}
	vx_dwarf_cu_iterator_close(&it);
	vx_bf_close(bf);
	if (n != expected.size())
		fprintf(stderr, "%zu units, readelf: %zu\n", n, expected.size());
	// _exit: no exit-time work (a leak check may itself start a thread).
	_exit(n != expected.size() ? 5 : wrong != 0 ? 6 : 0);
}

TEST(DwarfContext, CompressedDebugFileLoadsWithoutStartingThreads)
{
	std::filesystem::path file = libc_debug_file();
	if (file.empty())
		GTEST_SKIP() << "libc6-dbg is not installed";
	auto [count, bytes] = compressed_debug_sections(file);
	ASSERT_GE(count, 2u);
	ASSERT_GE(bytes, 256u * 1024) << "enough compressed bytes that spreading their inflation would pay";
	std::vector<std::string> expected = readelf_unit_names(file);
	ASSERT_GT(expected.size(), 100u);
	init_library();
	EXPECT_EXIT(load_and_check(file, expected), ::testing::ExitedWithCode(0), "");
}

} // namespace
