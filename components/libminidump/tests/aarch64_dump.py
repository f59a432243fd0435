#!/usr/bin/env python3
"""Rewrites the AArch64 core that qemu-user writes for a crashed program as a
Linux ARM64 minidump, as a crash reporter on the device would have written it;
an x86-64 core the kernel writes becomes a Linux AMD64 minidump the same way.

    aarch64_dump.py CORE PROGRAM SYSROOT OUT [--libraries-at PREFIX] [--code-window SIZE] [--no-auxv]

CORE is qemu's core of PROGRAM, run as `qemu-aarch64 -L SYSROOT PROGRAM`. The
dump holds every thread with all its registers (the crashing one also in the
exception stream), one module per loaded ELF object with its host path and
build id, every memory range the core holds (stacks cut to what lies above
the stack pointer), the auxiliary vector, the command line and the process's
maps, rebuilt from the core's segments and the objects' program headers.
Objects are found through the dynamic linker's list in the core's memory, so
paths are what the program loaded (mapped into SYSROOT where qemu found them;
"/" for a kernel core).

--no-auxv leaves the auxiliary vector out, as writers that do not record it
do: the program is then found at its module's base.

--code-window SIZE writes the crashing pc's code as an in-process crash
handler does: SIZE bytes around the pc, and no other range over the file
mapping that holds it (SIZE 0: no range there at all).
"""
import argparse
import os
import struct
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from gen_minidump import (EXCEPTION, LINUX_AUXV, LINUX_CMDLINE, LINUX_MAPS, MEMORY_LIST, MISC_INFO,  # noqa: E402
                          MODULE_LIST, SYSTEM_INFO, THREAD_LIST, Dump, module_entry, system_info, u32)

PT_LOAD, PT_NOTE, PT_DYNAMIC = 1, 4, 2
NT_PRSTATUS, NT_PRFPREG, NT_AUXV = 1, 2, 6
AT_BASE, AT_ENTRY = 7, 9
DT_DEBUG = 21
PAGE = 0x1000
LINUX = 0x8201


def page_down(v):
    return v & ~(PAGE - 1)


def page_up(v):
    return (v + PAGE - 1) & ~(PAGE - 1)


class Elf:
    """The parts of a 64-bit little-endian ELF file the rewrite needs."""

    def __init__(self, data):
        if data[:4] != b"\x7fELF" or data[4] != 2 or data[5] != 1:
            raise ValueError("not a 64-bit little-endian ELF file")
        self.data = data
        (self.type, self.machine, _, self.entry, phoff, shoff, _, _, phentsize, phnum, shentsize, shnum,
         shstrndx) = struct.unpack_from("<HHIQQQIHHHHHH", data, 16)
        self.phdrs = [struct.unpack_from("<IIQQQQQQ", data, phoff + i * phentsize) for i in range(phnum)]
        self.sections = [struct.unpack_from("<IIQQQQIIQQ", data, shoff + i * shentsize) for i in range(shnum)]

    def loads(self):
        """(vaddr, memsz, filesz, offset) of every PT_LOAD."""
        return [(p[3], p[6], p[5], p[2]) for p in self.phdrs if p[0] == PT_LOAD]

    def notes(self, offset, size):
        end, at = offset + size, offset
        while at + 12 <= end:
            namesz, descsz, kind = struct.unpack_from("<III", self.data, at)
            name = self.data[at + 12:at + 12 + namesz].rstrip(b"\0")
            desc_at = at + 12 + ((namesz + 3) & ~3)
            yield kind, name, self.data[desc_at:desc_at + descsz]
            at = desc_at + ((descsz + 3) & ~3)

    def build_id(self):
        for s in self.sections:
            if s[1] == 7:  # SHT_NOTE
                for kind, name, desc in self.notes(s[4], s[5]):
                    if kind == 3 and name == b"GNU":
                        return desc
        return b""


