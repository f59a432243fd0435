// Whether the bytes before an x86-64 return address end with a call.
#include <initializer_list>

#include "vx/internal/writable_code.h"

namespace {

// The length of ff /2 from its ff byte, given its ModRM and SIB bytes.
unsigned indirect_call_length(uint8_t modrm, uint8_t sib)
{
	unsigned mod = modrm >> 6, rm = modrm & 7;
	if (mod == 3)
		return 2;
	unsigned length = 2 + (rm == 4 ? 1 : 0);
	if (mod == 1)
		return length + 1;
	if (mod == 2)
		return length + 4;
	// mod 0: rip-relative, or a SIB without base, carries a disp32.
	if (rm == 5 || (rm == 4 && (sib & 7) == 5))
		return length + 4;
	return length;
}

} // namespace

namespace vxi::md {

bool x86_64_follows_call(const uint8_t before[7])
{
	if (before[7 - 5] == 0xe8)
		return true;
	for (unsigned length : {2u, 3u, 4u, 6u, 7u}) {
		const uint8_t *call = before + 7 - length;
		uint8_t modrm = call[1], sib = length > 2 ? call[2] : 0;
		if (call[0] == 0xff && ((modrm >> 3) & 7) == 2 && indirect_call_length(modrm, sib) == length)
			return true;
	}
	return false;
}

} // namespace vxi::md
