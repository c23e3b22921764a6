// DataBlock: the engine's configuration tree of named blocks holding ordered, typed, named parameters.
#pragma once

#include <math/kor_mathBase.h>
#include <memory/kor_memBase.h>
#include <util/kor_string.h>

#include <stddef.h>
#include <stdint.h>

class IGenLoad;
class IGenSave;
class DataBlockParser;
struct DataBlockShared;
struct DataBlockOwned;
struct DBNameMap;
class RoDataBlock;
struct ZSTD_CDict_s;
struct ZSTD_DDict_s;

// One 32-byte record per block. All blocks of a tree share one DataBlockShared: names, string pages, record
// pools and, for a tree read from the binary form, the image whose records are used in place until written to.
// A tree has no lock: any number of readers, or one writer for the whole tree.
class DataBlock
{
public:
  enum ParamType : int
  {
    TYPE_NONE = 0,
    TYPE_STRING = 1,
    TYPE_INT = 2,
    TYPE_REAL = 3,
    TYPE_POINT2 = 4,
    TYPE_POINT3 = 5,
    TYPE_POINT4 = 6,
    TYPE_IPOINT2 = 7,
    TYPE_IPOINT3 = 8,
    TYPE_BOOL = 9,
    TYPE_R3OZEZOD = 10,
    TYPE_MATRIX = 11,
    TYPE_INT64 = 12,
    TYPE_IPOINT4 = 13,
    TYPE_COUNT = 14, // "unknown": every code from here up
  };

  static constexpr uint32_t maxBlocksCount = 65535;
  // The deepest nesting the loaders accept from text or binary data, so that the recursive tree operations stay well
  // inside a thread's stack.
  static constexpr uint32_t maxBlockDepth = 256;

  // 8 bytes: name id and type code, then the value itself (4 bytes or less), a string reference or a payload offset.
  struct Param
  {
    uint32_t nameId : 24;
    uint32_t type : 8;
    uint32_t v;
  };

  // Receives the BLK messages of the thread it is installed on; text lives only during the call. serious tells
  // that without a reporter the message would have ended the program.
  class IErrorReporterPipe
  {
  public:
    virtual void reportError(const char *text, bool serious) = 0;

  protected:
    ~IErrorReporterPipe() = default;
  };

  // Installs a reporter on the calling thread for its scope (null keeps the current one); guards nest.
  class InstallReporterRAII
  {
  public:
    explicit InstallReporterRAII(IErrorReporterPipe *reporter);
    ~InstallReporterRAII();
    InstallReporterRAII(const InstallReporterRAII &) = delete;
    InstallReporterRAII &operator=(const InstallReporterRAII &) = delete;

  private:
    IErrorReporterPipe *prev;
  };

  // Told the name of every file a load reads: the main file and each include.
  class IFileNotify
  {
  public:
    virtual void onFileLoaded(const char *fileName) = 0;

  protected:
    ~IFileNotify() = default;
  };

  // Turns the name written in an include statement into a file name. True: the (possibly rewritten) name is final;
  // false: the default rule applies to it.
  class IIncludeFileResolver
  {
  public:
    virtual bool resolveIncludeFile(String &name) = 0;

  protected:
    ~IIncludeFileResolver() = default;
  };

  // Makes resolver the process's include resolver (null: none). Set and read without locking.
  static void setIncludeResolver(IIncludeFileResolver *resolver);
  // Makes the built-in root resolver current, with its folder root ("." when null or empty).
  static void setRootIncludeResolver(const char *root);
  // The current resolver's answer for path; false, path unchanged, when none is current.
  static bool resolveIncludePath(String &path);

  // One shared root with no name, parameters or children; the operations that add to, fill or rename refuse it.
  static DataBlock emptyBlock;

  // Behaviour switches of all trees.
  static bool fatalOnMissingFile;
  static bool fatalOnLoadFailed;
  static bool fatalOnBadVarType;
  static bool fatalOnMissingVar;
  static bool strongTypeChecking;
  static bool allowVarTypeChange;
  static bool singleBlockChecking;
  static bool parseIncludesAsParams;
  static bool parseCommentsAsParams;
  static bool parseOverridesNotApply;
  static bool parseOverridesIgnored;
  static bool writeOneParamBlockCompact;
  static bool allowSimpleString;
  // Includes may name absolute paths, "%" mount names and ".." climbing above the including file's folder.
  static bool allowIncludesOutsideRoot;

