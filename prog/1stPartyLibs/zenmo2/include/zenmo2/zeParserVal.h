// ZeParserVal: the value tree that JSON and bencode are read into, with shared strings, dictionaries and arrays.
#pragma once

#include <zenmo2/zePath.h>

#include <eastl/vector_map.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <string>
#include <vector>

class ZeParserVal
{
public:
  typedef std::vector<char> Bytes;
  typedef eastl::vector_map<std::string, ZeParserVal> Dict; // keys ordered byte-wise, unsigned
  typedef std::vector<ZeParserVal> Array;
  typedef std::shared_ptr<Bytes> BytesPtr;
  typedef std::shared_ptr<Dict> DictPtr;
  typedef std::shared_ptr<Array> ArrayPtr;

  // One polymorphic value. Every kind answers as this base does unless it overrides: the tests false (but
  // isNull true), the conversions zero or empty, lookups the shared empty holder, every set refused.
  class Value
  {
  public:
    virtual ~Value() = 0;
    virtual bool isInt() const { return false; }
    virtual bool isFloat() const { return false; }
    virtual bool isBool() const { return false; }
    virtual bool isString() const { return false; }
    virtual bool isDict() const { return false; }
    virtual bool isObject() const { return false; }
    virtual bool isArray() const { return false; }
    virtual bool isList() const { return false; }
    virtual bool isNull() const { return true; }
    virtual int64_t i() const { return 0; }
    virtual float f() const { return 0; }
    virtual bool b() const { return false; }
    virtual std::string s() const { return std::string(); }
    virtual const Bytes &t() const;
    virtual const Dict &d() const;
    virtual const Dict &o() const { return d(); }
    virtual const Array &a() const;
    virtual const Array &l() const { return a(); }
    virtual bool in(const std::string &key) const;
    virtual const ZeParserVal &at(const std::string &key) const;
    virtual void unset(const std::string &key);
    virtual ZeParserVal &at(const std::string &key);
    // Takes the payload of a source of the same kind; false, nothing changed, for any other source.
    virtual bool set(const Value *other);
    virtual void set(int64_t v);
    virtual void set(float v);
    virtual void set(bool v);
    virtual void set(const std::string &v);
    virtual void set(const Bytes &v);
    virtual void set(const char *data, size_t size);
    virtual void set(const BytesPtr &v);
    virtual void set(const Dict &v);
    virtual void set(const DictPtr &v);
    virtual void set(const Array &v);
    virtual void set(const ArrayPtr &v);

    // Move-constructs the value at `where`; this one is destroyed next.
    virtual void moveTo(void *where) noexcept = 0;
  };

  class ValueI;
  class ValueF;
  class ValueB;
  class ValueS;
  class ValueD;
  class ValueA;

  constexpr ZeParserVal() = default;
  // A copy shares the source's string, dictionary or array container.
  ZeParserVal(const ZeParserVal &other) { assign(other); }
  ZeParserVal(ZeParserVal &&other) noexcept { takeFrom(other); }
  ZeParserVal &operator=(const ZeParserVal &other)
  {
    assign(other);
    return *this;
  }
  ZeParserVal &operator=(ZeParserVal &&other) noexcept;
  ~ZeParserVal() { clear(); }

  void clear()
  {
    if (!full) return;
    held()->~Value();
    full = false;
  }

  // Same kind: the held value takes the payload (containers shared). Otherwise a new value of the source's kind.
  void assign(const ZeParserVal &other);
  void assign(int64_t v);
  void assign(float v);
  void assign(bool v);
  // A string in a container of its own: holders that shared the old bytes keep them.
  void assign(const std::string &v);
  void assign(const Bytes &v);
  void assign(const char *data, size_t size);
  // A bare text would otherwise turn into the bool true.
  void assign(const char *text) = delete;
  void assign(const BytesPtr &v);
  // A fresh container whose entries are assigned from the given ones (scalars copied, containers shared).
  void assign(const Dict &v);
  void assign(const DictPtr &v);
  void assign(const Array &v);
  void assign(const ArrayPtr &v);

  // The entry for `key`, made if missing; a holder that is not a dictionary becomes an empty one first.
  ZeParserVal &at(const std::string &key);
  // The entry for `key`, or the shared empty holder; nothing is changed.
  const ZeParserVal &at(const std::string &key) const { return get().at(key); }
  void unset(const std::string &key)
  {
    if (full) held()->unset(key);
  }

