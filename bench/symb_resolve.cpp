// Resolves a list of module-relative addresses (hexadecimal, one a line,
// on standard input) to function, file and line through a SYMB file mapped
// read-only: every answer is a binary search in the mapping. Prints them
// as addr2line -f does; bench/symb_run.sh times it.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>

#include "symb/symb_c.h"

namespace {

// The function holding the address: a binary search over the records.
const char *function_at(symb_reader *r, uint64_t count, uint64_t pc)
{
	uint64_t lo = 0, hi = count;
	const char *name;
	uint32_t address, size;
	while (lo < hi) {
		uint64_t mid = lo + (hi - lo) / 2;
		if (!symb_function_md_at_index(r, mid, &name, &address, &size))
			return nullptr;
		if (address <= pc)
			lo = mid + 1;
		else
			hi = mid;
	}
	if (lo == 0 || !symb_function_md_at_index(r, lo - 1, &name, &address, &size) || pc - address >= size)
		return nullptr;
	return name;
}

} // namespace

int main(int argc, char **argv)
{
	if (argc != 2) {
		fprintf(stderr, "usage: %s FILE.symb < ADDRESSES\n", argv[0]);
		return 2;
	}
	int fd = open(argv[1], O_RDONLY);
	struct stat st;
	if (fd < 0 || fstat(fd, &st) != 0) {
		perror(argv[1]);
		return 1;
	}
	size_t size = static_cast<size_t>(st.st_size);
	void *image = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
	symb_reader *r;
	if (image == MAP_FAILED || !symb_validate(image, size, nullptr) || !symb_reader_init(&r, image, size)) {
		fprintf(stderr, "%s: not a valid SYMB file\n", argv[1]);
		return 1;
	}
	uint64_t functions = symb_num_functions(r);
	char text[64];
	while (fgets(text, sizeof text, stdin) != nullptr) {
		uint64_t pc = strtoull(text, nullptr, 16);
		const char *name = function_at(r, functions, pc);
		uint64_t at;
		uint32_t file, line;
		const char *path = nullptr;
		bool found = symb_lookup_line_at_addr(r, pc, &at, &file, &line) &&
		             symb_lookup_filename(r, static_cast<int32_t>(file), &path);
		printf("%s\n", name != nullptr ? name : "??");
		if (found)
			printf("%s:%" PRIu32 "\n", path, line);
		else
			printf("??:0\n");
	}
	symb_reader_destroy(r);
	munmap(image, size);
	close(fd);
	return 0;
}
