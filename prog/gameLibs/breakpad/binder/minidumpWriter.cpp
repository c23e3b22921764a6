// The minidump writer: header, stream directory, the crashing thread's context and stack, the module list with GNU
// build ids, memory list, exception, system and process facts, the process's maps and the assertion record.
// Everything here may run inside a signal handler: static storage, raw system calls, no heap, locks or stdio.
#include <breakpad/exceptionHandler.h>

#include <osApiWrappers/kor_unicode.h>

#include <cstddef>
#include <elf.h>
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/syscall.h>
#include <time.h>
#include <ucontext.h>
#include <unistd.h>

namespace
{
// Lays out a dump front to back, then fills in its start. write_minidump_file() reserves the
// header and directory, appends each stream while noting its size and offset, and writes the two
// reserved parts last, when the stream count is known. The memory maps are read and parsed first,
// because the stack range, the module list and the build ids all look addresses up in that table
// before process memory is touched. The tables and buffers are static and shared, so two dumps
// must not be written at the same time.
constexpr uint32_t MD_SIGNATURE = 0x504d444d; // "MDMP"
constexpr uint32_t MD_VERSION = 0xa793;
constexpr uint32_t STREAM_THREAD_LIST = 3;
constexpr uint32_t STREAM_MODULE_LIST = 4;
constexpr uint32_t STREAM_MEMORY_LIST = 5;
constexpr uint32_t STREAM_EXCEPTION = 6;
constexpr uint32_t STREAM_SYSTEM_INFO = 7;
constexpr uint32_t STREAM_MISC_INFO = 15;
constexpr uint32_t STREAM_ASSERTION_INFO = 0x47670002;
constexpr uint32_t STREAM_LINUX_MAPS = 0x47670009;
// Exactly the number write_minidump_file() can add, the optional assertion included. A further
// stream needs a higher limit, or it lands past the end of the directory array.
constexpr int MAX_STREAMS = 8;

constexpr uint32_t CONTEXT_AMD64 = 0x00100000;
constexpr uint32_t CONTEXT_FULL_AMD64 = CONTEXT_AMD64 | 1 | 2 | 4 | 8; // control, integer, segments, floating point
constexpr uint16_t ARCH_AMD64 = 9;
constexpr uint32_t PLATFORM_LINUX = 0x8201;
constexpr uint32_t CV_ELF_BUILD_ID = 0x4270454c; // "BpEL"
constexpr uint32_t DUMP_REQUESTED = 0xffffffff;
constexpr uint32_t MISC1_PROCESS_ID = 1;

// The x86-64 System V ABI lets a leaf function keep data in the 128 bytes below the stack pointer.
constexpr uint64_t RED_ZONE = 128;
constexpr uint64_t MAX_STACK_BYTES = 256 * 1024;

#pragma pack(push, 4)
// The rva is an offset from the start of the dump file, not a memory address. Size 0 marks absent
// data.
struct Location
{
  uint32_t size;
  uint32_t rva;
};
struct MemoryDescriptor
{
  uint64_t start;
  Location memory;
};
struct Header
{
  uint32_t signature, version, streamCount, directoryRva, checksum, timeDateStamp;
  uint64_t flags;
};
struct DirectoryEntry
{
  uint32_t type;
  Location location;
};
struct Thread
{
  uint32_t id, suspendCount, priorityClass, priority;
  uint64_t teb;
  MemoryDescriptor stack;
  Location context;
};
// The 4-byte packing matters here: reserved0 sits at offset 92. Natural alignment would move it to
// 96 and make the entry 112 bytes instead of 108, shifting every entry after the first.
struct Module
{
  uint64_t base;
  uint32_t size, checksum, timeDateStamp, nameRva;
  uint32_t versionInfo[13];
  Location cvRecord, miscRecord;
  uint64_t reserved0, reserved1;
};
struct ExceptionStream
{
  uint32_t threadId, alignment;
  uint32_t code, flags;
  uint64_t record, address;
  uint32_t parameterCount, unusedAlignment;
  uint64_t information[15];
  Location context;
};
struct SystemInfo
{
  uint16_t architecture, level, revision;
  uint8_t processors, productType;
  uint32_t majorVersion, minorVersion, buildNumber, platformId, csdVersionRva;
  uint16_t suiteMask, reserved;
  uint64_t cpuFeatures[3];
};
struct MiscInfo
{
  uint32_t size, flags, processId, createTime, userTime, kernelTime;
};
// The fields before fltSave add up to 256 bytes: 48 + 8 + 12 + 4 + 48 + 136. Moving or resizing
// one shifts every register that a reader takes after it.
struct ContextAMD64
{
  uint64_t homes[6];
  uint32_t contextFlags, mxCsr;
  uint16_t cs, ds, es, fs, gs, ss;
  uint32_t eflags;
  uint64_t dr[6];
  uint64_t rax, rcx, rdx, rbx, rsp, rbp, rsi, rdi, r8, r9, r10, r11, r12, r13, r14, r15, rip;
  uint8_t fltSave[512];
  uint8_t vectorRegisters[26 * 16];
  uint64_t vectorControl, debugControl, lastBranchToRip, lastBranchFromRip, lastExceptionToRip, lastExceptionFromRip;
};
#pragma pack(pop)
static_assert(sizeof(Header) == 32 && sizeof(DirectoryEntry) == 12 && sizeof(Thread) == 48);
static_assert(sizeof(Module) == 108 && sizeof(ExceptionStream) == 168 && sizeof(SystemInfo) == 56);
static_assert(sizeof(ContextAMD64) == 1232 && sizeof(MDRawAssertionInfo) == 776);

// One line of /proc/self/maps; the path points into the text read.
struct Mapping
{
  // The range is [start, end). The path has no closing zero, so pathLen must go with it, and the
  // next read_maps() overwrites its text.
  uint64_t start, end, offset, inode;
  bool readable;
  const char *path;
  int pathLen;
};

constexpr int MAX_MAPPINGS = 8192;
constexpr int MAX_MODULES = 1024;
constexpr int MAX_BUILD_ID = 64;

// Longer maps text is cut here; mappings past the cut are then unknown to the lookups.
char maps_text[1 << 20];
Mapping mappings[MAX_MAPPINGS];
int mapping_count;
ContextAMD64 thread_context;
// The first two units take the 32-bit byte length that precedes the text.
uint16_t name_units[PATH_MAX];
// The module list stream: its count directly followed by the entries.
#pragma pack(push, 4)
struct
{
  uint32_t count;
  Module list[MAX_MODULES];
} module_list;
#pragma pack(pop)
static_assert(offsetof(decltype(module_list), list) == 4);

// Appends to the dump file at its end; the first failure sticks.
struct DumpFile
{
  int fd;
  // The next free offset. It is a multiple of 8 after each append() and reserve().
  uint32_t pos;
  bool ok;