  // A new root with its own storage; the allocator is not used.
  explicit DataBlock(IMemAlloc *allocator = midmem);
  // A new root filled by load(filename).
  explicit DataBlock(const char *filename, IMemAlloc *allocator = midmem);
  // A child record of an existing tree, with an empty buffer; null name: no name.
  DataBlock(DataBlockShared *shared, const char *name);
  // An image record, filled in place by the binary loader.
  DataBlock(DataBlockShared *shared, int nameId, uint16_t paramsCount, uint16_t blocksCount, uint32_t firstBlockId,
            uint32_t ofs);
  // A new tree: src's name and deep copies of its parameters and children (not its file name).
  DataBlock(const DataBlock &src);
  // Takes over a root's tree; from a child block, a new tree with copies of its content but not its name.
  DataBlock(DataBlock &&src);
  // From a root: the two blocks exchange their trees. From a child: reset, then copies of its content.
  DataBlock &operator=(DataBlock &&src);
  DataBlock &operator=(const DataBlock &) = delete;
  ~DataBlock();

  // Names and ids. The ids of a shared read-only name map come first, then the tree's own names.
  int getNameId(const char *name) const;
  int addNameId(const char *name);
  const char *getName(int nameId) const;
  const char *getBlockName() const;
  void changeBlockName(const char *name);
  bool topMost() const { return shared && (nameIdAndFlags & TOP_MOST_FLAG); }

  // Children. Reading never converts image data; changing the child list makes it owned first.
  uint32_t blockCount() const { return blocksCount; }
  DataBlock *getBlock(uint32_t i);
  const DataBlock *getBlock(uint32_t i) const;
  // The first child with that name id after index after (-1: from the first); name id -1 matches unnamed children.
  DataBlock *getBlockByName(int nameId, int after = -1, bool checkSingle = true);
  const DataBlock *getBlockByName(int nameId, int after = -1, bool checkSingle = true) const;
  int findBlock(int nameId, int after = -1) const;
  int findBlockRev(int nameId, int before) const;
  uint32_t blockCountById(int nameId) const;
  // The first child with that name (null: an unnamed child), added when there is none.
  DataBlock *addBlock(const char *name);
  // Appends a child (null name: unnamed). Null when the block already has maxBlocksCount children.
  DataBlock *addNewBlock(const char *name);
  bool removeBlock(uint32_t i);
  bool removeBlock(const char *name);
  bool swapBlocks(uint32_t i, uint32_t j);

  // Ownership and raw access.
  bool isOwned() const { return ofs == OWNED; }
  bool isBlocksOwned() const { return firstBlockId == OWNED; }
  // Copies the parameters out of the image into the block's buffer; the block must not own them yet.
  void convertToOwned();
  // Turns the children into an own pointer list; false when the block's image children lie outside the image.
  bool convertToBlocksOwned();
  const Param *getParamsPtr() const;
  const DataBlock *getBlockROPtr() const;
  // The own child list: 8-byte pointers that need not be 8-byte aligned, so copy them out with memcpy.
  void *getBlockRWPtr();
  const char *getParamData(const Param &p) const;

  // Clearing and accounting.
  void reset();
  void clearData();
  void clearParams();
  size_t memUsed() const;

  // Parameters.
  uint32_t paramCount() const { return paramsCount; }
  int getParamType(uint32_t i) const;
  // A parameter without a name holds the highest 24-bit id in its record, which no name gets; getParamNameId
  // gives -1 for it.
  static constexpr uint32_t NO_PARAM_NAME_ID = (1u << 24) - 1;
  int getParamNameId(uint32_t i) const;
  const char *getParamName(uint32_t i) const;
  int findParam(int nameId) const;
  int findParam(int nameId, int after) const;
  int findParamRev(int nameId, int before) const;
  uint32_t paramCountById(int nameId) const;
  bool removeParam(uint32_t i);
  bool removeParam(const char *name);
  void changeParamName(uint32_t i, const char *name);
  bool swapParams(uint32_t i, uint32_t j);

