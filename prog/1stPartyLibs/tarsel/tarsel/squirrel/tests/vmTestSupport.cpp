// Helpers of the VM tests.
#include "vmTestSupport.h"

namespace
{
// Swaps the global assertion handler while a recorder lives and puts the old one back afterwards;
// the handler reaches the recorder through a single pointer, so recorders must not overlap.
AssertRecorder *active_recorder = nullptr;
kgs_assertion_handler_t saved_handler = nullptr;

bool record_assertion(bool, const char *, int, const char *, const char *cond, const char *, const KorvoSafeArg *, int)
{
  active_recorder->conds.push_back(cond ? cond : "");
  return false;
}
} // namespace

AssertRecorder::AssertRecorder()
{
  saved_handler = kgs_assertion_handler;
  active_recorder = this;
  kgs_assertion_handler = &record_assertion;
}

AssertRecorder::~AssertRecorder()
{
  kgs_assertion_handler = saved_handler;
  active_recorder = nullptr;
}
