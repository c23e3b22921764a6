// file_sha256 of a sparse file of 4 GiB and one byte: positions and lengths past 32 bits. The expected digest is
// sha256sum's for this layout (sha256sum itself takes over 30 s on 4 GiB, too slow for a loaded test machine), and
// python3's hashlib computes it again in the test.
#include "../../../../1stPartyLibs/tarsel/tarsel/sqrat/tests/sqratTestVm.h"

#include <bindTarselEx/sqHash.h>
#include <kor_testSupport.h>
#include <sqmodules.h>

#include <fcntl.h>
#include <unistd.h>

class HashLargeFile : public sqrat_test::VmTest
{
};

TEST_F(HashLargeFile, SparseFileOfFourGibibytesAndOneByte)
{
  TempDir dir;
  std::string path = dir / "sparse.bin";
  int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  // A marker byte near the start and the last byte at 4 GiB, holes between.
  ASSERT_EQ(pwrite(fd, "m", 1, 12345), 1);
  ASSERT_EQ(pwrite(fd, "z", 1, int64_t(1) << 32), 1);
  close(fd);
  const std::string expected = "5397fa5daaba16d58ffa4ec93ac065027d296fc1d1f6deebb596156885bb6eb7";
  EXPECT_EQ(run_python("import hashlib\nh = hashlib.sha256()\nf = open('" + path +
                       "', 'rb')\nfor b in iter(lambda: f.read(1 << 24), b''): h.update(b)\nprint(h.hexdigest())"),
            expected + "\n");

  SqModulesFolderAccess access{{"/nonexistent"}};
  auto modules = std::make_unique<SqModules>(v, &access);
  bindtarsel::register_hash(modules.get());
  for (const auto &m : modules->nativeModules)
    if (m.first == "hash") Sqrat::RootTable(v).SetValue("hash", m.second);
  Sqrat::RootTable(v).SetValue("path", path.c_str());
  ASSERT_TRUE(run("::res <- hash.file_sha256(path)")) << err;
  EXPECT_EQ(std::string(Sqrat::RootTable(v).GetSlot("res").GetVar<const char *>().value), expected);
  modules.reset();
}
