// A generator of .debug_line units for tests: a readable header record and
// an opcode builder, so each crafted input says what it holds.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "byte_writer.h"

namespace vxi::test::lnp {

using Bytes = ByteWriter<std::vector<uint8_t>>;

// Opcodes of a line-number program. at() emits one row at an address and
// line, tracking the line register the way the state machine does.
struct Ops : Bytes {
	uint64_t line = 1;

	Ops &op(uint8_t opcode) { u8(opcode); return *this; }
	Ops &extended(uint8_t sub, const std::vector<uint8_t> &operands)
	{
		u8(0);
		uleb(operands.size() + 1);
		u8(sub);
		raw(operands);
		return *this;
	}
	Ops &set_address(uint64_t address, unsigned width = 8)
	{
		Bytes a;
		a.uint_n(address, width);
		return extended(2, a.b);
	}
	Ops &end_sequence()
	{
		line = 1;
		return extended(1, {});
	}
	Ops &copy() { return op(1); }
	Ops &advance_pc(uint64_t n) { op(2); uleb(n); return *this; }
	Ops &advance_line(int64_t n)
	{
		op(3);
		sleb(n);
		line += static_cast<uint64_t>(n);
		return *this;
	}
	Ops &set_file(uint64_t n) { op(4); uleb(n); return *this; }
	Ops &const_add_pc() { return op(8); }
	Ops &fixed_advance_pc(uint16_t n) { op(9); u16(n); return *this; }
	Ops &define_file(const std::string &name, uint64_t dir)
	{
		Bytes a;
		a.str(name).uleb(dir).uleb(0).uleb(0);
		return extended(3, a.b);
	}
	Ops &at(uint64_t address, uint64_t to_line)
	{
		set_address(address);
		if (to_line != line)
			advance_line(static_cast<int64_t>(to_line - line));
		return copy();
	}
};

// One unit: header fields, tables and program. Versions 2 to 4 take dirs
// and files; version 5 takes its tables as bytes (see v5_tables).
struct LineUnit {
	unsigned version = 4;
	bool dwarf64 = false;
	uint8_t min_inst = 1;
	uint8_t max_ops = 1;
	uint8_t default_is_stmt = 1;
	int8_t line_base = -5;
	uint8_t line_range = 14;
	uint8_t opcode_base = 13;
	std::vector<std::string> dirs;                       // without entry 0
	std::vector<std::pair<std::string, uint64_t>> files = {{"a.c", 1}}; // {name, directory}
	std::vector<uint8_t> tables;                         // version 5
	std::vector<uint8_t> program;
	std::optional<uint64_t> unit_length;                 // overrides the real length

	std::vector<uint8_t> bytes() const
	{
		static const uint8_t kStandard[] = {0, 1, 1, 1, 1, 0, 0, 0, 1, 0, 0, 1};
		Bytes hdr;
		hdr.u8(min_inst);
		if (version >= 4)
			hdr.u8(max_ops);
		hdr.u8(default_is_stmt).u8(static_cast<uint8_t>(line_base)).u8(line_range).u8(opcode_base);
		for (unsigned i = 0; i + 1 < opcode_base; i++)
			hdr.uleb(i < 12 ? kStandard[i] : 0);
		if (version == 5) {
			hdr.raw(tables);
		} else {
			for (const auto &d : dirs)
				hdr.str(d);
			hdr.u8(0);
			for (const auto &[name, dir] : files)
				hdr.str(name).uleb(dir).uleb(0).uleb(0);
			hdr.u8(0);
		}
		unsigned offset = dwarf64 ? 8 : 4;
		Bytes body;
		body.u16(version);
		if (version == 5)
			body.u8(8).u8(0);
		body.uint_n(hdr.size(), offset).raw(hdr.b).raw(program);
		Bytes out;
		if (dwarf64)
			out.u32(0xffffffff).u64(unit_length.value_or(body.size()));
		else
			out.u32(unit_length.value_or(body.size()));
		return out.raw(body.b).b;
	}
};

// DWARF 5 tables with in-place strings: directories {path}, files {path,
// directory index (udata)}.
inline std::vector<uint8_t> v5_tables(const std::vector<std::string> &dirs,
    const std::vector<std::pair<std::string, uint64_t>> &files)
{
	Bytes t;
	t.u8(1).uleb(1).uleb(0x08).uleb(dirs.size());
	for (const auto &d : dirs)
		t.str(d);
	t.u8(2).uleb(1).uleb(0x08).uleb(2).uleb(0x0f).uleb(files.size());
	for (const auto &[name, dir] : files)
		t.str(name).uleb(dir);
	return t.b;
}

inline std::vector<uint8_t> concat(std::initializer_list<std::vector<uint8_t>> parts)
{
	std::vector<uint8_t> out;
	for (const auto &p : parts)
		out.insert(out.end(), p.begin(), p.end());
	return out;
}

} // namespace vxi::test::lnp
