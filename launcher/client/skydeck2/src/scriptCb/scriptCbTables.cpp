// The callbacks that hand tables to scripts: a download's network status, the CDN configuration with its answer
// written back, and decoded bencode.
#include "scriptCb.h"

#include <debug/kor_assert.h>
#include <sqstdblob.h>
#include <zenmo2/zeBencode.h>
#include <zeload/zenmo2Downloader.h>

#include <cstdio>
#include <cstring>
#include <mutex>

namespace
{
// Truncation toward zero to 32 bits of a scaled count (at least 10); past the range (counts beyond 200 PB) it
// saturates instead of overflowing.
int32_t truncate_to_int32(double x)
{
  return x >= 2147483647.0 ? INT32_MAX : int32_t(x);
}

// A new table sized for n slots, so that filling it never rehashes.
Sqrat::Table new_table(HSQUIRRELVM vm, SQInteger n)
{
  sq_newtableex(vm, n);
  HSQOBJECT o;
  // sq_getstackobj adds no reference, so the Table must take its own before the pop; popping first
  // would drop the only one and free the new table.
  sq_getstackobj(vm, -1, &o);
  Sqrat::Table table(o, vm);
  sq_poptop(vm);
  return table;
}

// A slot of the table on the stack top, key as given (up to its first zero byte), value on the stack top.
void set_slot(HSQUIRRELVM vm, const char *name)
{
  // The stack goes from table, value to table, value, key, then table, value, key, value, then
  // table, key, value; sq_newslot pops the last two and leaves the table on top.
  sq_pushstring(vm, name, -1);
  sq_push(vm, -2);
  sq_remove(vm, -3);
  sq_newslot(vm, -3, SQFalse);
}
} // namespace

ScriptCbCalleeNetwork::ScriptCbCalleeNetwork(const Sqrat::Object *cb, const Zenmo2DownloaderNetStatus *status,
                                             bool unique)
    : ScriptCbCallee(cb, unique)
{
  KOR_ASSERT(status);
  if (!status) return;
  calcSize(status->bytesWanted, total.value, total.unit);
  calcSize(status->bytesDownloaded, downloaded.value, downloaded.unit);
  calcSize(status->peerDownloadSpeed + status->httpDownloadSpeed, speed.value, speed.unit);
  calcSize(status->uploadSpeed, uspeed.value, uspeed.unit);
  calcSize(status->bytesLeft, rest.value, rest.unit);
  calcSize(status->peerDownloadSpeed, p2p.value, p2p.unit);
  calcSize(status->httpDownloadSpeed, http.value, http.unit);
  peers = status->btPeers;
  httpSeeds = status->httpSeeds;
  eta = int32_t(status->secondsLeft);
  active = int32_t(status->activeTime);
  waiting = int32_t(status->waitingTime);
}

// Picks the largest unit whose scaled figure reaches one half, or exceeds one for unit 1, and cuts
// it to tenths. 629145600 (600 MiB) is 0.585 of 2^30, giving 0.5 with unit 3; 1536 gives 1.5 with
// unit 1; 1024 is exactly 1.0, so it stays 1024 with unit 0. Negative counts fail each test and
// pass through unscaled.
void ScriptCbCalleeNetwork::calcSize(long long n, float &value, int &unit)
{
  float x = float(double(n) / 1073741824.0);
  if (x >= 0.5f)
    unit = 3;
  else if ((x = float(double(n) / 1048576.0)) >= 0.5f)
    unit = 2;
  else if ((x = float(double(n) / 1024.0)) > 1.0f)
    unit = 1;
  else
  {
    unit = 0;
    value = float(n);
    return;
  }
  value = float(double(truncate_to_int32(double(x) * 10.0)) * 0.1);
}

