#!/usr/bin/env python3
"""Writes synthetic minidumps for the tests: one Linux crash dump with every
stream the library reads, and variants that break one thing each.

    gen_minidump.py OUTDIR        writes OUTDIR/<case>.dmp for every case

The values below are what the tests expect; keep the two in step.
"""
import struct
import sys
from pathlib import Path

# Stream types.
THREAD_LIST, MODULE_LIST, MEMORY_LIST, EXCEPTION, SYSTEM_INFO = 3, 4, 5, 6, 7
MEMORY64_LIST, FUNCTION_TABLE, UNLOADED_MODULES, MISC_INFO = 9, 13, 14, 15
MEMORY_INFO_LIST, THREAD_INFO_LIST = 16, 17
LIBQUELM, CRASHPAD_INFO = 0x0E5D0000, 0x43500001
BREAKPAD_INFO, ASSERTION_INFO = 0x47670001, 0x47670002
LINUX_CPUINFO, LINUX_STATUS, LINUX_LSB, LINUX_CMDLINE = 0x47670003, 0x47670004, 0x47670005, 0x47670006
LINUX_ENVIRON, LINUX_AUXV, LINUX_MAPS = 0x47670007, 0x47670008, 0x47670009

# The crashing process.
PID = 1001
MAIN_BASE, MAIN_SIZE = 0x400000, 0x2000
LIBC_BASE, LIBC_SIZE = 0x7F0000000000, 0x4000
ODD_BASE, ODD_SIZE = 0x7F1000000000, 0x1000
ODD_NAME = "/opt/\u00e9/\U0001D11Elib.so"  # e-acute and a surrogate pair
STACK1, STACK2, STACK_SIZE = 0x7FFC0000, 0x7FFD0000, 0x100
BUILD_ID = bytes(range(20))

CPUINFO = (
    "processor\t: 0\nvendor_id\t: GenuineIntel\ncpu family\t: 6\nmodel\t\t: 85\n"
    "model name\t: Intel(R) Xeon(R)\nstepping\t: 7\ncpu MHz\t\t: 2500.000\ncache size\t: 8192 KB\n"
    "fpu\t\t: yes\nfpu_exception\t: no\nwp\t\t: yes\nbogomips\t: 5000.00\nclflush size\t: 64\n"
    "cache_alignment\t: 64\nflags\t\t:\n\n"
    "processor\t: 1\nvendor_id\t: GenuineIntel\nmodel\t\t: 86\nmhz\t: 1200.5\npower management:"
)
STATUS = (
    "Name:\tcrashy\nUmask:\t0022\nState:\tS (sleeping)\nTgid:\t1001\nNgid:\t0\nPid:\t1001\n"
    "PPid:\t77\nTracerPid:\t0\nUid:\t1000\t1000\t1000\t1000\nGid:\t100\t100\t100\t100\n"
    "FDSize:\t64\nVmPeak:\t   10000 kB\nVmSize:\t    9000 kB\nVmHWM:\t 800 kB\nVmRSS:\t 700 kB\n"
    "Threads:\t2\nSigPnd:\t0000000000000200\nShdPnd:\t0000000000000010\n"
    "voluntary_ctxt_switches:\t12\nnonvoluntary_ctxt_switches:\t0x10\nVmLib:"
)
CMDLINE = b"/usr/bin/crashy\0--flag\0value with space\0"
ENVIRON = b"HOME=/root\0LANG=C\0"
MAPS = (
    "00400000-00401000 r-xp 00000000 08:01 1234 /usr/bin/crashy\n"
    "00401000-00402000 rw-p 00001000 08:01 1234 /usr/bin/crashy\n"
    "7f0000000000-7f0000002000 r--p 00000000 08:01 99 /lib/libc.so.6\n"
    "7f0000002000-7f0000004000 rw-p 00003000 08:01 99 /lib/libc.so.6\n"
    "7ffc0000-7ffc0100 rw-p 00000000 00:00 0 [stack]\n"
    "7ffc1000-7ffc2000 rw-p 00000000 00:00 0 \n"
    "ffffffffff600000-ffffffffff601000 --xp 00000000 00:00 0 [vsyscall]\n"
)
AUXV = [(6, 4096), (9, 0x401000), (0, 0), (7, 0xDEAD)]  # nothing after AT_NULL is read