  // Each type has the same nine operations. Getters by index give the zero value for an index out of range;
  // without a default a missing parameter is reported; a wrong type is reported and gives the zero value or the
  // default. Setters by index return false when out of range or when the value could not be set. Setters by name
  // or id set the first parameter of that name, or append one, and return its index; -1 when the parameter has
  // another type, or (by id) when the id is not a name of the tree. Adders append and return the index, -1 when
  // nothing could be added.
  const char *getStr(int i) const;
  const char *getStr(const char *name) const;
  const char *getStr(const char *name, const char *def) const;
  const char *getStrByNameId(int nameId, const char *def) const;
  bool setStr(int i, const char *v);
  int setStr(const char *name, const char *v);
  int setStrByNameId(int nameId, const char *v);
  int addStr(const char *name, const char *v);
  int addNewStrByNameId(int nameId, const char *v);

  int getInt(int i) const;
  int getInt(const char *name) const;
  int getInt(const char *name, int def) const;
  int getIntByNameId(int nameId, int def) const;
  bool setInt(int i, int v);
  int setInt(const char *name, int v);
  int setIntByNameId(int nameId, int v);
  int addInt(const char *name, int v);
  int addNewIntByNameId(int nameId, int v);

  int64_t getInt64(int i) const;
  int64_t getInt64(const char *name) const;
  int64_t getInt64(const char *name, int64_t def) const;
  int64_t getInt64ByNameId(int nameId, int64_t def) const;
  bool setInt64(int i, int64_t v);
  int setInt64(const char *name, int64_t v);
  int setInt64ByNameId(int nameId, int64_t v);
  int addInt64(const char *name, int64_t v);
  int addNewInt64ByNameId(int nameId, int64_t v);

  float getReal(int i) const;
  float getReal(const char *name) const;
  float getReal(const char *name, float def) const;
  float getRealByNameId(int nameId, float def) const;
  bool setReal(int i, float v);
  int setReal(const char *name, float v);
  int setRealByNameId(int nameId, float v);
  int addReal(const char *name, float v);
  int addNewRealByNameId(int nameId, float v);

  bool getBool(int i) const;
  bool getBool(const char *name) const;
  bool getBool(const char *name, bool def) const;
  bool getBoolByNameId(int nameId, bool def) const;
  bool setBool(int i, bool v);
  int setBool(const char *name, bool v);
  int setBoolByNameId(int nameId, bool v);
  int addBool(const char *name, bool v);
  int addNewBoolByNameId(int nameId, bool v);

  R3OZEZOD getR3ozezod(int i) const;
  R3OZEZOD getR3ozezod(const char *name) const;
  R3OZEZOD getR3ozezod(const char *name, R3OZEZOD def) const;
  R3OZEZOD getR3ozezodByNameId(int nameId, R3OZEZOD def) const;
  bool setR3ozezod(int i, R3OZEZOD v);
  int setR3ozezod(const char *name, R3OZEZOD v);
  int setR3ozezodByNameId(int nameId, R3OZEZOD v);
  int addR3ozezod(const char *name, R3OZEZOD v);
  int addNewR3ozezodByNameId(int nameId, R3OZEZOD v);

  Point2 getPoint2(int i) const;
  Point2 getPoint2(const char *name) const;
  Point2 getPoint2(const char *name, const Point2 &def) const;
  Point2 getPoint2ByNameId(int nameId, const Point2 &def) const;
  bool setPoint2(int i, const Point2 &v);
  int setPoint2(const char *name, const Point2 &v);
  int setPoint2ByNameId(int nameId, const Point2 &v);
  int addPoint2(const char *name, const Point2 &v);
  int addNewPoint2ByNameId(int nameId, const Point2 &v);

  Point3 getPoint3(int i) const;
  Point3 getPoint3(const char *name) const;
  Point3 getPoint3(const char *name, const Point3 &def) const;
  Point3 getPoint3ByNameId(int nameId, const Point3 &def) const;
  bool setPoint3(int i, const Point3 &v);
  int setPoint3(const char *name, const Point3 &v);
  int setPoint3ByNameId(int nameId, const Point3 &v);
  int addPoint3(const char *name, const Point3 &v);
  int addNewPoint3ByNameId(int nameId, const Point3 &v);

