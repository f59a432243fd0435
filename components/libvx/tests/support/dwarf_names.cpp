// Codes of the DWARF names the oracles print.
#include <map>
#include <string>

#include "dwarf_dump.h"

namespace vxi::test {

namespace {

// Maps each printed DWARF name, with its DW_TAG_, DW_AT_ or DW_FORM_ prefix, to its numeric code.
// Several spellings may share one code, and there is no lookup from code to name.
const std::map<std::string, uint64_t> &names()
{
	// The immediately invoked lambda runs on the first call only, so every later call returns the
	// same map without rebuilding it.
	static const std::map<std::string, uint64_t> table = [] {
		std::map<std::string, uint64_t> t;
		// The array index is the tag's code and nullptr marks a code with no name here, so
		// array_type at index 1 becomes DW_TAG_array_type = 1. Inserting or removing an entry
		// would shift every later code.
		const char *tags[] = {nullptr, "array_type", "class_type", "entry_point", "enumeration_type",
		    "formal_parameter", nullptr, nullptr, "imported_declaration", nullptr, "label",
		    "lexical_block", nullptr, "member", nullptr, "pointer_type", "reference_type",
		    "compile_unit", "string_type", "structure_type", nullptr, "subroutine_type", "typedef",
		    "union_type", "unspecified_parameters", "variant", "common_block", "common_inclusion",
		    "inheritance", "inlined_subroutine", "module", "ptr_to_member_type", "set_type",
		    "subrange_type", "with_stmt", "access_declaration", "base_type", "catch_block",
		    "const_type", "constant", "enumerator", "file_type", "friend", "namelist",
		    "namelist_item", "packed_type", "subprogram", "template_type_parameter",
		    "template_value_parameter", "thrown_type", "try_block", "variant_part", "variable",
		    "volatile_type", "dwarf_procedure", "restrict_type", "interface_type", "namespace",
		    "imported_module", "unspecified_type", "partial_unit", "imported_unit", nullptr,
		    "condition", "shared_type", "type_unit", "rvalue_reference_type", "template_alias",
		    "coarray_type", "generic_subrange", "dynamic_type", "atomic_type", "call_site",
		    "call_site_parameter", "skeleton_unit", "immutable_type"};
		// sizeof(tags) / sizeof(tags[0]) is the element count, so the loop reaches the last entry,
		// immutable_type, and skips null slots.
		for (uint64_t i = 0; i < sizeof(tags) / sizeof(tags[0]); i++)
			if (tags[i])
				t[std::string("DW_TAG_") + tags[i]] = i;
		// binutils' spellings
		t["DW_TAG_template_type_param"] = 0x2f;
		// Both binutils spellings share codes with the array: 0x2f is index 47,
		// template_type_parameter, and 0x30 is index 48, template_value_parameter.
		t["DW_TAG_template_value_param"] = 0x30;
		// These GNU tag codes lie far outside the array's index range, so each one is assigned by
		// hand.
		t["DW_TAG_GNU_template_parameter_pack"] = 0x4107;
		t["DW_TAG_GNU_formal_parameter_pack"] = 0x4108;
		t["DW_TAG_GNU_call_site"] = 0x4109;
		t["DW_TAG_GNU_call_site_parameter"] = 0x410a;
		// This uses the same index-as-code layout as tags: sibling at index 1 gives DW_AT_sibling
		// = 1, and name at index 3 gives DW_AT_name = 3.
		const char *ats[] = {nullptr, "sibling", "location", "name", nullptr, nullptr, nullptr, nullptr,
		    nullptr, "ordering", nullptr, "byte_size", "bit_offset", "bit_size", nullptr, nullptr,
		    "stmt_list", "low_pc", "high_pc", "language", nullptr, "discr", "discr_value",
		    "visibility", "import", "string_length", "common_reference", "comp_dir", "const_value",
		    "containing_type", "default_value", nullptr, "inline", "is_optional", "lower_bound",
		    nullptr, nullptr, "producer", nullptr, "prototyped", nullptr, nullptr, "return_addr",
		    nullptr, "start_scope", nullptr, "bit_stride", "upper_bound", nullptr, "abstract_origin",
		    "accessibility", "address_class", "artificial", "base_types", "calling_convention",
		    "count", "data_member_location", "decl_column", "decl_file", "decl_line",
		    "declaration", "discr_list", "encoding", "external", "frame_base", "friend",
		    "identifier_case", "macro_info", "namelist_item", "priority", "segment",
		    "specification", "static_link", "type", "use_location", "variable_parameter",
		    "virtuality", "vtable_elem_location", "allocated", "associated", "data_location",
		    "byte_stride", "entry_pc", "use_UTF8", "extension", "ranges", "trampoline",
		    "call_column", "call_file", "call_line", "description", "binary_scale",
		    "decimal_scale", "small", "decimal_sign", "digit_count", "picture_string", "mutable",
		    "threads_scaled", "explicit", "object_pointer", "endianity", "elemental", "pure",
		    "recursive", "signature", "main_subprogram", "data_bit_offset", "const_expr",
		    "enum_class", "linkage_name", "string_length_bit_size", "string_length_byte_size",
		    "rank", "str_offsets_base", "addr_base", "rnglists_base", nullptr, "dwo_name",
		    "reference", "rvalue_reference", "macros", "call_all_calls", "call_all_source_calls",
		    "call_all_tail_calls", "call_return_pc", "call_value", "call_origin", "call_parameter",
		    "call_pc", "call_tail_call", "call_target", "call_target_clobbered", "call_data_location",
		    "call_data_value", "noreturn", "alignment", "export_symbols", "deleted", "defaulted",
		    "loclists_base"};
		for (uint64_t i = 0; i < sizeof(ats) / sizeof(ats[0]); i++)
			if (ats[i])
				t[std::string("DW_AT_") + ats[i]] = i;
		// Vendor attribute codes beyond the array are given as explicit (suffix, code) pairs.
		// Their order does not matter, since each pair writes its own key.
		const std::pair<const char *, uint64_t> gnu[] = {{"MIPS_linkage_name", 0x2007},
		    {"sf_names", 0x2101}, {"src_info", 0x2102}, {"mac_info", 0x2103},
		    {"src_coords", 0x2104}, {"body_begin", 0x2105}, {"body_end", 0x2106},
		    {"GNU_vector", 0x2107}, {"GNU_guarded_by", 0x2108}, {"GNU_template_name", 0x2110}, {"GNU_odr_signature", 0x210f},
		    {"GNU_shared_locks_required", 0x210d}, {"GNU_exclusive_locks_required", 0x210c},
		    {"GNU_call_site_value", 0x2111}, {"GNU_call_site_data_value", 0x2112},
		    {"GNU_call_site_target", 0x2113}, {"GNU_call_site_target_clobbered", 0x2114},
		    {"GNU_tail_call", 0x2115}, {"GNU_all_tail_call_sites", 0x2116},
		    {"GNU_all_call_sites", 0x2117}, {"GNU_all_source_call_sites", 0x2118},
		    {"GNU_macros", 0x2119}, {"GNU_deleted", 0x211a}, {"GNU_dwo_name", 0x2130},
		    {"GNU_dwo_id", 0x2131}, {"GNU_ranges_base", 0x2132}, {"GNU_addr_base", 0x2133},
		    {"GNU_pubnames", 0x2134}, {"GNU_pubtypes", 0x2135}, {"GNU_discriminator", 0x2136},
		    {"GNU_locviews", 0x2137}, {"GNU_entry_view", 0x2138}, {"LLVM_sysroot", 0x3e02},
		    {"APPLE_sdk", 0x3fef}, {"APPLE_omit_frame_ptr", 0x3fe7}, {"APPLE_optimized", 0x3fe1}};
		for (auto &[n, v] : gnu)
			t[std::string("DW_AT_") + n] = v;
		// Index-as-code again: implicit_const lands at index 33 (0x21), the form that abbrev_table
		// follows with a signed constant.
		const char *forms[] = {nullptr, "addr", nullptr, "block2", "block4", "data2", "data4", "data8",
		    "string", "block", "block1", "data1", "flag", "sdata", "strp", "udata", "ref_addr",
		    "ref1", "ref2", "ref4", "ref8", "ref_udata", "indirect", "sec_offset", "exprloc",
		    "flag_present", "strx", "addrx", "ref_sup4", "strp_sup", "data16", "line_strp",
		    "ref_sig8", "implicit_const", "loclistx", "rnglistx", "ref_sup8", "strx1", "strx2",
		    "strx3", "strx4", "addrx1", "addrx2", "addrx3", "addrx4"};
		for (uint64_t i = 0; i < sizeof(forms) / sizeof(forms[0]); i++)
			if (forms[i])
				t[std::string("DW_FORM_") + forms[i]] = i;
		// GNU form codes outside the array's range are assigned one by one.
		t["DW_FORM_GNU_addr_index"] = 0x1f01;
		t["DW_FORM_GNU_str_index"] = 0x1f02;
		t["DW_FORM_GNU_ref_alt"] = 0x1f20;
		t["DW_FORM_GNU_strp_alt"] = 0x1f21;
		return t;
	}();
	return table;
}

} // namespace

// Resolves a name in three steps: an exact table match, then a hex code after "_0x", then hex
// digits after "unknown_". Anything else gives -1.
int64_t dwarf_code(const std::string &name)
{
	auto it = names().find(name);
	// An exact match wins, so a known name is never parsed from its spelling.
	if (it != names().end())
		return static_cast<int64_t>(it->second);
	// Unnamed codes print as DW_AT_0x2137, DW_TAG_unknown_4106 and the like.
	size_t p = name.find("_0x");
	// The substring keeps the "0x", which std::stoull accepts in base 16. For DW_AT_0x2137, p = 5,
	// the substring is "0x2137" and the result is 0x2137.
	if (p != std::string::npos)
		return static_cast<int64_t>(std::stoull(name.substr(p + 1), nullptr, 16));
	p = name.find("unknown_");
	// The 8 skips the length of "unknown_". The digits after it are read as hex, so
	// DW_TAG_unknown_4106 yields 0x4106, not decimal 4106. With nothing after the marker,
	// std::stoull throws std::invalid_argument.
	if (p != std::string::npos)
		return static_cast<int64_t>(std::stoull(name.substr(p + 8), nullptr, 16));
	return -1;
}

} // namespace vxi::test
