// The minidump file layout: the stream directory, the published stream
// records and CPU contexts, and the Breakpad/Crashpad stream types. Every
// record is read in place from the file image, so the layouts are packed
// exactly as stored.
#pragma once

#include <cstdint>

// RVA is a 32-bit byte offset from the start of the file image. RVA64 is the 64-bit form, used
// only as the Memory64 list's BaseRva.
typedef uint32_t RVA;
typedef uint64_t RVA64;

enum : uint32_t {
	MINIDUMP_SIGNATURE = 0x504D444D,         // "MDMP" read little-endian
	MINIDUMP_SIGNATURE_SWAPPED = 0x4D444D50, // a big-endian file
};

// Several names are aliases rather than types of their own. LastSupportedReservedStream equals
// HandleOperationListStream (18), and LastSupportedStream equals LinuxDSOdebug. A switch over this
// enum can therefore name only one of each pair as a case, since duplicate case values do not
// compile.
enum _MINIDUMP_STREAM_TYPE : uint32_t {
	UnusedStream = 0,
	ReservedStream0 = 1,
	ReservedStream1 = 2,
	ThreadListStream = 3,
	ModuleListStream = 4,
	MemoryListStream = 5,
	ExceptionStream = 6,
	SystemInfoStream = 7,
	ThreadExListStream = 8,
	Memory64ListStream = 9,
	CommentStreamA = 10,
	CommentStreamW = 11,
	HandleDataStream = 12,
	FunctionTableStream = 13,
	UnloadedModuleListStream = 14,
	MiscInfoStream = 15,
	MemoryInfoListStream = 16,
	ThreadInfoListStream = 17,
	HandleOperationListStream = 18,
	LastSupportedReservedStream = 18,
	LastReservedStream = 0xFFFF,
	LibQuelmStream = 0x0E5D0000,
	LastSupportedVornatrixStream = 0x0E5D0000,
	CrashPadInfoStream = 0x43500001,
	LastSupportedCrashpadStream = 0x43500001,
	// The Breakpad types run without a gap from 0x47670001 to 0x4767000A. A range test from
	// BreakPadInfoStream to LastSupportedBreakpadStream therefore covers all ten.
	BreakPadInfoStream = 0x47670001,
	AssertionInfoStream = 0x47670002,
	LinuxCpuInfo = 0x47670003,
	LinuxProcStatus = 0x47670004,
	LinuxLSBRelease = 0x47670005,
	LinuxCMDLine = 0x47670006,
	LinuxEnviron = 0x47670007,
	LinuxAuxv = 0x47670008,
	LinuxMaps = 0x47670009,
	LinuxDSOdebug = 0x4767000A,
	LastSupportedBreakpadStream = 0x4767000A,
	LastSupportedStream = 0x4767000A,
};

// Its value 1 equals MiniDumpWithDataSegs, so the two can be told apart only by which flag word
// they are tested against.
enum _MINIDUMP_TYPE_EXT : uint64_t { MiniDumpBreakPadFile = 1 };

