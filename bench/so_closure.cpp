// Prints the needed closure of a program, one resolved path per line.
#include <cstdio>

#include "vx/bf.h"
#include "vx/so.h"
#include "vx/vx.h"

// Returns 0 only when the iterator reaches DONE; 2 for usage; 1 for an open or init failure, or an
// iteration error other than a library that was not found.
int main(int argc, char **argv)
{
	if (argc != 2) {
		fprintf(stderr, "usage: so_closure FILE\n");
		return 2;
	}
	vx_config config{};
	vx_init(&config);
	vx_bf *bf = vx_bf_open(argv[1], 0, 0);
	if (bf == nullptr)
		return 1;
	vx_so_needed_iterator it;
	if (!vx_so_needed_iterator_init(&it, &bf, 1, nullptr, 0))
		return 1;
	vx_so_needed_entry entry;
	vx_error error{};
	vx_so_iterator_result r;
	// A FAILED entry is still printed, marked not found, and iteration goes on; any other result
	// ends the loop.
	while ((r = vx_so_needed_iterator_next(&it, &entry, &error)) == VX_SO_ITER_OK || r == VX_SO_ITER_FAILED)
		printf("%s%s\n", entry.so_path, r == VX_SO_ITER_FAILED ? " (not found)" : "");
	vx_so_needed_iterator_deinit(&it);
	vx_bf_close(bf);
	return r == VX_SO_ITER_DONE ? 0 : 1;
}
