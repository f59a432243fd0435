// The binary-file object: one opened file, its format adapter, sections,
// caches and lazily built debugging state.
#pragma once

#include <signal.h>
#include <sys/stat.h>
#include <sys/utsname.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>

extern "C" {
#include <ck_ht.h>
}

#include "vx/arch.h"
#include "vx/bf_types.h"
#include "vx/lut.h"
#include "vx/register.h"

struct vx_bf;
struct vx_bf_adapter;
struct vx_dwarf;
enum vx_dwarf_debug_class : int;
struct vx_dwarf_lvm;
struct vx_frame;
struct vx_line;
struct vx_process;
struct vx_so_resolver;

// Lazy-state bits of vx_bf.state.
enum : uint32_t {
	VX_BF_STATE_SYMTAB = 1,
	VX_BF_STATE_LVM = 4,
	VX_BF_STATE_LVM_FAILED = 8,
	VX_BF_STATE_DWARF = 16,
	VX_BF_STATE_DWARF_FAILED = 32,
	VX_BF_STATE_SYMTAB_FAILED = 64,
	VX_BF_STATE_UNWIND = 128,
	VX_BF_STATE_UNWIND_FAILED = 256,
};

// Open flags (vx_bf.flags).
enum : uint32_t {
	VX_BF_F_PAIR = 1,           // pair with a separate debug file
	VX_BF_F_LOAD_ASSETS = 2,    // opened by the process map with load_assets set
	VX_BF_F_NO_RELOCATIONS = 4, // do not apply ELF relocations
	VX_BF_F_NO_SYSROOT = 8,     // do not prefix the sysroot
	// Not the file the caller's own path holds (a live process's file from
	// another root, or one replaced since): no asset file is named by or
	// kept beside its path.
	VX_BF_F_FOREIGN = 16,
	// A live process's file inside its own root, which the caller does not
	// share: what lies beside it is the process's to fill (with links out
	// of its root), so no debug file is looked for there.
	VX_BF_F_CONTAINED = 32,
};

enum { VX_BF_PATH_MAX = 4096, VX_BF_BUILD_ID_MAX = 23 };

struct vx_bf_build_id {
	uint8_t id[VX_BF_BUILD_ID_MAX];
	uint8_t length; // 0: no build id
};

struct vx_bf_header_md {
	enum vx_bf_class class_;
	uint64_t entry;
	uint32_t flag; // Mach-O: 1 when the image is a slice of a fat file
};

struct vx_bf_section {
	struct vx_bf *bf;
	const char *name;
	void *md; // adapter data, stored right after the record
};

struct vx_bf_section_stat {
	uint64_t addr; // relocated for loaded objects
	uint64_t offset;
	uint64_t size;
};

enum vx_bf_section_compression {
	VX_BF_SECTION_C_NONE = 0,
	VX_BF_SECTION_C_ZLIB = 1,
	VX_BF_SECTION_C_UNKNOWN = 2,
};

struct vx_bf_section_chdr {
	enum vx_bf_section_compression compression;
	uint32_t data_offset; // bytes before the compressed stream
	uint64_t uncompressed_size;
	uint64_t addralign;
};

enum : uint32_t {
	VX_BF_SEGMENT_TEXT = 1,
	VX_BF_SEGMENT_DATA = 2,
	VX_BF_SEGMENT_OTHER = 4,
};

struct vx_bf_segment_md_entry {
	uint64_t addr;
	uint64_t offset;
	uint64_t fsize;
	uint64_t msize;
	uint32_t perm;
	uint32_t flag;
};

struct vx_bf_segment_md {
	struct vx_bf_segment_md_entry *load;
	size_t load_count;
};

enum : uint32_t { VX_BF_MMAP_F_HEAP = 1 };

// A window of the file: mapped read-only private, or copied to the heap.
struct vx_bf_mmap {
	struct {
		void *address;
		size_t size;
	} data; // what the caller asked for
	struct {
		void *region;
		size_t size;
	} mmap; // what was mapped or allocated
	uint32_t flags;
	int prot;
};

struct vx_bf_map {
	uint64_t start;
	uint64_t end;
	uint64_t offset;
	uint64_t data_size;
	uint32_t p_flags;
};

struct vx_bf_note {
	uint64_t type;
	const char *name; // null when the name is not NUL-terminated in its field
	const void *data;
	size_t data_size;
};

struct vx_bf_thread {
	pid_t pid;
	int cursig;
	struct vx_register_set regs;
	siginfo_t siginfo; // si_signo is cursig; zero when the thread has no signal
};

struct vx_bf_map_iterator {
	struct vx_bf *bf;
	uint32_t i;
	uint8_t scratch[48];
};

