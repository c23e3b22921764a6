// Call stacks: capture with its end marker, and text that names the functions as c++filt does, cut to the buffer.
#include <osApiWrappers/kor_stackHlp.h>
#include <util/kor_string.h>

#include <kor_testSupport.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <dlfcn.h>
#include <regex>
#include <string>

namespace stacktest
{
// Kept out of line so that each call has a frame of its own, and given external linkage so that
// dladdr can name it. The text is built from the capacity, not from the count, so the formatter
// has to find the end marker itself when the capture is short. The capacity must not exceed 64,
// the size of the local array.
__attribute__((noinline)) std::string capture_here(unsigned capacity, unsigned *count)
{
  void *stack[64];
  *count = stackhlp_fill_stack(stack, capacity, 0);
  char text[8192];
  stackhlp_get_call_stack(text, sizeof(text), stack, capacity);
  return text;
}
} // namespace stacktest

// The function's name as c++filt prints it, from the mangled name the dynamic symbol table holds.
static std::string cxxfilt_name(const void *fn)
{
  Dl_info info;
  // dladdr can succeed and still leave dli_sname null, when the address lies in a loaded module
  // but no exported symbol matches it. Both cases give an empty name.
  if (!dladdr(fn, &info) || !info.dli_sname) return "";
  std::string name = run_command(std::string("c++filt ") + info.dli_sname);
  if (!name.empty() && name.back() == '\n') name.pop_back();
  return name;
}

TEST(StackHlp, TextNamesTheCallerAsCxxfiltDoes)
{
  const std::string name = cxxfilt_name((const void *)&stacktest::capture_here);
  // Rules out an empty name, with which the search below would prove little. Only the prefix is
  // compared, because the demangled form goes on with the parameter types.
  ASSERT_EQ(name.rfind("stacktest::capture_here", 0), 0u) << name;
  unsigned count = 0;
  const std::string text = stacktest::capture_here(64, &count);
  ASSERT_GT(count, 2u);
  EXPECT_EQ(text.rfind("Call stack (" + std::to_string(count) + " frames):\n", 0), 0u) << text;
  EXPECT_NE(text.find(" - " + name + " + 0x"), std::string::npos) << text;

  // Every frame line: a space, the address, " - ", the name, " + 0x" and the module offset as "%p" prints it.
  const std::regex line(R"( 0x[0-9a-f]+ - .* \+ 0x(0x[0-9a-f]+|\(nil\)))");
  size_t lines = 0;
  // Starts behind the header line; each pass takes one line, which must end in a newline.
  for (size_t at = text.find('\n') + 1; at < text.size(); lines++)
  {
    size_t end = text.find('\n', at);
    ASSERT_NE(end, std::string::npos);
    EXPECT_TRUE(std::regex_match(text.substr(at, end - at), line)) << text.substr(at, end - at);
    at = end + 1;
  }
  EXPECT_EQ(lines, count);
}

TEST(StackHlp, EndMarkerFollowsAShortCaptureOnly)
{
  void *stack[64];
  const unsigned depth = stackhlp_fill_stack(stack, 64, 0);
  ASSERT_GT(depth, 0u);
  // Leaves room for the marker: stack[depth] must still lie inside the array.
  ASSERT_LT(depth, 64u);
  EXPECT_EQ(stack[depth], STACKHLP_END_MARKER);

  void *exact[65];
  // The same function captures again with a capacity of exactly its depth, so the capture is full.
  // The null planted here would be overwritten if a marker were still added.
  exact[depth] = nullptr;
  EXPECT_EQ(stackhlp_fill_stack(exact, depth, 0), depth);
  EXPECT_EQ(exact[depth], nullptr);

  EXPECT_EQ(stackhlp_fill_stack_exact(exact, 8, nullptr), 0u);
  EXPECT_EQ(exact[0], STACKHLP_END_MARKER);
}

TEST(StackHlp, EmptyAndMissingStacks)
{
  char text[128];
  // The other three entries are null, so a count of 0 has to come from the marker at index 0.
  void *empty[4] = {STACKHLP_END_MARKER};
  EXPECT_STREQ(stackhlp_get_call_stack(text, sizeof(text), empty, 4), "Call stack (0 frames):\n");
  EXPECT_STREQ(stackhlp_get_call_stack(text, sizeof(text), nullptr, 4), "n/a");
  EXPECT_STREQ(stackhlp_get_call_stack(text, sizeof(text), empty, 0), "Call stack (0 frames):\n");

  text[0] = 'x';
  // With size 0 not even a terminator may be written.
  stackhlp_get_call_stack(text, 0, empty, 4);
  EXPECT_EQ(text[0], 'x');
}

