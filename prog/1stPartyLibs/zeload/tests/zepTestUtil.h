// Helpers of the manifest tests: manifests from the writer script, the reader's log lines, model comparison.
#pragma once

#include <zeload/zedZep.h>

#include <kor_testSupport.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

// Writes the manifest that `description` (JSON) describes to `path` and returns the model JSON the writer expects.
std::string write_zep(const std::string &description, const std::string &path, const std::string &gameDir = "");
// The reader's log lines among LogCapture pieces, without line ends, line-end pieces and the timing line.
std::vector<std::string> reader_lines(const std::vector<std::string> &pieces);
// Checks every field of the model that the writer's JSON lists (info by its SHA-1).
void expect_model(const ZedZep &zep, const std::string &expectedJson);
// Checks that two models are equal in every field but the info bytes.
void expect_same_model(const ZedZep &a, const ZedZep &b);
// Checks that the in-place reader and the value-tree reader agree on `bytes` (result, model and log lines).
void expect_readers_agree(const std::vector<char> &bytes, unsigned flags);
std::vector<char> bytes_of(const std::string &text);