struct vx_bf_note_iterator {
	struct vx_bf *bf;
	void *md;
};

struct vx_bf_thr_iterator {
	struct vx_bf *bf;
	void *md;
};

struct vx_bf_symbol {
	struct vx_bf *bf;
	struct vx_bf_section *section;
	char *demangle;
	const char *name;
	uint64_t flags; // VX_BF_SYMBOL_F_TLS
	uint64_t address;
	uint64_t size;
	void *md;
};

enum : uint64_t { VX_BF_SYMBOL_F_TLS = 1 };

struct vx_bf_symbol_iterator {
	struct vx_bf *bf;
	uint32_t index;
};

struct vx_bf_symbol_cache {
	ck_ht_t name;
	struct {
		struct vx_bf_symbol **symbol;
		size_t length;
		size_t capacity;
	} address;
	// The address array less its thread-local records, in its order: what
	// address lookups search. A TLS value is an offset in the module's TLS
	// block, not an address.
	struct {
		struct vx_bf_symbol **symbol;
		size_t length;
	} search;
};

enum vx_bf_ctors_type {
	VX_BF_CTORS = 1,
	VX_BF_DTORS = 2,
};

struct vx_bf_ctors_entry {
	enum vx_bf_ctors_type type;
	uint64_t address;
};

struct vx_bf_ctors_iterator {
	struct vx_bf *bf;
	struct vx_process *process;
	uint32_t ctors_index;
	uint32_t dtors_index;
	uint32_t flag; // 1 constructors, 2 destructors
	size_t ctors_size;
	size_t dtors_size;
	uint8_t *ctors_data;
	uint8_t *dtors_data;
};

// Called for each object of the dynamic linker's list: name, load bias,
// link-map entry address, size, closure.
typedef bool (*vx_linker_load_callback_fn_t)(const char *path, uint64_t bias, uint64_t entry,
    uint64_t size, void *closure);

typedef bool vx_bf_symtab_filter_fn_t(const struct vx_bf_symbol *symbol, void *closure, unsigned type);

struct vx_bf {
	uint32_t state;
	uint64_t flags;
	enum vx_bf_type type;
	enum vx_bf_class class_;
	enum vx_arch_type arch_type;
	struct vx_bf *pair;
	uint32_t ref;
	const char *basename;
	const char *debug_link;
	char path[VX_BF_PATH_MAX];
	struct stat st;
	struct vx_bf_build_id build;
	struct vx_dwarf_lvm *lvm;
	struct vx_dwarf *dwarf;
	void *unwind;
	union {
		uint32_t vaddr_32;
		uint64_t vaddr_64;
	} base;
	uint64_t map;
	uint64_t link_map;
	uint64_t tls_base;
	uint64_t entry;
	uint64_t phdr_base;
	int fd;
	void *md;
	struct vx_bf_symbol_cache symbol_cache;
	const struct vx_bf_adapter *adapter;
	ck_ht_t section_cache;
	struct vx_lut sections;
};

struct vx_bf_adapter {
	bool (*open)(struct vx_bf *, void **md, struct vx_bf_header_md *, bool *recognised);
	bool (*read)(struct vx_bf *);
	struct vx_bf *(*pair)(struct vx_bf *);
	const void *(*read_section)(struct vx_bf *, struct vx_bf_section *, size_t *size,
	    struct vx_bf_section_chdr *);
	bool (*section_stat)(const struct vx_bf_section *, struct vx_bf_section_stat *);
	bool (*segment_stat)(struct vx_bf *, struct vx_bf_segment_md *);
	bool (*header_stat)(struct vx_bf *, struct vx_bf_header_md *);
	void (*print)(FILE *, struct vx_bf *, unsigned depth);
	void (*print_section)(FILE *, const struct vx_bf_section *, unsigned depth);
	void (*print_symbol)(FILE *, const struct vx_bf_symbol *, unsigned depth);
	size_t (*symtab)(struct vx_bf *, vx_bf_symtab_filter_fn_t *filter, void *closure);
	struct vx_bf_section *(*get_text_section)(struct vx_bf *);
	const char *(*get_interpreter_path)(struct vx_bf *);
	char *(*get_shared_objects)(struct vx_bf *, struct vx_so_resolver *);
	uint64_t (*get_debug_base)(struct vx_bf *, struct vx_process *);
	bool (*map_iterator_init)(struct vx_bf_map_iterator *, struct vx_bf *, uint32_t *count);
	enum vx_bf_iterator_result (*map_iterator_next)(struct vx_bf_map_iterator *, struct vx_bf_map *);
	void (*map_iterator_deinit)(struct vx_bf_map_iterator *);
	bool (*note_iterator_init)(struct vx_bf_note_iterator *);
	enum vx_bf_iterator_result (*note_iterator_next)(struct vx_bf_note_iterator *, struct vx_bf_note *);
	void (*note_iterator_deinit)(struct vx_bf_note_iterator *);
	bool (*thr_iterator_init)(struct vx_bf_thr_iterator *);
	enum vx_bf_iterator_result (*thr_iterator_next)(struct vx_bf_thr_iterator *, struct vx_bf_thread *);
	void (*thr_iterator_deinit)(struct vx_bf_thr_iterator *);
	const char *(*get_debug_link)(struct vx_bf *);
	bool (*linker_load)(struct vx_bf *, vx_linker_load_callback_fn_t, void *closure);
	bool (*get_uname)(struct vx_bf *, struct utsname *);
	void (*destroy)(struct vx_bf *);
	enum vx_bf_format format;
	struct vx_bf_adapter *_linkage;
	bool (*resolve_frame)(struct vx_bf *, struct vx_frame *, uint32_t flags);
	bool (*resolve_line)(struct vx_bf *, uint64_t pc, struct vx_line *, uint32_t flags);
	const char *(*resolve_filename)(struct vx_bf *, const struct vx_line *, int64_t index);
	bool (*exec_base_addr)(struct vx_bf *, uint64_t *);
};