class Core:
    def __init__(self, data):
        self.elf = Elf(data)
        self.segments = [(p[3], p[3] + p[6], p[5], p[2], p[1]) for p in self.elf.phdrs if p[0] == PT_LOAD]
        self.prstatus, self.fpregs, self.auxv = [], [], b""
        self.files = []  # (bias, Elf): pages the core leaves out are read from these
        for p in self.elf.phdrs:
            if p[0] == PT_NOTE:
                for kind, name, desc in self.elf.notes(p[2], p[5]):
                    if kind == NT_PRSTATUS:
                        self.prstatus.append(desc)
                        self.fpregs.append(b"")
                    elif kind == NT_PRFPREG and self.fpregs:  # the thread before it
                        self.fpregs[-1] = desc
                    elif kind == NT_AUXV:
                        self.auxv = desc

    def read(self, address, size):
        for start, end, filesz, offset, _ in self.segments:
            if start <= address and address + size <= start + filesz:
                at = offset + address - start
                return self.elf.data[at:at + size]
        for bias, elf in self.files:
            for vaddr, _, filesz, offset in elf.loads():
                if bias + vaddr <= address and address + size <= bias + vaddr + filesz:
                    at = offset + address - bias - vaddr
                    return elf.data[at:at + size]
        raise KeyError("address %#x not in the core" % address)

    def u64(self, address):
        return struct.unpack("<Q", self.read(address, 8))[0]

    def string(self, address):
        out = bytearray()
        while True:
            c = self.read(address + len(out), 1)
            if c == b"\0":
                return out.decode()
            out += c

    def auxv_value(self, kind):
        for i in range(0, len(self.auxv) - 15, 16):
            t, v = struct.unpack_from("<QQ", self.auxv, i)
            if t == kind:
                return v
        return None


class Arm64:
    """NT_PRSTATUS registers x0-x30, sp, pc, pstate."""
    machine, cpu, csd, words, sp, pc = 183, 12, "Linux 6.1.0 #1 SMP aarch64", 34, 31, 32

    @staticmethod
    def context(regs, fpregs):
        """CONTEXT_ARM64 (912 bytes) of x0-x30, sp, pc, pstate."""
        c = bytearray(912)
        struct.pack_into("<II", c, 0, 0x400007, regs[33] & 0xFFFFFFFF)  # control, integer, floating point
        struct.pack_into("<31Q", c, 8, *regs[:31])
        struct.pack_into("<QQ", c, 256, regs[31], regs[32])
        return bytes(c)


class Amd64:
    """NT_PRSTATUS registers in the kernel's user_regs_struct order: r15 r14
    r13 r12 rbp rbx r11 r10 r9 r8 rax rcx rdx rsi rdi orig_rax rip cs eflags
    rsp ss fs_base gs_base ds es fs gs."""
    machine, cpu, csd, words, sp, pc = 62, 9, "Linux 6.1.0 #1 SMP x86_64", 27, 19, 16
    # CONTEXT_AMD64's Rax..R15, Rip as indexes of the kernel's order.
    GENERAL = (10, 11, 12, 5, 19, 4, 14, 13, 9, 8, 7, 6, 3, 2, 1, 0, 16)

    @staticmethod
    def context(regs, fpregs):
        """CONTEXT_AMD64 (1232 bytes): control, integer, segments and, from
        NT_PRFPREG, the fxsave area."""
        c = bytearray(1232)
        struct.pack_into("<I", c, 48, 0x100007 | (8 if len(fpregs) == 512 else 0))
        struct.pack_into("<HHHHHH", c, 56, *(regs[i] & 0xFFFF for i in (17, 23, 24, 25, 26, 20)))
        struct.pack_into("<I", c, 68, regs[18] & 0xFFFFFFFF)
        struct.pack_into("<17Q", c, 120, *(regs[i] for i in Amd64.GENERAL))
        if len(fpregs) == 512:
            c[52:56] = fpregs[24:28]  # MxCsr
            c[256:768] = fpregs
        return bytes(c)