  Point4 getPoint4(int i) const;
  Point4 getPoint4(const char *name) const;
  Point4 getPoint4(const char *name, const Point4 &def) const;
  Point4 getPoint4ByNameId(int nameId, const Point4 &def) const;
  bool setPoint4(int i, const Point4 &v);
  int setPoint4(const char *name, const Point4 &v);
  int setPoint4ByNameId(int nameId, const Point4 &v);
  int addPoint4(const char *name, const Point4 &v);
  int addNewPoint4ByNameId(int nameId, const Point4 &v);

  IPoint2 getIPoint2(int i) const;
  IPoint2 getIPoint2(const char *name) const;
  IPoint2 getIPoint2(const char *name, const IPoint2 &def) const;
  IPoint2 getIPoint2ByNameId(int nameId, const IPoint2 &def) const;
  bool setIPoint2(int i, const IPoint2 &v);
  int setIPoint2(const char *name, const IPoint2 &v);
  int setIPoint2ByNameId(int nameId, const IPoint2 &v);
  int addIPoint2(const char *name, const IPoint2 &v);
  int addNewIPoint2ByNameId(int nameId, const IPoint2 &v);

  IPoint3 getIPoint3(int i) const;
  IPoint3 getIPoint3(const char *name) const;
  IPoint3 getIPoint3(const char *name, const IPoint3 &def) const;
  IPoint3 getIPoint3ByNameId(int nameId, const IPoint3 &def) const;
  bool setIPoint3(int i, const IPoint3 &v);
  int setIPoint3(const char *name, const IPoint3 &v);
  int setIPoint3ByNameId(int nameId, const IPoint3 &v);
  int addIPoint3(const char *name, const IPoint3 &v);
  int addNewIPoint3ByNameId(int nameId, const IPoint3 &v);

  IPoint4 getIPoint4(int i) const;
  IPoint4 getIPoint4(const char *name) const;
  IPoint4 getIPoint4(const char *name, const IPoint4 &def) const;
  IPoint4 getIPoint4ByNameId(int nameId, const IPoint4 &def) const;
  bool setIPoint4(int i, const IPoint4 &v);
  int setIPoint4(const char *name, const IPoint4 &v);
  int setIPoint4ByNameId(int nameId, const IPoint4 &v);
  int addIPoint4(const char *name, const IPoint4 &v);
  int addNewIPoint4ByNameId(int nameId, const IPoint4 &v);

  TMatrix getTm(int i) const;
  TMatrix getTm(const char *name) const;
  TMatrix getTm(const char *name, const TMatrix &def) const;
  TMatrix getTmByNameId(int nameId, const TMatrix &def) const;
  bool setTm(int i, const TMatrix &v);
  int setTm(const char *name, const TMatrix &v);
  int setTmByNameId(int nameId, const TMatrix &v);
  int addTm(const char *name, const TMatrix &v);
  int addNewTmByNameId(int nameId, const TMatrix &v);

  // Copies between blocks go by name text, so source and destination may be in different trees.
  void addParamsTo(DataBlock &dst) const;
  void appendParamsFrom(const DataBlock *src);
  // Appends a deep copy of src named name (null: src's name); null for a null src or when no child can be added.
  DataBlock *addNewBlock(const DataBlock *src, const char *name);
  // Replaces the content with deep copies of src's; the block keeps its name. A file name goes to the tree.
  void setFrom(const DataBlock *src, const char *srcFilename = nullptr);
  // Replaces the content with copies of a read-only image block's parameters and descendants, or only the
  // parameters (the children stay).
  void setFrom(const RoDataBlock &ro);
  void setParamsFrom(const RoDataBlock &ro);
  // Compacts the buffers of this block and all below it; on a root also the name map.
  void shrink();
  // Structural equality: names, parameters (types, names, values) and children in order, whatever the ids.
  bool operator==(const DataBlock &other) const;
  bool operator!=(const DataBlock &other) const { return !(*this == other); }
  // Empties an unnamed block and makes it use src's storage (a fresh storage of its own when src is null).
  void setSharedNameMapAndClearData(DataBlock *src);
  void resetAndReleaseRoNameMap();

