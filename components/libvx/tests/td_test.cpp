// The thread-debugging bridge on a live child: libthread_db's threads, the
// thread-local storage address of a __thread variable against gdb, and the
// proc_service callbacks' answers.
#include <gtest/gtest.h>
#include <proc_service.h>
#include <sys/procfs.h>
#include <sys/user.h>
extern "C" {
#include <thread_db.h>
}

#include <map>
#include <regex>
#include <set>
#include <sstream>

#include "fixture.h"
#include "live_child.h"
#include "vx/bf.h"
#include "vx/process.h"
#include "vx/target_process.h"
#include "vx/vx.h"

// Exported beside the interface's own callbacks.
extern "C" ps_err_e ps_pwrite(struct ps_prochandle *, psaddr_t, const void *, size_t);

namespace fs = std::filesystem;
using namespace vxi::test;

namespace {

class Td : public ::testing::Test {
protected:
	// The child is compiled with debug info so gdb and libthread_db can find tls_var, and started
	// with 2; the TLS test then expects three threads.
	void SetUp() override
	{
		vx_config config{};
		ASSERT_TRUE(vx_init(&config));
		program_ = dir_.path() / "child";
		ASSERT_TRUE(compile("gcc", live_child_source(), "-g -O0 -pthread", program_));
		ASSERT_TRUE(child_.start(program_, 2));
		vx_error error{};
		ASSERT_TRUE(vx_target_process(&target_, child_.pid(), nullptr, &error)) << vx_error_message(&error);
		// opened_ and attached_ record how far SetUp got, so TearDown undoes only those steps, in
		// reverse order.
		opened_ = true;
		ASSERT_TRUE(vx_process_attach(&process_, &target_, nullptr, &error)) << vx_error_message(&error);
		attached_ = true;
	}
	void TearDown() override
	{
		vx_error error{};
		if (attached_) {
			vx_process_detach(&process_, 0, &error);
			vx_process_deinit(&process_);
		}
		if (opened_)
			vx_target_deinit(&target_);
		child_.end();
	}
	// The process structure itself is what the proc_service callbacks receive as their handle.
	ps_prochandle *handle() { return reinterpret_cast<ps_prochandle *>(&process_); }
	td_thragent_t *agent() { return static_cast<td_thragent_t *>(md()->td.agent); }
	// The thread-debugging agent is kept in the live target's private data.
	vx_target_process_md *md() { return static_cast<vx_target_process_md *>(process_.target.md); }

