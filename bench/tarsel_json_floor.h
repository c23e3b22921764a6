// The least cost of making a JSON document's script values: the values are built from a list prepared beforehand
// (strings, numbers and container sizes already extracted), through the same VM means as the parsers use.
#pragma once

#include <tarsel_json/internCache.h>

#include <rapidjson/document.h>
#include <sqarray.h>
#include <sqstate.h>
#include <sqstdblob.h>
#include <sqtable.h>
#include <sqvm.h>

#include <string.h>
#include <string>
#include <vector>

namespace json_floor
{
// One value of the list in document order; a table is followed by its keys and values, an array by its elements.
struct Item
{
  enum Kind : uint8_t
  {
    kNull,
    kInteger,
    kFloat,
    kBool,
    kString,
    kTable,
    kArray,
    kBlob, // a blob of `count` bytes whose data is the string item that follows
  } kind;
  uint32_t count; // string bytes, container members or blob bytes
  union
  {
    SQInteger integer;
    SQFloat real;
    bool flag;
    size_t offset; // of a string's bytes in Tape::bytes
  };
};

// The values of a document with every string's bytes laid out one after another, as a text would hold them.
struct Tape
{
  std::vector<Item> items;
  std::string bytes;

  // Lists the document as rapidjson_to_tarsel would convert it (objects with a well-formed blob form as blobs).
  explicit Tape(const rapidjson::Value &root) { add(root); }

private:
  void add_string(const char *s, size_t len)
  {
    Item it{Item::kString, uint32_t(len), {}};
    it.offset = bytes.size();
    bytes.append(s, len);
    items.push_back(it);
  }
  void add(const rapidjson::Value &v)
  {
    Item it{Item::kNull, 0, {}};
    if (v.IsObject())
    {
      auto marker = v.FindMember("!blob!"), data = v.FindMember("data");
      if (marker != v.MemberEnd() && data != v.MemberEnd() && marker->value.IsInt() && marker->value.GetInt() >= 0 &&
          data->value.IsString())
      {
        it.kind = Item::kBlob;
        it.count = uint32_t(marker->value.GetInt());
        items.push_back(it);
        add_string(data->value.GetString(), data->value.GetStringLength());
        return;
      }
      it.kind = Item::kTable;
      it.count = v.MemberCount();
      items.push_back(it);
      for (const auto &m : v.GetObject())
      {
        add_string(m.name.GetString(), m.name.GetStringLength());
        add(m.value);
      }
      return;
    }
    if (v.IsArray())
    {
      it.kind = Item::kArray;
      it.count = v.Size();
      items.push_back(it);
      for (const auto &e : v.GetArray()) add(e);
      return;
    }
    if (v.IsString()) return add_string(v.GetString(), v.GetStringLength());
    if (v.IsBool())
    {
      it.kind = Item::kBool;
      it.flag = v.GetBool();
    }
    else if (v.IsInt64())
    {
      it.kind = Item::kInteger;
      it.integer = v.GetInt64();
    }
    else if (v.IsNumber())
    {
      it.kind = Item::kFloat;
      it.real = SQFloat(v.GetDouble());
    }
    items.push_back(it);
  }
};

// Builds the script value of the tape's items from `it` on, as the parsers do: tables made with their member count
// and filled by NewSlot, arrays reserved to their size, strings through the intern cache.
class Builder
{
public:
  Builder(HSQUIRRELVM v, const Tape &t) : vm(v), tape(t), strings(v->_sharedstate) {}

  SQObjectPtr build()
  {
    const Item *it = tape.items.data();
    return value(it);
  }

private:
  SQObjectPtr value(const Item *&it)
  {
    const Item &item = *it++;
    switch (item.kind)
    {
    case Item::kInteger:
      return SQObjectPtr(item.integer);
    case Item::kFloat:
      return SQObjectPtr(item.real);
    case Item::kBool:
      return SQObjectPtr(item.flag);
    case Item::kString:
      return SQObjectPtr(strings.get(tape.bytes.data() + item.offset, item.count));
    case Item::kTable:
    {
      SQTable *t = SQTable::Create(vm->_sharedstate, SQInteger(item.count));
      SQObjectPtr table(t);
      for (uint32_t i = 0; i < item.count; i++)
      {
        SQObjectPtr key(value(it));
        t->NewSlot(key, value(it));
      }
      return table;
    }
    case Item::kArray:
    {
      SQArray *a = SQArray::Create(vm->_sharedstate, 0);
      SQObjectPtr array(a);
      a->_values.reserve(item.count);
      for (uint32_t i = 0; i < item.count; i++) a->Append(value(it));
      return array;
    }
    case Item::kBlob:
    {
      const Item &data = *it++;
      uint8_t *bytes = static_cast<uint8_t *>(sqstd_createblob(vm, item.count));
      if (!bytes) return SQObjectPtr();
      memcpy(bytes, tape.bytes.data() + data.offset, data.count < item.count ? data.count : item.count);
      SQObjectPtr blob = vm->GetUp(-1);
      sq_poptop(vm);
      return blob;
    }
    case Item::kNull:
      break;
    }
    return SQObjectPtr();
  }

  HSQUIRRELVM vm;
  const Tape &tape;
  tarsel_json::InternCache strings;
};
} // namespace json_floor
