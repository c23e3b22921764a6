// The localization table and the reader of its semicolon-separated files, which hands every key and value to a
// receiver.
#pragma once

#include <generic/kor_span.h>
#include <generic/kor_vector.h>
#include <localization/kor_languages.h>
#include <util/kor_oaHashNameMap.h>

using LocNameMap = OAHashNameMap<false, DefaultOAHasher<false, unsigned int>>;

// The receiver of keys and values. Buffers it hands out are filled by the reader and then given back to it.
class ICsvParserCB
{
public:
  virtual void allocateColumns(int count) = 0;
  virtual int getCount(bool full) = 0;
  // A buffer of `len` bytes (the key's length plus one) for a key that getKey did not know (`id` is its answer).
  virtual char *addKey(int id, int len) = 0;
  // The receiver's id of the key, negative when unknown.
  virtual int getKey(const char *key, bool full) = 0;
  // The key text is complete in the buffer from addKey; the receiver takes the buffer back.
  virtual void onKeyProcessed(int id, char *data, bool full) = 0;
  // A buffer of `size` bytes (the value's length plus one) for the value of key `id`; `lang_idx` is -1 for one
  // column, else the position of the language in the requested list.
  virtual char *addValue(int id, int size, int lang_idx) = 0;
  virtual void onValueProcessed(int id, char *data) = 0;
  // The number of rows to come, before the first one, from the multi-column walk; may be 0 or less.
  virtual void reserve(int rows) = 0;

protected:
  ~ICsvParserCB() = default;
};

// Decides about a row whose key the receiver already knows: true reads it (its value replaces the earlier one),
// false skips it. Null: every such row is read.
extern bool (*kor_on_duplicate_loc_key)(const char *key);

class LocalizationTable
{
public:
  // The texts of the current language by key id; null until a key's value has been read.
  kor::Vector<char *> table;
  LocNameMap map;
  PluralFormFunction pluralForm = nullptr;
  // Lower-cased keys, and for each the id of the first key (in loading order) that lower-cases to it.
  LocNameMap mapCI;
  kor::Vector<int> mapCItoCS;
  // The full table: the text of key k in language l is tableFull[k * L + l], L being fullLangs' name count.
  kor::Vector<char *> tableFull;
  LocNameMap mapFull;
  LocNameMap fullLangs;
  kor::Vector<PluralFormFunction> fullLangPluralForms;

  // The name of the file being read, for messages; null for none.
  static const char *lastFileNameForDebug;

  LocalizationTable();

  // The column of `lang` in the header row (0 is the first after the key), -1 when it has none. A header field
  // matches when it begins with `lang`, or its text after the first '<' does.
  int getColForLang(char *text, int len, const char *lang);

  // Reads column `lang_col` of every row into the receiver; true when the whole text was read.
  static bool parseCsvV2(char *buffer, int len, int lang_col, ICsvParserCB *cb, bool skip_header);
  // Reads column lang_col[i] of every row as language i (-1: that language has no column).
  static bool parseCsvV2Full(char *buffer, int len, kor::Span<const int> lang_col, ICsvParserCB *cb, bool skip_header);

  bool loadCsvV2(char *text, int len, int col);
  bool loadCsvV2Full(char *text, int len, kor::Span<const int> cols);
  // The first-generation form: the header row is read as a key.
  bool loadCsv(char *text, int len, int col);
};

// Loads one column of a file, header row included, into `ids` and `col`: entry i of `col` is the text of the key
// with id i, owned by the caller (inimem). A key met again is reported and its row skipped.
bool load_col_from_csv(const char *file_name, int column, LocNameMap *ids, kor::Vector<char *> *col);
