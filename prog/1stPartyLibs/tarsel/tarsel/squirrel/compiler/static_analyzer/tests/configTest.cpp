// The configuration file reader and the analyzer's name lists: the byte scan's table, includes on files, and the
// defaults, reset and loading of the lists.
#include <analyzer_config.h>
#include <key_value_file.h>
#include <squirrel.h>

#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

using namespace SQCompilation;

namespace
{

// What the lists and the switch held before main ran (the vectors are constant-initialized, so this is safe).
struct StartState
{
  // Runs during static initialization and copies the facts into two flags, because the tests below
  // reset and load the same global lists: a check made inside a test would depend on which tests
  // ran before it.
  StartState()
      : empty(function_forbidden.empty() && format_function_name.empty() && function_can_return_string.empty() &&
              function_should_return_bool_prefix.empty() && function_should_return_something_prefix.empty() &&
              function_result_must_be_utilized.empty() && function_can_return_null.empty() &&
              function_takes_boolean_lambda.empty() && function_calls_lambda_inplace.empty() &&
              function_forbidden_parent_dir.empty() && function_modifies_object.empty() &&
              function_must_be_called_from_root.empty()),
        reportMissing(do_report_missing_modules)
  {
  }
  bool empty;
  bool reportMissing;
} const startState;

// Shared by the tests of this file, so a test clears it before the step whose messages it
// compares; a step without a clear adds to what is already there.
std::vector<std::string> messages;
// A plain function, since KeyValueFile is given a function pointer as its sink. The text is copied
// into a string, so it need not outlive the call.
void recordMessage(const char *text)
{
  messages.push_back(text);
}

// An ordered list of pairs rather than a map: file order and repeated keys are part of what is
// compared, as in "a = 1, b = 2, a = 3", which must give three entries.
typedef std::vector<std::pair<std::string, std::string>> Entries;

Entries entriesOf(const KeyValueFile &f)
{
  Entries out;
  for (const KeyValueFile::StringKeyValue &e : f.entries) out.push_back({e.key.c_str(), e.value.c_str()});
  return out;
}

struct ScanRow
{
  std::string text;
  const char *fileName;
  // Expected even when result is false: a bad line is skipped and the good lines around it stay.
  Entries entries;
  // Expected with a sink attached. A message does not imply failure: the two line concatenation
  // warnings come with a true result.
  std::vector<std::string> messages;
  bool result;
};

std::string at(const char *what, int line)
{
  return std::string("ERROR: ") + what + "main.cfg' line " + std::to_string(line) + "\n";
}

TEST(KeyValueFile, ByteScan)
{
  const char *expectedEq = "Expected '=' at file '";
  const char *expectedValue = "Expected value after '=' at file '";
  const ScanRow rows[] = {
      {"a=1", "main.cfg", {{"a", "1"}}, {}, true},
      {"  a   =   x y  ", "main.cfg", {{"a", "x y"}}, {}, true},
      {"a = b = c", "main.cfg", {{"a", "b = c"}}, {}, true},
      {"a junk = 1", "main.cfg", {{"a", "1"}}, {}, true},
      {"a = x\ty", "main.cfg", {{"a", "xy"}}, {}, true},
      {"a = x y", "main.cfg", {{"a", "x y"}}, {}, true},
      {"a", "main.cfg", {}, {at(expectedEq, 1)}, false},
      {"a =", "main.cfg", {}, {at(expectedValue, 1)}, false},
      {"= x", "main.cfg", {}, {at(expectedEq, 1)}, false},
      {"a\nb = 2\nc =\nd = 4", "main.cfg", {{"b", "2"}, {"d", "4"}}, {at(expectedEq, 1), at(expectedValue, 3)}, false},
      {"; note\n\n   \t\na = b ; note", "main.cfg", {{"a", "b"}}, {}, true},
      {"a = b;c", "main.cfg", {{"a", "b;c"}}, {}, true},
      {"a = x \\\n  y\nb", "main.cfg", {{"a", "x   y"}}, {at(expectedEq, 3)}, false},
      {"a = x \\\r\n  y", "main.cfg", {{"a", "x   y"}}, {}, true},
      {"a = x \\ ; why\n  y", "main.cfg", {{"a", "x   y"}}, {}, true},
      {"a = x \\\ny",
       "main.cfg",
       {{"a", "x y"}},
       {at("The next line after the line concatenation symbol '\\' must be started with space. At file '", 2)},
       true},
      {"; c \\\n a = 1\nb = 2",
       "main.cfg",
       {{"b", "2"}},
       {at("Line concatenation inside comment. At file '", 1)},
       true},
      {"p = C:\\x", "main.cfg", {{"p", "C:\\x"}}, {}, true},
      {"p = x\\", "main.cfg", {{"p", "x\\"}}, {}, true},
      {"a\rb\rc = 1\rd", "main.cfg", {{"c", "1"}}, {at(expectedEq, 1), at(expectedEq, 1), at(expectedEq, 1)}, false},
      {"a = 1\r\nb = 2\r\n", "main.cfg", {{"a", "1"}, {"b", "2"}}, {}, true},
      {"\xEF\xBB\xBF"
       "a = 1",
       "main.cfg",
       {{"a", "1"}},
       {},
       true},
      {"k\xC3\xA9y = v\xC3\xA9w", "main.cfg", {{"k", "vw"}}, {}, true},
      {"a = 1\nb = 2\na = 3", "main.cfg", {{"a", "1"}, {"b", "2"}, {"a", "3"}}, {}, true},
      {"include extra",
       "",
       {},
       {"ERROR: File name must be passed to loadFromString() when you are using 'include'. At file '' line 1\n"},
       false},
      {"", "main.cfg", {}, {}, true},
  };
  // The second round has no sink: result and entries must be the same, with nothing recorded.
  for (bool withSink : {true, false})
    for (const ScanRow &r : rows)
    {
      // PrintToString escapes line breaks and control bytes, so a failing row stays readable in
      // the trace.
      SCOPED_TRACE(::testing::PrintToString(r.text));
      messages.clear();
      KeyValueFile f(withSink ? recordMessage : nullptr);
      EXPECT_EQ(f.loadFromString(r.text.c_str(), r.fileName), r.result);
      EXPECT_EQ(entriesOf(f), r.entries);
      EXPECT_EQ(messages, withSink ? r.messages : std::vector<std::string>());
    }

  messages.clear();
  KeyValueFile f(recordMessage);
  EXPECT_FALSE(f.loadFromString(nullptr, "main.cfg"));
  EXPECT_TRUE(messages.empty());
  // A null path fails without a message too: messages is not cleared again before the final
  // comparison, which allows only the big.cfg error.
  EXPECT_FALSE(f.loadFromFile(nullptr));

  // Texts of the refused size, shown with a lowered limit rather than a 2 GiB file.
  size_t saved = KeyValueFile::maxTextLength;
  // The limit is the first refused length: "a = 1234" has 8 bytes and fails, "a = 123" has 7 and
  // loads. The member is static, so it must be put back for later loads; the checks in between are
  // EXPECT, which lets the test reach that line.
  KeyValueFile::maxTextLength = 8;
  EXPECT_FALSE(f.loadFromString("a = 1234", "big.cfg"));
  EXPECT_TRUE(f.loadFromString("a = 123", "small.cfg"));
  KeyValueFile::maxTextLength = saved;
  EXPECT_EQ(messages, std::vector<std::string>{"ERROR: File 'big.cfg' is too large\n"});
}

TEST(KeyValueFile, Queries)
{
  messages.clear();
  KeyValueFile f(recordMessage);
  ASSERT_TRUE(f.loadFromString("a = yes please\nb = 0\nc = Yes\nd = 10\nw = x, y  z\nw = q\na = no", "main.cfg"));
  EXPECT_STREQ(f.firstValue("a"), "yes please");
  // Keys are case-sensitive.
  EXPECT_EQ(f.firstValue("A"), nullptr);
  // Key "a" appears twice, and the first entry decides, not the later "no". Text after the first
  // word does not spoil the value, yet "10" below is invalid although it starts with "1".
  EXPECT_TRUE(f.readBool("a"));
  EXPECT_FALSE(f.readBool("b"));
  // A missing key reads as false silently; an invalid value also reads as false, but with a
  // message.
  EXPECT_FALSE(f.readBool("missing"));
  EXPECT_TRUE(messages.empty());
  EXPECT_FALSE(f.readBool("c"));
  EXPECT_FALSE(f.readBool("d"));
  const std::string invalid =
      "ERROR: Invalid boolean value, expected yes,true,1 or no,false,0, at file 'main.cfg', key '";
  EXPECT_EQ(messages, (std::vector<std::string>{invalid + "c'\n", invalid + "d'\n"}));
  std::vector<std::string> words = {"kept"};
  // Words are gathered from both "w" entries and added behind what the vector holds. Only spaces
  // split, so "x," keeps its comma, and the double space yields no empty word.
  f.appendWords("w", words);
  EXPECT_EQ(words, (std::vector<std::string>{"kept", "x,", "y", "z", "q"}));
}

// A scratch folder with configuration files, removed with everything in it.
struct Scratch
{
  Scratch()
  {
    char tmpl[] = "/tmp/analyzerCfgXXXXXX";
    // mkdtemp replaces the X characters in place, so the template has to be a writable array and
    // not a literal.
    root = mkdtemp(tmpl);
    mkdir((root + "/cfg").c_str(), 0700);
  }
  // The order matters: rmdir removes only empty folders, so the files go first, then cfg, then the
  // root.
  ~Scratch()
  {
    for (const std::string &f : files) unlink(f.c_str());
    rmdir((root + "/cfg").c_str());
    rmdir(root.c_str());
  }
  // The name is relative to the scratch root, and its folder must exist already; cfg is the one
  // the constructor makes. The path is remembered for removal and returned for loading.
  std::string write(const std::string &name, const std::string &text)
  {
    std::string path = root + "/" + name;
    FILE *f = fopen(path.c_str(), "wb");
    EXPECT_NE(f, nullptr);
    fwrite(text.data(), 1, text.size(), f);
    fclose(f);
    files.push_back(path);
    return path;
  }
  std::string root;
  std::vector<std::string> files;
};

TEST(KeyValueFile, Includes)
{
  Scratch s;
  s.write("cfg/extra", "x = 1\n");
  // This is the file that "include a=b" opens: the '=' drops out of the name.
  s.write("cfg/ab", "y = 2\n");
  std::string main = s.write("cfg/main", "a = 0\ninclude extra\ninclude = extra\ninclude a=b\nz = 3\n");
  messages.clear();
  KeyValueFile f(recordMessage);
  EXPECT_TRUE(f.loadFromFile(main.c_str()));
  // Names resolve against the folder of the including file, and entries land at the place of the
  // include. Including a file twice is no error and repeats its entries.
  EXPECT_EQ(entriesOf(f), (Entries{{"a", "0"}, {"x", "1"}, {"x", "1"}, {"y", "2"}, {"z", "3"}}));
  EXPECT_TRUE(messages.empty());

  // "include" alone is a line without '='; an empty name fails as a file that cannot be opened.
  std::string lone = s.write("cfg/lone", "include\ninclude =\n");
  KeyValueFile g(recordMessage);
  EXPECT_FALSE(g.loadFromFile(lone.c_str()));
  EXPECT_EQ(messages, (std::vector<std::string>{"ERROR: Expected '=' at file '" + lone + "' line 1\n",
                                                "ERROR: Cannot open file '" + s.root + "/cfg/'\n"}));

  // A failed include takes none of its entries and fails every includer, each keeping its own good entries.
  s.write("cfg/bad", "x = 1\ny\n");
  s.write("cfg/middle", "m = 1\ninclude bad\nn = 2\n");
  std::string top = s.write("cfg/top", "t = 1\ninclude middle\nu = 2\n");
  messages.clear();
  KeyValueFile h(recordMessage);
  EXPECT_FALSE(h.loadFromFile(top.c_str()));
  EXPECT_EQ(entriesOf(h), (Entries{{"t", "1"}, {"u", "2"}}));
  EXPECT_EQ(messages, std::vector<std::string>{"ERROR: Expected '=' at file '" + s.root + "/cfg/bad' line 2\n"});

  KeyValueFile missing(recordMessage);
  messages.clear();
  EXPECT_FALSE(missing.loadFromFile((s.root + "/cfg/none").c_str()));
  EXPECT_EQ(messages, std::vector<std::string>{"ERROR: Cannot open file '" + s.root + "/cfg/none'\n"});
}

TEST(KeyValueFile, IncludeDepth)
{
  Scratch s;
  // Builds a chain in which c0 to c16 each include the next file. Starting at c0, c17 is the
  // seventeenth nested include and is refused; starting at c1, it is the sixteenth and loads.
  for (int i = 0; i < 17; i++) s.write("cfg/c" + std::to_string(i), "include c" + std::to_string(i + 1) + "\n");
  s.write("cfg/c17", "deep = 1\n");
  messages.clear();
  KeyValueFile f(recordMessage);
  EXPECT_FALSE(f.loadFromFile((s.root + "/cfg/c0").c_str()));
  // The message carries the name as written in the include line, not the resolved path.
  EXPECT_EQ(messages, std::vector<std::string>{"ERROR: Maximum include depth exceeded on file 'c17'\n"});
  EXPECT_TRUE(f.entries.empty());

  // Sixteen levels are fine.
  KeyValueFile g(recordMessage);
  EXPECT_TRUE(g.loadFromFile((s.root + "/cfg/c1").c_str()));
  EXPECT_EQ(entriesOf(g), (Entries{{"deep", "1"}}));
}

TEST(AnalyzerConfig, StartDefaultsAndLoading)
{
  EXPECT_TRUE(startState.empty);
  EXPECT_FALSE(startState.reportMissing);

  resetAnalyzerConfig();
  EXPECT_TRUE(function_forbidden.empty());
  EXPECT_EQ(format_function_name, (FunctionNameList{"prn", "print", "form", "fmt", "log", "dbg", "assert"}));
  EXPECT_EQ(function_should_return_something_prefix, (FunctionNameList{"get", "Get"}));
  EXPECT_EQ(function_must_be_called_from_root, FunctionNameList{"keepref"});
  EXPECT_EQ(function_can_return_null.back(), "require_optional");

  Scratch s;
  // Mixes keys that are applied with keys that are ignored. The list function_forbidden is fed by
  // the key forbidden_function, so "nope" must not show up; the keys format_function_name and
  // function_takes_boolean_lambda leave their defaults alone, and an unknown key is no failure.
  std::string cfg = s.write("cfg/lists", "forbidden_function = foo bar\nfunction_forbidden = nope\n"
                                         "function_can_return_null = a,b\nformat_function_name = myfmt\n"
                                         "function_takes_boolean_lambda = pick\nunknown_key = 1\n"
                                         "forbidden_function = baz\nreport_missing_modules = yes\n");
  EXPECT_TRUE(loadAnalyzerConfigFile(cfg.c_str()));
  EXPECT_EQ(function_forbidden, (FunctionNameList{"foo", "bar", "baz"}));
  // One word, since a comma does not separate names.
  EXPECT_EQ(function_can_return_null.back(), "a,b");
  EXPECT_EQ(format_function_name.size(), 7u);
  EXPECT_EQ(function_takes_boolean_lambda, (FunctionNameList{"findvalue", "findindex", "filter"}));
  EXPECT_TRUE(do_report_missing_modules);
  EXPECT_TRUE(loadAnalyzerConfigFile(cfg.c_str())); // loaded twice: appended twice
  EXPECT_EQ(function_forbidden, (FunctionNameList{"foo", "bar", "baz", "foo", "bar", "baz"}));

  // A reset keeps the switch; a file with one bad line applies nothing.
  resetAnalyzerConfig();
  EXPECT_TRUE(function_forbidden.empty());
  EXPECT_TRUE(do_report_missing_modules);
  // Both good lines would show if applied: "foo" in the list, and the switch going from on to off.
  std::string bad = s.write("cfg/bad", "forbidden_function = foo\nbroken\nreport_missing_modules = no\n");
  EXPECT_FALSE(loadAnalyzerConfigFile(bad.c_str()));
  EXPECT_TRUE(function_forbidden.empty());
  EXPECT_TRUE(do_report_missing_modules);
  EXPECT_FALSE(loadAnalyzerConfigFile((s.root + "/cfg/none").c_str()));

  // A configuration with load problems still applies what it holds.
  KeyValueFile partial;
  EXPECT_FALSE(partial.loadFromString("forbidden_function = kept\nbroken", "mem.cfg"));
  // Takes an already loaded object, so the failed load above does not stop it, unlike loading by
  // path.
  EXPECT_TRUE(sq_loadanalyzerconfigblk(partial));
  EXPECT_EQ(function_forbidden, FunctionNameList{"kept"});
  // Lists are appended to, but the switch is assigned on each load, so a configuration that does
  // not mention it turns it off.
  EXPECT_FALSE(do_report_missing_modules); // absent key: off
  sq_resetanalyzerconfig();
  EXPECT_TRUE(function_forbidden.empty());
}

TEST(AnalyzerConfig, MissingModulesSwitch)
{
  struct
  {
    // Null stands for a file without the key.
    const char *value;
    bool on;
    bool message;
  } rows[] = {
      {"yes", true, false},        {"true", true, false},   {"1", true, false},
      {"yes please", true, false}, {"no", false, false},    {"false", false, false},
      {"0", false, false},         {nullptr, false, false}, {"on", false, true},
  };
  for (const auto &r : rows)
  {
    resetAnalyzerConfig();
    // Starts from the opposite of the expected value, so a row passes only if loading really
    // writes the switch, including the row where the key is absent.
    do_report_missing_modules = !r.on;
    messages.clear();
    KeyValueFile f(recordMessage);
    std::string text = r.value ? std::string("report_missing_modules = ") + r.value : "other = 1";
    ASSERT_TRUE(f.loadFromString(text.c_str(), "switch.cfg"));
    EXPECT_TRUE(loadAnalyzerConfigFile(f));
    EXPECT_EQ(do_report_missing_modules, r.on) << text;
    EXPECT_EQ(messages.size(), r.message ? 1u : 0u) << text;
    if (r.message)
    {
      EXPECT_EQ(messages[0], "ERROR: Invalid boolean value, expected yes,true,1 or no,false,0, at file 'switch.cfg', "
                             "key 'report_missing_modules'\n");
    }
  }
  // Restores the default lists for later tests. The reset does not touch the switch, which the
  // last row has left off.
  resetAnalyzerConfig();
}

} // namespace
