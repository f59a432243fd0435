// Core loading over a generated core: the input gives the load program
// headers and the notes; the harness wraps them in a sound ELF core and
// opens it as a process with a small executable (whose DT_DEBUG word the
// core may hold, and with it a linker list), then reads every thread's
// registers, some memory and strings at the loads' ends.
#include <elf.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_elf.h"
#include "vx/process.h"
#include "vx/target.h"
#include "vx/type.h"
#include "vx/variable.h"
#include "vx/vx.h"

namespace {

constexpr size_t kLoadBytes = 24; // vaddr u64, memsz u32, filesz u32, offset u32, flags u32
constexpr size_t kDataSize = 0x2000;
constexpr uint64_t kDynamic = 0x800010; // the executable's .dynamic

std::string path_of(const char *what)
{
	return fuzz_path("core_fuzz", what);
}

const std::string &executable()
{
	static std::string path = [] {
		std::string p = path_of("exe");
		Elf64_Phdr text{PT_LOAD, PF_R | PF_X, 0, 0x401000, 0x401000, 0x100, 0x100, 0x1000};
		// DT_DEBUG's word lies in the core's memory: an input that maps it
		// gives the linker list.
		std::vector<uint8_t> dynamic(2 * sizeof(Elf64_Dyn));
		fuzz_put(dynamic, 0, Elf64_Dyn{DT_DEBUG, {0}});
		FuzzSection section{".dynamic", SHT_DYNAMIC, SHF_ALLOC | SHF_WRITE, kDynamic, dynamic};
		fuzz_write(p, fuzz_elf(ET_EXEC, 0x401000, {text}, std::vector<uint8_t>(0x100, 0xc3), {section}));
		return p;
	}();
	return path;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	static bool started = [] {
		vx_config config{};
		vx_init(&config);
		return true;
	}();
	(void)started;
	if (size == 0)
		return 0;
	size_t n_load = data[0] % 8;
	size_t at = 1;
	if (size < at + n_load * kLoadBytes)
		return 0;
	std::vector<uint8_t> payload(kDataSize);
	for (size_t i = 0; i < payload.size(); i++)
		payload[i] = static_cast<uint8_t>(i * 31);
	std::vector<Elf64_Phdr> phdrs;
	Elf64_Phdr note{PT_NOTE, 0, kDataSize, 0, 0, size - at - n_load * kLoadBytes, 0, 4};
	phdrs.push_back(note);
	for (size_t i = 0; i < n_load; i++, at += kLoadBytes) {
		uint64_t vaddr;
		uint32_t memsz, filesz, offset, flags;
		memcpy(&vaddr, data + at, 8);
		memcpy(&memsz, data + at + 8, 4);
		memcpy(&filesz, data + at + 12, 4);
		memcpy(&offset, data + at + 16, 4);
		memcpy(&flags, data + at + 20, 4);
		phdrs.push_back({PT_LOAD, flags & 7, offset % kDataSize, vaddr, 0, filesz % (2 * kDataSize), memsz, 0x1000});
	}
	payload.insert(payload.end(), data + at, data + size);
	if (!fuzz_write(path_of("core"), fuzz_elf(ET_CORE, 0, phdrs, payload)))
		return 0;

	vx_target target{};
	vx_error error{};
	if (vx_target_core(&target, path_of("core").c_str(), executable().c_str(), nullptr, &error)) {
		vx_process process{};
		if (vx_process_attach(&process, &target, nullptr, &error)) {
			uint64_t sum = 0;
			for (vx_thread *t = process.threads; t != nullptr; t = t->linkage) {
				sum += t->cursor.registers.ip + t->cursor.registers.sp;
				uint64_t word;
				if (vx_process_read(&process, t->cursor.registers.sp, &word, sizeof word, &error) == 8)
					sum += word;
				siginfo_t si;
				vx_process_thread_siginfo(t, &si, &error);
				vx_unwind_cursor cursor;
				if (vx_unwind_cursor_init_thread(&cursor, t, &error))
					for (int i = 0; i < 8 && vx_process_unwind(&cursor, &error) == VX_UNWIND_RESULT_SUCCESS; i++)
						sum += cursor.registers.ip;
			}
			// Strings at the end of each load, where reads meet the next
			// mapping or nothing.
			vx_variable v{};
			v.type = vx_type_bottom();
			v.context.type = VX_VARIABLE_CONTEXT_PROCESS;
			v.context.process = &process;
			for (const Elf64_Phdr &p : phdrs) {
				if (p.p_type != PT_LOAD)
					continue;
				v.reference = p.p_vaddr + (p.p_memsz > 3 ? p.p_memsz - 3 : 0);
				char text[64];
				size_t match;
				sum += static_cast<uint64_t>(vx_variable_strncpy(text, &v, sizeof text));
				sum += vx_variable_strnchr(&v, 5000, 'x', &match) ? match : 0;
			}
			volatile uint64_t sink = sum;
			(void)sink;
			vx_process_deinit(&process);
		}
	}
	if (target.adapter != nullptr)
		vx_target_deinit(&target);
	return 0;
}
