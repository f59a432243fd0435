// Registration hook of the ELF adapter; the adapter itself replaces this
// file. Until then no ELF table is registered.
#include "vx/bf.h"

bool vx_elf_init(void)
{
	return true;
}
