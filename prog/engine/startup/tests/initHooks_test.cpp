// The start-up hooks: the seed mix, the CPU description against CPUID and the kernel flags, the fatal message box and the
// constants of the empty profiler and work cycle.
#include <startup/kor_initHooks.h>
#include <startup/kor_workCycle.h>

#include "../startupInternal.h"

#include <debug/kor_kernelHooks.h>
#include <osApiWrappers/kor_threadId.h>
#include <perfMon/kor_profiler.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <xmmintrin.h>

TEST(RndSeed, MixesTheClocks)
{
  // Reference values computed apart from this code.
  EXPECT_EQ(mix_rnd_seed(0), 0xb042bb5cu);
  EXPECT_EQ(mix_rnd_seed(1), 0x81e55042u);
  EXPECT_EQ(mix_rnd_seed(0x12345678), 0x8f091205u);
  EXPECT_EQ(mix_rnd_seed(0xffffffff), 0x5b4d2e3bu);
}

TEST(StartupHooks, KernelAndCoreStartUp)
{
  kgs_cpu_name[0] = 0;
  default_crt_init_kernel_lib();
  EXPECT_NE(kgs_cpu_name[0], 0);
  EXPECT_TRUE(is_main_thread());

  default_crt_init_core_lib();
  unsigned csr = _mm_getcsr();
  EXPECT_EQ(csr & 0x8040, 0x8040u) << "flush-to-zero and denormals-are-zero";
  EXPECT_EQ(csr & 0x6000, 0u) << "round to nearest";
}

TEST(CpuName, LabelFromLeafOne)
{
  struct Case
  {
    uint32_t maxLeaf, ecx;
    const char *expected;
  };
  const Case cases[] = {
      {0, 0xffffffff, "<Brand X> SSE2"},
      {1, 0, "<Brand X> SSE2"},
      {1, 1u << 0, "<Brand X> SSE2"},
      {1, 1u << 9, "<Brand X> SSE3"},
      {1, 1u << 9 | 1u << 19, "<Brand X> SSE41"},
      {1, 1u << 19 | 1u << 20 | 1u << 23, "<Brand X> SSE42 popcnt"},
      {1, 1u << 23, "<Brand X> SSE2 popcnt"},
  };
  for (const Case &c : cases)
  {
    CpuidFacts facts = {c.maxLeaf, c.ecx, "Brand X"};
    char out[128];
    format_cpu_name(out, sizeof out, facts);
    EXPECT_STREQ(out, c.expected) << std::hex << c.ecx;
  }
}

// The brand string read straight from leaves 0x80000002-4 with the instruction itself, apart from <cpuid.h>.
static std::string brand_from_instruction()
{
  uint32_t maxExt, b, c, d;
  asm volatile("cpuid" : "=a"(maxExt), "=b"(b), "=c"(c), "=d"(d) : "a"(0x80000000u), "c"(0));
  if (maxExt < 0x80000004u) return "";
  char brand[49] = {};
  for (uint32_t i = 0; i < 3; i++)
  {
    uint32_t r[4];
    asm volatile("cpuid" : "=a"(r[0]), "=b"(r[1]), "=c"(r[2]), "=d"(r[3]) : "a"(0x80000002u + i), "c"(0));
    memcpy(brand + i * 16, r, sizeof r);
  }
  return brand;
}

// The name is what CPUID says; the kernel's "model name" may differ (virtual machines), its flags may not.
TEST(CpuName, AgreesWithCpuidAndKernelFlags)
{
  std::ifstream in("/proc/cpuinfo");
  std::string line, flags;
  while (std::getline(in, line) && !line.empty())
    if (line.rfind("flags", 0) == 0 && line.find(':') != std::string::npos)
      flags = " " + line.substr(line.find(':') + 1) + " ";
  ASSERT_FALSE(flags.empty());
  auto has = [&](const char *flag) { return flags.find(std::string(" ") + flag + " ") != std::string::npos; };
  std::string label = has("sse4_2") ? "SSE42" : has("sse4_1") ? "SSE41" : has("ssse3") ? "SSE3" : "SSE2";
  if (has("popcnt")) label += " popcnt";

  check_cpuid();
  std::string name = kgs_cpu_name;
  ASSERT_EQ(name.front(), '<');
  size_t close = name.rfind("> ");
  ASSERT_NE(close, std::string::npos) << name;
  EXPECT_EQ(name.substr(1, close - 1), brand_from_instruction().substr(0, 64));
  EXPECT_EQ(name.substr(close + 2), label);
}

