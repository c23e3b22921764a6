// Loading one column of a localization file into a name map and a list of texts, without a table.
#include "locInternal.h"

#include <debug/kor_log.h>
#include <memory/kor_memBase.h>

namespace
{
class LoadColParserCB final : public ICsvParserCB
{
public:
  LoadColParserCB(LocNameMap *ids, kor::Vector<char *> *col) : ids(ids), col(col) {}

  void allocateColumns(int count) override { col->reserve(count); }
  int getCount(bool) override { return int(col->size()); }
  char *addKey(int, int len) override { return (char *)tmpmem->alloc(size_t(len)); }
  // Every row is a new key to the reader; a repeated one is caught when it is processed.
  int getKey(const char *, bool) override { return -1; }
  void onKeyProcessed(int, char *data, bool) override
  {
    duplicate = ids->getNameId(data) >= 0;
    if (duplicate)
      logerr("Duplicate localization table entry '%s'", data);
    else
      ids->addNameId(data);
    tmpmem->free(data);
  }
  char *addValue(int, int size, int) override { return (char *)inimem->alloc(size_t(size)); }
  // The text of a repeated key is dropped, so that entry i of col stays the text of key i.
  void onValueProcessed(int, char *data) override
  {
    if (duplicate)
      inimem->free(data);
    else
      col->push_back(data);
  }
  void reserve(int) override {}

private:
  LocNameMap *ids;
  kor::Vector<char *> *col;
  bool duplicate = false;
};
} // namespace

bool load_col_from_csv(const char *file_name, int column, LocNameMap *ids, kor::Vector<char *> *col)
{
  LocLock lock;
  int len = 0;
  char *text = read_whole_file(file_name, tmpmem, 2, len);
  if (!text) return false;
  text[len] = '\n';
  text[len + 1] = 0;
  LoadColParserCB cb(ids, col);
  bool ok = LocalizationTable::parseCsvV2(text, len + 1, column, &cb, false);
  tmpmem->free(text);
  return ok;
}