class Dump:
    """Header at 0, stream data from 32 on, the directory last."""

    def __init__(self, big_endian=False):
        self.big_endian = big_endian
        self.data = bytearray(32)
        self.dirs = []
        self.time_date_stamp = 0x5F000000
        self.flags = 0

    def blob(self, data):
        while len(self.data) % 8:
            self.data.append(0)
        rva = len(self.data)
        self.data += data
        return rva

    def stream(self, kind, data):
        self.dirs.append((kind, len(data), self.blob(data)))

    def raw_entry(self, kind, size, rva):
        self.dirs.append((kind, size, rva))

    def string(self, text):
        units = text.encode("utf-16-le")
        return self.blob(struct.pack("<I", len(units)) + units)

    def build(self, dir_slack=0, tail=b""):
        """Directory entries whose rva is "tail" point at tail, which follows
        the directory at the very end of the file."""
        e = ">" if self.big_endian else "<"
        while len(self.data) % 4:
            self.data.append(0)
        rva = len(self.data)
        out = bytearray(self.data)
        tail_rva = rva + 12 * len(self.dirs)
        for kind, size, at in self.dirs:
            out += struct.pack(e + "III", kind, size, tail_rva if at == "tail" else at)
        out += tail
        sig = 0x504D444D
        header = struct.pack(e + "IIIIIIQ", sig, 0xA793, len(self.dirs) + dir_slack, rva, 0,
                             self.time_date_stamp, self.flags)
        out[0:32] = header
        return bytes(out)


def u32(v, big=False):
    return struct.pack(">I" if big else "<I", v)


def context64(rip, rsp, rbp, rax=0, cs=0x33, size=1232):
    """CONTEXT64, cut to size bytes as writers may store it."""
    c = bytearray(1232)
    struct.pack_into("<I", c, 48, 0x10001F)  # ContextFlags
    struct.pack_into("<HHHHHH", c, 56, cs, 0x2B, 0x2B, 0, 0, 0x2B)
    struct.pack_into("<I", c, 68, 0x246)  # EFlags
    # Rax Rcx Rdx Rbx Rsp Rbp Rsi Rdi R8..R15 Rip
    regs = [rax, 0x11, 0x22, 0x33, rsp, rbp, 0x44, 0x55] + [0x100 + i for i in range(8)] + [rip]
    struct.pack_into("<17Q", c, 120, *regs)
    return bytes(c[:size])


def thread_entry(tid, stack_start, stack_rva, ctx_size, ctx_rva, big=False, teb=0):
    e = ">" if big else "<"
    fixed = struct.pack(e + "IIIIQ", tid, 0, 0, 0, teb)
    return fixed + struct.pack("<QII", stack_start, STACK_SIZE, stack_rva) + struct.pack("<II", ctx_size, ctx_rva)


def stack_bytes(base, chain):
    """A stack whose frame chain is [(offset of frame, saved rbp, return address)]."""
    s = bytearray(STACK_SIZE)
    for off, rbp, rip in chain:
        struct.pack_into("<QQ", s, off, rbp, rip)
    return bytes(s)


def module_entry(base, size, name_rva, cv=(0, 0)):
    version = bytes(52)
    return (struct.pack("<QIIII", base, size, 0, 0, name_rva) + version + struct.pack("<II", *cv)
            + struct.pack("<II", 0, 0) + struct.pack("<QQ", 0, 0))


def system_info(d, arch=9, platform=0x8201, csd="Linux 5.15.0 #1 SMP x86_64"):
    csd_rva = d.string(csd)
    return (struct.pack("<HHHH", arch, 6, 0x5507, 0x0401) + struct.pack("<IIIII", 0, 0, 0, platform, csd_rva)
            + struct.pack("<I", 0) + bytes(24))


