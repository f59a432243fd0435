// libminidump: loads a minidump image and answers read-only queries over
// it. Nothing is copied out of the image unless a function says so; every
// RVA and size is checked against the image before its bytes are touched.
#pragma once

#include <sys/utsname.h>

#include <cstddef>
#include <cstdint>

#include "minidump/format.h"

enum minidump_load_flags : uint32_t {
	FROM_MEMORY = 1, // the caller's buffer; it outlives the model
	FROM_FILE = 2,   // the loader maps the path
};

struct minidump_error {
	const char *message; // static text
	uint64_t error;
};

enum minidump_iterator_res {
	MINIDUMP_ITER_OK = 0,
	MINIDUMP_ITER_ERROR = 1,
	MINIDUMP_ITER_DONE = 2,
};

struct minidump_range_index; // sorted lookup of the memory ranges

struct minidump {
	uint32_t bitness; // 32 or 64
	uint64_t streams; // bit per stream type present
	bool big_endian;
	const uint8_t *mem;
	size_t dump_size;
	uint32_t load_flags;
	uint8_t sig[32];
	uint8_t uuid[16];
	MINIDUMP_HEADER header; // host byte order
	const MINIDUMP_HEADER *hdr;
	const MINIDUMP_DIRECTORY *dirs; // as stored
	size_t stream_count;
	struct {
		uint32_t NumberOfThreads; // host byte order
		const MINIDUMP_THREAD *Threads;
	} thread_list;
	const MINIDUMP_THREAD_EX_LIST *threadex_list;
	const MINIDUMP_THREAD_INFO_LIST *threadinfo_list;
	struct {
		uint32_t NumberOfMemoryRanges;
		const MINIDUMP_MEMORY_DESCRIPTOR *MemoryRanges;
	} memory_list;
	const MINIDUMP_MEMORY64_LIST *memory64_list;
	const MINIDUMP_MEMORY_INFO_LIST *memoryinfo_list;
	struct {
		uint32_t NumberOfModules;
		const MINIDUMP_MODULE *Modules;
	} module_list;
	const MINIDUMP_EXCEPTION_STREAM *exception_stream;
	const MINIDUMP_SYSTEM_INFO *system_info;
	const MINIDUMP_FUNCTION_TABLE_STREAM *function_table_stream;
	const MINIDUMP_UNLOADED_MODULE_LIST *unloaded_module_list;
	const MINIDUMP_MISC_INFO *miscinfo;
	const MINIDUMP_MISC_INFO_2 *miscinfo2;
	struct {
		const uint8_t *auxv;
		size_t auxv_size;
		const char *cpuinfo;
		size_t cpuinfo_size;
		const char *proc_status;
		size_t proc_status_size;
		const char *proc_maps;
		size_t proc_maps_size;
		const char *lsb_release;
		size_t lsb_release_size;
		const char *environ;
		size_t environ_size;
		const char *cmdline;
		size_t cmdline_size;
		const uint8_t *dso_debug;
		size_t dso_debug_size;
	} breakpad;
	uint64_t flags;
	uint64_t ext_flags;
	// Built by a file load and released by minidump_unload; a memory load
	// leaves it null (it owns nothing beyond the caller's buffer) and
	// looks addresses up by scanning the lists.
	struct minidump_range_index *ranges;
};

// Loading (format and directory). A file load is released by
// minidump_unload; a memory load by the caller freeing its buffer once the
// model is dropped (unloading it too is harmless).
bool minidump_load(const char *path, const void *memory, struct minidump *dump, size_t size,
    uint32_t load_flags, struct minidump_error *error);
bool minidump_unload(struct minidump *dump);
bool minidump_uuid_string(struct minidump *dump, uint8_t uuid[16]);

struct minidump_stream_iterator {
	const MINIDUMP_DIRECTORY *cursor;
	size_t stream_count;
	size_t index;
	size_t dump_size;
	const uint8_t *mem;
	bool big_endian;
};

