#include "decode.h"

void ks_decode_user_info(const uint8_t *, size_t, const ks_layout &, json_object *)
{
}
