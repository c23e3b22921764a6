// Forward-only load streams and append-only save streams: skipping ahead by reading, and the refused position and
// block operations.
#include <ioSys/kor_genIo.h>

#include <debug/kor_assert.h>

#include <algorithm>

// Gives one-way streams their limits: every position or block call here ends in this assertion,
// and those with a result return 0 if execution goes on. Only a forward seekrel does real work.
static void refused()
{
  KOR_ASSERT(0 && "restricted by design");
}

// Skips by reading into a scratch buffer, so a read failure surfaces here too. A delta of 10000
// takes reads of 4096, 4096 and 1808; 0 reads nothing.
void IForwardLoadCB::seekrel(int delta)
{
  if (delta < 0) return refused();
  char buf[4096];
  while (delta > 0)
  {
    const int n = std::min(delta, int(sizeof(buf)));
    read(buf, n);
    delta -= n;
  }
}

int IForwardLoadCB::tell()
{
  refused();
  return 0;
}
void IForwardLoadCB::seekto(int)
{
  refused();
}
int IForwardLoadCB::beginBlock(unsigned *)
{
  refused();
  return 0;
}
void IForwardLoadCB::endBlock()
{
  refused();
}
int IForwardLoadCB::getBlockLength()
{
  refused();
  return 0;
}
int IForwardLoadCB::getBlockRest()
{
  refused();
  return 0;
}
int IForwardLoadCB::getBlockLevel()
{
  refused();
  return 0;
}

int IAppendSaveCB::tell()
{
  refused();
  return 0;
}
void IAppendSaveCB::seekto(int)
{
  refused();
}
void IAppendSaveCB::seektoend(int)
{
  refused();
}
void IAppendSaveCB::beginBlock()
{
  refused();
}
void IAppendSaveCB::endBlock(unsigned)
{
  refused();
}
int IAppendSaveCB::getBlockLevel()
{
  refused();
  return 0;
}
