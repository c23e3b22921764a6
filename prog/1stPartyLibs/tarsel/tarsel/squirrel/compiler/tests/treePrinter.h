// A test-only text form of syntax trees: one parenthesised form per node.
#pragma once

#include <ast.h>

#include <string>

std::string printTree(SQCompilation::Node *node);
