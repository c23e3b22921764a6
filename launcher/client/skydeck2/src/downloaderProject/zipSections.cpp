// The manifest's zip sections: registered per name by the scripts, mounted into the file manager and announced.
#include "downloaderProject.h"

#include <fileManager.h>

#include <debug/kor_log.h>
#include <osApiWrappers/kor_threadId.h>
#include <tarsel/sqEventBus/sqEventBus.h>
#include <util/kor_delayedAction.h>
#include <zeload/zedZep.h>
#include <zenmo2/zeEvent.h>
#include <zenmo2/zeFs.h>

namespace
{
// The hand-over of a worker's walk: the main loop runs it unless the worker gave up first.
struct ZipSectionsWalk
{
  const DownloaderProject *project;
  ZeEvent done;
  std::atomic<bool> abandoned{false};
};

class ZipSectionsAction final : public DelayedAction
{
public:
  ZipSectionsAction(std::shared_ptr<ZipSectionsWalk> walk, void (*run)(const DownloaderProject *))
      : walk(std::move(walk)), run(run)
  {
  }
  void performAction() override
  {
    if (!walk->abandoned) run(walk->project);
    walk->done.set();
  }

private:
  std::shared_ptr<ZipSectionsWalk> walk;
  void (*run)(const DownloaderProject *);
};

Json::Value section_payload(bool mounted, const FileManager::Keys &files)
{
  Json::Value payload(Json::objectValue);
  payload["mounted"] = mounted;
  Json::Value &list = payload["files"] = Json::Value(Json::arrayValue);
  for (const ZePath &path : files) list.append(path.str());
  return payload;
}
} // namespace

void DownloaderProject::addZepSectionHolder(const std::string &section, const std::string &mountPrefix,
                                            const Sqrat::Object &handler, bool checkSignature)
{
  auto entry = std::make_unique<ZepSectionZip>();
  entry->mountPrefix = mountPrefix;
  entry->checkSignature = checkSignature;
  entry->handler.reset(handler, handler.GetType() != OT_CLOSURE);
  // The earlier registration's holder drops its queued callbacks as it goes.
  zipSections[section] = std::move(entry);
}

bool DownloaderProject::zepExist() const
{
  return project && ZeFs::fileExists(ZePath(std::string(project->getZepPath())));
}

bool DownloaderProject::tryHandleZipSections() const
{
  if (zipSections.empty() || !zepExist()) return false;
  handleZipSections();
  return true;
}

void DownloaderProject::handleZipSections(const ZeEvent *stop) const
{
  if (is_main_thread())
  {
    mountZipSections();
    return;
  }
  // The sections and the file manager belong to the main thread; the worker waits for the walk there.
  auto walk = std::make_shared<ZipSectionsWalk>();
  walk->project = this;
  add_delayed_action(new ZipSectionsAction(walk, [](const DownloaderProject *p) { p->mountZipSections(); }),
                     "zipSections");
  while (!walk->done.wait(50))
    if (stop && stop->check())
    {
      walk->abandoned = true;
      return;
    }
}

void DownloaderProject::mountZipSections() const
{
  if (zipSections.empty() || !project || !file_manager) return;
  ZedZep zep;
  if (!zed_parse_zep(ZePath(std::string(project->getZepPath())), zep, ZED_ZEP_SECTIONS)) return;
  for (const auto &[name, section] : zipSections)
  {
    FileManager::Keys added;
    const auto found = zep.sections.find(name); // ordered by byte order: a binary search
    const bool mounted =
        found != zep.sections.end() &&
        file_manager->addZipBuf(section->mountPrefix.c_str(), found->second, added, section->checkSignature);
    const Sqrat::Object *handler = section->handler.get();
    if (handler && handler->GetType() == OT_STRING)
    {
      const HSQOBJECT &event = handler->GetObject();
      sqeventbus::send_event(sq_objtostring(&event), section_payload(mounted, mounted ? added : FileManager::Keys()),
                             "native");
      continue;
    }
    if (handler) (new ScriptCbCalleeBool(handler, mounted, true))->queue();
  }
}