struct minidump_stream_entry {
	MINIDUMP_DIRECTORY dir; // host byte order
	uint32_t type;
	const uint8_t *stream; // null when outside the file
	size_t stream_size;
};

void minidump_stream_iterator_init(struct minidump_stream_iterator *it, const struct minidump *dump);
enum minidump_iterator_res minidump_stream_iterator_next(struct minidump_stream_iterator *it,
    struct minidump_stream_entry *entry);

// List iterators.
struct minidump_thread_iterator {
	const MINIDUMP_THREAD *cursor;
	uint32_t n_thread;
	uint32_t index;
	const struct minidump *dump;
};
bool minidump_thread_iterator_init(struct minidump_thread_iterator *it, const struct minidump *dump);
enum minidump_iterator_res minidump_thread_iterator_next(struct minidump_thread_iterator *it,
    MINIDUMP_THREAD *thread);

struct minidump_module_iterator {
	const MINIDUMP_MODULE *module_list;
	uint32_t index;
	const struct minidump *dump;
};
bool minidump_module_iterator_init(struct minidump_module_iterator *it, const struct minidump *dump);
enum minidump_iterator_res minidump_module_iterator_next(struct minidump_module_iterator *it,
    MINIDUMP_MODULE *module);

struct minidump_raw_memory_iterator {
	const MINIDUMP_MEMORY_DESCRIPTOR *memory_list;
	uint32_t index;
	const struct minidump *dump;
};
bool minidump_raw_memory_iterator_init(struct minidump_raw_memory_iterator *it,
    const struct minidump *dump);
enum minidump_iterator_res minidump_raw_memory_iterator_next(struct minidump_raw_memory_iterator *it,
    MINIDUMP_MEMORY_DESCRIPTOR *descriptor);

struct minidump_raw_memory64_iterator {
	const MINIDUMP_MEMORY64_LIST *memory64_list;
	uint64_t index;
	size_t dump_size;
	const struct minidump *dump;
};
bool minidump_raw_memory64_iterator_init(struct minidump_raw_memory64_iterator *it,
    const struct minidump *dump);
enum minidump_iterator_res minidump_raw_memory64_iterator_next(
    struct minidump_raw_memory64_iterator *it, MINIDUMP_MEMORY_DESCRIPTOR64 *descriptor);

struct minidump_threadinfo_iterator {
	const MINIDUMP_THREAD_INFO_LIST *list;
	uint32_t index;
	const struct minidump *dump;
};
bool minidump_threadinfo_iterator_init(struct minidump_threadinfo_iterator *it,
    const struct minidump *dump);
enum minidump_iterator_res minidump_threadinfo_iterator_next(struct minidump_threadinfo_iterator *it,
    MINIDUMP_THREAD_INFO *info);

struct minidump_memoryinfo_iterator {
	const MINIDUMP_MEMORY_INFO_LIST *list;
	uint64_t index;
	const struct minidump *dump;
};
bool minidump_memoryinfo_iterator_init(struct minidump_memoryinfo_iterator *it,
    const struct minidump *dump);
enum minidump_iterator_res minidump_memoryinfo_iterator_next(struct minidump_memoryinfo_iterator *it,
    MINIDUMP_MEMORY_INFO *info);

struct minidump_unloaded_module_iterator {
	const MINIDUMP_UNLOADED_MODULE_LIST *list;
	uint32_t index;
	const struct minidump *dump;
};
bool minidump_unloaded_module_iterator_init(struct minidump_unloaded_module_iterator *it,
    const struct minidump *dump);
enum minidump_iterator_res minidump_unloaded_module_iterator_next(
    struct minidump_unloaded_module_iterator *it, MINIDUMP_UNLOADED_MODULE *module);

struct minidump_function_table_entry {
	uint64_t maxaddr;
	uint64_t minaddr;
	uint64_t baseaddr;
	uint32_t entry_count;
	uint32_t entry_size;
	uint32_t padsize;
	const uint8_t *function_table;
};
struct minidump_function_table_iterator {
	const MINIDUMP_FUNCTION_TABLE_STREAM *function_table_stream;
	uint32_t index;
	uint64_t offset; // file offset of the next descriptor
	const struct minidump *dump;
};
bool minidump_function_table_iterator_init(struct minidump_function_table_iterator *it,
    const struct minidump *dump);
