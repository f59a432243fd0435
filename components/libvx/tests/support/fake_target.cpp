/*
 * Provides a fake process target that plugs into the library's target registry through a table of
 * static callbacks. Each FakeTarget adds itself by pid to a process-wide map on construction and
 * removes itself on destruction. The live callback claims only pids in that map and stores the
 * fake as the target's md. attach then builds the process from the fake's settings: architecture,
 * a memory map parsed from maps text, the executable and synthesized threads. Reads, detaches,
 * destroys and environment fetches are counted in public fields so a test can check how the
 * library used the target.
 */
#include "fake_target.h"

#include <sys/stat.h>

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <sstream>

#include "elf_fixtures.h"
#include "vx/pmap.h"
#include "vx/vx.h"

namespace vxi::test {

namespace {

// A function-local static, made on first use, holding raw pointers owned by the FakeTarget
// objects; nothing locks it.
std::map<pid_t, FakeTarget *> &live_fakes()
{
	static std::map<pid_t, FakeTarget *> fakes;
	return fakes;
}

// Reads permission characters by position: 'r', 'w', 'x', then 'p' or 's' at index 3, so "r-xp"
// gives READ|EXEC|PRIVATE. Permissions shorter than four characters give no permission bits, and
// the bracketed pseudo-paths add their own bits.
vx_pmap_mode_t mode_of(const std::string &perms, const std::string &path)
{
	vx_pmap_mode_t mode = 0;
	if (perms.size() >= 4) {
		const struct {
			char c;
			vx_pmap_mode_t bit;
		} flags[] = {{'r', VX_PMAP_MODE_READ}, {'w', VX_PMAP_MODE_WRITE}, {'x', VX_PMAP_MODE_EXEC}, {'p', VX_PMAP_MODE_PRIVATE}};
		for (size_t i = 0; i < 4; i++)
			if (perms[i] == flags[i].c)
				mode |= flags[i].bit;
		if (perms[3] == 's')
			mode |= VX_PMAP_MODE_SHARED;
	}
	if (path == "[stack]")
		mode |= VX_PMAP_MODE_STACK;
	if (path == "[vvar]")
		mode |= VX_PMAP_MODE_VVAR;
	if (path == "[vdso]")
		mode |= VX_PMAP_MODE_VDSO;
	if (path == "[vsyscall]")
		mode |= VX_PMAP_MODE_VSYSCALL;
	return mode;
}

} // namespace

// An immediately invoked lambda fills a zeroed adapter, so every slot not set here stays null.
const struct vx_target_adapter FakeTarget::adapter = [] {
	struct vx_target_adapter a = {};
	a.process_live = live;
	a.get_uname = get_uname;
	a.attach = attach;
	a.detach = detach;
	a.read = read;
	a.deinit = deinit;
	a.md_destroy = md_destroy;
	a.thread_destroy = thread_destroy;
	a.get_environ = get_environ;
	a.thread_tls_base = thread_tls_base;
	return a;
}();

FakeTarget::FakeTarget(pid_t pid) : pid_(pid)
{
	// A second FakeTarget with the same pid replaces the first in the map, and the destructor of
	// either one erases the entry.
	live_fakes()[pid] = this;
}

FakeTarget::~FakeTarget()
{
	live_fakes().erase(pid_);
}

void FakeTarget::memory(uint64_t base, std::vector<uint8_t> bytes)
{
	memory_[base] = std::move(bytes);
}

bool FakeTarget::open(struct vx_target *target, struct vx_error *error)
{
	*target = {};
	// Every start-up pushes the live implementation, which takes any pid,
	// at the head: the fake goes back in front of it.
	if (vx_target_implementations == nullptr || vx_target_implementations->adapter.process_live != adapter.process_live)
		vx_target_register(VX_TARGET_PROCESS, &adapter);
	// The fake's pid is then answered by the fake's own live callback.
	return vx_target_process(target, pid_, nullptr, error);
}

FakeTarget *FakeTarget::of(struct vx_process *process)
{
	// Valid only after attach, which stores the fake in the process's target md.
	return static_cast<FakeTarget *>(process->target.md);
}

enum vx_target_load_result FakeTarget::live(struct vx_target *target, pid_t pid, const struct vx_target_options *,
    struct vx_error *)
{
	// An unknown pid gives VX_TARGET_LOAD_IGNORE; a known one stores the fake as the target's md.
	auto it = live_fakes().find(pid);
	if (it == live_fakes().end())
		return VX_TARGET_LOAD_IGNORE;
	target->md = it->second;
	return VX_TARGET_LOAD_SUCCESS;
}

bool FakeTarget::get_uname(struct vx_target *target, struct utsname *uts, struct vx_error *error)
{
	auto *fake = static_cast<FakeTarget *>(target->md);
	if (!fake->has_uts_) {
		vx_error_set(error, "no uname", 0);
		return false;
	}
	*uts = fake->uts_;
	return true;
}

bool FakeTarget::attach(struct vx_process *process, struct vx_error *error)
{
	// At this point the fake is reached through the target's md, which live set; it is copied into
	// the process's md so that of() works in later callbacks.
	auto *fake = static_cast<FakeTarget *>(process->target.target->md);
	if (fake->attach_failure_ != nullptr) {
		vx_error_set(error, fake->attach_failure_, 0);
		return false;
	}
	process->target.md = fake;
	process->pid = fake->pid_;
	if (!vx_process_arch_init(process, fake->arch_, error) || !vx_target_default_pmaps_init(process))
		return false;
	std::istringstream lines(fake->maps_);
	std::string line;
	while (std::getline(lines, line)) {
		std::istringstream fields(line);
		std::string range, perms, dev, path;
		uint64_t offset = 0, inode = 0;
		// A maps line reads "low-high perms offset dev inode path"; the offset is hex, and
		// std::dec switches back so the inode is read as decimal.
		fields >> range >> perms >> std::hex >> offset >> dev >> std::dec >> inode;
		std::getline(fields >> std::ws, path);
		size_t dash = range.find('-');
		// Lines with no dash, such as blank ones, are skipped.
		if (dash == std::string::npos)
			continue;
		// For example, "400000-401000 r-xp 00000000 08:01 12 /bin/x" maps low 0x400000 with length
		// 0x1000 at offset 0.
		uint64_t low = strtoull(range.c_str(), nullptr, 16), high = strtoull(range.c_str() + dash + 1, nullptr, 16);
		if (!vx_pmap_map(&process->map, mode_of(perms, path), path.c_str(), low, high - low, offset))
			return false;
	}
	// vx_pmap_const is called only after every line has been mapped.
	vx_pmap_const(&process->map);
	if (!fake->inexact_)
		process->map.flags |= VX_PMAP_F_EXACT;
	if (!fake->exec_.empty()) {
		// exec_path points into the fake's string, so the fake must outlive the process.
		process->exec_path = fake->exec_.c_str();
		process->executable = vx_pmap_bf_path(&process->map, fake->exec_.c_str(), nullptr);
	}
	for (auto &[tid, block] : fake->threads_) {
		struct vx_register_set regs = {};
		// Each thread's registers are initialized from the fake's stored block, then a thread
		// named "fake" is synthesized with them.
		vx_register_set_init(&regs, block.data());
		if (!vx_process_thread_synthesize(process, fake->pid_, tid, "fake", &regs, nullptr, nullptr, error))
			return false;
	}
	return true;
}

bool FakeTarget::detach(struct vx_process *process, int, struct vx_error *)
{
	of(process)->detached++;
	return true;
}

ssize_t FakeTarget::read(struct vx_process *process, uint64_t address, void *buffer, size_t length,
    struct vx_error *error)
{
	FakeTarget *fake = of(process);
	fake->reads++;
	fake->read_bytes += length;
	// The refused range is checked first, and the counters above are bumped even for refused
	// reads; the default [0, 0) refuses nothing.
	if (address >= fake->fail_low_ && address < fake->fail_high_) {
		vx_error_set(error, "fake: read refused", address);
		return -1;
	}
	// In file mode the address is the pread offset, and a short or failed result is returned as
	// is, with errno passed in the error.
	if (fake->mem_fd_ >= 0) {
		ssize_t n = pread(fake->mem_fd_, buffer, length, static_cast<off_t>(address));
		if (n < 0)
			vx_error_set(error, "fake: pread failed", static_cast<uint64_t>(errno));
		return n;
	}
	// upper_bound followed by one step back finds the segment with the highest base at or below
	// the address. With 0x100 bytes at 0x1000, address 0x1080 reads at offset 0x80, and 0x1200 is
	// unmapped.
	auto it = fake->memory_.upper_bound(address);
	if (it == fake->memory_.begin()) {
		vx_error_set(error, "fake: unmapped", address);
		return -1;
	}
	--it;
	uint64_t offset = address - it->first;
	if (offset >= it->second.size()) {
		vx_error_set(error, "fake: unmapped", address);
		return -1;
	}
	if (fake->strict_ && length > it->second.size() - offset) {
		vx_error_set(error, "fake: read past the mapping", address);
		return -1;
	}
	// A non-strict read stops at the segment's end and does not continue into an adjacent segment.
	size_t n = std::min<uint64_t>(length, it->second.size() - offset);
	memcpy(buffer, it->second.data() + offset, n);
	return static_cast<ssize_t>(n);
}

void FakeTarget::deinit(struct vx_target *target)
{
	static_cast<FakeTarget *>(target->md)->deinits++;
}

void FakeTarget::md_destroy(struct vx_process *process, void *md)
{
	// The counter is bumped only when md is the process's own target md.
	if (md == process->target.md)
		of(process)->md_destroyed++;
}

void FakeTarget::thread_destroy(struct vx_thread *thread)
{
	of(thread->process)->threads_destroyed++;
}

bool FakeTarget::thread_tls_base(struct vx_thread *thread, uint64_t link_map, uint64_t *base, struct vx_error *error)
{
	FakeTarget *fake = of(thread->process);
	// The link map is recorded before the support check, so a test sees it even when the call
	// fails.
	fake->tls_link_map = link_map;
	if (!fake->has_tls_base_) {
		vx_error_set(error, "operation unsupported", 0);
		return false;
	}
	*base = fake->tls_base_;
	return true;
}

struct vx_process_environ_entry *FakeTarget::get_environ(struct vx_process *process, size_t *count,
    struct vx_error *)
{
	FakeTarget *fake = of(process);
	fake->environ_fetches++;
	// Allocates one extra zeroed entry after the last one; the keys and values are strdup'd copies
	// that the caller frees.
	auto *entries = static_cast<vx_process_environ_entry *>(calloc(fake->environ_.size() + 1, sizeof(vx_process_environ_entry)));
	for (size_t i = 0; i < fake->environ_.size(); i++) {
		entries[i].key = strdup(fake->environ_[i].first.c_str());
		entries[i].value = strdup(fake->environ_[i].second.c_str());
	}
	*count = fake->environ_.size();
	return entries;
}

FakeProcess::FakeProcess(FakeTarget &fake, const vx_process_options *options)
{
	init_library();
	// Attach is tried only if open succeeded, and attached records whether the destructor must
	// deinit the process.
	if (fake.open(&target, &error))
		attached = vx_process_attach(&process, &target, options, &error);
}

FakeProcess::~FakeProcess()
{
	if (attached)
		vx_process_deinit(&process);
	// open zeroes the target, so the adapter is non-null only after registration filled it in.
	if (target.adapter != nullptr)
		vx_target_deinit(&target);
}

} // namespace vxi::test
