// The USER_INFO decoders on arbitrary note data, in either layout (the first
// byte picks it): every form, bound and message path.
#include <cstddef>
#include <cstdint>

#include <json-c/json.h>

#include "decode.h"
#include "fuzz_input.h"
#include "fuzz_quiet.h"

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
	fuzz_quiet_output(argc, argv);
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size == 0)
		return 0;
	const ks_layout &layout =
	    ks::test::decode_fuzz_layout(data, size) == ks::test::Layout::prospero ? KS_LAYOUT_PROSPERO : KS_LAYOUT_DEFAULT;
	json_object *array = json_object_new_array();
	ks_decode_user_info(data + 1, size - 1, layout, array);
	(void)json_object_to_json_string_ext(array, 0);
	json_object_put(array);
	return 0;
}