enum minidump_iterator_res minidump_function_table_iterator_next(
    struct minidump_function_table_iterator *it, struct minidump_function_table_entry *entry);

struct minidump_auxv_entry {
	uint64_t a_type;
	uint64_t a_value;
};
struct minidump_auxv_iterator {
	const uint8_t *auxv_ptr;
	size_t index; // byte offset of the next pair
	uint32_t bitness;
	const struct minidump *dump;
};
bool minidump_auxv_iterator_init(struct minidump_auxv_iterator *it, const struct minidump *dump);
enum minidump_iterator_res minidump_auxv_iterator_next(struct minidump_auxv_iterator *it,
    struct minidump_auxv_entry *entry);

// Arguments of the LinuxCMDLine stream; each one is handed out with its
// length, since the last one need not be NUL-terminated.
struct minidump_cmdline_iterator_t {
	const struct minidump *dump;
	size_t offset;
};
bool minidump_cmdline_iterator_init(minidump_cmdline_iterator_t *it, const struct minidump *dump);
enum minidump_iterator_res minidump_cmdline_iterator_next(minidump_cmdline_iterator_t *it,
    const char **arg, size_t *length);

enum linux_procfile_types {
	LINUX_CPUINFO = 0,
	LINUX_PROCSTATUS = 1,
	LINUX_PROCMAPS = 2,
	LINUX_ENVIRON = 3,
	LINUX_CMDLINE = 4,
};

enum { MINIDUMP_PROCFILE_BLOCK = 4096 };

// Copying line iterator: each line NUL-terminated in a block of its own.
struct minidump_procfile_iterator {
	const char *raw;
	char *block;
	uint32_t index;
	size_t procfile_size;
	size_t offset;
	enum linux_procfile_types type;
};
bool minidump_procfile_iterator_init(struct minidump_procfile_iterator *it, const struct minidump *dump,
    enum linux_procfile_types type);
enum minidump_iterator_res minidump_procfile_iterator_next(struct minidump_procfile_iterator *it,
    const char **line);
void minidump_procfile_iterator_deinit(struct minidump_procfile_iterator *it);

// In-place line iterator (models loaded from memory only).
struct minidump_raw_procfile_iterator {
	const char *raw;
	size_t procfile_size;
	size_t offset;
	enum linux_procfile_types type;
};
bool minidump_raw_procfile_iterator_init(struct minidump_raw_procfile_iterator *it,
    const struct minidump *dump, enum linux_procfile_types type);
enum minidump_iterator_res minidump_raw_procfile_iterator_next(struct minidump_raw_procfile_iterator *it,
    const char **line, size_t *length);

enum : uint32_t { MD_PERM_R = 1, MD_PERM_W = 2, MD_PERM_X = 4 };
enum : uint32_t { MD_MMAP_SHARED = 1, MD_MMAP_PRIVATE = 2, MD_MMAP_ANONYMOUS = 32 };

struct minidump_linux_maps_entry {
	const char *filepath; // in the iterator's block; null without a path
	uint64_t base;
	uint64_t size;
	uint64_t offset; // the file offset column
	uint32_t perms;
	uint32_t mmap_flags;
	bool text, data, vdso, vsyscall, stack, heap, vvar;
	bool main_module_base, main_module_data;
};
struct minidump_linux_maps_iterator {
	const struct minidump *dump;
	uint32_t index;
	bool found_main_module;
	char *block;
	struct minidump_procfile_iterator proc_iter;
};
bool minidump_linux_maps_iterator_init(struct minidump_linux_maps_iterator *it,
    const struct minidump *dump);
enum minidump_iterator_res minidump_linux_maps_iterator_next(struct minidump_linux_maps_iterator *it,
    struct minidump_linux_maps_entry *entry);
