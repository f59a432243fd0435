// Enumerations of the binary-file layer, shared by headers that need them
// without the whole file object.
#pragma once

enum vx_bf_type {
	VX_BF_TYPE_EXEC = 0,
	VX_BF_TYPE_DYN = 1,
	VX_BF_TYPE_REL = 2,
	VX_BF_TYPE_CORE = 3,
	VX_BF_TYPE_OTHER = 4,
};

enum vx_bf_class {
	VX_BF_CLASS_NATIVE = 0,
	VX_BF_CLASS_32 = 1,
	VX_BF_CLASS_64 = 2,
};

enum vx_bf_format {
	VX_BF_FORMAT_UNKNOWN = 0,
	VX_BF_FORMAT_ELF = 1,
	VX_BF_FORMAT_MACHO = 2,
	VX_BF_FORMAT_MINIDUMP = 3,
	VX_BF_FORMAT_SYMB = 4,
};

enum vx_bf_iterator_result {
	VX_BF_ITER_OK = 0,
	VX_BF_ITER_DONE = 1,
	VX_BF_ITER_ERROR = 2,
};
