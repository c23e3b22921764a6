// Lexes arbitrary bytes to the end or to the first lexical error, driving string templates like the parser does.
#include <lexer.h>

#include <sqstate.h>
#include <sqvm.h>

#include <stdint.h>
#include <vector>

using namespace SQCompilation;

// Lexes each input with a fresh lexer on one virtual machine shared by all runs. The lexer does
// not switch its own template mode, so this loop does it: after a token that opens, interrupts or
// ends a template it sets the state and the expected token before the next call. A lexical error
// simply ends the run.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  static HSQUIRRELVM vm = sq_open(1024);
  SQSharedState *ss = vm->_sharedstate;
  const char *code = (const char *)data;
  Arena arena(ss->_allocctx, "fuzz");
  Comments comments(ss->_allocctx);
  SQCompilationContext ctx(vm, &arena, "fuzz.nut", code, size, &comments, false);
  SQLexer lex(ss, ctx, &comments);
  // Brace depths at which an open template resumes.
  std::vector<int> templates;
  int depth = 0;
  try
  {
    lex.Init(code, size);
    while (SQInteger tok = lex.Lex())
    {
      if (tok == TK_TEMPLATE_OP)
      {
        lex._state = LS_TEMPLATE;
        lex._expectedToken = TK_TEMPLATE_PREFIX;
        templates.push_back(depth);
      }
      else if (tok == TK_TEMPLATE_PREFIX || tok == TK_TEMPLATE_INFIX)
      {
        lex._state = LS_REGULAR;
        lex._expectedToken = -1;
      }
      else if (tok == TK_TEMPLATE_SUFFIX)
      {
        templates.pop_back();
        lex._state = LS_REGULAR;
        lex._expectedToken = -1;
      }
      else if (tok == '{')
        depth++;
      else if (tok == '}')
      {
        // The brace that opens an embedded expression belongs to the template text and is not
        // counted, so its closing brace arrives at the depth saved with the template.
        if (!templates.empty() && templates.back() == depth)
        {
          lex._state = LS_TEMPLATE;
          lex._expectedToken = TK_TEMPLATE_INFIX;
        }
        else
          depth--;
      }
    }
  }
  catch (CompilerError &)
  {
  }
  return 0;
}
