// Stand-in of the downloader object, until the downloader's own object is built: it records each call in the log
// and downloads nothing. Test builds can make its release take a while (SKYDECK_TEST_RELEASE_MS).
#pragma once

class IZenmo2Downloader
{
public:
  virtual void setTrackerExchange(bool on) = 0;
  virtual void enableStatsd() = 0;
  // Stops and releases the downloader.
  virtual void free() = 0;

protected:
  ~IZenmo2Downloader() = default;
};

// The process's one downloader.
IZenmo2Downloader *zenmo2_create_downloader();
