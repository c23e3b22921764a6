// Helpers of the launcher support tests.
#include "launcherTestUtil.h"

#include "zipSign.h"

#include <gtest/gtest.h>

#include <util/kor_safeArg.h>

namespace
{
// Guards `captured`, which all LogCapture objects share: onLog appends under it and lines() copies
// under it, so logging from several threads can't disturb a reader.
std::mutex linesLock;
std::vector<std::string> captured;

// The callback signature carries no object pointer, so the text has to go to the file-level vector
// instead of into a LogCapture.
int onLog(int, const char *fmt, const void *args, int count, const char *, int)
{
  char buf[4096];
  // With a negative count, `fmt` is stored as finished text; passing it through "%s" keeps its
  // percent signs literal.
  if (count >= 0)
    KorvoSafeArg::mixed_print_fmt(buf, sizeof(buf), fmt, args, count);
  else
    snprintf(buf, sizeof(buf), "%s", fmt);
  std::lock_guard<std::mutex> g(linesLock);
  captured.push_back(buf);
  return 0;
}

std::string hex(const std::vector<char> &bytes)
{
  static const char digits[] = "0123456789abcdef";
  std::string s;
  for (char c : bytes)
  {
    // The cast matters where char is signed: byte 0xe9 would be a negative index without it. Here
    // it gives 'e', then '9'.
    s += digits[(unsigned char)c >> 4];
    s += digits[(unsigned char)c & 15];
  }
  return s;
}
} // namespace

LogCapture::LogCapture()
{
  // Clearing comes before the callback is installed, so no line of the new capture is lost. A
  // second capture also empties what an earlier one had collected.
  std::lock_guard<std::mutex> g(linesLock);
  captured.clear();
  prev = debug_set_log_callback(&onLog);
}

// Puts back the callback found at construction, so nested captures have to end in reverse order.
LogCapture::~LogCapture()
{
  debug_set_log_callback(prev);
}

std::vector<std::string> LogCapture::lines() const
{
  // Returns a copy made under the lock; has(), count() and all() walk that snapshot while logging
  // may go on.
  std::lock_guard<std::mutex> g(linesLock);
  return captured;
}

bool LogCapture::has(const std::string &text) const
{
  for (const std::string &l : lines())
    if (l == text) return true;
  return false;
}

size_t LogCapture::count(const std::string &part) const
{
  size_t n = 0;
  // Counts lines, not occurrences: a line holding `part` twice adds one, and an empty `part`
  // matches every line.
  for (const std::string &l : lines())
    if (l.find(part) != std::string::npos) n++;
  return n;
}

std::string LogCapture::all() const
{
  std::string s;
  for (const std::string &l : lines()) s += l + "\n";
  return s;
}

std::string test_private_key()
{
  // Gives the path of the key file, not its contents.
  return file_exists(KOR_ZIPSIGN_TEST_KEY) ? KOR_ZIPSIGN_TEST_KEY : "";
}

std::string write_public_key(const TempDir &dir)
{
  return dir.write("pub.pem", std::string(zipsign_public_key) + "\n");
}

std::string python_signer()
{
  // sign() itself needs only subprocess; base64, struct and sys are imported for the code that
  // sign_zip appends.
  return "import base64, subprocess, sys, zipfile, io, struct\n"
         "def sign(data):\n"
         "    return subprocess.run(['openssl', 'dgst', '-sha256', '-sign', " +
         std::string("'") + KOR_ZIPSIGN_TEST_KEY + "'], input=data, capture_output=True, check=True).stdout\n";
}

std::vector<char> make_zip(const std::vector<std::pair<std::string, std::string>> &files, bool deflate,
                           const std::string &comment)
{
  std::string script = "import sys, zipfile, io\n"
                       "data = sys.stdin.buffer.read()\n"
                       "out = io.BytesIO()\n"
                       "z = zipfile.ZipFile(out, 'w', zipfile.ZIP_DEFLATED if " +
                       std::string(deflate ? "True" : "False") +
                       " else zipfile.ZIP_STORED)\n"
                       "pos = 0\n"
                       "for name, size in zip(sys.argv[1::2], sys.argv[2::2]):\n"
                       "    z.writestr(zipfile.ZipInfo(name), data[pos:pos + int(size)])\n"
                       "    pos += int(size)\n"
                       "z.comment = bytes.fromhex('" +
                       hex(std::vector<char>(comment.begin(), comment.end())) +
                       "')\n"
                       "z.close()\n"
                       "sys.stdout.buffer.write(out.getvalue())\n";
  // Contents travel joined on stdin, and the arguments say where to cut: ("a", "xy") and ("b",
  // "z") become input "xyz" and arguments a 2 b 1.
  std::string input, args;
  for (const auto &f : files)
  {
    input += f.second;
    args += " " + shell_quote(f.first) + " " + std::to_string(f.second.size());
  }
  TempDir dir;
  std::string py = dir.write("mk.py", script);
  std::string out = run_with_input(std::string(SYSTEM_PYTHON) + " " + py + args, input);
  return std::vector<char>(out.begin(), out.end());
}

std::vector<char> sign_zip(const std::vector<char> &zip)
{
  // The signed range ends before the comment-length field of the last end record.
  std::string script = python_signer() + "data = sys.stdin.buffer.read()\n"
                                         "p = data.rfind(b'PK\\x05\\x06')\n"
                                         "head = data[:p + 20]\n"
                                         "c = b'zipsign:' + base64.b64encode(sign(head))\n"
                                         "sys.stdout.buffer.write(head + struct.pack('<H', len(c)) + c)\n";
  // The script keeps everything up to 20 bytes into the end record, then writes a new
  // little-endian length and comment. With the record at offset 100, bytes 0 to 119 are signed.
  std::string out = run_python(script, std::string(zip.begin(), zip.end()));
  return std::vector<char>(out.begin(), out.end());
}