def linux_dump(ctx_size=1232, exc_rsp=STACK2 + 0x40, self_frame=False, threadinfo_entry=64,
               memoryinfo_entry=48, unloaded_entry=24, platform=0x8201, cs=0x33, thread_count_bias=0,
               memory_header=4, last_context_at_end=False, auxv=True, maps=MAPS, cmdline=CMDLINE,
               rip1=0x401100, word_at_rsp1=0):
    d = Dump()
    # Stacks: thread 1 walks two frames and ends on a zero rbp.
    chain1 = [(0x10, STACK1 + 0x40, 0x401234), (0x40, STACK1 + 0x80, 0x7F0000000100), (0x80, 0, 0)]
    if self_frame:
        chain1 = [(0x10, STACK1 + 0x10, 0x401234)]
    stack1 = bytearray(stack_bytes(STACK1, chain1))
    struct.pack_into("<Q", stack1, 0x8, word_at_rsp1)
    s1 = d.blob(bytes(stack1))
    s2 = d.blob(stack_bytes(STACK2, [(0x50, 0, 0)]))
    # Code bytes of the main module, a libc range split over both lists.
    code = d.blob(bytes(range(256)) * 2)
    libc_low = d.blob(b"\xAA" * 0x800)
    ctx1 = context64(rip1, STACK1 + 0x8, STACK1 + 0x10, rax=1, cs=cs, size=ctx_size)
    ctx2 = context64(0x401400, STACK2 + 0x20, STACK2 + 0x50, rax=2, size=ctx_size)
    exc_ctx = context64(0x401500, exc_rsp, STACK2 + 0x50, rax=3, size=ctx_size)
    c1 = d.blob(ctx1)
    c2 = d.blob(ctx2)
    ce = d.blob(exc_ctx)

    threads = thread_entry(PID, STACK1, s1, len(ctx1), c1) + thread_entry(PID + 1, STACK2, s2, len(ctx2), c2)
    d.stream(THREAD_LIST, u32(2 + thread_count_bias) + threads)
    d.stream(SYSTEM_INFO, system_info(d, platform=platform))

    cv = d.blob(struct.pack("<I", 0x4270454C) + BUILD_ID)  # "BpEL" as a little-endian word
    n_main = d.string("/usr/bin/crashy")
    n_libc = d.string("/lib/libc.so.6")
    n_odd = d.string(ODD_NAME)
    modules = (module_entry(MAIN_BASE, MAIN_SIZE, n_main, (4 + len(BUILD_ID), cv))
               + module_entry(LIBC_BASE, LIBC_SIZE, n_libc) + module_entry(ODD_BASE, ODD_SIZE, n_odd))
    d.stream(MODULE_LIST, u32(3) + modules)

    mem = [(STACK1, STACK_SIZE, s1), (STACK2, STACK_SIZE, s2), (MAIN_BASE + 0x100, 0x200, code),
           (LIBC_BASE + 0x1000, 0x800, libc_low)]
    header = u32(len(mem)) + bytes(memory_header - 4)
    d.stream(MEMORY_LIST, header + b"".join(struct.pack("<QII", a, n, r) for a, n, r in mem))

    # Memory64List: libc's first 0x800 bytes, then a second range in main.
    m64_data = b"\xBB" * 0x800 + b"\xCC" * 0x100
    base_rva = d.blob(m64_data)
    m64 = struct.pack("<QQ", 2, base_rva) + struct.pack("<QQ", LIBC_BASE, 0x800) + struct.pack(
        "<QQ", MAIN_BASE + 0x1000, 0x100)
    d.stream(MEMORY64_LIST, m64)

    exc = struct.pack("<II", PID + 1, 0) + struct.pack("<IIQQII", 11, 0, 0, 0x401500, 0, 0) + bytes(120)
    d.stream(EXCEPTION, exc + struct.pack("<II", len(exc_ctx), ce))
    d.stream(MISC_INFO, struct.pack("<IIIIII", 24, 1, PID, 0, 0, 0))

    ti = struct.pack("<III", 12, threadinfo_entry, 2) + b"".join(
        struct.pack("<IIII6Q", t, 0, 0, 0, 0, 0, 0, 0, 0x401000, 1).ljust(threadinfo_entry, b"\0")
        for t in (PID, PID + 1))
    d.stream(THREAD_INFO_LIST, ti)
    mi = struct.pack("<IIQ", 16, memoryinfo_entry, 2) + b"".join(
        struct.pack("<QQIIQIIII", base, base, prot, 0, size, 0x1000, prot, 0x20000, 0).ljust(memoryinfo_entry, b"\0")
        for base, size, prot in ((MAIN_BASE, 0x1000, 0x20), (STACK1, STACK_SIZE, 0x04)))
    d.stream(MEMORY_INFO_LIST, mi)
    un = struct.pack("<III", 12, unloaded_entry, 1) + struct.pack("<QIIII", 0x7F2000000000, 0x3000, 0, 0, n_libc).ljust(
        unloaded_entry, b"\0")
    d.stream(UNLOADED_MODULES, un)
    ft = struct.pack("<IIIIII", 24, 32, 0, 8, 1, 0) + struct.pack("<QQQII", 0x401000, 0x402000, 0x400000, 2, 0) + (
        b"\x01" * 16)
    d.stream(FUNCTION_TABLE, ft)

    d.stream(BREAKPAD_INFO, struct.pack("<III", 3, PID, PID + 1))
    d.stream(LINUX_CPUINFO, CPUINFO.encode())
    d.stream(LINUX_STATUS, STATUS.encode())
    d.stream(LINUX_CMDLINE, cmdline)
    d.stream(LINUX_ENVIRON, ENVIRON)
    if auxv:
        d.stream(LINUX_AUXV, b"".join(struct.pack("<QQ", t, v) for t, v in AUXV))
    if maps is not None:
        d.stream(LINUX_MAPS, maps.encode())
    if last_context_at_end:
        # The first thread's context is the very last bytes of the file.
        out = bytearray(d.build())
        ctx_rva = len(out)
        out += ctx1
        tl_dir = _find_dir(out, THREAD_LIST)
        tl_rva = struct.unpack_from("<I", out, tl_dir + 8)[0]
        struct.pack_into("<I", out, tl_rva + 4 + 44, ctx_rva)
        return bytes(out)
    return d.build()


