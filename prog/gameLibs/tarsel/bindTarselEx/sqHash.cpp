// The script module "hash": the engine's digests over script strings and files, CRC-32 and UUIDs.
#include <bindTarselEx/sqHash.h>

#include <hash/kor_crc32.h>
#include <hash/kor_md5.h>
#include <hash/kor_sha1.h>
#include <hash/kor_sha256.h>
#include <hash/kor_sha3.h>
#include <iso8601Time/uuidv7.h>
#include <memory/kor_memBase.h>
#include <osApiWrappers/kor_files.h>
#include <sqmodules.h>
#include <sqrat.h>
#include <util/kor_string.h>

#include <stdint.h>
#include <stdio.h>

namespace
{
// The digests take int lengths: longer inputs are fed in pieces of at most this many bytes.
constexpr int64_t kPiece = int64_t(1) << 30;

// Feeds size bytes to update(ctx, piece, length) in pieces that fit its int length.
template <class Ctx, class Update> void feed(Ctx &ctx, Update update, const void *data, int64_t size)
{
  const char *p = static_cast<const char *>(data);
  for (int64_t done = 0; done < size;)
  {
    int n = int(size - done < kPiece ? size - done : kPiece);
    update(&ctx, p + done, n);
    done += n;
  }
}

struct Md5
{
  static constexpr int size = 16;
  md5_ctx ctx;
  Md5() { md5_init(&ctx); }
  void update(const void *d, int64_t n)
  {
    feed(
        ctx, [](md5_ctx *c, const char *p, int k) { md5_append(c, reinterpret_cast<const unsigned char *>(p), k); }, d,
        n);
  }
  void finish(unsigned char *out) { md5_finish(&ctx, out); }
};
struct Sha1
{
  static constexpr int size = 20;
  sha1_ctx ctx;
  Sha1() { sha1_starts(&ctx); }
  void update(const void *d, int64_t n) { feed(ctx, sha1_update, d, n); }
  void finish(unsigned char *out) { sha1_finish(&ctx, out); }
};
struct Sha256
{
  static constexpr int size = 32;
  sha256_ctx ctx;
  Sha256() { sha256_starts(&ctx); }
  void update(const void *d, int64_t n) { feed(ctx, sha256_update, d, n); }
  void finish(unsigned char *out) { sha256_finish(&ctx, out); }
};
struct Sha3
{
  static constexpr int size = 32;
  sha3_ctx ctx;
  Sha3() { sha3_256_starts(&ctx); }
  void update(const void *d, int64_t n) { feed(ctx, sha3_update, d, n); }
  void finish(unsigned char *out) { sha3_256_finish(&ctx, out); }
};

// Pushes the digest as lowercase hex text.
template <class D> void push_hex(HSQUIRRELVM vm, D &digest)
{
  unsigned char out[D::size];
  digest.finish(out);
  char *hex = static_cast<char *>(strmem->alloc(2 * D::size + 1));
  for (int i = 0; i < D::size; i++) snprintf(hex + 2 * i, 3, "%02x", out[i]);
  sq_pushstring(vm, hex, 2 * D::size);
  strmem->free(hex);
}

// The digest of the string at slot 2, every byte counted.
template <class D> SQInteger string_digest(HSQUIRRELVM vm)
{
  const SQChar *text = nullptr;
  SQInteger size = 0;
  sq_getstringandsize(vm, 2, &text, &size);
  D digest;
  digest.update(text, size);
  push_hex(vm, digest);
  return 1;
}

SQInteger throw_file_error(HSQUIRRELVM vm, const char *format, const char *path)
{
  String text;
  text.printf(0, format, path);
  return sq_throwerror(vm, text.str());
}

// The digest of the file named at slot 2. The file is read in pieces with 64-bit positions (one mapping with a
// 32-bit length would hash files of 4 GiB or more wrongly); an empty file cannot be read.
template <class D> SQInteger file_digest(HSQUIRRELVM vm)
{
  const SQChar *path = nullptr;
  sq_getstring(vm, 2, &path);
  file_ptr_t fp = kf_open(path, 1);
  if (!fp) return throw_file_error(vm, "Failed to open file '%s'", path);
  int64_t length = kf_length(fp);
  D digest;
  bool ok = length > 0;
  constexpr int kBuffer = 1 << 20;
  char *buffer = ok ? static_cast<char *>(tmpmem->alloc(kBuffer)) : nullptr;
  for (int64_t done = 0; ok && done < length;)
  {
    int want = int(length - done < kBuffer ? length - done : kBuffer);
    int got = kf_read(fp, buffer, want);
    ok = got == want;
    if (ok) digest.update(buffer, got);
    done += got;
  }
  if (buffer) tmpmem->free(buffer);
  kf_close(fp);
  if (!ok) return throw_file_error(vm, "Failed to read file '%s'", path);
  push_hex(vm, digest);
  return 1;
}

// The CRC-32 of the string at slot 2 from the start value (0xFFFFFFFF, or the low 32 bits of slot 3).
unsigned string_crc32(HSQUIRRELVM vm)
{
  const SQChar *text = nullptr;
  SQInteger size = 0, start = 0xFFFFFFFF;
  sq_getstringandsize(vm, 2, &text, &size);
  if (sq_gettop(vm) >= 3) sq_getinteger(vm, 3, &start);
  // The register carried across pieces of at most 1 GiB (the CRC takes a 32-bit length).
  unsigned reg = unsigned(start);
  const unsigned char *p = reinterpret_cast<const unsigned char *>(text);
  for (int64_t done = 0; done < size;)
  {
    unsigned n = unsigned(size - done < kPiece ? size - done : kPiece);
    reg = calc_crc32_continuous(p + done, n, reg);
    done += n;
  }
  return ~reg;
}
} // namespace