// The published _MINIDUMP_TYPE bits; kept in the model, never interpreted
// except MiniDumpWithFullMemory by the memory-data iterator.
enum _MINIDUMP_TYPE : uint64_t {
	MiniDumpNormal = 0x00000000,
	MiniDumpWithDataSegs = 0x00000001,
	MiniDumpWithFullMemory = 0x00000002,
	MiniDumpWithHandleData = 0x00000004,
	MiniDumpFilterMemory = 0x00000008,
	MiniDumpScanMemory = 0x00000010,
	MiniDumpWithUnloadedModules = 0x00000020,
	MiniDumpWithIndirectlyReferencedMemory = 0x00000040,
	MiniDumpFilterModulePaths = 0x00000080,
	MiniDumpWithProcessThreadData = 0x00000100,
	MiniDumpWithPrivateReadWriteMemory = 0x00000200,
	MiniDumpWithoutOptionalData = 0x00000400,
	MiniDumpWithFullMemoryInfo = 0x00000800,
	MiniDumpWithThreadInfo = 0x00001000,
	MiniDumpWithCodeSegs = 0x00002000,
	MiniDumpWithoutAuxiliaryState = 0x00004000,
	MiniDumpWithFullAuxiliaryState = 0x00008000,
	MiniDumpWithPrivateWriteCopyMemory = 0x00010000,
	MiniDumpIgnoreInaccessibleMemory = 0x00020000,
	MiniDumpWithTokenInformation = 0x00040000,
	MiniDumpWithModuleHeaders = 0x00080000,
	MiniDumpFilterTriage = 0x00100000,
	MiniDumpWithAvxXStateContext = 0x00200000,
	MiniDumpWithIptTrace = 0x00400000,
	MiniDumpScanInaccessiblePartialPages = 0x00800000,
	// This is the OR of all 24 single bits above (0x1 through 0x800000). Masking a flag word with
	// it drops any undefined bits.
	MiniDumpValidTypeFlags = 0x00FFFFFF,
};

// Processor architectures and platforms of MINIDUMP_SYSTEM_INFO.
enum : uint16_t {
	// The values are not contiguous. Two codes carry the ARM64 name, 12 and 0x8003, so a test for
	// ARM64 must accept both.
	MD_CPU_X86 = 0,
	MD_CPU_ARM = 5,
	MD_CPU_AMD64 = 9,
	MD_CPU_IA32_ON_WIN64 = 10,
	MD_CPU_ARM64 = 12,
	MD_CPU_ARM64_BREAKPAD = 0x8003,
};
enum : uint32_t {
	MD_OS_WIN32_WINDOWS = 1,
	MD_OS_WIN32_NT = 2,
	MD_OS_MAC_OS_X = 0x8101,
	MD_OS_IOS = 0x8102,
	MD_OS_LINUX = 0x8201,
	MD_OS_SOLARIS = 0x8202,
	MD_OS_ANDROID = 0x8203,
};

#pragma pack(push, 4)

// Six 32-bit fields take offsets 0 to 23 and Flags sits at 24, giving 32 bytes. StreamDirectoryRva
// points at NumberOfStreams directory entries of 12 bytes each.
struct MINIDUMP_HEADER {
	uint32_t Signature;
	uint32_t Version;
	uint32_t NumberOfStreams;
	RVA StreamDirectoryRva;
	uint32_t CheckSum;
	uint32_t TimeDateStamp;
	uint64_t Flags;
};

// Size and offset are both 32-bit, so a record described this way can neither start nor end past 4
// GiB. Ranges beyond that are described only through the Memory64 list.
struct MINIDUMP_LOCATION_DESCRIPTOR {
	uint32_t DataSize;
	RVA Rva;
};

struct MINIDUMP_DIRECTORY {
	uint32_t StreamType;
	MINIDUMP_LOCATION_DESCRIPTOR Location;
};

struct MINIDUMP_MEMORY_DESCRIPTOR {
	uint64_t StartOfMemoryRange;
	MINIDUMP_LOCATION_DESCRIPTOR Memory;
};

struct MINIDUMP_MEMORY_DESCRIPTOR64 {
	uint64_t StartOfMemoryRange;
	uint64_t DataSize;
};

struct MINIDUMP_THREAD {
	uint32_t ThreadId;
	uint32_t SuspendCount;
	uint32_t PriorityClass;
	uint32_t Priority;
	uint64_t Teb;
	MINIDUMP_MEMORY_DESCRIPTOR Stack;
	MINIDUMP_LOCATION_DESCRIPTOR ThreadContext;
};

struct MINIDUMP_THREAD_EX {
	uint32_t ThreadId;
	uint32_t SuspendCount;
	uint32_t PriorityClass;
	uint32_t Priority;
	uint64_t Teb;
	MINIDUMP_MEMORY_DESCRIPTOR Stack;
	MINIDUMP_LOCATION_DESCRIPTOR ThreadContext;
	MINIDUMP_MEMORY_DESCRIPTOR BackingStore;
};

