// File streams over kf_ handles, and the piecewise copy and zero-fill helpers.
#include <ioSys/kor_fileIo.h>

#include <debug/kor_assert.h>
#include <memory/kor_memBase.h>
#include <osApiWrappers/kor_files.h>

#include <algorithm>
#include <cstring>

// Wraps a kf_ file handle as a load or a save stream and builds bulk copy and zero-fill on top.
// The general classes work on whatever handle is set and turn failed calls into LoadException or
// SaveException, while the FullFile classes open and close the handle by name and keep a copy of
// that name. A failed open does not throw: the handle stays null and the next read, write, seek or
// tell throws instead. The copy helpers hold one piece of this size on the stack, so raising it
// costs stack in each of them.
static constexpr int COPY_PIECE = 32768;

// A copy of a non-empty name in strmem, or null.
static char *dup_name(const char *name)
{
  return name && *name ? str_dup(name, strmem) : nullptr;
}

// Replaces the stored name; the new copy is taken first, so passing the stored name itself keeps it.
static void replace_name(char *&stored, const char *name)
{
  char *copy = dup_name(name);
  if (stored) strmem->free(stored);
  stored = copy;
}

// Frees the name copy only. The handle is not closed here, so whoever opened it has to close it.
LFileGeneralLoadCB::~LFileGeneralLoadCB()
{
  if (targetName) strmem->free(targetName);
}

// All or nothing for the caller: a short count, as at the end of the file, is an error too. Use
// tryRead when fewer bytes are acceptable.
void LFileGeneralLoadCB::read(void *ptr, int size)
{
  if (!fileHandle) throw LoadException("file not open", 0);
  if (kf_read(fileHandle, ptr, size) != size) throw LoadException("read error", tell());
}

// With no file it gives 0, the same as reading nothing, whereas tryWrite gives -1 in that case.
int LFileGeneralLoadCB::tryRead(void *ptr, int size)
{
  if (!fileHandle) return 0;
  return kf_read(fileHandle, ptr, size);
}

int LFileGeneralLoadCB::tell()
{
  if (!fileHandle) throw LoadException("file not open", 0);
  const int64_t pos = kf_tell(fileHandle);
  // The exception carries 0 because no valid position is known here.
  if (pos < 0) throw LoadException("tell returns error", 0);
  return int(pos);
}

void LFileGeneralLoadCB::seekto(int position)
{
  if (!fileHandle) throw LoadException("file not open", 0);
  if (kf_seek_to(fileHandle, position) != 0) throw LoadException("seek error", tell());
}

void LFileGeneralLoadCB::seekrel(int delta)
{
  if (!fileHandle) throw LoadException("file not open", 0);
  if (kf_seek_rel(fileHandle, delta) != 0) throw LoadException("seek error", tell());
}

VirtualRomFsData *LFileGeneralLoadCB::getTargetVromFs() const
{
  return fileHandle ? kf_get_vromfs_for_file_ptr(fileHandle) : nullptr;
}

LFileGeneralSaveCB::~LFileGeneralSaveCB()
{
  if (targetName) strmem->free(targetName);
}

void LFileGeneralSaveCB::write(const void *ptr, int size)
{
  if (!fileHandle) throw SaveException("file not open", 0);
  if (kf_write(fileHandle, ptr, size) != size) throw SaveException("write error", tell());
}

int LFileGeneralSaveCB::tryWrite(const void *ptr, int size)
{
  if (!fileHandle) return -1;
  return kf_write(fileHandle, ptr, size);
}

int LFileGeneralSaveCB::tell()
{
  if (!fileHandle) throw SaveException("file not open", 0);
  const int64_t pos = kf_tell(fileHandle);
  if (pos < 0) throw SaveException("tell returns error", 0);
  return int(pos);
}

void LFileGeneralSaveCB::seekto(int position)
{
  if (!fileHandle) throw SaveException("file not open", 0);
  if (kf_seek_to(fileHandle, position) != 0) throw SaveException("seek error", tell());
}

void LFileGeneralSaveCB::seektoend(int offset)
{
  if (!fileHandle) throw SaveException("file not open", 0);
  if (kf_seek_end(fileHandle, offset) != 0) throw SaveException("seek error", tell());
}

void LFileGeneralSaveCB::flush()
{
  if (fileHandle) kf_flush(fileHandle);
}

