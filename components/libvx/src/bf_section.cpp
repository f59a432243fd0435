// Sections of a file: records by index, names in the section cache, and
// lookups that prefer the paired debug file.
#include <cstring>

#include "vx/internal/bf.h"
#include "vx/internal/log.h"

bool vx_bf_section_set(struct vx_bf *bf, const char *name, uint32_t index, const void *md, size_t md_size)
{
	if (md_size > SIZE_MAX - sizeof(struct vx_bf_section) || !vx_lut_grow(&bf->sections, index))
		return false;
	auto *section = static_cast<struct vx_bf_section *>(
	    vx_bf_malloc(sizeof(struct vx_bf_section) + md_size));
	if (section == nullptr)
		return false;
	section->bf = bf;
	section->name = name;
	section->md = md_size != 0 ? section + 1 : nullptr;
	if (md_size != 0)
		memcpy(section->md, md, md_size);

	// A record set again replaces the old one, which leaves the name table.
	auto *old = static_cast<struct vx_bf_section *>(bf->sections.value[index]);
	if (old != nullptr) {
		if (old->name != nullptr)
			vx_bf_name_table_remove(&bf->section_cache, old->name, old);
		vx_bf_free(old, 0, false);
	}
	bf->sections.value[index] = section;
	return true;
}

struct vx_bf_section *vx_bf_section_get(struct vx_bf *bf, uint32_t index)
{
	if (index >= bf->sections.capacity)
		return nullptr;
	return static_cast<struct vx_bf_section *>(bf->sections.value[index]);
}

bool vx_bf_section_assoc_name(struct vx_bf *bf, struct vx_bf_section *section, const char *name)
{
	// A renamed section leaves its old name behind.
	if (section->name != nullptr)
		vx_bf_name_table_remove(&bf->section_cache, section->name, section);
	section->name = name;
	if (name == nullptr || name[0] == '\0')
		return true;
	// A name too long for a key is not entered.
	if (!vx_bf_name_key_ok(name))
		return false;
	// A name already entered keeps its first section.
	if (vx_bf_name_table_get(&bf->section_cache, name) != nullptr)
		return true;
	return vx_bf_name_table_put(&bf->section_cache, name, section);
}

struct vx_bf_section *vx_bf_section_find(struct vx_bf *bf, const char *name, uint32_t flags)
{
	struct vx_bf_section *paired = nullptr;
	if (name == nullptr)
		return nullptr;
	if ((flags & VX_BF_SECTION_FIND_PAIR) && bf->pair != nullptr) {
		paired = vx_bf_section_find(bf->pair, name, flags);
		struct vx_bf_section_stat st = {};
		if (paired != nullptr && vx_bf_section_stat(paired, &st) && st.size != 0) {
			vx_log_debug("Paired section %s has size %#llx", name,
			    static_cast<unsigned long long>(st.size));
			return paired;
		}
	}
	auto *own = static_cast<struct vx_bf_section *>(vx_bf_name_table_get(&bf->section_cache, name));
	return own != nullptr ? own : paired;
}

const void *vx_bf_section_read(struct vx_bf *bf, struct vx_bf_section *section, size_t *size,
    struct vx_bf_section_chdr *chdr)
{
	(void)bf;
	if (section == nullptr)
		return nullptr;
	// The section may belong to the paired file: its owner reads it.
	struct vx_bf *owner = section->bf;
	if (owner->adapter->read_section == nullptr)
		return nullptr;
	return owner->adapter->read_section(owner, section, size, chdr);
}

bool vx_bf_section_stat(const struct vx_bf_section *section, struct vx_bf_section_stat *stat)
{
	if (section == nullptr || section->bf->adapter->section_stat == nullptr)
		return false;
	return section->bf->adapter->section_stat(section, stat);
}
