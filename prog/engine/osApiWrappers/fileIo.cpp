// Reading, writing, seeking and closing kf_ handles: C streams and pooled in-memory readers alike.
#include <osApiWrappers/kor_files.h>

#include "romFileReader.h"

#include <debug/kor_log.h>

#include <cerrno>
#include <cstring>

// Serves kf_ handles by first asking RomFileReader::fromHandle whether the handle is a pooled
// reader; if not, it is used as a C stream. A reader without fp has its bytes at data, while one
// with fp covers size bytes of a pack file from base on. Its pos counts from the start of the
// entry, and for pack files it has to agree with the stream position less base, so reads and seeks
// keep the two in step. Readers are read-only, so write and print calls on them return 0.
static FILE *stream(file_ptr_t fp)
{
  return (FILE *)fp;
}

// After fclose the handle is only a value: it is logged and handed to the hook, never used.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuse-after-free"
int kf_close(file_ptr_t fp)
{
  if (!fp) return -1;
  if (RomFileReader *r = RomFileReader::fromHandle(fp))
  {
    r->close();
    return 0;
  }
  int res = fclose(stream(fp));
  // A failed fclose still ends the stream, so the handle must not be closed again. The close hook
  // runs only after a successful fclose.
  if (res != 0)
  {
    logerr("fclose(%p) returns error %d. Probably invalid pointer, IO error (disk full?) or file is already closed", fp,
           errno);
    return res;
  }
  if (kor_on_file_close) kor_on_file_close(fp);
  return 0;
}
#pragma GCC diagnostic pop

// Null handles and readers have nothing to flush and count as success.
int kf_flush(file_ptr_t fp)
{
  if (!fp || RomFileReader::fromHandle(fp)) return 0;
  return fflush(stream(fp));
}

// Reads with the retry hooks: a short read asks them whether to read again from where it began.
static int read_with_retry(FILE *fp, void *buf, int len)
{
  int got = int(fread(buf, 1, size_t(len), fp));
  while (got < len)
  {
    // Where this attempt began: with 10 of 50 bytes read and the stream now at 110, p is 100.
    int64_t p = ftello(fp) - got;
    // End of file and read errors have separate hooks. With no hook installed, or one that returns
    // false, the short count stands.
    bool retry = feof(fp) ? kor_on_read_beyond_eof_cb && kor_on_read_beyond_eof_cb(fp, int(p), len, got)
                          : kor_on_read_error_cb && kor_on_read_error_cb(fp, int(p), len);
    if (!retry) break;
    // Resets the end-of-file and error marks, so that the next round's feof test reflects the new
    // attempt.
    clearerr(fp);
    fseeko(fp, p, SEEK_SET);
    // The whole request is read again from the start of buf, so got is replaced and not added to.
    got = int(fread(buf, 1, size_t(len), fp));
  }
  return got;
}

int kf_read(file_ptr_t fp, void *buf, int len)
{
  if (!fp) return -1;
  if (len <= 0) return 0;
  RomFileReader *r = RomFileReader::fromHandle(fp);
  if (!r) return read_with_retry(stream(fp), buf, len);

  if (r->pos >= r->size) return 0;
  // Cuts the request at the end of the entry; without this a pack read would run on into the bytes
  // that follow it. With size 10, pos 7 and len 5, n is 3. Comparing with the remainder also
  // avoids overflow in pos + len.
  int n = len < r->size - r->pos ? len : r->size - r->pos;
  if (!r->fp)
  {
    memcpy(buf, r->data + r->pos, size_t(n));
    r->pos += n;
    return n;
  }
  int got = read_with_retry(r->fp, buf, n);
  // Taken from the stream and not from got, so pos matches where the stream really stands, even
  // after retries have moved it.
  r->pos = int(ftello(r->fp) - int64_t(r->base));
  return got;
}

int kf_write(file_ptr_t fp, const void *buf, int len)
{
  if (!fp) return -1;
  if (RomFileReader::fromHandle(fp) || len <= 0) return 0;
  return int(fwrite(buf, 1, size_t(len), stream(fp)));
}

int kf_vprintf(file_ptr_t fp, const char *fmt, va_list ap)
{
  if (!fp) return -1;
  if (RomFileReader::fromHandle(fp)) return 0;
  return vfprintf(stream(fp), fmt, ap);
}

int kf_cprintf(file_ptr_t fp, const char *fmt, ...)
{
  va_list ap;
  va_start(ap, fmt);
  int n = kf_vprintf(fp, fmt, ap);
  va_end(ap);
  return n;
}

