// The downloader's client interfaces: the read-only manifest snapshot and the project callback's enumerations.
#pragma once

#include <zenmo2/iZenmo2Strings.h>

#include <cstdint>

class IZenmo2DownloaderProjectCB
{
public:
  // How a zip-packed manifest file is unpacked, set by its special tag.
  enum UnpackType : int32_t
  {
    UNPACK_NONE = 0,
    UNPACK_BIN = 1,
    UNPACK_EXE = 2,
    UNPACK_SIGN = 3,
    UNPACK_APP = 4,
  };

protected:
  ~IZenmo2DownloaderProjectCB() = default;
};

// One entry of a snapshot; it belongs to its snapshot and has no free().
class IZenmo2ZepFile
{
public:
  enum Status : int32_t
  {
    STATUS_UNKNOWN = 0,
    STATUS_COMPLETE = 1,
    STATUS_SKIPPED = 2,
    STATUS_BROKEN = 3,
  };

  virtual const char *getPath() const = 0;
  virtual const char *getHash() const = 0;
  virtual int64_t getSize() const = 0;
  virtual int64_t getUnpackedSize() const = 0;
  virtual unsigned getTagsCount() const = 0;
  // The tag at `index` in tag order, or null when `index` is not below getTagsCount().
  virtual const char *getTag(unsigned index) const = 0;
  virtual bool isUnpackable() const = 0;
  virtual IZenmo2DownloaderProjectCB::UnpackType getUnpackType() const = 0;
  // Whether the entry carries the tag of the named pack; false for a null or empty name.
  virtual bool isInPack(const char *pack) const = 0;
  // A new list of the entry's pack names in lower case and byte order, or null without pack tags.
  virtual IZenmo2Strings *getPacks() const = 0;
  virtual Status getStatus() const = 0;
  // The file index of the archive an unpacked-file entry comes from; -1 for other entries.
  virtual int getZipIdx() const = 0;

protected:
  ~IZenmo2ZepFile() = default;
};

// A copy of a project's manifest model; released only through free().
class IZenmo2Zep
{
public:
  virtual const char *getProject() const = 0;
  virtual const char *getVersion() const = 0;
  virtual int getPieceSize() const = 0;
  // The model's files, then one entry per unpacked path of its archives.
  virtual unsigned getFileCount() const = 0;
  virtual const IZenmo2ZepFile *getFile(unsigned index) const = 0;
  virtual void free() = 0;

protected:
  ~IZenmo2Zep() = default;
};