TEST(StackHlp, TextIsCutToTheBuffer)
{
  void *stack[64];
  const unsigned depth = stackhlp_fill_stack(stack, 64, 0);
  char full[8192];
  stackhlp_get_call_stack(full, sizeof(full), stack, depth);
  const size_t len = strlen(full);
  ASSERT_GT(len, 40u);

  // Size 10 keeps 9 characters, size len drops the last one, and len + 1 is the first size that
  // holds the whole text.
  for (int size : {1, 2, 10, 30, int(len), int(len) + 1})
  {
    char buf[8192];
    // The filler makes a write at buf[size], the first byte past the given size, visible.
    memset(buf, '#', sizeof(buf));
    stackhlp_get_call_stack(buf, size, stack, depth);
    const size_t kept = std::min(size_t(size - 1), len);
    EXPECT_EQ(std::string(buf), std::string(full, kept)) << size;
    EXPECT_EQ(buf[size], '#') << size;
  }
}

TEST(StackHlp, SymbolOfOneAddress)
{
  const std::string name = cxxfilt_name((const void *)&stacktest::capture_here);
  // The outputs start with other values, so the 0 and the empty file name below must have been
  // written by the call.
  uint32_t line = 7;
  char file[64] = "x", sym[256] = "x";
  ASSERT_TRUE(stackhlp_get_symbol((const void *)&stacktest::capture_here, line, file, sizeof(file), sym, sizeof(sym)));
  EXPECT_EQ(sym, name);
  EXPECT_EQ(line, 0u);
  EXPECT_STREQ(file, "");

  char small[10];
  ASSERT_TRUE(
      stackhlp_get_symbol((const void *)&stacktest::capture_here, line, file, sizeof(file), small, sizeof(small)));
  EXPECT_EQ(small, name.substr(0, 9));

  // Address 16 belongs to no loaded module; the name from the earlier call must be cleared, not
  // left behind.
  EXPECT_FALSE(stackhlp_get_symbol((const void *)16, line, file, sizeof(file), sym, sizeof(sym)));
  EXPECT_STREQ(sym, "");

  char text[512];
  stackhlp_get_call_stack(text, sizeof(text), (const void *)&stacktest::capture_here);
  // This form starts with the name, without the address that opens a frame line.
  EXPECT_EQ(std::string(text).rfind(name + " + 0x0x", 0), 0u) << text;
}

static int print_ext(char *buf, int size, void *const *, uint32_t count)
{
  // snprintf returns the full length even when it cuts: 6 for "ext 1\n", however little room there
  // was.
  return snprintf(buf, size, "ext %u\n", count);
}

static stackhelp::ext::CaptureResult capture_ext(stackhelp::CallStackInfo storage, void *context)
{
  // Storing the context as an entry lets the test see that the installed pointer reached the
  // capture.
  storage.stack[0] = context;
  return {print_ext, 1};
}

TEST(StackHlp, ExtendedStackIsAppendedWhenACaptureIsInstalled)
{
  void *entries[4];
  EXPECT_EQ(stackhelp::ext::capture_extended_call_stack({entries, 4}).print, nullptr);

  int ctx = 0;
  auto prev = stackhelp::ext::set_extended_call_stack_capture_context({capture_ext, &ctx});
  stackhelp::ext::CallStackInfo ext = stackhelp::ext::capture_extended_call_stack({entries, 4});
  stackhelp::ext::set_extended_call_stack_capture_context(prev);
  EXPECT_EQ(ext.stackSize, 1u);
  EXPECT_EQ(entries[0], &ctx);

  void *empty[1] = {STACKHLP_END_MARKER};
  char text[64];
  EXPECT_STREQ(stackhelp::ext::get_call_stack(text, sizeof(text), {empty, 1}, ext), "Call stack (0 frames):\next 1\n");
  // The header takes 23 characters; 26 bytes less the terminator leave 25, so two characters of
  // the extension remain.
  EXPECT_STREQ(stackhelp::ext::get_call_stack(text, 26, {empty, 1}, ext), "Call stack (0 frames):\nex");
}

TEST(StackHlp, StringFormsHoldTheSameTextAsTheBufferForm)
{
  void *stack[16];
  unsigned n = stackhlp_fill_stack(stack, 16, 0);
  char text[8192];
  stackhlp_get_call_stack(text, 8187, stack, n);
  String s = stackhlp_get_call_stack_str(stack, n);
  EXPECT_STREQ(s.str(), text);
  EXPECT_EQ(s.length(), int(strlen(text)));
  EXPECT_EQ(s.allocator(), strmem);

  stackhelp::CallStackInfo info{stack, n};
  // An empty extended stack adds nothing to the text.
  String e = stackhelp::ext::get_call_stack_str(info, {});
  EXPECT_STREQ(e.str(), text);
}