int kf_printf(file_ptr_t fp, const char *fmt, const KorvoSafeArg *args, int count)
{
  if (!fp) return -1;
  if (RomFileReader::fromHandle(fp)) return 0;
  return KorvoSafeArg::fprint_fmt(fp, fmt, args, count);
}

// A line of a memory reader, without its newline; long lines come in pieces of size - 1 characters.
static char *gets_memory(RomFileReader *r, char *buf, int size)
{
  if (r->pos >= r->size) return nullptr;
  // One byte of buf is kept for the terminator.
  int m = size - 1 < r->size - r->pos ? size - 1 : r->size - r->pos;
  const char *start = r->data + r->pos;
  const char *nl = (const char *)memchr(start, '\n', size_t(m));
  int len = nl ? int(nl - start) : m;
  memcpy(buf, start, size_t(len));
  buf[len] = 0;
  // Steps over the newline as well. For "ab\ncd" and size 8 the first call gives "ab" and pos 3,
  // the second "cd" and pos 5.
  r->pos += len + (nl ? 1 : 0);
  return buf;
}

// A line of a reader over a pack file, cut where the entry ends.
static char *gets_pack(RomFileReader *r, char *buf, int size)
{
  if (r->pos >= r->size) return nullptr;
  int start = r->pos;
  // fgets knows nothing of the entry's end and may read past it; unlike gets_memory it also leaves
  // the newline in buf.
  char *res = fgets(buf, size, r->fp);
  int64_t at = ftello(r->fp) - int64_t(r->base);
  if (at <= r->size)
  {
    r->pos = int(at);
    return res;
  }
  // With size 100 and start 95, a line of 12 bytes ends at 107: the text is cut to 5 characters,
  // and pos and the stream both go back to the entry's end.
  if (res) buf[r->size - start] = 0;
  r->pos = r->size;
  fseeko(r->fp, int64_t(r->base) + r->size, SEEK_SET);
  return res;
}

char *kf_gets(char *buf, int size, file_ptr_t fp)
{
  if (!fp || size < 1) return nullptr;
  RomFileReader *r = RomFileReader::fromHandle(fp);
  if (!r) return fgets(buf, size, stream(fp));
  return r->fp ? gets_pack(r, buf, size) : gets_memory(r, buf, size);
}

static int seek(file_ptr_t fp, int64_t offset, int whence)
{
  if (!fp) return -1;
  RomFileReader *r = RomFileReader::fromHandle(fp);
  if (!r) return fseeko(stream(fp), offset, whence);

  int64_t from = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? r->pos : r->size;
  int64_t to = from + offset;
  // The end itself is a valid position, and a refused seek changes nothing. The check is made in
  // 64 bits, before to is narrowed to int.
  if (to < 0 || to > r->size) return -1;
  r->pos = int(to);
  return r->fp ? fseeko(r->fp, int64_t(r->base) + r->pos, SEEK_SET) : 0;
}

int kf_seek_to(file_ptr_t fp, int64_t offset)
{
  return seek(fp, offset, SEEK_SET);
}
int kf_seek_rel(file_ptr_t fp, int64_t offset)
{
  return seek(fp, offset, SEEK_CUR);
}
int kf_seek_end(file_ptr_t fp, int64_t offset)
{
  return seek(fp, offset, SEEK_END);
}

int64_t kf_tell(file_ptr_t fp)
{
  if (!fp) return -1;
  if (RomFileReader *r = RomFileReader::fromHandle(fp)) return r->pos;
  return ftello(stream(fp));
}

int64_t kf_length(file_ptr_t fp)
{
  if (!fp) return -1;
  if (RomFileReader *r = RomFileReader::fromHandle(fp)) return r->size;
  FILE *f = stream(fp);
  int64_t pos = ftello(f);
  // The length is found by going to the end and back, so a stream that cannot seek gives -1.
  if (pos < 0 || fseeko(f, 0, SEEK_END) != 0) return -1;
  int64_t len = ftello(f);
  fseeko(f, pos, SEEK_SET);
  return len;
}

VirtualRomFsData *kf_get_vromfs_for_file_ptr(file_ptr_t fp)
{
  RomFileReader *r = RomFileReader::fromHandle(fp);
  return r ? r->vrom : nullptr;
}

const char *kf_get_vromfs_file_data_for_file_ptr(file_ptr_t fp, int *size)
{
  RomFileReader *r = RomFileReader::fromHandle(fp);
  // For a C stream size is left untouched. A pack reader reports its size but returns null, as its
  // bytes are not in memory.
  if (!r) return nullptr;
  *size = r->size;
  return r->fp ? nullptr : r->data;
}