  // Error reporting: each message goes to the thread's reporter, else to the fatal path when its switch is on,
  // else to the log; the tree's robustLoad and robustOps flags silence them when no reporter is installed.
  void issue_error_missing_param(const char *pname, int type) const;
  void issue_error_missing_file(const char *fname, const char *desc) const;
  void issue_error_load_failed(const char *fname, const char *desc) const;
  void issue_error_load_failed_ver(const char *fname, unsigned expectedVer, unsigned foundVer) const;
  void issue_error_parsing(const char *fname, int line, const char *msg, const char *curLine) const;
  void issue_error_bad_type(const char *pname, int typeNew, int typePrev, const char *fname) const;
  void issue_error_bad_type(int pnid, int typeNew, int typePrev) const;
  void issue_error_bad_value(const char *pname, const char *value, int type, const char *fname, int line) const;
  void issue_error_bad_type_get(int bnid, int pnid, int typeGet, int typeData) const;
  void issue_deprecated_type_change(int pnid, int typeNew, int typePrev) const;
  void issue_warning_huge_string(const char *pname, const char *value, const char *fname, int line) const;

  // The tree's file name; "empty" for emptyBlock and "unknown" for other trees without one, or (checkTextMarker)
  // for a name made from text loaded from memory.
  const char *resolveFilename(bool checkTextMarker = false) const;
  bool isValid() const;

  // Loading, built by the BLK loaders.
  bool load(const char *fileName, IFileNotify *notify = nullptr);
  bool loadText(const char *text, int length, const char *fileName = nullptr, IFileNotify *notify = nullptr);
  bool loadFromStream(IGenLoad &stream, const char *fileName = nullptr, IFileNotify *notify = nullptr,
                      unsigned sizeHint = 0);
  bool loadFromBinDump(IGenLoad &stream, const DBNameMap *sharedNames);

  // BLK text. addParam converts the value text value..valueEnd (valueEnd one past its NUL) to the type and inserts
  // the parameter at index at (negative: appends); -1 when refused, after a report. line and fileName only go into
  // messages.
  int addParam(const char *name, int type, const char *value, const char *valueEnd, int line, const char *fileName,
               int at = -1);
  // The indented style (CR LF) and the compact one (LF); false when the stream fails.
  bool saveToTextStream(IGenSave &cb) const;
  bool saveToTextStreamCompact(IGenSave &cb) const;
  // Writes the content at level (negative: compact); the limited form counts line ends down in *lines and stops
  // children at depth 1. False only when the line budget ran out.
  template <bool limited> bool writeText(IGenSave &cb, int level, int *lines, int depth) const;
  // Binary form: the form byte 1 and a self-contained dump.
  bool saveToStream(IGenSave &cwr) const;
  // The dump of this block's subtree; with sharedNames its ids number that map's names first and its own table
  // holds only the names the map lacks. False when the output fails.
  bool saveDumpToBinStream(IGenSave &cwr, const DBNameMap *sharedNames) const;
  // Counts, data area, parameter and block records, every name numbered in the id space of names.
  void saveToBinStreamWithoutNames(const DataBlockShared &names, IGenSave &cwr) const;
  // Adds every name of the tree to shared: the read-only map's names (unless it is skip), then the own names.
  void appendNamemapToSharedNamemap(DBNameMap &shared, const DBNameMap *skip) const;
  // Form 3 (plain), 4 (zstd) or 5 (zstd with cdict) of a dump against sharedNames.
  bool saveBinDumpWithSharedNamemap(IGenSave &cwr, const DBNameMap *sharedNames, bool pack,
                                    const ZSTD_CDict_s *cdict) const;
  // Reads form 1, 3, 4 or 5 from its form byte on; false for any other form or a rejected dump.
  bool loadBinDumpWithSharedNamemap(IGenLoad &crd, const DBNameMap *sharedNames, const ZSTD_DDict_s *ddict);

protected:
  // Clears the block, drops its storage and makes it the root of storage, with the name, counts and positions of
  // record, an image record of that storage: the binary loader's last step.
  void attachImage(DataBlockShared *storage, const DataBlock &record);

private:
  friend class DataBlockParser;

  friend struct DataBlockInternals;
  static constexpr uint32_t MAX_PARAMS_COUNT = 65535;
  static constexpr uint32_t MAX_PARAM_NAME_ID = NO_PARAM_NAME_ID - 1;
  static constexpr uint32_t NAME_ID_MASK = 0x3FFFFFFFu;
  static constexpr uint32_t TOP_MOST_FLAG = 0x80000000u;
  static constexpr uint32_t OWNED = 0xFFFFFFFFu;
  static constexpr uint32_t STRING_NAME_REF = 0x80000000u;

