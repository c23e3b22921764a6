// AppUpdater: the base of an updater of one application or plugin: version query with host fallback, the signed
// package download, and the file-by-file install of a zip package with backups and rollback.
#pragma once

#include <zenmo2/zeHttp.h>
#include <zenmo2/zePath.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

// Only https addresses are asked, and a package is handed on or installed only once its zip-pack signature has
// verified.
class AppUpdater : public IHttpCallback
{
public:
  // onAppUpdateError's code for a package whose signature doesn't verify.
  static constexpr int SIGN_ERROR = 1000;
  // onAppVersionError's code when the address to ask isn't https (libcurl's "unsupported protocol").
  static constexpr int INSECURE_ADDRESS_ERROR = 1;

  AppUpdater(const std::string &base_url, uint32_t retries);
  AppUpdater(const std::string &base_url, const std::vector<std::string> &fallback_hosts, uint32_t retries);

  bool onHttpStart(const std::string &url) override;
  void onHttpResponse(const std::string &url, const std::vector<char> &body) override;
  void onHttpError(const std::string &url, int code) override;
  void onHttpEnd(const std::string &url) override;
  void onHttpProgress(const std::string &url, int percent) override;
  bool onHttpHeaders(const std::string &url, const std::map<std::string, std::string> &headers) override;

  virtual std::string getAppId() const = 0;
  virtual std::string getAppVersion() const = 0;
  virtual bool appUpdateStopped() const = 0;
  virtual void onAppVersion(bool newVersion) = 0;
  virtual void onAppVersionError(int code) = 0;
  virtual void onAppUpdate(const std::vector<char> &package, const std::string &mime) = 0;
  virtual void onAppUpdateError(int code) = 0;
  // May refuse a file or change its target (which must stay inside the target folder).
  virtual bool canUpdateFile(ZePath &target) const;
  // May refuse a file or change its data.
  virtual bool canWriteFile(const ZePath &target, std::vector<char> &data) const;

  // Sends the version query from the base address (the fallback chain starts again).
  void checkAppVersion();
  // Sends the package request through the manifest-index fetch.
  void downloadUpdate();
  bool applyUpdate(const std::vector<char> &data, const std::string &mime, const ZePath &target,
                   const ZePath &temp) const;
  // Verifies the package's signature, checks every entry, then installs: each file written beside its target,
  // flushed and renamed over it, the old one moved into ".obsolete" first; on any failure every replaced file is
  // put back and every created file and folder removed.
  bool applyZipUpdate(const std::vector<char> &data, const ZePath &target, const ZePath &temp) const;

  uint32_t downloadRetries;
  bool versionRequest = true;
  bool useFallback = false;
  std::string mimeType;
  std::string baseUrl;
  std::vector<std::string> fallbackHosts;
  size_t fallbackIndex = 0;
  // Settings: the last address of the chain ("https://host-or-ip", empty for none) and the package limits.
  std::string fallbackAddress;
  uint64_t maxFileSize = uint64_t(256) << 20;
  uint64_t maxPackageSize = uint64_t(1) << 30;

private:
  // The version query at the current place of the fallback chain.
  void sendVersionQuery();
};
