// What an ELF file says about its dynamic linking: interpreter, debug link,
// the dynamic linker's debug record, needed objects with rpath and runpath.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <new>
#include <string>
#include <unordered_set>
#include <utility>

#include "vx/internal/elf.h"
#include "vx/internal/log.h"
#include "vx/process.h"
#include "vx/so.h"

using vxi::Cursor;

namespace {

struct dyn_entry {
	uint64_t tag;
	uint64_t value;
};

bool dyn_next(Cursor &c, dyn_entry &d)
{
	return c.remaining() >= ELF_DYN_SIZE && c.u64(d.tag) && c.u64(d.value);
}

// A string of .dynstr; null when the offset is outside or no NUL follows.
const char *dynstr_at(const elf_strtab &strings, uint64_t offset)
{
	const char *s = strings.at(offset);
	if (s == nullptr)
		vx_log_error_in("elf_shared_objects", "Dynamic string offset %#llx is outside .dynstr",
		    static_cast<unsigned long long>(offset));
	return s;
}

// The expansions of one walk, by tag and string offset: an entry naming a
// string already expanded reuses that expansion, so entries repeating one
// string cost one expansion, and only distinct strings are expanded. They
// are kept until the walk ends, then the resolver takes the ones it holds.
// The strings of a sound file are distinct, so together the ones expanded
// fit in .dynstr: a crafted file naming many suffixes of one long string is
// refused once they would not.
struct path_expansions {
	std::map<std::pair<uint64_t, uint64_t>, char *> done; // null: the raw string itself
	std::unordered_set<uint64_t> charged;                 // string offsets counted in bytes
	size_t bytes = 0;
	~path_expansions()
	{
		for (auto &[key, value] : done)
			free(value);
	}
};

// Points a resolver slot at a path list; a list it owned from before the
// call is released. Ownership of the walk's own expansions is settled by
// hand_over.
void store_path(vx_so_resolver *resolver, char *&slot, uint32_t owned_bit, char *value)
{
	if (resolver->flag & owned_bit)
		free(slot);
	resolver->flag &= ~owned_bit;
	slot = value;
}

// The resolver takes the expansions its slots hold; the rest are freed with
// the walk's table.
void hand_over(vx_so_resolver *resolver, path_expansions &expansions)
{
	for (auto &[key, value] : expansions.done) {
		if (value == nullptr)
			continue;
		if (key.first == DT_RPATH && resolver->rpath == value) {
			resolver->flag |= VX_SO_F_RPATH_OWNED;
			value = nullptr;
		} else if (key.first == DT_RUNPATH && resolver->runpath == value) {
			resolver->flag |= VX_SO_F_RUNPATH_OWNED;
			value = nullptr;
		}
	}
}

// Expands the DT_RPATH or DT_RUNPATH entry d into its resolver slot as it is
// met; false when the string or its expansion fails.
bool take_path(vx_bf *bf, vx_so_resolver *resolver, const elf_strtab &strings, const dyn_entry &d,
    path_expansions &expansions)
{
	const char *raw = dynstr_at(strings, d.value);
	if (raw == nullptr)
		return false;
	auto key = std::make_pair(d.tag, d.value);
	auto found = expansions.done.find(key);
	char *expanded;
	if (found != expansions.done.end()) {
		expanded = found->second != nullptr ? found->second : const_cast<char *>(raw);
	} else {
		if (expansions.charged.insert(d.value).second) {
			size_t room = strings.extent() - std::min(expansions.bytes, strings.extent());
			size_t length = strnlen(raw, room);
			if (length >= room) {
				vx_log_error_in("elf_shared_objects", "Path lists of %s exceed its .dynstr section", bf->path);
				return false;
			}
			expansions.bytes += length + 1;
		}
		expanded = elf_expand_rpath(bf, raw);
		if (expanded == nullptr) {
			vx_log_debug_in("elf_shared_objects", "elf_expand_rpath failed");
			return false;
		}
		expansions.done.emplace(key, expanded != raw ? expanded : nullptr);
	}
	if (d.tag == DT_RPATH)
		store_path(resolver, resolver->rpath, VX_SO_F_RPATH_OWNED, expanded);
	else
		store_path(resolver, resolver->runpath, VX_SO_F_RUNPATH_OWNED, expanded);
	return true;
}

// Appends a needed name and its NUL. A name already listed is listed once;
// the other names of a sound file are distinct strings of .dynstr, so
// together they fit in it. A crafted file naming one long string in many
// entries would otherwise grow the list by the string's length per entry.
bool add_needed(vx_bf *bf, const elf_strtab &strings, uint64_t offset, std::unordered_set<uint64_t> &seen,
    std::string &names)
{
	const char *name = dynstr_at(strings, offset);
	if (name == nullptr)
		return false;
	if (!seen.insert(offset).second) {
		vx_log_debug_in("elf_shared_objects", "Shared object %s is needed again", name);
		return true;
	}
	size_t room = strings.extent() - std::min(names.size(), strings.extent());
	size_t length = strnlen(name, room);
	if (length >= room) {
		vx_log_error_in("elf_shared_objects", "Needed names of %s exceed its .dynstr section", bf->path);
		return false;
	}
	vx_log_debug_in("elf_shared_objects", "Found shared object %s", name);
	names.append(name, length);
	names.push_back('\0');
	return true;
}

// Walks the dynamic entries, collecting needed names each followed by a NUL
// and expanding each rpath and runpath entry as it is met: the last one of
// each kind is the one kept.
bool walk_dynamic(vx_bf *bf, vx_so_resolver *resolver, Cursor dyn, const elf_strtab &strings, std::string &names)
{
	dyn_entry d;
	std::unordered_set<uint64_t> seen;
	path_expansions expansions;
	bool ok = true;
	while (ok && dyn_next(dyn, d) && d.tag != DT_NULL) {
		if (d.tag == DT_RPATH) {
			vx_log_debug_in("elf_shared_objects", "rpath for %s at offset %#llx", bf->path,
			    static_cast<unsigned long long>(d.value));
			ok = take_path(bf, resolver, strings, d, expansions);
		} else if (d.tag == DT_RUNPATH) {
			vx_log_debug_in("elf_shared_objects", "runpath for %s at offset %#llx", bf->path,
			    static_cast<unsigned long long>(d.value));
			ok = take_path(bf, resolver, strings, d, expansions);
		} else if (d.tag == DT_NEEDED) {
			ok = add_needed(bf, strings, d.value, seen, names);
		}
	}
	hand_over(resolver, expansions);
	return ok;
}

} // namespace