  // Writes len bytes from memory that may be unmapped (the kernel reports that, nothing faults); returns the RVA.
  uint32_t append(const void *data, size_t len)
  {
    uint32_t at = pos;
    const char *p = (const char *)data;
    size_t done = 0;
    while (ok && done < len)
    {
      // The kernel may write only the part before an unreadable page. The next round then starts
      // at that page, gets an error and ends the loop.
      long n = syscall(SYS_pwrite64, fd, p + done, len - done, long(pos + done));
      if (n <= 0)
        ok = false;
      else
        done += size_t(n);
    }
    // Advances by the full length even after a failure, so offsets handed out later do not overlap
    // this range.
    pos += uint32_t(len);
    align();
    return at;
  }
  // Room for data written later with put().
  uint32_t reserve(size_t len)
  {
    // The range is a hole in the file and reads as zeros until put() fills it.
    uint32_t at = pos;
    pos += uint32_t(len);
    align();
    return at;
  }
  // Does not move pos. A short write counts as a failure, with no second try.
  void put(uint32_t at, const void *data, size_t len)
  {
    if (ok && syscall(SYS_pwrite64, fd, data, len, long(at)) != long(len)) ok = false;
  }
  void align()
  {
    static const char zeros[8] = {};
    // Position 13 needs 3 bytes and 16 needs none; the outer remainder turns 8 into 0.
    uint32_t pad = (8 - pos % 8) % 8;
    if (pad && ok && syscall(SYS_pwrite64, fd, zeros, pad, long(pos)) != long(pad)) ok = false;
    pos += pad;
  }
};

// Stops at the first character that is not a digit or a lowercase a-f and leaves p there for the
// caller. Without digits the result is 0.
uint64_t parse_hex(const char *&p, const char *end)
{
  uint64_t v = 0;
  for (; p < end; p++)
  {
    char c = *p;
    int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
    if (d < 0) break;
    v = v * 16 + uint64_t(d);
  }
  return v;
}

uint64_t parse_dec(const char *&p, const char *end)
{
  uint64_t v = 0;
  for (; p < end && *p >= '0' && *p <= '9'; p++) v = v * 10 + uint64_t(*p - '0');
  return v;
}

// Skips what is left of the current word and the blanks after it, so on a blank it only moves to
// the next word.
void skip_field(const char *&p, const char *end)
{
  while (p < end && *p != ' ') p++;
  while (p < end && *p == ' ') p++;
}

// Reads /proc/self/maps into maps_text; returns its length.
size_t read_maps()
{
  long fd = syscall(SYS_openat, AT_FDCWD, "/proc/self/maps", O_RDONLY | O_CLOEXEC);
  // With no text there are no mappings, so the dump has neither stack bytes nor modules, but it is
  // still written.
  if (fd < 0) return 0;
  size_t len = 0;
  // The kernel hands out the maps in pieces, so one read is not enough.
  while (len < sizeof maps_text)
  {
    long n = syscall(SYS_read, fd, maps_text + len, sizeof maps_text - len);
    if (n <= 0) break;
    len += size_t(n);
  }
  syscall(SYS_close, fd);
  return len;
}

void parse_maps(size_t len)
{
  mapping_count = 0;
  const char *p = maps_text, *end = maps_text + len;
  while (p < end && mapping_count < MAX_MAPPINGS)
  {
    const char *lineEnd = (const char *)memchr(p, '\n', size_t(end - p));
    // Text cut at the buffer's end has a last line without a newline.
    if (!lineEnd) lineEnd = end;
    Mapping &m = mappings[mapping_count];
    m.start = parse_hex(p, lineEnd);
    if (p < lineEnd && *p == '-') p++;
    m.end = parse_hex(p, lineEnd);
    while (p < lineEnd && *p == ' ') p++;
    m.readable = p < lineEnd && *p == 'r';
    skip_field(p, lineEnd); // perms
    m.offset = parse_hex(p, lineEnd);
    // p stands on the blank after the offset, so this call skips only that blank; the next one
    // skips the device.
    skip_field(p, lineEnd);
    skip_field(p, lineEnd); // device
    m.inode = parse_dec(p, lineEnd);
    while (p < lineEnd && *p == ' ') p++;
    // Takes the rest of the line, since a path may contain blanks.
    m.path = p;
    m.pathLen = int(lineEnd - p);
    // A line without a valid range is not counted, and the next line reuses its slot.
    if (m.end > m.start) mapping_count++;
    p = lineEnd + 1;
  }
}

// The readable mapping that holds [addr, addr + len), or null.
const Mapping *readable_range(uint64_t addr, uint64_t len)
{
  // The range must lie within a single mapping; one that crosses into a neighbour is refused. The
  // last comparison rejects a sum that wraps around.
  for (int i = 0; i < mapping_count; i++)
    if (mappings[i].start <= addr && addr + len <= mappings[i].end && addr + len >= addr)
      return mappings[i].readable ? &mappings[i] : nullptr;
  return nullptr;
}

// Copies the GNU build id of the ELF image mapped at `base` into `out`; returns its length, 0 when there is none.
__attribute__((no_sanitize("address"))) int elf_build_id(uint64_t base, uint8_t *out)
{
  if (!readable_range(base, sizeof(Elf64_Ehdr))) return 0;
  const Elf64_Ehdr *eh = (const Elf64_Ehdr *)base;
  if (memcmp(eh->e_ident, ELFMAG, SELFMAG) != 0 || eh->e_ident[EI_CLASS] != ELFCLASS64) return 0;
  uint64_t phdrs = base + eh->e_phoff;
  // The entry size must match, because the headers are indexed as an array of Elf64_Phdr below.
  if (eh->e_phentsize != sizeof(Elf64_Phdr) || !readable_range(phdrs, uint64_t(eh->e_phnum) * sizeof(Elf64_Phdr)))
    return 0;
  const Elf64_Phdr *ph = (const Elf64_Phdr *)phdrs;
  uint64_t bias = base;
  for (int i = 0; i < eh->e_phnum; i++)
    if (ph[i].p_type == PT_LOAD)
    {
      // The bias turns the file's virtual addresses into real ones. A position-independent image
      // with first address 0 gets its base; one linked at 0x400000 and mapped there gets 0.
      bias = base - (ph[i].p_vaddr - ph[i].p_offset);
      break;
    }
  for (int i = 0; i < eh->e_phnum; i++)
  {
    if (ph[i].p_type != PT_NOTE) continue;
    uint64_t at = bias + ph[i].p_vaddr, end = at + ph[i].p_memsz;
    if (!readable_range(at, ph[i].p_memsz)) continue;
    while (at + sizeof(Elf64_Nhdr) <= end)
    {
      const Elf64_Nhdr *n = (const Elf64_Nhdr *)at;
      uint64_t name = at + sizeof(Elf64_Nhdr);
      // Name and descriptor are each padded to 4 bytes. With sizes 4 and 20 the descriptor starts
      // at at + 16 and the next note at at + 36.
      uint64_t desc = name + ((uint64_t(n->n_namesz) + 3) & ~3ull);
      uint64_t next = desc + ((uint64_t(n->n_descsz) + 3) & ~3ull);
      // A note that runs past its segment ends the scan before its name or descriptor is read.
      if (next > end || next <= at) break;
      // The name size of 4 includes the closing zero of "GNU". The upper limit keeps the copy
      // inside the caller's buffer.
      if (n->n_type == NT_GNU_BUILD_ID && n->n_namesz == 4 && memcmp((const void *)name, "GNU", 4) == 0 &&
          n->n_descsz > 0 && n->n_descsz <= MAX_BUILD_ID)
      {
        memcpy(out, (const void *)desc, n->n_descsz);
        return int(n->n_descsz);
      }
      at = next;
    }
  }
  return 0;
}

// A MINIDUMP_STRING: byte length, UTF-16 units and a zero unit.
uint32_t write_string(DumpFile &f, const char *text, int len)
{
  int units = len > 0 ? utf8_to_utf16(text, len, name_units + 2, PATH_MAX - 2) : 0;
  // The length leaves out the zero unit: "ab" gives 4, and 4 + 4 + 2 = 10 bytes are written.
  uint32_t bytes = uint32_t(units) * 2;
  memcpy(name_units, &bytes, 4);
  name_units[2 + units] = 0;
  return f.append(name_units, 4 + bytes + 2);
}

__attribute__((no_sanitize("address"))) void fill_context(ContextAMD64 &c, const ucontext_t *uc)
{
  memset(&c, 0, sizeof c);
  const greg_t *g = uc->uc_mcontext.gregs;
  c.contextFlags = CONTEXT_FULL_AMD64;
  // This one register slot packs three selectors of 16 bits each: cs lowest, then gs, then fs.
  c.cs = uint16_t(g[REG_CSGSFS] & 0xffff);
  c.gs = uint16_t((g[REG_CSGSFS] >> 16) & 0xffff);
  c.fs = uint16_t((g[REG_CSGSFS] >> 32) & 0xffff);
  c.eflags = uint32_t(g[REG_EFL]);
  c.rax = uint64_t(g[REG_RAX]);
  c.rcx = uint64_t(g[REG_RCX]);
  c.rdx = uint64_t(g[REG_RDX]);
  c.rbx = uint64_t(g[REG_RBX]);
  c.rsp = uint64_t(g[REG_RSP]);
  c.rbp = uint64_t(g[REG_RBP]);
  c.rsi = uint64_t(g[REG_RSI]);
  c.rdi = uint64_t(g[REG_RDI]);
  c.r8 = uint64_t(g[REG_R8]);
  c.r9 = uint64_t(g[REG_R9]);
  c.r10 = uint64_t(g[REG_R10]);
  c.r11 = uint64_t(g[REG_R11]);
  c.r12 = uint64_t(g[REG_R12]);
  c.r13 = uint64_t(g[REG_R13]);
  c.r14 = uint64_t(g[REG_R14]);
  c.r15 = uint64_t(g[REG_R15]);
  c.rip = uint64_t(g[REG_RIP]);
  // The pointer may be null; the floating-point area then stays zero. Otherwise it refers to the
  // 512-byte FXSAVE image, which fltSave takes unchanged.
  if (const _libc_fpstate *fp = uc->uc_mcontext.fpregs)
  {
    memcpy(c.fltSave, fp, sizeof c.fltSave);
    c.mxCsr = fp->mxcsr;
  }
}

// The stack range to save: from below the stack pointer (its red zone) up to MAX_STACK_BYTES, inside the mapping
// that holds it. After a stack overflow the pointer may stand in the guard gap: the mapping above it is taken.
MemoryDescriptor stack_range(uint64_t sp)
{
  const Mapping *m = nullptr;
  // Relies on the maps being sorted by address: the first mapping that ends above sp either holds
  // it or is the next one up.
  for (int i = 0; i < mapping_count && !m; i++)
    if (mappings[i].end > sp) m = &mappings[i];
  if (!m || !m->readable) return {sp, {0, 0}};
  uint64_t lo = sp >= RED_ZONE ? sp - RED_ZONE : 0;
  // Also covers an sp in a gap below the mapping, where the range starts at the mapping itself.
  if (lo < m->start) lo = m->start;
  // For sp 0x7000 in a mapping 0x6000-0x90000, lo is 0x6f80 and hi is 0x6f80 + 0x40000 = 0x46f80.
  uint64_t hi = m->end - lo > MAX_STACK_BYTES ? lo + MAX_STACK_BYTES : m->end;
  return {lo, {uint32_t(hi - lo), 0}};
}

void write_modules(DumpFile &f, Location &where)
{
  int count = 0;
  static uint8_t cv[4 + MAX_BUILD_ID];
  for (int i = 0; i < mapping_count && count < MAX_MODULES; i++)
  {
    const Mapping &m = mappings[i];
    // An image is recognised by the mapping of its file's start. Its other segments have a nonzero
    // offset, and names such as [vdso] do not begin with '/'.
    if (m.offset != 0 || m.pathLen == 0 || m.path[0] != '/' || !m.readable) continue;
    uint8_t id[MAX_BUILD_ID];
    int idLen = elf_build_id(m.start, id);
    // An image without a build id is still listed if it has the ELF magic. Its four bytes are
    // checked for readability first.
    if (!idLen && !readable_range(m.start, 4)) continue;
    if (!idLen && memcmp((const void *)m.start, ELFMAG, SELFMAG) != 0) continue;
    uint64_t end = m.end;
    // Extends the module over the entries that directly follow with the same file. A mapping
    // without a path, or of another file, ends it.
    for (int j = i + 1; j < mapping_count && mappings[j].inode == m.inode && mappings[j].pathLen == m.pathLen &&
                        memcmp(mappings[j].path, m.path, size_t(m.pathLen)) == 0;
         j++)
      end = mappings[j].end;

    Module &mod = module_list.list[count++];
    memset(&mod, 0, sizeof mod);
    mod.base = m.start;
    mod.size = uint32_t(end - m.start);
    // The name goes to the file at once, while the entry waits in module_list, because the list
    // must be one unbroken block.
    mod.nameRva = write_string(f, m.path, m.pathLen);
    if (idLen)
    {
      memcpy(cv, &CV_ELF_BUILD_ID, 4);
      memcpy(cv + 4, id, size_t(idLen));
      mod.cvRecord = {uint32_t(4 + idLen), f.append(cv, size_t(4 + idLen))};
    }
  }
  // Set before the append, which writes the count and only the entries in use.
  module_list.count = uint32_t(count);
  where.size = 4 + uint32_t(sizeof(Module) * size_t(count));
  where.rva = f.append(&module_list, where.size);
}
} // namespace

