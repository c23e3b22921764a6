// Helpers of the localization tests: captured log lines, scratch files and a receiver that records what it gets.
#pragma once

#include <localization/kor_locTable.h>

#include <kor_testSupport.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

// Collects every log line as "<level>: <text>" while it lives; the lines are not written.
class LogCapture
{
public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture &) = delete;
  LogCapture &operator=(const LogCapture &) = delete;

  void add(std::string line) { captured.push_back(std::move(line)); }
  const std::vector<std::string> &lines() const { return captured; }
  // How many lines contain the text.
  int count(const std::string &text) const;
  std::string all() const;

private:
  std::vector<std::string> captured;
};

// Records keys in the order of first appearance and the last value of each (key, language).
class Recorder final : public ICsvParserCB
{
public:
  std::vector<std::string> keys;
  std::map<std::pair<std::string, int>, std::string> values;
  int deliveries = 0;
  int reserved = -1000;

  void allocateColumns(int) override {}
  int getCount(bool) override { return int(keys.size()); }
  char *addKey(int, int len) override { return block(len); }
  int getKey(const char *key, bool) override;
  void onKeyProcessed(int, char *data, bool) override { keys.push_back(data); }
  char *addValue(int id, int size, int lang_idx) override;
  void onValueProcessed(int id, char *data) override;
  void reserve(int rows) override { reserved = rows; }

  // "key=value" pairs of one language in key order, joined by "|"; keys without a value show as "key".
  std::string dump(int lang_idx = -1) const;

private:
  char *block(int len);
  std::vector<std::unique_ptr<char[]>> blocks;
  int pendingLang = -1;
};
