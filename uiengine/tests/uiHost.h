// A fixture host for the UI engine tests: its own X server, the library loaded as the launcher loads it, and a
// load-data callback that answers from a map.
#pragma once

#include "api.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

// An Xvfb of this test process on a display number of its own (-noreset), stopped with its process group when the
// process ends.
class XServer
{
public:
  XServer();
  ~XServer();
  bool ok() const { return display >= 0 && pid > 0; }

private:
  int pid = -1;
  int display = -1;
};

// The host: one window, the answers to resource requests, and helpers over the table.
class UiHost : public ::testing::Test
{
public:
  static UiEngineApi *api;
  static UiStandInTest *hook;

protected:
  void SetUp() override;
  void TearDown() override;

  // Loads the page and waits until nothing is pending.
  void load(const std::string &html);
  bool idle() { return hook->idle(wnd, 10000); }
  HELEMENT root();
  // The first match of the selector under the root (or under `under`), or null.
  HELEMENT find(const char *selector, HELEMENT under = nullptr);
  // The ids of every match in order ("-" for an element without one).
  std::vector<std::string> ids(const char *selector, HELEMENT under = nullptr);
  std::string dump(const char *selector = nullptr) { return hook->dump(wnd, selector); }
  std::string attr(HELEMENT he, const char *name);
  std::string style(HELEMENT he, const char *name);
  RECT box(HELEMENT he);

  HWINDOW wnd = nullptr;
  // The window's size, set before SetUp.
  int windowWidth = 400, windowHeight = 300;
  // Answers: bytes given during the callback, URIs discarded, URIs left for later.
  std::map<std::string, std::string> files;
  std::set<std::string> discard;
  std::vector<std::string> requested;
  // Behaviours the host attaches on notification 4, by name, and every name asked for (element id: name).
  std::map<std::string, sciter::event_handler *> behaviors;
  std::vector<std::string> behaviorAsks;

private:
  static uint32_t notify(SCITER_CALLBACK_NOTIFICATION *pns, void *param);
};

// Compares a picture to an expected one with ImageMagick (`compare -metric AE -fuzz 5%`); the differing pixel count,
// or -1 when compare could not run.
long differingPixels(const std::string &actual, const std::string &expected);

std::string utf8(const char16_t *s, uint32_t n);
// A PNG of w x h filled with one colour.
std::string solidPng(int w, int h, double r, double g, double b);
std::u16string utf16(const std::string &s);