void minidump_linux_maps_iterator_deinit(struct minidump_linux_maps_iterator *it);

// Module names as stored (UTF-16 units and byte length); memory loads only.
struct minidump_raw_module_path_iterator {
	struct minidump_module_iterator modules;
};
bool minidump_raw_module_path_iterator_init(struct minidump_raw_module_path_iterator *it,
    const struct minidump *dump);
enum minidump_iterator_res minidump_raw_module_path_iterator_next(
    struct minidump_raw_module_path_iterator *it, const uint16_t **units, size_t *length);

// Each thread's context bytes; memory loads only.
struct minidump_raw_register_iterator {
	struct minidump_thread_iterator thread_iter;
	const struct minidump *dump;
};
bool minidump_raw_register_iterator_init(struct minidump_raw_register_iterator *it,
    const struct minidump *dump);
enum minidump_iterator_res minidump_raw_register_iterator_next(struct minidump_raw_register_iterator *it,
    const uint8_t **context, size_t *size);

// Each MemoryList range's bytes; memory loads only.
struct minidump_raw_memory_data_iterator {
	struct minidump_raw_memory_iterator ranges;
	const struct minidump *dump;
};
bool minidump_raw_memory_data_iterator_init(struct minidump_raw_memory_data_iterator *it,
    const struct minidump *dump);
enum minidump_iterator_res minidump_raw_memory_data_iterator_next(
    struct minidump_raw_memory_data_iterator *it, const uint8_t **data, size_t *size);

// Registers and contexts.
struct minidump_registers {
	uint64_t ax, bx, cx, dx, si, di;
	uint64_t r8, r9, r10, r11, r12, r13, r14, r15;
	uint64_t cs, ds, fs, es, ss, gs;
	uint64_t sp, bp, ip, eflags;
};

// The bytes of a context location and how many of them may be read: its
// own DataSize, which may be shorter than the layout (writers trim the
// trailing vector state). Null when the location is not inside the file.
const uint8_t *minidump_context_bytes(const struct minidump *dump,
    const MINIDUMP_LOCATION_DESCRIPTOR *location, size_t *size);
const void *minidump_exception_context(const struct minidump *dump, size_t size);
const void *minidump_thread_context(const struct minidump *dump, const MINIDUMP_THREAD *thread,
    size_t size);
bool minidump_register_stat(const struct minidump *dump, const MINIDUMP_THREAD *thread,
    struct minidump_registers *registers);
// Registers from context bytes of the given bitness, fields past size left 0.
bool minidump_context_registers(const uint8_t *context, size_t size, uint32_t bitness,
    struct minidump_registers *registers);

// System information.
bool minidump_systeminfo_stat(const struct minidump *dump, MINIDUMP_SYSTEM_INFO *out);
const char *minidump_systeminfo_get_sysname(const MINIDUMP_SYSTEM_INFO *info);
const char *minidump_systeminfo_get_machine(const MINIDUMP_SYSTEM_INFO *info);
bool minidump_systeminfo_get_version(const struct minidump *dump, const MINIDUMP_SYSTEM_INFO *info,
    char *release, size_t release_size, char *version, size_t version_size);
bool minidump_uname(const struct minidump *dump, struct utsname *uts);
char *minidump_get_os_string(const struct minidump *dump);

// The fields both misc-info versions share (SizeOfInfo to
// ProcessKernelTime); false without the stream or when it is cut short.
bool minidump_miscinfo_stat(const struct minidump *dump, MINIDUMP_MISC_INFO *out);

// Exceptions.
bool minidump_exception_stat(const struct minidump *dump, MINIDUMP_EXCEPTION *out);
// The whole exception stream (thread id, record, context location).
bool minidump_exception_stream_stat(const struct minidump *dump, MINIDUMP_EXCEPTION_STREAM *out);
const char *minidump_exception_classifier(const struct minidump *dump);
bool minidump_faulting_thread_stat(const struct minidump *dump, MINIDUMP_THREAD *out);

