#include "vx/bf.h"

const char *vx_sysroot;
bool vx_sysroot_fallback;

bool vx_bf_init(void)
{
	return true;
}

struct vx_bf *vx_bf_open(const char *, uint32_t, uint32_t)
{
	return nullptr;
}

bool vx_bf_note_iterator_init(struct vx_bf_note_iterator *it, struct vx_bf *bf)
{
	it->bf = bf;
	it->md = nullptr;
	return false;
}

enum vx_bf_iterator_result vx_bf_note_iterator_next(struct vx_bf_note_iterator *, struct vx_bf_note *)
{
	return VX_BF_ITER_ERROR;
}

void vx_bf_note_iterator_deinit(struct vx_bf_note_iterator *) {}
void vx_bf_close(struct vx_bf *) {}