def _find_dir(out, kind):
    n, rva = struct.unpack_from("<II", out, 8)
    for i in range(n):
        if struct.unpack_from("<I", out, rva + 12 * i)[0] == kind:
            return rva + 12 * i
    raise KeyError(kind)


def context_arm64():
    """CONTEXT_ARM64: x0-x30 = 0x1000 + n, sp, pc."""
    c = bytearray(912)
    struct.pack_into("<31Q", c, 8, *[0x1000 + n for n in range(31)])
    struct.pack_into("<QQ", c, 256, 0x7FFF0000, 0x400800)
    return bytes(c)


def minimal(arch=9, platform=0x8201, extra=(), cs=0x33):
    """One thread, system information and the given extra streams."""
    d = Dump()
    ctx = context_arm64() if arch == 12 else context64(0x1000, 0x2000, 0x2000, cs=cs)
    c = d.blob(ctx)
    d.stream(THREAD_LIST, u32(1) + thread_entry(7, 0, 0, len(ctx), c))
    d.stream(SYSTEM_INFO, system_info(d, arch=arch, platform=platform))
    for kind, data in extra:
        d.stream(kind, data)
    return d


def exception(code, info=(), thread=7):
    params = list(info) + [0] * (15 - len(info))
    return (struct.pack("<II", thread, 0) + struct.pack("<IIQQII", code, 0, 0, 0x1000, len(info), 0)
            + struct.pack("<15Q", *params) + struct.pack("<II", 0, 0))