const char *elf_interp_path(vx_bf *bf)
{
	Cursor c;
	switch (elf_section_bytes(bf, ".interp", c)) {
	case ELF_MISSING:
		vx_log_debug("ELF file %s has no .interp section", bf->path);
		return nullptr;
	case ELF_UNREADABLE:
		vx_log_debug("elf_read_section_adapter failed");
		return nullptr;
	case ELF_FOUND:
		break;
	}
	// The path must end inside the section.
	return c.cstr_at(0);
}

const char *elf_debug_link(vx_bf *bf)
{
	Cursor c;
	switch (elf_section_bytes(bf, ".gnu_debuglink", c)) {
	case ELF_MISSING:
		vx_log_debug("ELF file %s has no .gnu_debuglink section", bf->path);
		return nullptr;
	case ELF_UNREADABLE:
		vx_log_debug("Failed to load .gnu_debuglink section forfile %s", bf->path);
		return nullptr;
	case ELF_FOUND:
		break;
	}
	const char *name = c.cstr_at(0);
	if (name == nullptr || name[0] == '\0')
		return nullptr;
	if (strchr(name, '/') != nullptr) {
		vx_log_warning(".gnu_debuglink must contain basenames only.");
		return nullptr;
	}
	return name;
}

uint64_t elf_debug_base(vx_bf *bf, vx_process *process)
{
	Cursor dyn;
	vx_bf_section *section = nullptr;
	if (elf_section_bytes(bf, ".dynamic", dyn, &section) == ELF_MISSING) {
		vx_log_debug("ELF file %s has no .dynamic section", bf->path);
		return 0;
	}
	dyn_entry d;
	uint64_t index = 0;
	bool found = false;
	for (; dyn_next(dyn, d); index++) {
		vx_log_debug("Dynamic entry %#llx %#llx, %#llx", static_cast<unsigned long long>(d.tag),
		    static_cast<unsigned long long>(d.value), static_cast<unsigned long long>(ELF_DYN_SIZE));
		if (d.tag == DT_DEBUG) {
			found = true;
			break;
		}
	}
	if (!found) {
		vx_log_debug("ELF file %s has no DT_DEBUG entry.", bf->path);
		return 0;
	}
	uint64_t address = (bf->map - bf->base.vaddr_64) + elf_section_md(section)->shdr.sh_addr +
	    ELF_DYN_SIZE * index + 8;
	vx_log_debug("Reading debug base from address %#llx", static_cast<unsigned long long>(address));
	uint64_t value = 0;
	vx_error error{};
	if (vx_process_read(process, address, &value, sizeof(value), &error) != sizeof(value)) {
		vx_log_error("Failed to read debug base from %#llx", static_cast<unsigned long long>(address));
		return 0;
	}
	return value;
}

char *elf_shared_objects(vx_bf *bf, vx_so_resolver *resolver)
{
	Cursor dyn, dynstr;
	switch (elf_section_bytes(bf, ".dynamic", dyn)) {
	case ELF_MISSING:
		vx_log_debug("ELF file %s has no .dynamic section", bf->path);
		resolver->linking_type = VX_SO_STATIC;
		return nullptr;
	case ELF_UNREADABLE:
		resolver->linking_type = VX_SO_DYNAMIC;
		vx_log_debug("Failed to load .dynamic section for file %s", bf->path);
		return nullptr;
	case ELF_FOUND:
		resolver->linking_type = VX_SO_DYNAMIC;
		break;
	}
	switch (elf_section_bytes(bf, ".dynstr", dynstr)) {
	case ELF_MISSING:
		vx_log_error("ELF file %s has no .dynstr section", bf->path);
		return nullptr;
	case ELF_UNREADABLE:
		vx_log_debug("Failed to load .dynstr section for file %s", bf->path);
		return nullptr;
	case ELF_FOUND:
		break;
	}
	std::string names;
	try {
		if (!walk_dynamic(bf, resolver, dyn, elf_strtab(dynstr), names))
			return nullptr;
	} catch (const std::bad_alloc &) {
		vx_log_error("Failed to initialize object list");
		return nullptr;
	}
	auto *list = static_cast<char *>(malloc(names.size() + 1));
	if (list == nullptr) {
		vx_log_error("Failed to allocate object name list");
		return nullptr;
	}
	memcpy(list, names.data(), names.size());
	list[names.size()] = '\0';
	return list;
}