struct MINIDUMP_THREAD_EX_LIST {
	uint32_t NumberOfThreads;
	MINIDUMP_THREAD_EX Threads[];
};

struct VS_FIXEDFILEINFO {
	uint32_t dwSignature;
	uint32_t dwStrucVersion;
	uint32_t dwFileVersionMS;
	uint32_t dwFileVersionLS;
	uint32_t dwProductVersionMS;
	uint32_t dwProductVersionLS;
	uint32_t dwFileFlagsMask;
	uint32_t dwFileFlags;
	uint32_t dwFileOS;
	uint32_t dwFileType;
	uint32_t dwFileSubtype;
	uint32_t dwFileDateMS;
	uint32_t dwFileDateLS;
};

// Packing matters here. Reserved0 falls at offset 92, which is not 8-aligned. Natural alignment
// would pad it to 96 and make the record 112 bytes, shifting every module after the first; packed,
// it is 108.
struct MINIDUMP_MODULE {
	uint64_t BaseOfImage;
	uint32_t SizeOfImage;
	uint32_t CheckSum;
	uint32_t TimeDateStamp;
	RVA ModuleNameRva;
	VS_FIXEDFILEINFO VersionInfo;
	MINIDUMP_LOCATION_DESCRIPTOR CvRecord;
	MINIDUMP_LOCATION_DESCRIPTOR MiscRecord;
	uint64_t Reserved0;
	uint64_t Reserved1;
};

// The ranges' bytes are stored back to back from BaseRva, and each descriptor gives only a size.
// Range i therefore starts at BaseRva plus the sizes of ranges 0 to i-1. For example, with BaseRva
// 0x1000 and sizes 0x2000 and 0x500, the second range starts at 0x3000.
struct MINIDUMP_MEMORY64_LIST {
	uint64_t NumberOfMemoryRanges;
	RVA64 BaseRva;
	MINIDUMP_MEMORY_DESCRIPTOR64 MemoryRanges[];
};

enum { EXCEPTION_MAXIMUM_PARAMETERS = 15 };

// __unusedAlignment keeps ExceptionInformation at offset 32 (4+4+8+8+4+4), giving 32 + 15*8 = 152
// bytes. Only the first NumberParameters entries are meaningful.
struct MINIDUMP_EXCEPTION {
	uint32_t ExceptionCode;
	uint32_t ExceptionFlags;
	uint64_t ExceptionRecord;
	uint64_t ExceptionAddress;
	uint32_t NumberParameters;
	uint32_t __unusedAlignment;
	uint64_t ExceptionInformation[EXCEPTION_MAXIMUM_PARAMETERS];
};

// The padding after ThreadId places the record at offset 8. The context location follows at 160,
// for 168 bytes in total.
struct MINIDUMP_EXCEPTION_STREAM {
	uint32_t ThreadId;
	uint32_t __alignment;
	MINIDUMP_EXCEPTION ExceptionRecord;
	MINIDUMP_LOCATION_DESCRIPTOR ThreadContext;
};

// The unions let the same two or four bytes be read either whole or split into their byte and
// halfword fields. The 24 Cpu bytes are kept raw. The total is 56: 8 + 16 + 4 + 4 + 24.
struct MINIDUMP_SYSTEM_INFO {
	uint16_t ProcessorArchitecture;
	uint16_t ProcessorLevel;
	uint16_t ProcessorRevision;
	union {
		uint16_t Reserved0;
		struct {
			uint8_t NumberOfProcessors;
			uint8_t ProductType;
		};
	};
	uint32_t MajorVersion;
	uint32_t MinorVersion;
	uint32_t BuildNumber;
	uint32_t PlatformId;
	// This offset points at a length-prefixed minidump string, not at inline text.
	RVA CSDVersionRva;
	union {
		uint32_t Reserved1;
		struct {
			uint16_t SuiteMask;
			uint16_t Reserved2;
		};
	};
	uint8_t Cpu[24];
};