// Modules.
bool minidump_main_module_stat(const struct minidump *dump, MINIDUMP_MODULE *out);
int minidump_module_cmp(const void *a, const void *b);
bool minidump_module_sorted(const struct minidump *dump, MINIDUMP_MODULE **modules, size_t *count);
const MINIDUMP_MODULE *minidump_module_find_by_address_range(const MINIDUMP_MODULE *modules,
    size_t count, uint64_t address, uint64_t size);
bool minidump_module_by_addr(const struct minidump *dump, uint64_t address, MINIDUMP_MODULE *out);
bool minidump_faulting_module(const struct minidump *dump, const MINIDUMP_THREAD *thread,
    MINIDUMP_MODULE *out);
char *minidump_get_module_name(const struct minidump *dump, const MINIDUMP_MODULE *module);
const char *minidump_get_module_basename(const char *name);
char *minidump_get_debug_id(const struct minidump *dump, const MINIDUMP_MODULE *module);
char *minidump_get_code_id(const struct minidump *dump, const MINIDUMP_MODULE *module);

// Strings.
const uint16_t *minidump_get_minidump_string(const struct minidump *dump, RVA rva, size_t *length);
char *minidump_get_minidump_string_utf8(const struct minidump *dump, RVA rva);

// Memory.
const uint8_t *minidump_resolve_memory_descriptor(const struct minidump *dump,
    const MINIDUMP_MEMORY_DESCRIPTOR *descriptor, uint64_t *start, uint64_t *size);
uint32_t minidump_memory_deref32(const struct minidump *dump, const MINIDUMP_MEMORY_DESCRIPTOR *descriptor,
    uint64_t address, bool *ok);
uint64_t minidump_memory_deref64(const struct minidump *dump, const MINIDUMP_MEMORY_DESCRIPTOR *descriptor,
    uint64_t address, bool *ok);
const uint8_t *minidump_virtual_to_memory(const struct minidump *dump, uint64_t address, uint64_t *left);
bool minidump_virtual_query(const struct minidump *dump, uint64_t address, MINIDUMP_MEMORY_INFO *out);
bool minidump_prot_to_perms(uint32_t protection, uint32_t *perms);
char *minidump_prot_to_perms_str(uint32_t protection, char *buffer, size_t size);

// Environment.
bool minidump_parse_env(const struct minidump *dump, uint64_t address, const uint8_t **block,
    size_t *size);
bool minidump_peb_environ(const struct minidump *dump, const uint8_t **block, size_t *size);
bool minidump_raw_environ_region(const struct minidump *dump, const uint8_t **block, size_t *size,
    struct minidump_error *error);

// Linux text streams.
bool minidump_command_stat(const struct minidump *dump, char *buffer, size_t size);

struct breakpad_cpuinfo {
	uint8_t processor;
	char vendor[64];
	uint8_t family;
	uint8_t model;
	char model_name[64];
	uint8_t stepping;
	uint8_t microcode;
	float mhz;
	uint32_t cache_size;
	uint8_t physical_id, siblings, core_id, cpu_cores, apicid;
	bool fpu, fpu_exception;
	uint8_t cpuid_level;
	bool wp;
	float bogomips;
	uint16_t clflush_size, cache_alignment;
};
bool minidump_cpuinfo_stat(const struct minidump *dump, struct breakpad_cpuinfo **records, size_t *count);
void minidump_cpuinfo_free(struct breakpad_cpuinfo *records, size_t count);

struct breakpad_procstatus {
	uint64_t uid, pid, tracerpid, ppid, gid, tgid, ngid, fdsize;
	uint64_t vmpeak, vmsize, vmlock, vmpin, vmrss, vmstack, vmdata, vmtext;
	uint64_t shlib_code_size, pte_size, swap_size;
	char name[256];
	char state[256];
};
bool minidump_procstatus_stat(const struct minidump *dump, struct breakpad_procstatus *out);

