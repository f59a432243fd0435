// Command line, note walk and JSON output.
#include "run.h"

#include <cstdio>
#include <cstring>

#include <json-c/json.h>

#include "decode.h"
#include "vx/bf.h"
#include "vx/vx.h"

// Where the program keeps its document and file until it exits; external,
// so the stores are never optimised away.
struct ks_kept {
	json_object *root;
	vx_bf *bf;
} ks_kept_at_exit;

namespace {

// Output is checked at the flush: a run whose document never reached
// standard output (a full disk, a closed pipe) is not a success.
int finish_output()
{
	if (fflush(stdout) != 0 || ferror(stdout)) {
		fputs("error: failed to write output\n", stderr);
		return 1;
	}
	return 0;
}

constexpr const char *kVersion = "1.33.27";

// A note's name as the walk compares it: the iterator yields null for a name
// not terminated inside its field, and such a note never matches.
bool name_is(const vx_bf_note &note, const char *want)
{
	return note.name != nullptr && strcmp(note.name, want) == 0;
}

void walk_notes(vx_bf *bf, const ks_layout &layout, json_object *root, ks_release release)
{
	vx_bf_note_iterator it{};
	if (!vx_bf_note_iterator_init(&it, bf)) {
		vx_bf_note_iterator_deinit(&it);
		return;
	}
	for (;;) {
		vx_bf_note note{};
		if (vx_bf_note_iterator_next(&it, &note) != VX_BF_ITER_OK)
			break;
		// Only USER_INFO is decoded: its neighbours TTY_INFO and
		// KERNEL_TTY_INFO are passed over like every other note.
		if (!name_is(note, "USER_INFO"))
			continue;
		json_object *array = json_object_new_array();
		if (array == nullptr) {
			fputs("error: failed to allocate user_info array.\n", stderr);
			continue;
		}
		// Attached first: a later note replaces an earlier one even when
		// it decodes to nothing.
		json_object_object_add(root, "USER_INFO", array);
		ks_decode_user_info(static_cast<const uint8_t *>(note.data), note.data_size, layout, array, release);
	}
	vx_bf_note_iterator_deinit(&it);
}

// A run repeated in one process (the fuzzer) releases what it made; the
// program leaves it to its exit, where freeing a large document would only
// cost time. Kept objects stay reachable, so leak checkers stay quiet.
struct RunObjects {
	ks_release release;
	json_object *root = json_object_new_object();
	vx_bf *bf = nullptr;
	~RunObjects()
	{
		if (release == ks_release::at_exit) {
			ks_kept_at_exit = {root, bf};
			return;
		}
		if (bf != nullptr)
			vx_bf_close(bf);
		json_object_put(root);
	}
};

} // namespace

int ketrasift_run(int argc, char **argv, ks_release release)
{
	if (argc < 2) {
		fputs("Usage: ketrasift [-v] [--prospero] <core>\n", stderr);
		return 1;
	}
	const char *path = argv[1];
	ks_layout layout = KS_LAYOUT_DEFAULT;
	if (strcmp(argv[1], "-v") == 0) {
		printf("ketrasift %s\n", kVersion);
		return finish_output();
	}
	if (strcmp(argv[1], "--prospero") == 0) {
		if (argc < 3 || argv[2][0] == '\0') {
			fputs("Invalid usage.\n", stderr);
			return 1;
		}
		path = argv[2];
		layout = KS_LAYOUT_PROSPERO;
	}

	RunObjects run{release};
	if (run.root == nullptr) {
		fputs("error: failed to allocate output object.\n", stderr);
		return 1;
	}

	vx_config config{};
	config.log_line_numbers = true;
	config.load_assets = true;
	(void)vx_init(&config);

	run.bf = vx_bf_open(path, 0, 0);
	if (run.bf == nullptr) {
		fputs("error: failed to open file\n", stderr);
		return 1;
	}
	walk_notes(run.bf, layout, run.root, release);

	const char *text = json_object_to_json_string_ext(run.root, 0);
	if (text != nullptr)
		printf("%s\n", text);
	return finish_output();
}
