// Manifests with named sections for the zip-section tests: the archives made by Debian's zip, the manifest
// bencoded by the manifest writer (python3).
#pragma once

#include <kor_testSupport.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <string>

// Zips each section's files (name -> content) with `zip` and writes dir/game.zep with one file and the archives
// as its sections; returns the manifest's path.
inline std::string write_zep_with_sections(const TempDir &dir,
                                           const std::map<std::string, std::map<std::string, std::string>> &sections)
{
  std::string json = R"({"project": "game", "files": [{"path": "a.txt", "content": "alpha"}], "sections": {)";
  const char *comma = "";
  for (const auto &[name, files] : sections)
  {
    const std::string tree = dir / ("zip_" + name);
    for (const auto &[path, content] : files) write_file(tree + "/" + path, content);
    int status = -1;
    run_command("cd " + shell_quote(tree) + " && zip -q -r -D -X ../" + name + ".zip .", &status);
    EXPECT_EQ(status, 0) << name;
    std::string hex;
    for (unsigned char c : read_file(dir / (name + ".zip")))
    {
      char pair[3];
      snprintf(pair, sizeof pair, "%02x", c);
      hex += pair;
    }
    json += comma + ("\"" + name + "\": \"hex:" + hex + "\"");
    comma = ", ";
  }
  json += "}}";
  const std::string zep = dir / "game.zep";
  int status = -1;
  run_with_input(std::string(SYSTEM_PYTHON) + " " ZEP_WRITER " " + shell_quote(zep) + " --no-model", json, &status);
  EXPECT_EQ(status, 0);
  return zep;
}