def overlap_dump():
    """Ranges that overlap: the first in list order answers, MemoryList
    before Memory64List."""
    d = minimal()
    a, b = d.blob(b"A" * 0x100), d.blob(b"B" * 0x200)
    d.stream(MEMORY_LIST, u32(2) + struct.pack("<QII", 0x2000, 0x100, a) + struct.pack("<QII", 0x1F00, 0x200, b))
    base = d.blob(b"C" * 0x100 + b"D" * 0x10)
    d.stream(MEMORY64_LIST, struct.pack("<QQ", 2, base) + struct.pack("<QQ", 0x2000, 0x100)
             + struct.pack("<QQ", 0x5000, 0x10))
    return d.build()


NESTED_OUTER, NESTED_INNER = 0x10000, 0x10100
NESTED_MAPS = "00010200-00010800 rw-p 00000000 00:00 0 [stack]\n"


def nested_dump(list64=False):
    """A small range nested in a larger one, both in the MemoryList or both
    in the Memory64List; the one maps line starts in the larger past the
    smaller's end and holds the thread's stack pointer."""
    d = Dump()
    ctx = context64(0x1000, NESTED_OUTER + 0x300, NESTED_OUTER + 0x380)
    c = d.blob(ctx)
    outer, inner = bytes(range(256)) * 4, b"N" * 0x10
    ranges = [(NESTED_OUTER, outer), (NESTED_INNER, inner)]
    if list64:
        base = d.blob(outer + inner)
        outer_rva = base
        d.stream(MEMORY64_LIST, struct.pack("<QQ", 2, base)
                 + b"".join(struct.pack("<QQ", a, len(b)) for a, b in ranges))
    else:
        rvas = [d.blob(b) for _, b in ranges]
        outer_rva = rvas[0]
        d.stream(MEMORY_LIST, u32(2) + b"".join(struct.pack("<QII", a, len(b), r)
                                                for (a, b), r in zip(ranges, rvas)))
    thread = struct.pack("<IIIIQ", 7, 0, 0, 0, 0) + struct.pack("<QII", NESTED_OUTER, len(outer), outer_rva)
    d.stream(THREAD_LIST, u32(1) + thread + struct.pack("<II", len(ctx), c))
    d.stream(SYSTEM_INFO, system_info(d))
    d.stream(LINUX_MAPS, NESTED_MAPS.encode())
    return d.build()


def wrapped_dump():
    """Ranges whose addresses run past 2^64 (or end exactly there) in both
    lists, each beside a plain one; the plain 64-bit range's data follows
    the wrapped one's."""
    d = minimal()
    wrap, at_end, plain = d.blob(b"W" * 0x800), d.blob(b"E" * 0x1000), d.blob(b"P" * 0x10)
    d.stream(MEMORY_LIST, u32(3) + struct.pack("<QII", 0xFFFFFFFFFFFFFF80, 0x800, wrap)
             + struct.pack("<QII", 0xFFFFFFFFFFFFF000, 0x1000, at_end) + struct.pack("<QII", 0x3000, 0x10, plain))
    base = d.blob(b"w" * 0x80 + b"p" * 0x10)
    d.stream(MEMORY64_LIST, struct.pack("<QQ", 2, base) + struct.pack("<QQ", 0xFFFFFFFFFFFFFF80, 0x80)
             + struct.pack("<QQ", 0x4000, 0x10))
    return d.build()


# Exception codes: signals 11 and 64, and codes that are not a signal
# (0xFFFFFFFF marks a dump requested of a live process).
EXCEPTION_CODES = (0xFFFFFFFF, 0, 11, 64, 65)


def big_endian_dump():
    """Header, directory, list counts and thread fields big-endian; an x86
    process, whose architecture code 0 reads the same either way."""
    d = Dump(big_endian=True)
    c = d.blob(bytes(716))
    threads = thread_entry(0x01020304, 0, 0, 716, c, big=True, teb=0x1122334455667788)
    threads += thread_entry(9, 0, 0, 716, c, big=True)
    d.stream(THREAD_LIST, u32(2, big=True) + threads)
    d.stream(SYSTEM_INFO, system_info(d, arch=0))
    d.stream(MEMORY_LIST, u32(1, big=True) + struct.pack("<QII", 0x1000, 4, c))
    return d.build()


