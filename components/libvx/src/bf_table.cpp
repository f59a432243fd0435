// Name tables of a file (sections, symbols): ck hash tables keyed by the
// bytes of the name.
#include <cstring>

#include "vx/internal/bf.h"

namespace {

// The key of a name: its bytes, measured no further than a key can reach,
// so that a long name in file data costs no scan to its end.
std::string_view key_of(const char *name)
{
	return std::string_view(name, strnlen(name, size_t{UINT16_MAX} + 1));
}

void entry_for(ck_ht_t *table, std::string_view name, ck_ht_hash_t *h, ck_ht_entry_t *entry)
{
	auto length = static_cast<uint16_t>(name.size());
	ck_ht_hash(h, table, name.data(), length);
	ck_ht_entry_key_set(entry, name.data(), length);
}

} // namespace

bool vx_bf_name_table_init(ck_ht_t *table)
{
	return ck_ht_init(table, CK_HT_MODE_BYTESTRING, nullptr, &vx_bf_allocator, 16,
	    VX_BF_HT_SEED);
}

void vx_bf_name_table_deinit(ck_ht_t *table)
{
	if (table->map != nullptr)
		ck_ht_destroy(table);
	table->map = nullptr;
}

bool vx_bf_name_key_ok(const char *name)
{
	return key_of(name).size() <= UINT16_MAX;
}

bool vx_bf_name_table_put(ck_ht_t *table, const char *key, void *value)
{
	std::string_view name = key_of(key);
	if (table->map == nullptr || name.size() > UINT16_MAX)
		return false;
	ck_ht_hash_t h;
	ck_ht_entry_t entry;
	entry_for(table, name, &h, &entry);
	ck_ht_entry_set(&entry, h, name.data(), static_cast<uint16_t>(name.size()), value);
	return ck_ht_put_spmc(table, h, &entry);
}

void *vx_bf_name_table_get(ck_ht_t *table, const char *key)
{
	std::string_view name = key_of(key);
	if (table->map == nullptr || name.size() > UINT16_MAX)
		return nullptr;
	ck_ht_hash_t h;
	ck_ht_entry_t entry;
	entry_for(table, name, &h, &entry);
	if (!ck_ht_get_spmc(table, h, &entry))
		return nullptr;
	return ck_ht_entry_value(&entry);
}

void vx_bf_name_table_remove(ck_ht_t *table, const char *key, const void *value)
{
	if (vx_bf_name_table_get(table, key) != value)
		return;
	ck_ht_hash_t h;
	ck_ht_entry_t entry;
	entry_for(table, key_of(key), &h, &entry);
	ck_ht_remove_spmc(table, h, &entry);
}

void vx_bf_print_indent(FILE *out, unsigned depth)
{
	for (unsigned i = 0; i < depth && i < 512; i++)
		fputc('\t', out);
}
