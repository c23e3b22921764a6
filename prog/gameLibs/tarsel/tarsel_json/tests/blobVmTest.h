// The VM of the JSON tests: the framework's test VM with the blob library, script expressions as values, and the
// bytes of blobs.
#pragma once

#include "sqratTestVm.h"

#include <sqstdblob.h>

#include <string>

namespace json_test
{
class BlobVmTest : public sqrat_test::VmTest
{
protected:
  void SetUp() override
  {
    VmTest::SetUp();
    sq_pushroottable(v);
    sqstd_register_bloblib(v);
    sq_poptop(v);
  }
  // The value of a script expression.
  Sqrat::Object eval(const std::string &expr)
  {
    EXPECT_TRUE(run(("::result <- " + expr).c_str())) << expr << ": " << err;
    return Sqrat::RootTable(v).GetSlot("result");
  }
  // The bytes of a blob handle (empty, with a failure, when it is no blob).
  std::string blob_bytes(const Sqrat::Object &blob)
  {
    sq_pushobj(v, blob.GetObject());
    SQUserPointer p = nullptr;
    EXPECT_TRUE(SQ_SUCCEEDED(sqstd_getblob(v, -1, &p))) << "not a blob";
    std::string bytes(p ? static_cast<const char *>(p) : "", p ? size_t(sqstd_getblobsize(v, -1)) : 0);
    sq_poptop(v);
    return bytes;
  }
};
} // namespace json_test