  DataBlockShared *shared;
  uint32_t nameIdAndFlags;
  uint16_t paramsCount;
  uint16_t blocksCount;
  uint32_t firstBlockId;
  uint32_t ofs;
  DataBlockOwned *data;

  int getBlockNameId() const { return int(nameIdAndFlags & NAME_ID_MASK) - 1; }
  bool hasNoNameId() const { return (nameIdAndFlags & NAME_ID_MASK) == 0; }
  uint32_t getUsedSize() const { return uint32_t(paramsCount) * sizeof(Param); }
  uint32_t complexParamsSize() const;
  uint32_t blocksOffset() const;
  Param *ownedParams();
  const Param &param(uint32_t i) const { return getParamsPtr()[i]; }
  // The record's name id, -1 for a parameter without a name.
  static int paramNameId(const Param &p) { return p.nameId == NO_PARAM_NAME_ID ? -1 : int(p.nameId); }
  const char *paramString(const Param &p) const;
  const char *payload(const Param &p) const;
  uint32_t nameCount() const;
  bool isValidNameId(int nameId) const;
  bool isImageRecord(const DataBlock *b) const;
  DataBlock *childAt(uint32_t i) const;
  DataBlockOwned *ensureData();
  void releaseData();
  void destroyChildren();
  // The two steps of writeText: the parameter lines (counting in `written` those not left out as comments), then
  // the children, each after the empty line when one is due.
  template <bool limited> bool writeParamsText(IGenSave &cb, int level, int *lines, uint32_t &written) const;
  template <bool limited>
  bool writeBlocksText(IGenSave &cb, int level, int *lines, int depth, bool emptyLineDue) const;
  void freeChildRecord(DataBlock *child, uint8_t fill);
  void copyContentFrom(const DataBlock &src);
  void shrinkBlock();
  size_t subtreeBuffersUsed() const;
  uint32_t flags() const;
  void reportNonFatal(const char *text) const;

  // The string value word for a text: a name reference when it is a name, else a new copy in the string pages.
  uint32_t insertNewString(const char *text, size_t length);
  // Inserts a record with its value at position at of an owned block; value points at a string's text or at the
  // type's bytes. Returns at, or -1 when the count or the name id does not fit in a record.
  int insertParamRaw(uint32_t at, int nameId, int type, const void *value);
  bool fitsParamRecord(int nameId) const;
  void checkTypeConflict(int nameId, int type) const;
  bool setRaw(uint32_t i, int type, const void *value);

  template <typename T> T getByIndex(int i) const;
  template <typename T> T getByName(const char *name) const;
  template <typename T> T getByName(const char *name, const T &def) const;
  template <typename T> T getByNameId(int nameId, const T &def) const;
  template <typename T> T readParam(uint32_t i, const T &def) const;
  template <typename T> bool setByIndex(int i, const T &v);
  template <typename T> int setByName(const char *name, const T &v);
  template <typename T> int setByNameId(int nameId, const T &v);
  template <typename T> int add(const char *name, const T &v);
  template <typename T> int addNewByNameId(int nameId, const T &v);
  template <typename T> int insertParamAt(uint32_t at, int nameId, const T &v);
  template <typename T> int addByNameId(int nameId, const T &v);
  template <typename T> bool set(uint32_t i, const T &v);

  // The old binary form, version 3, after its 12-byte header: the name and string tables, then the root block, whose
  // body loadFromStreamBBF3 reads, recursing for the children (depth counts the root as 1). False for bad tables or
  // records and for nesting deeper than maxBlockDepth.
  struct BbfTables;
  bool doLoadFromStreamBBF3(IGenLoad &stream);
  bool loadFromStreamBBF3(IGenLoad &stream, const BbfTables &tables, uint32_t depth = 1);
};

static_assert(sizeof(DataBlock) == 32, "the block record is part of the binary image layout");

// The built-in include resolver: "#name" becomes "<root>/name", "%name" (a mount name) is final as written, any
// other name is left to the default rule.
class GenericRootIncludeFileResolver final : public DataBlock::IIncludeFileResolver
{
public:
  bool resolveIncludeFile(String &name) override;

  String root;
};