// The box text as it goes to standard error without a display ("caption: text\n"); empty when nothing is shown.
class FatalMessageBox : public testing::Test
{
protected:
  void SetUp() override
  {
    if (const char *d = getenv("DISPLAY")) savedDisplay = d;
    unsetenv("DISPLAY");
  }
  void TearDown() override
  {
    if (!savedDisplay.empty()) setenv("DISPLAY", savedDisplay.c_str(), 1);
    kgs_execute_quiet = false;
  }
  static std::string shown(const char *message, const char *call_stack)
  {
    testing::internal::CaptureStderr();
    messagebox_report_fatal_error("FATAL ERROR", message, call_stack);
    std::string err = testing::internal::GetCapturedStderr();
    const std::string head = "FATAL ERROR: ";
    size_t at = err.find(head);
    return at == std::string::npos ? "" : err.substr(at + head.size());
  }
  std::string savedDisplay;
};

static std::string lines(int n, const char *tail = "")
{
  std::string s;
  for (int i = 1; i <= n; i++) s += "frame " + std::to_string(i) + (i < n || *tail ? "\n" : "");
  return s + tail;
}

TEST_F(FatalMessageBox, KeepsTheStartOfTheCallStack)
{
  EXPECT_EQ(shown("Disk is full", nullptr), "Disk is full\n");
  EXPECT_EQ(shown("Disk is full", lines(3).c_str()), "Disk is full\n" + lines(3) + "\n");
  EXPECT_EQ(shown("Disk is full", lines(30).c_str()), "Disk is full\n" + lines(21) + "\n...\n");
  // 21 lines that end with a line feed lose nothing but that line feed.
  std::string exact = lines(21) + "\n";
  EXPECT_EQ(shown("Disk is full", exact.c_str()), "Disk is full\n" + lines(21) + "\n");

  // A line feed at the very start does not count; the scan begins at the second character.
  std::string leading = "\n" + lines(25);
  EXPECT_EQ(shown("m", leading.c_str()), "m\n\n" + lines(21) + "\n...\n");
}

TEST_F(FatalMessageBox, CutsOnlyAtALineFeed)
{
  std::string longLine(5000, 'x');
  EXPECT_EQ(shown("m", (longLine + "\nnext frame").c_str()), "m\n" + longLine + "\n...\n");
  EXPECT_EQ(shown("m", longLine.c_str()), "m\n" + longLine + "\n");

  // From 4096 bytes on, the first line feed ends the text.
  std::string start = std::string(4000, 'a') + "\n" + std::string(200, 'b');
  EXPECT_EQ(shown("m", (start + "\nrest\nmore").c_str()), "m\n" + start + "\n...\n");
}

TEST_F(FatalMessageBox, QuietShowsNothing)
{
  kgs_execute_quiet = true;
  EXPECT_EQ(shown("Disk is full", "frame 1"), "");
}

TEST(EmptyProfiler, FixedAnswers)
{
  ko_profiler::ThreadStorage *storage = nullptr;
  EXPECT_EQ(ko_profiler::active_mode, 0u);
  EXPECT_EQ(ko_profiler::register_thread("worker", __FILE__, __LINE__), 2u);
  EXPECT_EQ(ko_profiler::register_thread(0u), 2u);
  EXPECT_EQ(ko_profiler::start_event(ko_profiler::add_description(__FILE__, __LINE__, 0, "ev", 0), storage), nullptr);
  EXPECT_EQ(ko_profiler::register_plugin("p", nullptr), 0);
  EXPECT_EQ(ko_profiler::unregister_plugin("p"), 1);
  EXPECT_EQ(ko_profiler::set_plugin_enabled("p", true), 2);

  uint32_t a = 7, b = 8, c = 9;
  ko_profiler::get_spike_parameters(a, b, c);
  EXPECT_EQ(a + b + c, 24u) << "out-parameters stay untouched";

  EXPECT_EQ(workcycle_internal::get_root_display(), nullptr);
  EXPECT_EQ(workcycleperf::get_avg_cpu_only_cycle_time_usec(), 0.f);
}