	TempDir dir_;
	fs::path program_;
	LiveChild child_;
	vx_target target_{};
	vx_process process_{};
	bool opened_ = false, attached_ = false;
};

int collect(const td_thrhandle_t *th, void *closure)
{
	td_thrinfo_t info;
	// Threads whose info cannot be read are skipped; returning 0 lets td_ta_thr_iter go on to the
	// next thread.
	if (td_thr_get_info(th, &info) == TD_OK)
		static_cast<std::set<pid_t> *>(closure)->insert(info.ti_lid);
	return 0;
}

TEST_F(Td, ThreadsOfALiveProgramThroughTheLibrary)
{
	ASSERT_NE(agent(), nullptr);
	std::set<pid_t> lwps;
	sigset_t none;
	sigemptyset(&none);
	// Any state, the lowest priority, an empty signal mask and any user flags together let every
	// thread through the filter.
	ASSERT_EQ(td_ta_thr_iter(agent(), collect, &lwps, TD_THR_ANY_STATE, TD_THR_LOWEST_PRIORITY, &none,
		      TD_THR_ANY_USER_FLAGS),
	    TD_OK);
	std::vector<pid_t> tasks = proc_tasks(child_.pid());
	// The set holds the LWP ids in ascending order, and the vector comparison needs proc_tasks in
	// that same order.
	EXPECT_EQ(std::vector<pid_t>(lwps.begin(), lwps.end()), tasks);
	// Every thread got its library handle during the snapshot.
	for (vx_thread *t = process_.threads; t != nullptr; t = t->linkage)
		EXPECT_TRUE(static_cast<vx_target_process_thread *>(t->target)->flags & VX_TARGET_PROCESS_THREAD_F_TD)
		    << t->tid;
}

TEST_F(Td, ThreadLocalAddressesMatchGdb)
{
	ASSERT_NE(process_.executable, nullptr);
	// Loading the linker map fills the executable's link_map, which the TLS lookup needs as its
	// module.
	ASSERT_TRUE(vx_pmap_linker_load(&process_.map));
	ASSERT_NE(process_.executable->link_map, 0u);
	vx_bf_symbol *symbol = vx_bf_symbol_name_get(process_.executable, "tls_var");
	ASSERT_NE(symbol, nullptr);
	std::map<pid_t, uint64_t> ours;
	for (vx_thread *t = process_.threads; t != nullptr; t = t->linkage) {
		uint64_t base = 0;
		vx_error error{};
		ASSERT_TRUE(vx_thread_tls_base(t, process_.executable->link_map, &base, &error)) << vx_error_message(&error);
		// The thread's TLS block base plus the symbol's address within the block gives that
		// thread's &tls_var.
		ours[t->tid] = base + symbol->address;
	}
	ASSERT_EQ(ours.size(), 3u);
	vx_error error{};
	// The process is detached before gdb attaches, because a process can have only one ptrace
	// tracer. attached_ is cleared so TearDown does not detach again.
	vx_process_detach(&process_, 0, &error);
	vx_process_deinit(&process_);
	attached_ = false;

	RunResult r = run("gdb -nx -batch -p " + std::to_string(child_.pid()) + " -ex 'thread apply all p &tls_var' 2>&1");
	std::map<pid_t, uint64_t> theirs;
	static const std::regex head(R"(\(LWP (\d+)\))"), value(R"(\(int \*\) 0x([0-9a-f]+))");
	std::istringstream in(r.out);
	pid_t lwp = -1;
	std::smatch m;
	for (std::string line; std::getline(in, line);) {
		// A "Thread ... (LWP n)" line selects the thread, and the following "(int *) 0x..." line
		// gives its address in hex.
		if (line.rfind("Thread ", 0) == 0 && std::regex_search(line, m, head))
			lwp = std::stoi(m[1]);
		else if (lwp > 0 && std::regex_search(line, m, value))
			theirs[lwp] = std::stoull(m[1], nullptr, 16);
	}
	EXPECT_EQ(ours, theirs) << r.out;
	// Each thread has its own block.
	std::set<uint64_t> distinct;
	for (auto &[tid, address] : ours)
		distinct.insert(address);
	EXPECT_EQ(distinct.size(), ours.size());
}

TEST_F(Td, CallbacksReadNeverWriteAndOnlyAskTheLiveProcessForRegisters)
{
	ps_prochandle *ph = handle();
	EXPECT_EQ(ps_getpid(ph), child_.pid());
	// A symbol asked of libpthread.so.0 comes from libc.so.6.
	psaddr_t address = nullptr;
	EXPECT_EQ(ps_pglobal_lookup(ph, "libpthread.so.0", "__nptl_version", &address), PS_OK);
	char version[8] = {};
	// Four bytes of the version string are read from the address the lookup returned.
	EXPECT_EQ(ps_pdread(ph, address, version, 4), PS_OK);
	EXPECT_EQ(version[0], '2');
	EXPECT_EQ(ps_pglobal_lookup(ph, "libc.so.6", "no_such_symbol_here", &address), PS_NOSYM);
	// A read that cannot be served whole is a bad address.
	EXPECT_EQ(ps_pdread(ph, reinterpret_cast<psaddr_t>(8), version, 4), PS_BADADDR);
	// Both write callbacks refuse, even at an address that can be read.
	EXPECT_EQ(ps_pdwrite(ph, address, version, 4), PS_ERR);
	EXPECT_EQ(ps_pwrite(ph, address, version, 4), PS_ERR);
	prgregset_t regs{};
	prfpregset_t fpregs{};
	// The main thread's id is the process id.
	pid_t tid = child_.pid();
	EXPECT_EQ(ps_lgetregs(ph, tid, regs), PS_OK);
	EXPECT_EQ(ps_lgetfpregs(ph, tid, &fpregs), PS_OK);
	EXPECT_EQ(ps_lsetregs(ph, tid, regs), PS_ERR);
	EXPECT_EQ(ps_lsetfpregs(ph, tid, &fpregs), PS_ERR);
	// The same thread id through a process whose target is a core is never
	// asked of the system.
	target_.type = VX_TARGET_CORE;
	EXPECT_EQ(ps_lgetregs(ph, tid, regs), PS_ERR);
	EXPECT_EQ(ps_lgetfpregs(ph, tid, &fpregs), PS_ERR);
	// The type is restored so the detach in TearDown sees a live target.
	target_.type = VX_TARGET_PROCESS;
}

TEST(TdNoAgent, TlsWithoutThreadHandleFails)
{
	vx_error error{};
	uint64_t base = 0;
	vx_thread thread{};
	// A zeroed thread and no agent: the call fails before any system access.
	EXPECT_FALSE(vx_td_tls_base(&thread, nullptr, 0, &base, &error));
	EXPECT_STREQ(error.message, "thread_db failed initialization");
}

} // namespace

namespace {

// A static program names no libpthread.so.0 or libc.so.6 mapping: the
// library reports no thread library, and the attach goes on without it.
TEST(TdStatic, NoThreadLibraryAndTheAttachGoesOn)
{
	vx_config config{};
	ASSERT_TRUE(vx_init(&config));
	TempDir dir;
	fs::path program = dir / "child";
	ASSERT_TRUE(compile("gcc", live_child_source(), "-static -pthread", program));
	LiveChild child;
	ASSERT_TRUE(child.start(program, 1));
	vx_target target{};
	vx_process process{};
	vx_error error{};
	ASSERT_TRUE(vx_target_process(&target, child.pid(), nullptr, &error));
	ASSERT_TRUE(vx_process_attach(&process, &target, nullptr, &error)) << vx_error_message(&error);
	auto *md = static_cast<vx_target_process_md *>(process.target.md);
	// With no thread library mapped, the attach leaves the agent null and still lists the child's
	// two threads.
	EXPECT_EQ(md->td.agent, nullptr);
	EXPECT_EQ(process.n_threads, 2u);
	vx_td td{};
	EXPECT_FALSE(vx_td_init(&td, &process, 0, &error));
	EXPECT_STREQ(error.message, "application not linked with thread library");
	uint64_t base = 0;
	// Without an agent, a TLS base cannot be computed for any thread.
	EXPECT_FALSE(vx_thread_tls_base(process.threads, 0, &base, &error));
	EXPECT_STREQ(error.message, "TLS not supported without thread_db");
	vx_process_detach(&process, 0, &error);
	vx_process_deinit(&process);
	vx_target_deinit(&target);
}

} // namespace
