// The ELF core notes a minidump stands for: process information, the
// mapped files and the auxiliary vector, made from its Linux streams.
#include <cstdlib>
#include <cstring>
#include <new>
#include <string_view>
#include <vector>

#include "vx/internal/minidump.h"

namespace {

enum : uint64_t { NOTE_PRPSINFO = 3, NOTE_FILE = 0x46494C45, NOTE_AUXV = 6, NOTE_DONE = 0 };

// The Linux x86-64 elf_prpsinfo layout.
enum : size_t {
	PRPSINFO_SIZE = 136,
	PR_UID = 16,
	PR_GID = 20,
	PR_PID = 24,
	PR_PPID = 28,
	PR_FNAME = 40,
	PR_FNAME_SIZE = 16,
	PR_PSARGS = 56,
	PR_PSARGS_SIZE = 80,
};

struct minidump_note_iterator {
	uint64_t next_type;
	std::vector<uint8_t> data; // the note being handed out; reused
};

void put32(std::vector<uint8_t> &b, size_t at, uint64_t v)
{
	auto w = static_cast<uint32_t>(v);
	memcpy(b.data() + at, &w, 4);
}

void put64(std::vector<uint8_t> &b, uint64_t v)
{
	size_t at = b.size();
	b.resize(at + 8);
	memcpy(b.data() + at, &v, 8);
}

void prpsinfo(const struct minidump *d, std::vector<uint8_t> &b)
{
	b.assign(PRPSINFO_SIZE, 0);
	MINIDUMP_MISC_INFO misc;
	if (minidump_miscinfo_stat(d, &misc))
		put32(b, PR_PID, misc.ProcessId);
	struct breakpad_procstatus status;
	if (minidump_procstatus_stat(d, &status)) {
		put32(b, PR_UID, status.uid);
		put32(b, PR_PID, status.pid);
		put32(b, PR_PPID, status.ppid);
		put32(b, PR_GID, status.gid);
	}
	minidump_cmdline_iterator_t it;
	if (!minidump_cmdline_iterator_init(&it, d))
		return;
	const char *arg;
	size_t n;
	if (minidump_cmdline_iterator_next(&it, &arg, &n) != MINIDUMP_ITER_OK)
		return;
	memcpy(b.data() + PR_FNAME, arg, n < PR_FNAME_SIZE - 1 ? n : PR_FNAME_SIZE - 1);
	// The other arguments joined by blanks; one that no longer fits is cut
	// at the end of the field, which stays NUL-terminated, and ends it.
	size_t used = 0;
	const size_t room = PR_PSARGS_SIZE - 1;
	while (used < room && minidump_cmdline_iterator_next(&it, &arg, &n) == MINIDUMP_ITER_OK) {
		if (used > 0)
			b[PR_PSARGS + used++] = ' ';
		size_t take = n < room - used ? n : room - used;
		memcpy(b.data() + PR_PSARGS + used, arg, take);
		used += take;
	}
}

// NT_FILE: every mapping with a path, {start, end, file offset}, then the
// paths. False on a maps error; an empty list leaves b empty.
bool file_note(const struct minidump *d, std::vector<uint8_t> &b)
{
	b.clear();
	struct minidump_linux_maps_iterator it;
	if (!minidump_linux_maps_iterator_init(&it, d)) {
		minidump_linux_maps_iterator_deinit(&it);
		return true;
	}
	std::vector<uint64_t> table;
	std::vector<uint8_t> paths;
	struct minidump_linux_maps_entry e;
	enum minidump_iterator_res r;
	while ((r = minidump_linux_maps_iterator_next(&it, &e)) == MINIDUMP_ITER_OK) {
		if (e.filepath == nullptr)
			continue;
		table.insert(table.end(), {e.base, e.base + e.size, e.offset});
		std::string_view path(e.filepath);
		paths.insert(paths.end(), path.begin(), path.end());
		paths.push_back(0);
	}
	minidump_linux_maps_iterator_deinit(&it);
	if (r == MINIDUMP_ITER_ERROR)
		return false;
	if (table.empty())
		return true;
	put64(b, table.size() / 3);
	put64(b, 0); // page size: the offsets are in bytes
	for (uint64_t v : table)
		put64(b, v);
	b.insert(b.end(), paths.begin(), paths.end());
	return true;
}

} // namespace

bool minidump_note_iterator_init(struct vx_bf_note_iterator *it)
{
	auto *state = new (std::nothrow) minidump_note_iterator;
	if (state == nullptr)
		return false;
	try {
		state->data.reserve(64 * 1024);
	} catch (const std::bad_alloc &) {
		delete state;
		return false;
	}
	state->next_type = NOTE_PRPSINFO;
	it->md = state;
	return true;
}

enum vx_bf_iterator_result minidump_note_iterator_next(struct vx_bf_note_iterator *it, struct vx_bf_note *note)
{
	auto *state = static_cast<minidump_note_iterator *>(it->md);
	const struct minidump *d = minidump_of(it->bf);
	*note = {};
	try {
		switch (state->next_type) {
		case NOTE_PRPSINFO:
			state->next_type = NOTE_FILE;
			prpsinfo(d, state->data);
			*note = {NOTE_PRPSINFO, nullptr, state->data.data(), state->data.size()};
			return VX_BF_ITER_OK;
		case NOTE_FILE:
			state->next_type = NOTE_AUXV;
			if (!file_note(d, state->data))
				return VX_BF_ITER_ERROR;
			if (!state->data.empty()) {
				*note = {NOTE_FILE, nullptr, state->data.data(), state->data.size()};
				return VX_BF_ITER_OK;
			}
			[[fallthrough]];
		case NOTE_AUXV:
			state->next_type = NOTE_DONE;
			if (d->breakpad.auxv == nullptr)
				return VX_BF_ITER_DONE;
			*note = {NOTE_AUXV, nullptr, d->breakpad.auxv, d->breakpad.auxv_size};
			return VX_BF_ITER_OK;
		default: return VX_BF_ITER_DONE;
		}
	} catch (const std::bad_alloc &) {
		return VX_BF_ITER_ERROR;
	}
}

void minidump_note_iterator_deinit(struct vx_bf_note_iterator *it)
{
	delete static_cast<minidump_note_iterator *>(it->md);
	it->md = nullptr;
}
