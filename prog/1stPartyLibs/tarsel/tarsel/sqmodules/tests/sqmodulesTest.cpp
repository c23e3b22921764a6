#include <gtest/gtest.h>
TEST(SqModules, Placeholder) {}