bool ScriptCbCalleeNetwork::doCall(const Sqrat::Object &fn)
{
  HSQUIRRELVM vm = fn.GetVM();
  if (!vm) return rootFunction(fn).Execute();
  // Seven scaled figures with two slots each, plus the five plain values below, make 19; adding a
  // slot means raising this number.
  Sqrat::Table table = new_table(vm, 19);
  const struct
  {
    const char *name, *unitName;
    const Scaled &figure;
  } scaled[] = {{"total", "total_m", total}, {"downloaded", "downloaded_m", downloaded},
                {"speed", "speed_m", speed}, {"uspeed", "uspeed_m", uspeed},
                {"rest", "rest_m", rest},    {"p2p", "p2p_m", p2p},
                {"http", "http_m", http}};
  for (const auto &s : scaled)
  {
    table.BindValue(s.name, SQInteger(strlen(s.name)), s.figure.value, false);
    table.BindValue(s.unitName, SQInteger(strlen(s.unitName)), s.figure.unit, false);
  }
  table.BindValue("p2p_seeds", 9, peers, false);
  table.BindValue("http_seeds", 10, httpSeeds, false);
  table.BindValue("eta", 3, eta, false);
  table.BindValue("active", 6, active, false);
  table.BindValue("waiting", 7, waiting, false);
  return rootFunction(fn).Execute(table);
}

void TableScriptCbOwnerCdnTable::State::disable()
{
  // Taking the lock waits out a write-back in progress. Once this returns, no answer is merged
  // into the map and the destructor leaves the event alone.
  std::lock_guard<ZeCriticalSection> guard(lock);
  disabled = true;
}

TableScriptCbOwnerCdnTable::TableScriptCbOwnerCdnTable(std::unique_ptr<Sqrat::Object> &cb,
                                                       std::shared_ptr<State> shared)
    : ScriptCbOwner(cb), state(std::move(shared))
{
}

TableScriptCbOwnerCdnTable::~TableScriptCbOwnerCdnTable()
{
  // The event is set when the owner goes away, so it comes whether the script answered, failed or
  // was never called. The guard is released before the state member is destroyed, so the lock
  // outlives it.
  std::lock_guard<ZeCriticalSection> guard(state->lock);
  if (!state->disabled) state->event.set();
}

namespace
{
// The text a CDN answer's value is written back as.
eastl::string answer_text(const Sqrat::Object &v)
{
  const HSQOBJECT &o = v.GetObject();
  char buf[32];
  switch (o._type)
  {
  case OT_FLOAT:
    // %g keeps six significant digits: 1234567.0 becomes "1.23457e+06".
    snprintf(buf, sizeof(buf), "%g", double(o._unVal.fFloat));
    return buf;
  case OT_BOOL:
    return o._unVal.nInteger ? "1" : "0";
  case OT_INTEGER:
    snprintf(buf, sizeof(buf), "%d", int32_t(o._unVal.nInteger));
    return buf;
  case OT_STRING:
    return sq_objtostring(&o);
  default:
    // Null, tables and other kinds become empty text, which overwrites the entry's value instead
    // of removing the entry.
    return eastl::string();
  }
}
} // namespace

bool TableScriptCbOwnerCdnTable::doCall(const Sqrat::Object &fn)
{
  HSQUIRRELVM vm = fn.GetVM();
  if (!vm) return rootFunction(fn).Execute();
  Sqrat::Table table = new_table(vm, SQInteger(state->map.size()));
  {
    // The lock covers only the copying, so a slow script can't hold up disable().
    std::lock_guard<ZeCriticalSection> guard(state->lock);
    for (const auto &entry : state->map) table.BindValue(entry.first.c_str(), -1, entry.second.c_str(), false);
  }
  Sqrat::Object answer;
  if (!rootFunction(fn).Evaluate(answer, table)) return false;
  std::lock_guard<ZeCriticalSection> guard(state->lock);
  // Checked again under the lock, because disable() may have run while the script was executing.
  if (state->disabled) return true;
  Sqrat::Object::iterator it;
  // The answer is merged, not swapped in: a map of a=1, b=2 with the answer b=3, c=true ends as
  // a=1, b=3, c=1. Keys that aren't strings are skipped.
  while (answer.Next(it))
    if (it.getKey().GetType() == OT_STRING)
      state->map[sq_objtostring(&it.getKey().GetObject())] = answer_text(it.getValue());
  return true;
}

