// linux_get_resolutions over outputs that Xvfb cannot offer: this program defines the four XRandR calls it makes,
// which take precedence over libXrandr's. While a test arms them they answer from a fixed screen; otherwise they
// forward to libXrandr, so that GTK's own start-up sees the real server.
#include "appWnd/linuxDesktop.h"
#include "uiHost.h"

#include <gtest/gtest.h>

#include <X11/extensions/Xrandr.h>
#include <dlfcn.h>

#include <iterator>

namespace
{
// Two ids of one size (800x600), a mode only a disconnected output offers (1280x720) and one nobody offers.
XRRModeInfo fakeModes[6];
RROutput fakeOutputIds[] = {11, 12, 13, 14};
RRMode connectedA[] = {1, 2}, connectedB[] = {3, 2}, disconnected[] = {4, 5};
XRRScreenResources fakeScreen;
XRROutputInfo fakeOutputs[4];

bool armed = false;
int screenGets = 0, screenFrees = 0, outputGets = 0, outputFrees = 0;

void arm()
{
  const struct
  {
    RRMode id;
    unsigned width, height;
  } modes[] = {{1, 800, 600}, {2, 1024, 768}, {3, 800, 600}, {4, 1280, 720}, {5, 640, 480}, {6, 1920, 1080}};
  for (size_t i = 0; i < std::size(modes); i++)
  {
    fakeModes[i] = XRRModeInfo{};
    fakeModes[i].id = modes[i].id;
    fakeModes[i].width = modes[i].width;
    fakeModes[i].height = modes[i].height;
  }
  fakeScreen = XRRScreenResources{};
  fakeScreen.noutput = int(std::size(fakeOutputIds));
  fakeScreen.outputs = fakeOutputIds;
  fakeScreen.nmode = int(std::size(fakeModes));
  fakeScreen.modes = fakeModes;
  const struct
  {
    Connection connection;
    RRMode *modes;
    int nmode;
  } outputs[] = {{RR_Connected, connectedA, 2},
                 {RR_Connected, connectedB, 2},
                 {RR_Disconnected, disconnected, 2},
                 {RR_Connected, nullptr, 0}};
  for (size_t i = 0; i < std::size(outputs); i++)
  {
    fakeOutputs[i] = XRROutputInfo{};
    fakeOutputs[i].connection = outputs[i].connection;
    fakeOutputs[i].modes = outputs[i].modes;
    fakeOutputs[i].nmode = outputs[i].nmode;
  }
  screenGets = screenFrees = outputGets = outputFrees = 0;
  armed = true;
}

template <class F> F real(const char *name)
{
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}
} // namespace

extern "C" XRRScreenResources *XRRGetScreenResources(Display *dpy, Window window)
{
  if (!armed) return real<XRRScreenResources *(*)(Display *, Window)>("XRRGetScreenResources")(dpy, window);
  screenGets++;
  return &fakeScreen;
}

extern "C" void XRRFreeScreenResources(XRRScreenResources *resources)
{
  if (resources != &fakeScreen) return real<void (*)(XRRScreenResources *)>("XRRFreeScreenResources")(resources);
  screenFrees++;
}

extern "C" XRROutputInfo *XRRGetOutputInfo(Display *dpy, XRRScreenResources *resources, RROutput output)
{
  if (resources != &fakeScreen)
    return real<XRROutputInfo *(*)(Display *, XRRScreenResources *, RROutput)>("XRRGetOutputInfo")(dpy, resources,
                                                                                                   output);
  outputGets++;
  for (size_t i = 0; i < std::size(fakeOutputIds); i++)
    if (fakeOutputIds[i] == output) return &fakeOutputs[i];
  return nullptr;
}

extern "C" void XRRFreeOutputInfo(XRROutputInfo *info)
{
  if (info < fakeOutputs || info >= std::end(fakeOutputs))
    return real<void (*)(XRROutputInfo *)>("XRRFreeOutputInfo")(info);
  outputFrees++;
}

// Two outputs offering the same size, a disconnected one and one without modes give each offered size once, and
// every record asked for is freed.
TEST(Resolutions, EachSizeOnce)
{
  // The test host, which brings the X server that linux_get_resolutions opens.
  ASSERT_NE(UiHost::api, nullptr);
  arm();
  std::set<std::pair<int, int>> sizes;
  linux_get_resolutions(sizes);
  armed = false;
  EXPECT_EQ(sizes, (std::set<std::pair<int, int>>{{640, 480}, {800, 600}, {1024, 768}, {1280, 720}}));
  EXPECT_EQ(screenGets, 1);
  EXPECT_EQ(screenFrees, 1);
  EXPECT_EQ(outputGets, 4);
  EXPECT_EQ(outputFrees, 4);
}