struct minidump_lx_status {
	uint64_t FDSize, VmPeak, VmSize, VmLck, VmHWM, VmRSS, VmStk, VmData, VmExe, VmLib, VmPTE, VmSwap;
	uint64_t voluntary_ctxt_switches, nonvoluntary_ctxt_switches, SigPnd, ShdPnd, Threads;
};
bool minidump_raw_lx_status(const struct minidump *dump, struct minidump_lx_status *out,
    struct minidump_error *error);

// Memory data: the pieces of memory a crash report shows.
enum : uint32_t {
	MD_MEMDATA_STACK = 1,
	MD_MEMDATA_MODULE = 2,
	MD_MEMDATA_SP = 8,
	MD_MEMDATA_IP = 16,
	MD_MEMDATA_IP_CUT = 32,
};
// What an entry of the memory data is.
enum : uint32_t {
	MD_MEMDATA_ATTR_TEXT = 1,  // text, or inside the faulting module
	MD_MEMDATA_ATTR_DATA = 2,
	MD_MEMDATA_ATTR_STACK = 4, // the faulting thread's stack
	MD_MEMDATA_ATTR_SP = 8,    // holds the stack pointer
	MD_MEMDATA_ATTR_HEAP = 16,
	MD_MEMDATA_ATTR_IP = 32, // holds the faulting instruction
};
struct minidump_memory_data_entry {
	const uint8_t *data;
	uint64_t size;
	uint32_t perms;
	uint64_t address;
	uint32_t attr_flags; // MD_MEMDATA_ATTR_*
};
struct minidump_memory_data_iterator {
	const struct minidump *dump;
	const MINIDUMP_MEMORY_DESCRIPTOR *memory_list;
	const MINIDUMP_MEMORY64_LIST *memory64_list;
	const MINIDUMP_MEMORY_INFO_LIST *memoryinfo_list;
	struct minidump_raw_memory_iterator memory_iter;
	struct minidump_raw_memory64_iterator memory64_iter;
	struct minidump_linux_maps_iterator maps_iter;
	MINIDUMP_MODULE *faulting_module;
	MINIDUMP_THREAD faulting_thread;
	struct minidump_registers regs;
	uint32_t index;
	uint32_t flags;
	uint64_t cursiz;
	struct {
		uint64_t address;
		uint64_t size;
		const uint8_t *data;
	} stack;
	uint64_t faulting_ip;
	bool maps;
};
bool minidump_memory_data_iterator_init(struct minidump_memory_data_iterator *it,
    const struct minidump *dump, uint32_t flags);
enum minidump_iterator_res minidump_memory_data_iterator_next(struct minidump_memory_data_iterator *it,
    struct minidump_memory_data_entry *entry);
void minidump_memory_data_iterator_deinit(struct minidump_memory_data_iterator *it);

// Frame-pointer stack walk.
enum stack_frame_iterator_state {
	SFI_INVALID_STACK = 0,
	SFI_INVALID_CONTEXT = 1,
	SFI_INVALID_BITNESS = 2,
	SFI_VALID = 3,
};
struct minidump_stack_frame {
	uint64_t rbp, rsp, rip;
	const char *modulename; // in the iterator's name block
};
struct minidump_stack_frame_iterator {
	const struct minidump *dump;
	struct minidump_stack_frame frame;
	uint32_t index;
	const uint8_t *stack;
	char *block;
	uint64_t stack_size;
	uint64_t stack_base;
	uint64_t last_rbp, last_rsp, last_rip;
	uint32_t bitness;
	uint32_t dwsize;
	MINIDUMP_THREAD thread;
	MINIDUMP_MEMORY_DESCRIPTOR memory_deref;
	struct minidump_registers context;
};
enum stack_frame_iterator_state minidump_stack_frame_iterator_init(
    struct minidump_stack_frame_iterator *it, const struct minidump *dump, const MINIDUMP_THREAD *thread);
// 0 a frame, 1 an error (in error), 2 the end of the walk.
int minidump_stack_frame_iterator_next(struct minidump_stack_frame_iterator *it,
    struct minidump_stack_frame *frame, struct minidump_error *error);
void minidump_stack_frame_iterator_deinit(struct minidump_stack_frame_iterator *it);