ScriptCbOwnerBdecode::ScriptCbOwnerBdecode(std::unique_ptr<Sqrat::Object> &cb, ZeBencode *decoder)
    : ScriptCbOwner(cb), decoder(decoder)
{
}

ScriptCbOwnerBdecode::~ScriptCbOwnerBdecode() = default;

namespace
{
// Pushes the script value of a decoded one; false, nothing pushed, for a kind without a conversion.
bool push_bdecode_val(HSQUIRRELVM vm, const ZeParserVal &val)
{
  // The tree's bools answer isInt() too; they are not converted.
  if (val.isInt() && !val.isBool())
  {
    sq_pushinteger(vm, SQInteger(val.i()));
    return true;
  }
  if (val.isString())
  {
    const ZeParserVal::Bytes &bytes = val.t();
    // Text holding a zero byte goes to the script as a blob, so "a", 0, "b" arrives as a
    // three-byte blob; other text, empty included, becomes a string.
    if (!bytes.empty() && memchr(bytes.data(), 0, bytes.size()))
    {
      SQUserPointer data = sqstd_createblob(vm, SQInteger(bytes.size()));
      if (!data) return false;
      memcpy(data, bytes.data(), bytes.size());
    }
    else
      sq_pushstring(vm, bytes.empty() ? "" : bytes.data(), SQInteger(bytes.size()));
    return true;
  }
  if (val.isArray())
  {
    const ZeParserVal::Array &list = val.a();
    // The array is created at full length because sq_set can only write existing indices. An
    // element without a conversion leaves null in its place, so later ones keep their positions.
    Sqrat::Array array(vm, SQInteger(list.size()));
    for (size_t i = 0; i < list.size(); i++) ScriptCbOwnerBdecode::setBdecodeVal(array, SQInteger(i), list[i]);
    sq_pushobj(vm, array.GetObject());
    return true;
  }
  if (val.isDict())
  {
    Sqrat::Table table(vm);
    for (const auto &entry : val.d()) ScriptCbOwnerBdecode::setBdecodeVal(table, entry.first.c_str(), entry.second);
    sq_pushobj(vm, table.GetObject());
    return true;
  }
  return false;
}
} // namespace

void ScriptCbOwnerBdecode::setBdecodeVal(Sqrat::Object &table, const char *name, const ZeParserVal &val)
{
  HSQUIRRELVM vm = table.GetVM();
  sq_pushobj(vm, table.GetObject());
  // set_slot consumes the value; without a conversion nothing was pushed. Either way only the
  // table remains for the pop below, and the key is simply absent.
  if (push_bdecode_val(vm, val)) set_slot(vm, name);
  sq_poptop(vm);
}

void ScriptCbOwnerBdecode::setBdecodeVal(Sqrat::Array &array, SQInteger index, const ZeParserVal &val)
{
  HSQUIRRELVM vm = array.GetVM();
  sq_pushobj(vm, array.GetObject());
  if (push_bdecode_val(vm, val))
  {
    sq_pushinteger(vm, index);
    sq_push(vm, -2);
    sq_remove(vm, -3);
    sq_set(vm, -3);
  }
  sq_poptop(vm);
}

bool ScriptCbOwnerBdecode::doCall(const Sqrat::Object &fn)
{
  HSQUIRRELVM vm = fn.GetVM();
  if (!vm) return rootFunction(fn).Execute();
  Sqrat::Table table(vm);
  // A missing decoder or a root that isn't a dictionary still calls the script, with an empty
  // table.
  if (decoder && decoder->root.isDict())
    for (const auto &entry : decoder->root.d()) setBdecodeVal(table, entry.first.c_str(), entry.second);
  // The table holds its own copies by now, so the decoded tree is freed before the script runs; a
  // second call would pass an empty table.
  decoder.reset();
  return rootFunction(fn).Execute(table);
}