namespace google_breakpad
{
bool write_minidump_file(int fd, int tid, const void *ucontext, const void *info, const MDRawAssertionInfo *assertion)
{
  DumpFile f{fd, 0, true};
  DirectoryEntry dir[MAX_STREAMS] = {};
  int streams = 0;
  f.reserve(sizeof(Header));
  uint32_t dirRva = f.reserve(sizeof dir);

  // The maps text goes into the dump before it is parsed.
  size_t mapsLen = read_maps();
  dir[streams++] = {STREAM_LINUX_MAPS, {uint32_t(mapsLen), f.append(maps_text, mapsLen)}};
  parse_maps(mapsLen);

  fill_context(thread_context, (const ucontext_t *)ucontext);
  Location contextLoc = {sizeof thread_context, f.append(&thread_context, sizeof thread_context)};
  MemoryDescriptor stack = stack_range(thread_context.rsp);
  stack.memory.rva = f.append((const void *)stack.start, stack.memory.size);
  // append() has already moved past the lost bytes, so the streams that follow keep correct
  // offsets.
  if (!f.ok)
  {
    // Stack bytes the kernel could not read: keep the dump, without them.
    f.ok = true;
    stack.memory.size = 0;
  }

  struct
  {
    uint32_t count;
    Thread thread;
  } __attribute__((packed)) threads = {1, {uint32_t(tid), 0, 0, 0, 0, stack, contextLoc}};
  dir[streams++] = {STREAM_THREAD_LIST, {sizeof threads, f.append(&threads, sizeof threads)}};

  // Describes the same stack bytes as the thread entry; they are stored once and referred to
  // twice.
  struct
  {
    uint32_t count;
    MemoryDescriptor range;
  } __attribute__((packed)) memory = {1, stack};
  dir[streams++] = {STREAM_MEMORY_LIST, {sizeof memory, f.append(&memory, sizeof memory)}};

  Location modulesLoc{};
  write_modules(f, modulesLoc);
  dir[streams++] = {STREAM_MODULE_LIST, modulesLoc};

  ExceptionStream ex = {};
  ex.threadId = uint32_t(tid);
  ex.context = contextLoc;
  // A dump on demand comes without signal information. It gets a marker code and the instruction
  // pointer of the captured context instead.
  if (const siginfo_t *si = (const siginfo_t *)info)
  {
    ex.code = uint32_t(si->si_signo);
    ex.flags = uint32_t(si->si_code);
    ex.address = uint64_t(si->si_addr);
  }
  else
  {
    ex.code = DUMP_REQUESTED;
    ex.address = thread_context.rip;
  }
  dir[streams++] = {STREAM_EXCEPTION, {sizeof ex, f.append(&ex, sizeof ex)}};

  SystemInfo sys = {};
  sys.architecture = ARCH_AMD64;
  sys.processors = 1;
  sys.platformId = PLATFORM_LINUX;
  sys.csdVersionRva = write_string(f, "", 0);
  dir[streams++] = {STREAM_SYSTEM_INFO, {sizeof sys, f.append(&sys, sizeof sys)}};

  // The flag declares only the process id as valid, so the zero times are not read as facts.
  MiscInfo misc = {sizeof(MiscInfo), MISC1_PROCESS_ID, uint32_t(syscall(SYS_getpid)), 0, 0, 0};
  dir[streams++] = {STREAM_MISC_INFO, {sizeof misc, f.append(&misc, sizeof misc)}};

  if (assertion) dir[streams++] = {STREAM_ASSERTION_INFO, {sizeof *assertion, f.append(assertion, sizeof *assertion)}};

  timespec now = {};
  clock_gettime(CLOCK_REALTIME, &now);
  Header h = {MD_SIGNATURE, MD_VERSION, uint32_t(streams), dirRva, 0, uint32_t(now.tv_sec), 0};
  // Written near the end, so a dump that was cut short has zeros where its signature belongs.
  f.put(0, &h, sizeof h);
  // Only the used entries are written; the count in the header keeps readers off the reserved
  // rest.
  f.put(dirRva, dir, sizeof(DirectoryEntry) * size_t(streams));
  return f.ok;
}
} // namespace google_breakpad