  bool isInt() const { return get().isInt(); }
  bool isFloat() const { return get().isFloat(); }
  bool isBool() const { return get().isBool(); }
  bool isString() const { return get().isString(); }
  bool isDict() const { return get().isDict(); }
  bool isObject() const { return get().isObject(); }
  bool isArray() const { return get().isArray(); }
  bool isList() const { return get().isList(); }
  bool isNull() const { return get().isNull(); }
  int64_t i() const { return get().i(); }
  float f() const { return get().f(); }
  bool b() const { return get().b(); }
  std::string s() const { return get().s(); }
  const Bytes &t() const { return get().t(); }
  const Dict &d() const { return get().d(); }
  const Dict &o() const { return get().o(); }
  const Array &a() const { return get().a(); }
  const Array &l() const { return get().l(); }
  bool in(const std::string &key) const { return get().in(key); }

  // The shared empty holder.
  static const ZeParserVal null;

private:
  friend class ZeParser;

  const Value &get() const;
  Value *held() { return std::launder(reinterpret_cast<Value *>(storage)); }
  const Value *held() const { return std::launder(reinterpret_cast<const Value *>(storage)); }
  Value *heldOrNull() { return full ? held() : nullptr; }
  // Replaces the held value by a new T made from `args`, which must not live inside the old value.
  template <typename T, typename... Args> void emplace(Args &&...args)
  {
    static_assert(sizeof(T) <= STORAGE_SIZE && alignof(T) <= alignof(void *));
    clear();
    new (storage) T(std::forward<Args>(args)...);
    full = true;
  }
  // Moves `other`'s value here; this holder must be empty.
  void takeFrom(ZeParserVal &other) noexcept
  {
    if (!other.full) return;
    other.held()->moveTo(storage);
    full = true;
    other.clear();
  }
  void emplaceCopyOf(const Value &v);

  // The value lives inside the holder, saving an allocation per node: every kind fits in three words.
  static const size_t STORAGE_SIZE = 3 * sizeof(void *);
  alignas(void *) unsigned char storage[STORAGE_SIZE];
  bool full = false;
};

class ZeParserVal::ValueI final : public Value
{
public:
  explicit ValueI(int64_t v) : value(v) {}
  bool isInt() const override { return true; }
  bool isNull() const override { return false; }
  int64_t i() const override { return value; }
  float f() const override { return float(value); }
  bool b() const override { return value != 0; }
  std::string s() const override;
  bool set(const Value *other) override;
  void moveTo(void *where) noexcept override { new (where) ValueI(std::move(*this)); }
  void set(int64_t v) override { value = v; }

  int64_t value;
};

// A real, kept at double precision; f() gives it narrowed to float.
class ZeParserVal::ValueF final : public Value
{
public:
  explicit ValueF(double v) : value(v) {}
  bool isFloat() const override { return true; }
  bool isNull() const override { return false; }
  int64_t i() const override;
  float f() const override { return float(value); }
  std::string s() const override;
  bool set(const Value *other) override;
  void moveTo(void *where) noexcept override { new (where) ValueF(std::move(*this)); }
  void set(float v) override { value = v; }

  double value;
};

class ZeParserVal::ValueB final : public Value
{
public:
  explicit ValueB(bool v) : value(v) {}
  bool isBool() const override { return true; }
  bool isInt() const override { return true; }
  bool isNull() const override { return false; }
  bool b() const override { return value; }
  bool set(const Value *other) override;
  void moveTo(void *where) noexcept override { new (where) ValueB(std::move(*this)); }
  void set(bool v) override { value = v; }

  bool value;
};

class ZeParserVal::ValueS final : public Value
{
public:
  explicit ValueS(BytesPtr v) : bytes(std::move(v)) {}
  bool isString() const override { return true; }
  bool isNull() const override { return false; }
  int64_t i() const override;
  float f() const override;
  std::string s() const override { return std::string(bytes->data(), bytes->size()); }
  const Bytes &t() const override { return *bytes; }
  bool set(const Value *other) override;
  void moveTo(void *where) noexcept override { new (where) ValueS(std::move(*this)); }
  void set(const std::string &v) override;
  void set(const Bytes &v) override;
  void set(const char *data, size_t size) override;
  void set(const BytesPtr &v) override { bytes = v; }

  BytesPtr bytes;
};