ARCHES = {a.machine: a for a in (Arm64, Amd64)}


def thread_registers(desc, arch):
    """tid, signal and registers of one NT_PRSTATUS."""
    cursig = struct.unpack_from("<H", desc, 12)[0]
    tid = struct.unpack_from("<I", desc, 32)[0]
    regs = struct.unpack_from("<%dQ" % arch.words, desc, 112)
    return tid, cursig, regs


def loaded_objects(core, program, sysroot, libraries_at=None):
    """(recorded path, load bias, Elf) of the program and of every object in
    the dynamic linker's list."""
    exe = Elf(open(program, "rb").read())
    entry = core.auxv_value(AT_ENTRY)
    bias = entry - exe.entry if entry is not None else 0
    objects = [(os.path.abspath(program), bias, exe)]
    core.files.append((bias, exe))
    dynamic = [p for p in exe.phdrs if p[0] == PT_DYNAMIC]
    if not dynamic:
        return objects
    at, end = bias + dynamic[0][3], bias + dynamic[0][3] + dynamic[0][5]
    r_debug = 0
    while at + 16 <= end:
        tag, value = struct.unpack("<QQ", core.read(at, 16))
        if tag == 0:
            break
        if tag == DT_DEBUG:
            r_debug = value
        at += 16
    link = core.u64(r_debug + 8) if r_debug else 0
    while link:
        l_addr, l_name = core.u64(link), core.u64(link + 8)
        name = core.string(l_name) if l_name else ""
        host = sysroot + name if name and os.path.exists(sysroot + name) else name
        if name and os.path.exists(host):
            recorded = libraries_at + name if libraries_at is not None else os.path.realpath(host)
            objects.append((recorded, l_addr, Elf(open(host, "rb").read())))
        link = core.u64(link + 24)
    return objects


def file_ranges(objects):
    """[start, end, offset, path] of each object's file-backed pages."""
    out = []
    for path, bias, elf in objects:
        for vaddr, memsz, filesz, offset in elf.loads():
            start = page_down(bias + vaddr)
            out.append((start, page_up(bias + vaddr + filesz), page_down(offset), path))
    return sorted(out)


def maps_lines(core, objects, stack_pointers):
    """The process's maps: each core segment cut where file ranges begin and end."""
    ranges = file_ranges(objects)
    lines = []
    for start, end, _, _, flags in core.segments:
        cuts = {start, end}
        for fs, fe, _, _ in ranges:
            cuts.update(c for c in (fs, fe) if start < c < end)
        cuts = sorted(cuts)
        for a, b in zip(cuts, cuts[1:]):
            perms = ("r" if flags & 4 else "-") + ("w" if flags & 2 else "-") + ("x" if flags & 1 else "-") + "p"
            path, offset = "", 0
            for fs, fe, fo, fp in ranges:
                if fs <= a < fe:
                    path, offset = fp, fo + a - fs
            if not path and any(a <= sp < b for sp in stack_pointers):
                path = "[stack]"
            lines.append("%08x-%08x %s %08x 00:00 %d %s\n" % (a, b, perms, offset, 1 if path[:1] == "/" else 0, path))
    return "".join(lines)


def without(mem, start, end):
    """The ranges of mem, each cut to its parts outside [start, end)."""
    out = []
    for a, n, data in mem:
        if a < start:
            out.append((a, min(n, start - a), data[:start - a]))
        if a + n > end:
            cut = max(0, end - a)
            out.append((a + cut, n - cut, data[cut:]))
    return out