def hostile_cases():
    cases = {}
    # Directory one entry longer than the file holds.
    cases["truncated_directory"] = minimal().build(dir_slack=1)
    # A thread count whose entry bytes wrap to 32 in 32-bit arithmetic.
    d = minimal()
    d.dirs = [x for x in d.dirs if x[0] != THREAD_LIST]
    d.stream(THREAD_LIST, u32(0x05555556) + bytes(32))
    cases["count_overflow"] = d.build()
    # A stream that runs past the end of the file (kept, cut to the file).
    d = minimal()
    d.raw_entry(LINUX_CMDLINE, 1000, "tail")
    cases["stream_past_end"] = d.build(tail=b"/bin/tail\0arg\0".ljust(20, b"\0"))
    # A stream with fewer than 12 bytes before the end of the file: absent.
    d = minimal()
    d.raw_entry(LINUX_CMDLINE, 8, "tail")
    cases["stream_near_end"] = d.build(tail=b"/bin/sh\0")
    d = minimal()
    d.dirs = [x for x in d.dirs if x[0] != SYSTEM_INFO]
    cases["no_system_info"] = d.build()
    cases["memory_header_8"] = linux_dump(memory_header=8)
    cases["memory_header_12"] = linux_dump(memory_header=12)
    cases["entry_size_zero"] = linux_dump(threadinfo_entry=0, memoryinfo_entry=40, unloaded_entry=0)
    cases["self_frame"] = linux_dump(self_frame=True)
    cases["overlap"] = overlap_dump()
    cases["windows_av"] = minimal(platform=2, extra=[(EXCEPTION, exception(0xC0000005, [1]))]).build()
    cases["mac_exception"] = minimal(platform=0x8101, extra=[(EXCEPTION, exception(3))]).build()
    cases["arm64"] = minimal(arch=12).build()
    cases["cs_0x23"] = minimal(cs=0x23).build()
    cases["windows"] = minimal(platform=2).build()
    cases["assertion_only"] = minimal(extra=[(ASSERTION_INFO, bytes(16)), (LIBQUELM, bytes(16))]).build()
    cases["crashpad"] = minimal(extra=[(CRASHPAD_INFO, bytes(16))]).build()
    cases["nested_ranges"] = nested_dump()
    cases["nested_ranges64"] = nested_dump(list64=True)
    cases["wrapped_ranges"] = wrapped_dump()
    for code in EXCEPTION_CODES:
        cases["exception_%#x" % code] = minimal(extra=[(EXCEPTION, exception(code))]).build()
    return cases


def all_cases():
    cases = {
        "linux": linux_dump(),
        "short_context": linux_dump(ctx_size=720),
        "short_context_at_end": linux_dump(ctx_size=720, last_context_at_end=True),
        "exception_outside_stack": linux_dump(exc_rsp=0x1234),
        "big_endian": big_endian_dump(),
        "no_auxv": linux_dump(auxv=False),
        # Arguments longer than the process-information note holds; maps
        # without a single path.
        "long_args": linux_dump(cmdline=b"/bin/a-rather-long-program-name\0" + b"".join(
            b"argument-%02d\0" % i for i in range(10)), maps="7ffc0000-7ffc0100 rw-p 00000000 00:00 0 [stack]\n"),
        # The second line ends below its start.
        "maps_reversed": linux_dump(maps=MAPS.replace("00401000-00402000", "00402000-00401000")),
        # No maps: every range reads as read-only, the code range of the
        # main module too. Thread 1 stops in that code with a code address
        # at rsp and a frame chain at rbp.
        "no_maps": linux_dump(maps=None, rip1=MAIN_BASE + 0x180, word_at_rsp1=MAIN_BASE + 0x250),
    }
    cases.update(hostile_cases())
    return cases


def main():
    out = Path(sys.argv[1])
    out.mkdir(parents=True, exist_ok=True)
    for name, data in all_cases().items():
        (out / (name + ".dmp")).write_bytes(data)


if __name__ == "__main__":
    main()