// Layer globals.
extern const char *vx_sysroot;       // ends in "/" when set
extern bool vx_sysroot_fallback;     // retry once without the sysroot

// Registration and life.
bool vx_bf_init(void);
bool vx_bf_adapter_register(struct vx_bf_adapter *adapter);
struct vx_bf *vx_bf_open(const char *path, uint32_t flags, uint32_t mode_mask);
struct vx_bf *vx_bf_open_md(const char *path, uint32_t flags, uint32_t mode_mask,
    struct vx_bf_header_md *header, bool *recognised);
// Opens the file at source (no sysroot prefix), such as a /proc link to a
// file no longer on disk, and names it path: the name it is shown by and
// from which its separate debug file is looked for.
struct vx_bf *vx_bf_open_as(const char *source, const char *path, uint32_t flags, uint32_t mode_mask);
void vx_bf_close(struct vx_bf *bf);

// Format dispatch.
const char *vx_bf_format_str(enum vx_bf_format format);
void vx_bf_class_set(struct vx_bf *bf, enum vx_bf_class cls);
enum vx_bf_class vx_bf_class_get(const struct vx_bf *bf);
const char *vx_bf_class_str(enum vx_bf_class cls);
enum vx_dwarf_debug_class vx_bf_debug_class_get(const struct vx_bf *bf);
void vx_bf_type_set(struct vx_bf *bf, enum vx_bf_type type);
void vx_bf_entry_set(struct vx_bf *bf, uint64_t entry);
void vx_bf_link_map_set(struct vx_bf *bf, uint64_t link_map);
enum vx_arch_type vx_bf_get_arch_type(const struct vx_bf *bf);
void vx_bf_copy_mapping(struct vx_bf *to, const struct vx_bf *from);
uint64_t vx_bf_relocate(const struct vx_bf *bf);
size_t vx_bf_pread(struct vx_bf *bf, void *buffer, size_t length, uint64_t offset);
const void *vx_bf_section_read(struct vx_bf *bf, struct vx_bf_section *section, size_t *size,
    struct vx_bf_section_chdr *chdr);
bool vx_bf_section_stat(const struct vx_bf_section *section, struct vx_bf_section_stat *stat);
bool vx_bf_header_stat(struct vx_bf *bf, struct vx_bf_header_md *header);
bool vx_bf_segment_stat(struct vx_bf *bf, struct vx_bf_segment_md *md);
void vx_bf_segment_stat_deinit(struct vx_bf_segment_md *md);
const char *vx_bf_get_interp_path(struct vx_bf *bf);
char *vx_bf_shared_objects(struct vx_bf *bf, struct vx_so_resolver *resolver);
uint64_t vx_bf_debug_base(struct vx_bf *bf, struct vx_process *process);
struct vx_bf_section *vx_bf_get_text_section(struct vx_bf *bf);
bool vx_bf_has_linker_load(const struct vx_bf *bf);
bool vx_bf_linker_load(struct vx_bf *bf, vx_linker_load_callback_fn_t cb, void *closure);
bool vx_bf_get_uname(struct vx_bf *bf, struct utsname *uts);
bool vx_bf_default_exec_base_addr(struct vx_bf *bf, uint64_t *addr);
struct vx_dwarf *vx_bf_dwarf(struct vx_bf *bf);
void *vx_bf_unwind(struct vx_bf *bf);
bool vx_bf_resolve_frame(struct vx_bf *bf, struct vx_frame *frame, uint32_t flags);