// Unlike open, it takes fixed read flags. The size is stored only after a successful open, so
// check the handle before relying on it.
FullFileLoadCB::FullFileLoadCB(const char *name) : LFileGeneralLoadCB(nullptr)
{
  if (!name) return;
  targetName = dup_name(name);
  fileHandle = kf_open(name, KF_READ);
  if (fileHandle) targetDataSize = int32_t(kf_length(fileHandle));
}

// Reuses the object for another file. The old handle is closed and the size set to -1 before
// anything can fail, so a failed open leaves no state of the previous file. A null name just
// closes and forgets the old name.
bool FullFileLoadCB::open(const char *name, int flags)
{
  close();
  replace_name(targetName, name);
  targetDataSize = -1;
  if (!name) return false;
  // `name` may be the stored copy that was just freed: open through the new one.
  fileHandle = kf_open(targetName ? targetName : "", flags);
  if (!fileHandle) return false;
  targetDataSize = int32_t(kf_length(fileHandle));
  return true;
}

// Keeps the name and the size, and a second call does nothing.
void FullFileLoadCB::close()
{
  if (!fileHandle) return;
  kf_close(fileHandle);
  fileHandle = nullptr;
}

// Gives the file's bytes without copying when the handle is backed by a vromfs image; otherwise
// the span is empty and the caller has to read normally.
kor::Span<const char> FullFileLoadCB::getTargetRomData() const
{
  if (!fileHandle) return {};
  int size = 0;
  const char *data = kf_get_vromfs_file_data_for_file_ptr(fileHandle, &size);
  if (!data || size <= 0) return {};
  return {data, size_t(size)};
}

// Puts the whole file on the block stack without reading a length from it. It must be the
// outermost block, hence the check that none is open.
void FullFileLoadCB::beginFullFileBlock()
{
  KOR_VERIFY(blocks.size() == 0);
  blocks.push_back({0, int32_t(kf_length(fileHandle))});
}

FullFileSaveCB::FullFileSaveCB(const char *name) : LFileGeneralSaveCB(nullptr)
{
  targetName = dup_name(name);
  if (name) fileHandle = kf_open(name, KF_WRITE | KF_CREATE);
}

bool FullFileSaveCB::open(const char *name, int flags)
{
  close();
  replace_name(targetName, name);
  if (!name) return false;
  fileHandle = kf_open(targetName ? targetName : "", flags);
  return fileHandle != nullptr;
}

bool FullFileSaveCB::close()
{
  if (!fileHandle) return true;
  // The handle is dropped even when closing fails, so the failure is reported once and cannot be
  // retried.
  const bool ok = kf_close(fileHandle) == 0;
  fileHandle = nullptr;
  return ok;
}

void write_zeros(IGenSave &cb, int size)
{
  static const char zeros[COPY_PIECE] = {};
  // The strict comparison leaves the last full piece to the line below: 65536 bytes go out as one
  // piece here and one there, and 70000 as two here and 4464 there.
  for (; size > COPY_PIECE; size -= COPY_PIECE) cb.write(zeros, COPY_PIECE);
  if (size > 0) cb.write(zeros, size);
}

// Pieces already written stay in the target if a later read or write throws.
void copy_stream_to_stream(IGenLoad &from, IGenSave &to, int size)
{
  char buf[COPY_PIECE];
  while (size > 0)
  {
    const int n = std::min(size, COPY_PIECE);
    from.read(buf, n);
    to.write(buf, n);
    size -= n;
  }
}

void copy_file_to_stream(void *handle, IGenSave &to, int size)
{
  char buf[COPY_PIECE];
  while (size > 0)
  {
    const int n = std::min(size, COPY_PIECE);
    // Bytes that were not read are never written.
    if (kf_read(handle, buf, n) != n) throw IGenLoad::LoadException("read error", int(kf_tell(handle)));
    to.write(buf, n);
    size -= n;
  }
}

// Asks for the length of the whole file, so the handle must stand at its start; from a later
// position the last read comes up short and throws.
void copy_file_to_stream(void *handle, IGenSave &to)
{
  copy_file_to_stream(handle, to, int(kf_length(handle)));
}

void copy_file_to_stream(const char *name, IGenSave &to)
{
  void *handle = kf_open(name, KF_READ);
  // A missing source is a SaveException, but a short read is a LoadException; callers need to
  // expect both.
  if (!handle) throw IGenSave::SaveException("file not found", 0);
  try
  {
    copy_file_to_stream(handle, to);
  }
  catch (...)
  {
    // The handle belongs to this function, so it is closed before the exception goes on unchanged.
    kf_close(handle);
    throw;
  }
  kf_close(handle);
}