def code_window(core, objects, mem, pc, size):
    """mem with the file mapping holding pc left out but for size bytes
    around pc."""
    for start, end, _, _ in file_ranges(objects):
        if start <= pc < end:
            mem = without(mem, start, end)
            low, high = max(start, pc - size // 2), min(end, pc - size // 2 + size)
            if high > low:
                mem.append((low, high - low, core.read(low, high - low)))
            return mem
    raise KeyError("pc %#x lies in no file mapping" % pc)


def minidump(core, program, sysroot, libraries_at=None, window=None, auxv=True):
    d = Dump()
    arch = ARCHES[core.elf.machine]
    threads = [thread_registers(desc, arch) for desc in core.prstatus]
    objects = loaded_objects(core, program, sysroot, libraries_at)
    stack_pointers = [regs[arch.sp] for _, _, regs in threads]

    # Memory: every range the core holds; a stack only from a page below its
    # stack pointer up.
    mem = []
    for start, end, filesz, offset, _ in core.segments:
        if filesz == 0:
            continue
        low = start
        for sp in stack_pointers:
            if start <= sp < start + filesz:
                low = max(start, page_down(sp) - PAGE)
        mem.append((low, filesz - (low - start), core.elf.data[offset + low - start:offset + filesz]))
    crashed = [(tid, cursig, regs) for tid, cursig, regs in threads if cursig]
    if window is not None and crashed:
        mem = code_window(core, objects, mem, crashed[0][2][arch.pc], window)
    mem = [(a, n, d.blob(data)) for a, n, data in sorted(mem)]

    entries, contexts = b"", {}
    for (tid, cursig, regs), fpregs in zip(threads, core.fpregs):
        context = arch.context(regs, fpregs)
        contexts[tid] = (len(context), d.blob(context))
        stack = next(((a, n, r) for a, n, r in mem if a <= regs[arch.sp] < a + n), (0, 0, 0))
        entries += (struct.pack("<IIIIQ", tid, 0, 0, 0, 0) + struct.pack("<QII", *stack)
                    + struct.pack("<II", *contexts[tid]))
    d.stream(THREAD_LIST, u32(len(threads)) + entries)
    d.stream(SYSTEM_INFO, system_info(d, arch=arch.cpu, platform=LINUX, csd=arch.csd))

    modules = b""
    for path, bias, elf in objects:
        loads = elf.loads()
        base = page_down(bias + min(v for v, _, _, _ in loads))
        size = page_up(bias + max(v + m for v, m, _, _ in loads)) - base
        build_id = elf.build_id()
        cv = d.blob(struct.pack("<I", 0x4270454C) + build_id)  # "BpEL"
        modules += module_entry(base, size, d.string(path), (4 + len(build_id), cv))
    d.stream(MODULE_LIST, u32(len(objects)) + modules)
    d.stream(MEMORY_LIST, u32(len(mem)) + b"".join(struct.pack("<QII", a, n, r) for a, n, r in mem))

    if crashed:
        tid, cursig, regs = crashed[0]
        exc = struct.pack("<II", tid, 0) + struct.pack("<IIQQII", cursig, 0, 0, regs[arch.pc], 0, 0) + bytes(120)
        d.stream(EXCEPTION, exc + struct.pack("<II", *contexts[tid]))
    pid = threads[0][0] if threads else 0
    d.stream(MISC_INFO, struct.pack("<IIIIII", 24, 1, pid, 0, 0, 0))
    d.stream(LINUX_CMDLINE, os.path.abspath(program).encode() + b"\0")
    if core.auxv and auxv:
        d.stream(LINUX_AUXV, core.auxv)
    d.stream(LINUX_MAPS, maps_lines(core, objects, stack_pointers).encode())
    return d.build()


def main():
    args = argparse.ArgumentParser()
    for name in ("core", "program", "sysroot", "out"):
        args.add_argument(name)
    args.add_argument("--libraries-at")
    args.add_argument("--code-window", type=int)
    args.add_argument("--no-auxv", action="store_true")
    a = args.parse_args()
    core = Core(open(a.core, "rb").read())
    with open(a.out, "wb") as f:
        f.write(minidump(core, a.program, a.sysroot.rstrip("/"), a.libraries_at, a.code_window, not a.no_auxv))


if __name__ == "__main__":
    main()