class ZeParserVal::ValueD final : public Value
{
public:
  explicit ValueD(DictPtr v) : dict(std::move(v)) {}
  bool isDict() const override { return true; }
  bool isObject() const override { return true; }
  bool isNull() const override { return false; }
  const Dict &d() const override { return *dict; }
  bool in(const std::string &key) const override;
  const ZeParserVal &at(const std::string &key) const override;
  void unset(const std::string &key) override;
  ZeParserVal &at(const std::string &key) override;
  bool set(const Value *other) override;
  void moveTo(void *where) noexcept override { new (where) ValueD(std::move(*this)); }
  void set(const Dict &v) override;
  void set(const DictPtr &v) override { dict = v; }

  DictPtr dict;
};

class ZeParserVal::ValueA final : public Value
{
public:
  explicit ValueA(ArrayPtr v) : array(std::move(v)) {}
  bool isArray() const override { return true; }
  bool isList() const override { return true; }
  bool isNull() const override { return false; }
  const Array &a() const override { return *array; }
  bool set(const Value *other) override;
  void moveTo(void *where) noexcept override { new (where) ValueA(std::move(*this)); }
  void set(const Array &v) override;
  void set(const ArrayPtr &v) override { array = v; }

  ArrayPtr array;
};

// The base of the JSON and bencode readers: decodes one value from text, bytes or a file into `root`.
class ZeParser
{
public:
  ZeParser() = default;
  ZeParser(const ZeParser &) = delete;
  ZeParser &operator=(const ZeParser &) = delete;

  // False for empty input or an unreadable file. `root` is not cleared first: it changes only on success,
  // and whatever follows the decoded value is ignored.
  bool decode(const std::string &text);
  bool decode(const std::vector<char> &data);
  bool decode(const char *data, size_t size) { return decodeBytes(data, size); }
  bool decode(const ZePath &path);

  // Prints the tree to the SDK debug log; scalar members named like the secrets the log hides are masked.
  void dumpDebug() const { debugVal(root, 0); }
  void debugVal(const ZeParserVal &v, int depth) const;

  ZeParserVal root;

  // How deep arrays, lists and dictionaries may nest; deeper input fails.
  static const unsigned MAX_DEPTH = 512;

protected:
  // Not virtual: a parser is never destroyed through this base.
  ~ZeParser() { root.clear(); }

  // Decodes one value at `cursor`, moving it and lowering `remaining` past what was read; `out` is set
  // only on success.
  virtual bool doDecode(const char *&cursor, unsigned &remaining, ZeParserVal &out) = 0;

  bool decodeBytes(const char *data, size_t size);
  // Makes `out` hold a new T.
  template <typename T, typename... Args> static void setValue(ZeParserVal &out, Args &&...args)
  {
    out.template emplace<T>(std::forward<Args>(args)...);
  }
  static ZeParserVal::BytesPtr newBytes(const char *data, size_t size);
  static ZeParserVal::BytesPtr newBytes(ZeParserVal::Bytes &&bytes);

  // The readers collect the items of open containers on these stacks, so that each container is made once,
  // at its final size, when it closes: `base` is the stack size when it opened.
  typedef std::pair<std::string, ZeParserVal> Member;
  // The members from `base` on, sorted by key (the last of equal keys kept), taken off the stack.
  ZeParserVal::DictPtr popDict(size_t base);
  ZeParserVal::ArrayPtr popArray(size_t base);

  // Counts one more level of nesting for its scope; `ok` is false past MAX_DEPTH.
  struct Nesting
  {
    explicit Nesting(unsigned &depth) : depth(depth), ok(++depth <= MAX_DEPTH) {}
    ~Nesting() { depth--; }
    Nesting(const Nesting &) = delete;
    Nesting &operator=(const Nesting &) = delete;
    unsigned &depth;
    const bool ok;
  };

  // Takes whatever a failed container left above its base off a stack.
  template <typename Stack> struct StackMark
  {
    StackMark(Stack &stack) : stack(stack), base(stack.size()) {}
    ~StackMark()
    {
      if (stack.size() > base) stack.erase(stack.begin() + base, stack.end());
    }
    StackMark(const StackMark &) = delete;
    StackMark &operator=(const StackMark &) = delete;
    Stack &stack;
    const size_t base;
  };

  unsigned depth = 0;
  std::vector<ZeParserVal> elementStack;
  std::vector<Member> memberStack;
};
