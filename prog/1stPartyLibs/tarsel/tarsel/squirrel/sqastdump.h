// The syntax-tree text dump: one indented line per node or labelled part, with tree-drawing connectors.
#pragma once

#include "squtils.h"

#include <ast.h>
#include <sqio.h>

namespace SQCompilation
{
// Writes a tree in two passes over the same lines: the first records each line's depth, the second writes the
// lines with the connectors those depths call for.
class IndentedTreeRenderer : public Visitor
{
public:
  IndentedTreeRenderer(OutputStream *out, bool show_locations);
  ~IndentedTreeRenderer() override;

  // Dumps the tree under root, or "(null)" without a line end when root is null.
  void render(Node *root);

  // Starts a line at the current depth.
  void indent();
  // Starts a line and writes the formatted text (cut at 255 characters); the measuring pass only records the line.
  void writeIndentedFmtString(const char *fmt, ...) __attribute__((format(printf, 2, 3)));
  // Appends the formatted text to the current line; nothing in the measuring pass.
  void writeFmtString(const char *fmt, ...) __attribute__((format(printf, 2, 3)));

  void visitNode(Node *node) override;

private:
  struct Layout;
  void child(Node *n);
  void labelled(const char *label, Node *n);
  void write(const char *fmt, va_list args);
  const char *typeText(uint32_t mask);

  OutputStream *out;
  SQInteger depth = 0;
  sqvector<SQInt32> line_depths;
  sqvector<SQInt32> columns;
  bool measuring = false;
  SQUnsignedInteger32 line = 0;
  char location[32] = {};
  char type_text[1024] = {};
  bool show_locations;
};
} // namespace SQCompilation
