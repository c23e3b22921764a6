// libFuzzer target: any bytes as an image dump, through the loaders from memory and from a file, the dissectors,
// the non-intrusive image and the signature check; every image made is mounted and each of its names looked up.
#include <ioSys/kor_vromfsLoad.h>
#include <memory/kor_memBase.h>
#include <osApiWrappers/kor_vromfs.h>

#include <fcntl.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <memory>
#include <string>

namespace
{
// Takes every signature that begins with 'S', so that both its outcomes are reached.
struct Checker : VromfsSignatureChecker
{
  bool allowAbsent;
  explicit Checker(bool allow) : allowAbsent(allow) {}
  bool append(const void *, int size) override { return size >= 0; }
  bool checkSignature(const void *s, int size) override { return size > 0 && *(const char *)s == 'S'; }
  bool allowAbsentSignature() const override { return allowAbsent; }
};

std::unique_ptr<VromfsSignatureChecker> strict_checker()
{
  return std::make_unique<Checker>(false);
}
std::unique_ptr<VromfsSignatureChecker> lenient_checker()
{
  return std::make_unique<Checker>(true);
}

// The file the file loader reads, made once per process.
const std::string &dump_file()
{
  static std::string name = []
  {
    const char *tmp = getenv("TMPDIR");
    std::string path = std::string(tmp && *tmp ? tmp : "/tmp") + "/vromfsFuzz-XXXXXX";
    int fd = mkstemp(path.data());
    if (fd < 0) abort();
    close(fd);
    return path;
  }();
  static const struct Remove
  {
    ~Remove() { unlink(name.c_str()); }
  } remove;
  return name;
}

void write_dump(const uint8_t *data, size_t size)
{
  int fd = open(dump_file().c_str(), O_WRONLY | O_TRUNC);
  if (fd < 0) abort();
  for (size_t done = 0; done < size;)
  {
    ssize_t n = write(fd, data + done, size - done);
    if (n <= 0) abort();
    done += size_t(n);
  }
  close(fd);
}

// Reads every name, the ends of every file and the attributes, then mounts the image and looks each name up.
void walk(VirtualRomFsData *fs)
{
  if (!fs) return;
  uint64_t sum = 0;
  for (uint32_t i = 0; i < fs->fileNames.count; i++)
  {
    if (const char *name = fs->fileNames.ptr[i]) sum += strlen(name);
    const RomTab<const char> &d = fs->fileData.ptr[i];
    if (d.count) sum += uint8_t(d.ptr[0]) + uint8_t(d.ptr[d.count - 1]);
    if (fs->attrData) sum += fs->attrData[i];
  }
  add_vromfs(fs);
  for (uint32_t i = 0; i < fs->fileNames.count; i++)
  {
    if (!fs->fileNames.ptr[i]) continue;
    VirtualRomFsData *found = nullptr;
    kor::Span<const char> bytes = vromfs_get_file_data_one(fs->fileNames.ptr[i], &found);
    if (bytes.data())
    {
      sum += bytes.size();
      VromReadHandle::lock.unlockRead();
    }
  }
  remove_vromfs(fs);
  asm volatile("" : : "r"(sum) : "memory"); // the reads above must happen
}
} // namespace

// The first byte picks the file loader's checks: bit 0 accepts an unchecked dump, bits 1-2 the checker (none,
// strict, lenient about an absent signature). The rest is the dump.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  if (size < 1) return 0;
  const uint8_t mode = data[0];
  kor::Span<const char> dump((const char *)data + 1, size - 1);

  VirtualRomFsData *fs = load_vromfs_dump_from_mem(dump, tmpmem);
  walk(fs);
  if (fs) tmpmem->free(fs);

  VromfsDumpSections s;
  VromfsDumpBodySections b;
  if (dissect_vromfs_dump(dump, s))
  {
    Checker checker(mode & 8);
    check_vromfs_dump_signature(checker, s, nullptr);
    if (!s.packed && dissect_vromfs_dump_body(s, b))
    {
      VirtualRomFsFileAttributes attr{};
      init_vromfs_file_attr(attr, b);
    }
  }
  unsigned hdrSize = 0;
  int md5Ofs = 0, sigOfs = 0;
  fs = make_non_intrusive_vromfs(dump, tmpmem, &hdrSize, &md5Ofs, &sigOfs);
  walk(fs);
  if (fs) tmpmem->free(fs);

  write_dump((const uint8_t *)dump.data(), dump.size());
  VromfsSignatureCheckerFactory factories[4] = {nullptr, strict_checker, lenient_checker, nullptr};
  fs = load_vromfs_dump(dump_file().c_str(), tmpmem, factories[(mode >> 1) & 3], nullptr, 0, mode & 1);
  walk(fs);
  if (fs) tmpmem->free(fs);
  unsigned char digest[16];
  get_vromfs_dump_digest(dump_file().c_str(), digest);
  get_vromfs_dump_version(dump_file().c_str());
  return 0;
}
