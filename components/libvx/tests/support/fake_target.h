// A small target for tests of the process layer: memory from buffers, a
// memory map from /proc/PID/maps text, threads from register blocks. It is
// registered once through the real target registry and answers only the
// pids of live FakeTarget objects.
#pragma once

#include <sys/utsname.h>

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "vx/process.h"
#include "vx/target.h"

namespace vxi::test {

class FakeTarget {
public:
	explicit FakeTarget(pid_t pid);
	~FakeTarget();
	FakeTarget(const FakeTarget &) = delete;
	FakeTarget &operator=(const FakeTarget &) = delete;

	// Memory readable at [base, base + bytes.size()); a read that runs past a
	// segment's end is short there, one outside every segment fails.
	void memory(uint64_t base, std::vector<uint8_t> bytes);
	// Lines of /proc/PID/maps; attach maps each one.
	void maps(const std::string &text) { maps_ = text; }
	// The map is exact, as a live process's is, unless this makes it one
	// that knows no code from read-only data (a dump without maps lines).
	void inexact() { inexact_ = true; }
	// A thread whose registers come from the kernel's x86-64 block.
	void thread(pid_t tid, const std::vector<uint64_t> &block) { threads_.emplace_back(tid, block); }
	void environment(std::vector<std::pair<std::string, std::string>> env) { environ_ = std::move(env); }
	void uname(const struct utsname &uts) { uts_ = uts; has_uts_ = true; }
	void arch(const struct vx_arch *arch) { arch_ = arch; }
	// The executable, opened through the memory map after the mappings.
	void executable(const std::string &path) { exec_ = path; }
	// Attach fails with this message.
	void fail_attach(const char *message) { attach_failure_ = message; }
	// Memory read with pread from a file instead (a process's /proc/PID/mem).
	void memory_file(int fd) { mem_fd_ = fd; }
	// Reads that run past a segment's end fail instead of coming back short,
	// as /proc/PID/mem does at the end of a mapping.
	void strict_reads() { strict_ = true; }
	// Reads of addresses in [low, high) fail.
	void fail_reads(uint64_t low, uint64_t high) { fail_low_ = low; fail_high_ = high; }
	// Every thread's TLS block base, answered for any module; without one
	// the slot fails as a target without thread-local support does.
	void tls_base(uint64_t base) { tls_base_ = base; has_tls_base_ = true; }
	// The link-map address the last TLS question named.
	uint64_t tls_link_map = 0;

	// Opens a target for this fake through vx_target_process.
	bool open(struct vx_target *target, struct vx_error *error);

	pid_t pid() const { return pid_; }
	// Target reads: count and bytes asked for.
	uint64_t reads = 0;
	uint64_t read_bytes = 0;
	uint64_t environ_fetches = 0;
	int md_destroyed = 0;
	int threads_destroyed = 0;
	int detached = 0;
	int deinits = 0;

	// The operations, called through the registry.
	static const struct vx_target_adapter adapter;

private:
	static FakeTarget *of(struct vx_process *process);
	static enum vx_target_load_result live(struct vx_target *, pid_t, const struct vx_target_options *,
	    struct vx_error *);
	static bool get_uname(struct vx_target *, struct utsname *, struct vx_error *);
	static bool attach(struct vx_process *, struct vx_error *);
	static bool detach(struct vx_process *, int, struct vx_error *);
	static ssize_t read(struct vx_process *, uint64_t, void *, size_t, struct vx_error *);
	static void deinit(struct vx_target *);
	static void md_destroy(struct vx_process *, void *);
	static void thread_destroy(struct vx_thread *);
	static bool thread_tls_base(struct vx_thread *, uint64_t, uint64_t *, struct vx_error *);
	static struct vx_process_environ_entry *get_environ(struct vx_process *, size_t *, struct vx_error *);

	pid_t pid_;
	std::map<uint64_t, std::vector<uint8_t>> memory_;
	std::string maps_;
	std::vector<std::pair<pid_t, std::vector<uint64_t>>> threads_;
	std::vector<std::pair<std::string, std::string>> environ_;
	struct utsname uts_ = {};
	bool has_uts_ = false;
	const struct vx_arch *arch_ = &x86_64_arch;
	std::string exec_;
	const char *attach_failure_ = nullptr;
	uint64_t fail_low_ = 0, fail_high_ = 0;
	bool strict_ = false;
	bool inexact_ = false;
	int mem_fd_ = -1;
	uint64_t tls_base_ = 0;
	bool has_tls_base_ = false;
};

// An attached process over a fake's target, released (process, then
// target) when it goes.
struct FakeProcess {
	vx_target target{};
	vx_process process{};
	vx_error error{};
	bool attached = false;
	FakeProcess(FakeTarget &fake, const vx_process_options *options = nullptr);
	~FakeProcess();
	FakeProcess(const FakeProcess &) = delete;
	FakeProcess &operator=(const FakeProcess &) = delete;
};

} // namespace vxi::test