// Only the 16-byte header is declared here. Entries follow SizeOfHeader bytes from its start and
// are stepped by SizeOfEntry, which may exceed sizeof(MINIDUMP_MEMORY_INFO).
struct MINIDUMP_MEMORY_INFO_LIST {
	uint32_t SizeOfHeader;
	uint32_t SizeOfEntry;
	uint64_t NumberOfEntries;
};

// The two explicit padding words keep RegionSize 8-aligned at offset 24 and round the entry to 48
// bytes.
struct MINIDUMP_MEMORY_INFO {
	uint64_t BaseAddress;
	uint64_t AllocationBase;
	uint32_t AllocationProtect;
	uint32_t __alignment1;
	uint64_t RegionSize;
	uint32_t State;
	uint32_t Protect;
	uint32_t Type;
	uint32_t __alignment2;
};

// This is the same header scheme as the memory info list, but with a 32-bit count, so the header
// is 12 bytes.
struct MINIDUMP_THREAD_INFO_LIST {
	uint32_t SizeOfHeader;
	uint32_t SizeOfEntry;
	uint32_t NumberOfEntries;
};

struct MINIDUMP_THREAD_INFO {
	uint32_t ThreadId;
	uint32_t DumpFlags;
	uint32_t DumpError;
	uint32_t ExitStatus;
	uint64_t CreateTime;
	uint64_t ExitTime;
	uint64_t KernelTime;
	uint64_t UserTime;
	uint64_t StartAddress;
	uint64_t Affinity;
};

// This is the same 12-byte header scheme. Each entry is stepped by SizeOfEntry, not by
// sizeof(MINIDUMP_UNLOADED_MODULE).
struct MINIDUMP_UNLOADED_MODULE_LIST {
	uint32_t SizeOfHeader;
	uint32_t SizeOfEntry;
	uint32_t NumberOfEntries;
};

struct MINIDUMP_UNLOADED_MODULE {
	uint64_t BaseOfImage;
	uint32_t SizeOfImage;
	uint32_t CheckSum;
	uint32_t TimeDateStamp;
	RVA ModuleNameRva;
};

struct MINIDUMP_FUNCTION_TABLE_STREAM {
	uint32_t SizeOfHeader;
	uint32_t SizeOfDescriptor;
	uint32_t SizeOfNativeDescriptor;
	uint32_t SizeOfFunctionEntry;
	uint32_t NumberOfDescriptors;
	uint32_t SizeOfAlignPad;
};

struct MINIDUMP_FUNCTION_TABLE_DESCRIPTOR {
	uint64_t MinimumAddress;
	uint64_t MaximumAddress;
	uint64_t BaseAddress;
	uint32_t EntryCount;
	uint32_t SizeOfAlignPad;
};

struct MINIDUMP_MISC_INFO {
	uint32_t SizeOfInfo;
	uint32_t Flags1;
	uint32_t ProcessId;
	uint32_t ProcessCreateTime;
	uint32_t ProcessUserTime;
	uint32_t ProcessKernelTime;
};

// The first six fields match MINIDUMP_MISC_INFO exactly. A reader can take the 24-byte prefix from
// either version, and SizeOfInfo (24 or 44) tells how much follows.
struct MINIDUMP_MISC_INFO_2 {
	uint32_t SizeOfInfo;
	uint32_t Flags1;
	uint32_t ProcessId;
	uint32_t ProcessCreateTime;
	uint32_t ProcessUserTime;
	uint32_t ProcessKernelTime;
	uint32_t ProcessorMaxMhz;
	uint32_t ProcessorCurrentMhz;
	uint32_t ProcessorMhzLimit;
	uint32_t ProcessorMaxIdleState;
	uint32_t ProcessorCurrentIdleState;
};