namespace bindtarsel
{
SQInteger sq_md5(HSQUIRRELVM vm)
{
  return string_digest<Md5>(vm);
}
SQInteger sq_sha1(HSQUIRRELVM vm)
{
  return string_digest<Sha1>(vm);
}
SQInteger sq_sha256(HSQUIRRELVM vm)
{
  return string_digest<Sha256>(vm);
}
SQInteger sq_sha3_256(HSQUIRRELVM vm)
{
  return string_digest<Sha3>(vm);
}
SQInteger sq_file_sha256(HSQUIRRELVM vm)
{
  return file_digest<Sha256>(vm);
}
SQInteger sq_file_sha3_256(HSQUIRRELVM vm)
{
  return file_digest<Sha3>(vm);
}
SQInteger sq_crc32(HSQUIRRELVM vm)
{
  String text;
  text.printf(0, "%08x", string_crc32(vm));
  sq_pushstring(vm, text.str(), -1);
  return 1;
}
SQInteger sq_crc32_int(HSQUIRRELVM vm)
{
  sq_pushinteger(vm, SQInteger(string_crc32(vm)));
  return 1;
}
SQInteger sq_create_guid(HSQUIRRELVM vm)
{
  uint8_t uuid[16];
  uuidv7(uuid);
  char text[37];
  uuidv7_snprintf(uuid, text, sizeof(text));
  sq_pushstring(vm, text, 36);
  return 1;
}

void register_hash(SqModules *modules)
{
  HSQUIRRELVM vm = modules->sqvm;
  Sqrat::Table exports(vm);
  exports.SquirrelFunc("md5", &sq_md5, 2, ".s")
      .SquirrelFunc("sha1", &sq_sha1, 2, ".s")
      .SquirrelFunc("sha256", &sq_sha256, 2, ".s")
      .SquirrelFunc("sha3_256", &sq_sha3_256, 2, ".s")
      .SquirrelFunc("file_sha256", &sq_file_sha256, 2, ".s")
      .SquirrelFunc("file_sha3_256", &sq_file_sha3_256, 2, ".s")
      .SquirrelFunc("crc32", &sq_crc32, -2, ".si")
      .SquirrelFunc("crc32_int", &sq_crc32_int, -2, ".si")
      .SquirrelFunc("create_guid", &sq_create_guid, 1, ".s");
  modules->addNativeModule("hash", exports, nullptr);
}
} // namespace bindtarsel
