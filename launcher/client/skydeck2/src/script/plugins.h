// Plugin packs with their update job, developer folder mounts and manifest zip-section handlers.
//
// A plugin is a zip pack "launcher_plug/ID.zip" beside the executable. mountPlugin may mount the local pack at
// once; its job ("Launcher plugin updater", in running_threads) asks the launcher services for the plugin's
// version, stores a new signed pack, mounts the current one and reports the mount mode once, to a script function
// through the callback queue or as an event-bus event. Nothing is reported once scriptStoppedEvt is set.
#pragma once

#include <fileManager.h>

#include <sqrat.h>

#include <string>

// Sends the mount event `name` with the payload {"mode": mode, "files": [paths in byte order] or null}, source
// "native". Any thread: off the main thread through a delayed action that also pumps the machine's events and
// deferred updates; on it at once, followed by act_script.
void sendMountEvent(const std::string &name, int mode, const FileManager::Keys &files);
// "launcher_plug/ID.zip" beside the executable, the folder made when missing; empty when it can't be made.
ZePath plugin_pack_path(const std::string &pluginId);
// Whether the id can name a pack: letters, digits, ".", "-" and "_", not starting with ".".
bool plugin_id_valid(const char *pluginId);

namespace api
{
// mountPlugin(prefix, id, mountNow, callback): callback is a function (called with the mode) or an event name.
void mountPlugin(const char *prefix, const char *pluginId, bool mountNow, const Sqrat::Object &callback);
// Mounts a real folder under the mount point; only with "devmount", after the user confirms.
bool mountDir(const char *mountPoint, const char *folder);
// Registers the handler (function or event name) of a zip section of the project's manifest.
void zepSectionZipHandler(const char *folder, const char *project, const char *section, const char *prefix,
                          const Sqrat::Object &handler, bool checkSignature);
// Mounts and reports every registered section of the project's manifest; false without handlers or manifest.
bool zepHandleZipSection(const char *folder, const char *project);
} // namespace api
