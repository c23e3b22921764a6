// The Steam client library's exports and the two interfaces the overlay glue calls, by virtual-table slot.
//
// The interfaces are C++ objects whose first word points at their table of methods; a method takes the object
// as its first argument. The slot positions below are the only place they are fixed: the glue and the tests'
// stand-in library both use them, and they must be checked against the real client library before the launcher
// is shipped under Steam.
#pragma once

#include <cstdint>

namespace steam
{
typedef int32_t HSteamPipe;

// Position values of SetOverlayNotificationPosition.
constexpr int32_t POSITION_TOP_RIGHT = 1;

// Interface versions asked for.
constexpr const char *CLIENT_VERSION = "SteamClient020";
constexpr const char *UTILS_VERSION = "SteamUtils010";

// Slots of the client interface ("SteamClient020").
constexpr int CLIENT_GET_ISTEAMUTILS = 9;
// Slots of the utilities interface ("SteamUtils010").
constexpr int UTILS_SET_OVERLAY_NOTIFICATION_POSITION = 9;
constexpr int UTILS_BOVERLAY_NEEDS_PRESENT = 17;
// Slots each table holds at least.
constexpr int CLIENT_SLOTS = CLIENT_GET_ISTEAMUTILS + 1;
constexpr int UTILS_SLOTS = UTILS_BOVERLAY_NEEDS_PRESENT + 1;

// The methods' types: the object first, then the method's own arguments.
typedef void *(*GetISteamUtilsFn)(void *client, HSteamPipe pipe, const char *version);
typedef void (*SetOverlayNotificationPositionFn)(void *utils, int32_t position);
typedef bool (*BOverlayNeedsPresentFn)(void *utils);

// An interface object as the library hands it out.
struct Interface
{
  void *const *methods;
};

// The method in `slot` of the object's table.
template <typename Fn> Fn method(void *object, int slot)
{
  return reinterpret_cast<Fn>(static_cast<Interface *>(object)->methods[slot]);
}

// The library's exported functions.
typedef bool (*SteamAPI_InitFn)();
typedef void (*SteamAPI_ShutdownFn)();
typedef void *(*SteamUtilsFn)();
typedef void *(*SteamInternal_CreateInterfaceFn)(const char *version);
typedef HSteamPipe (*SteamAPI_GetHSteamPipeFn)();
} // namespace steam
