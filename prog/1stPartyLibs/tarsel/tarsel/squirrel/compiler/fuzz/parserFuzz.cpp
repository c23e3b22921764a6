// Parses arbitrary bytes into a syntax tree, then walks it with the default visitor and transformer.
#include <parser.h>

#include <sqstate.h>
#include <sqvm.h>

#include <stdint.h>

using namespace SQCompilation;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  static HSQUIRRELVM vm = sq_open(1024);
  SQSharedState *ss = vm->_sharedstate;
  // Directives with the default prefix must not carry over from one input to the next.
  ss->_langfeatures = 0x14;
  const char *code = (const char *)data;
  Arena ast(ss->_allocctx, "AST");
  Arena stage(ss->_allocctx, "Parser");
  Comments comments(ss->_allocctx);
  SQCompilationContext ctx(vm, &stage, "fuzz.nut", code, size, &comments, false);
  SQParser parser(vm, code, size, "fuzz.nut", &ast, ctx, &comments);
  if (RootBlock *root = parser.parse())
  {
    Visitor visitor;
    root->visit(&visitor);
    Transformer transformer;
    root->transform(&transformer);
  }
  return 0;
}