// The layout is 4 + 24 debug + 112 float + 16 segment + 24 + 24 + 512 extended, which gives 716
// bytes.
struct CONTEXT32 {
	uint32_t ContextFlags;
	uint32_t Dr0, Dr1, Dr2, Dr3, Dr6, Dr7;
	uint8_t FloatSave[112];
	uint32_t SegGs, SegFs, SegEs, SegDs;
	uint32_t Edi, Esi, Ebx, Edx, Ecx, Eax;
	uint32_t Ebp, Eip, SegCs, EFlags, Esp, SegSs;
	uint8_t ExtendedRegisters[512];
};

// The layout is 48 home + 8 + 12 segment + 4 + 48 debug + 128 + 8 + 512 + 416 + 48, which gives
// 1232 bytes. Every 64-bit field already falls on an 8-byte boundary.
struct CONTEXT64 {
	uint64_t P1Home, P2Home, P3Home, P4Home, P5Home, P6Home;
	uint32_t ContextFlags;
	uint32_t MxCsr;
	uint16_t SegCs, SegDs, SegEs, SegFs, SegGs, SegSs;
	uint32_t EFlags;
	uint64_t Dr0, Dr1, Dr2, Dr3, Dr6, Dr7;
	uint64_t Rax, Rcx, Rdx, Rbx, Rsp, Rbp, Rsi, Rdi;
	uint64_t R8, R9, R10, R11, R12, R13, R14, R15;
	uint64_t Rip;
	uint8_t FltSave[512];
	uint8_t VectorRegister[26 * 16];
	uint64_t VectorControl;
	uint64_t DebugControl;
	uint64_t LastBranchToRip;
	uint64_t LastBranchFromRip;
	uint64_t LastExceptionToRip;
	uint64_t LastExceptionFromRip;
};

// The layout is 8 + 248 + 16 + 512 + 8 + 32 + 64 + 8 + 16, which gives 912 bytes. Bvr starts at
// 824 and Wvr at 896, both 8-aligned.
struct CONTEXT_ARM64 {
	uint32_t ContextFlags;
	uint32_t Cpsr;
	uint64_t X[31];
	uint64_t Sp;
	uint64_t Pc;
	uint8_t V[32 * 16];
	uint32_t Fpcr;
	uint32_t Fpsr;
	uint32_t Bcr[8];
	uint64_t Bvr[8];
	uint32_t Wcr[2];
	uint64_t Wvr[2];
};

#pragma pack(pop)

// Each assert pins a record to its stored size. An added field or a lost pack directive then fails
// the build rather than shifting every read from the image.
static_assert(sizeof(MINIDUMP_HEADER) == 32);
static_assert(sizeof(MINIDUMP_DIRECTORY) == 12);
static_assert(sizeof(MINIDUMP_THREAD) == 48);
static_assert(sizeof(MINIDUMP_THREAD_EX) == 64);
static_assert(sizeof(MINIDUMP_MODULE) == 108);
static_assert(sizeof(MINIDUMP_MEMORY_DESCRIPTOR) == 16);
static_assert(sizeof(MINIDUMP_EXCEPTION) == 152);
static_assert(sizeof(MINIDUMP_EXCEPTION_STREAM) == 168);
static_assert(sizeof(MINIDUMP_SYSTEM_INFO) == 56);
static_assert(sizeof(MINIDUMP_MEMORY_INFO) == 48);
static_assert(sizeof(MINIDUMP_THREAD_INFO) == 64);
static_assert(sizeof(MINIDUMP_UNLOADED_MODULE) == 24);
static_assert(sizeof(MINIDUMP_FUNCTION_TABLE_STREAM) == 24);
static_assert(sizeof(MINIDUMP_FUNCTION_TABLE_DESCRIPTOR) == 32);
static_assert(sizeof(MINIDUMP_MISC_INFO) == 24);
static_assert(sizeof(MINIDUMP_MISC_INFO_2) == 44);
static_assert(sizeof(CONTEXT32) == 716);
static_assert(sizeof(CONTEXT64) == 1232);
static_assert(sizeof(CONTEXT_ARM64) == 912);
