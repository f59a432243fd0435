// A readable generator of Linux core notes and small core files, for tests
// that need a core with exactly the notes (sound or broken) they name.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "elf_image.h"

namespace vxi::test {

// NT_PRSTATUS with the signal, thread id and register block (27 words, the
// kernel's order); size: the descriptor's size (336 when sound).
Bytes prstatus(int32_t tid, int16_t cursig, const std::vector<uint64_t> &regs, size_t size = 336);
Bytes prpsinfo(int32_t pid, size_t size = 136);
Bytes auxv(uint64_t at_entry);
Bytes siginfo(int signo, int code, size_t size = 128);

struct NtFileEntry {
	uint64_t start, end, page_offset;
};
// NT_FILE: header (vm_cnt, page size), the entries, then the names, each
// followed by a NUL unless `terminate` is false for the last one.
Bytes nt_file(uint64_t page_size, const std::vector<NtFileEntry> &entries, const std::vector<std::string> &names,
    bool terminate = true, std::optional<uint64_t> vm_cnt = {});

// A core: one PT_NOTE holding the notes, then the loads.
Bytes core_image(const std::vector<Bytes> &notes, const std::vector<ElfSegment> &loads);
// A load segment of the core: its bytes and, when memsz is larger, the rest
// not dumped.
ElfSegment core_load(uint64_t vaddr, Bytes data, uint32_t flags = PF_R | PF_W, uint64_t memsz = 0);
// A little executable: one R+X load at vaddr with `text` and entry there.
Bytes executable_image(uint64_t vaddr, const Bytes &text);

} // namespace vxi::test