// Iterators: init, next until DONE or ERROR, deinit.
bool vx_bf_map_iterator_init(struct vx_bf_map_iterator *it, struct vx_bf *bf, uint32_t *extra);
enum vx_bf_iterator_result vx_bf_map_iterator_next(struct vx_bf_map_iterator *it, struct vx_bf_map *map);
void vx_bf_map_iterator_deinit(struct vx_bf_map_iterator *it);
bool vx_bf_note_iterator_init(struct vx_bf_note_iterator *it, struct vx_bf *bf);
enum vx_bf_iterator_result vx_bf_note_iterator_next(struct vx_bf_note_iterator *it, struct vx_bf_note *note);
void vx_bf_note_iterator_deinit(struct vx_bf_note_iterator *it);
bool vx_bf_thr_iterator_init(struct vx_bf_thr_iterator *it, struct vx_bf *bf);
enum vx_bf_iterator_result vx_bf_thr_iterator_next(struct vx_bf_thr_iterator *it, struct vx_bf_thread *thread);
void vx_bf_thr_iterator_deinit(struct vx_bf_thr_iterator *it);
bool vx_bf_thr_cnt(struct vx_bf *bf, size_t *counter);
bool vx_bf_ctors_iterator_init(struct vx_bf_ctors_iterator *it, struct vx_bf *bf,
    struct vx_process *process, uint32_t flag);
enum vx_bf_iterator_result vx_bf_ctors_iterator_next(struct vx_bf_ctors_iterator *it,
    struct vx_bf_ctors_entry *entry);
void vx_bf_ctors_iterator_deinit(struct vx_bf_ctors_iterator *it);

// File windows.
void *vx_bf_mmap(struct vx_bf_mmap *m, struct vx_bf *bf, size_t size, uint64_t offset);
bool vx_bf_mmap_memcpy(struct vx_bf_mmap *m, uint64_t offset, const void *source, size_t length);
void vx_bf_munmap(struct vx_bf_mmap *m);

// Sections.
bool vx_bf_section_set(struct vx_bf *bf, const char *name, uint32_t index, const void *md, size_t md_size);
struct vx_bf_section *vx_bf_section_get(struct vx_bf *bf, uint32_t index);
bool vx_bf_section_assoc_name(struct vx_bf *bf, struct vx_bf_section *section, const char *name);
enum : uint32_t { VX_BF_SECTION_FIND_PAIR = 1 };
struct vx_bf_section *vx_bf_section_find(struct vx_bf *bf, const char *name, uint32_t flags);

// Printing (diagnostic).
void vx_bf_print(FILE *out, struct vx_bf *bf, uint32_t flags);
void vx_bf_section_print(FILE *out, struct vx_bf *bf, struct vx_bf_section *section, uint32_t flags);

// Build ids.
void vx_bf_build_set(struct vx_bf *bf, const uint8_t *bytes, size_t length);
void vx_bf_build_id_print(char *buffer, const struct vx_bf_build_id *id);
bool vx_bf_build_id_equal(const struct vx_bf_build_id *a, const struct vx_bf_build_id *b);

// Symbols and the symbol cache.
bool vx_bf_symbol_cache(struct vx_bf *bf, const struct vx_bf_symbol *symbol,
    struct vx_bf_section *section, const void *raw, size_t raw_size);
bool vx_bf_symbol_cache_hint(struct vx_bf *bf, size_t count);
bool vx_bf_symtab(struct vx_bf *bf);
struct vx_bf_symbol *vx_bf_symbol_name_get(struct vx_bf *bf, const char *name);
struct vx_bf_symbol *vx_bf_symbol_address_get(struct vx_bf *bf, uint64_t address);
// The demangled name, made once per cached symbol and freed with its file;
// a copy of a cached record (a resolver's, an iterator's) borrows the
// record's.
const char *vx_bf_symbol_demangle(struct vx_bf_symbol *symbol);
bool vx_bf_symbol_iterator_init(struct vx_bf_symbol_iterator *it, struct vx_bf *bf);
enum vx_bf_iterator_result vx_bf_symbol_iterator_next(struct vx_bf_symbol_iterator *it,
    struct vx_bf_symbol *symbol);
void vx_bf_symbol_cache_deinit(struct vx_bf *bf, struct vx_bf_symbol_cache *cache);

// Format adapters' registration hooks.
bool vx_elf_init(void);
bool vx_minidump_init(void);
bool vx_symb_init(void);
bool vx_macho_init(void);
