// The platform patch of the settings loader: which patch files it tries for a settings file, apart for testing.
#pragma once

// The patch names tried for the settings file, at most two, in order: the console model's ("settings.ps4Pro.patch",
// model 2, 5, 7 or 9) when it has one, then the platform's ("settings.linux64.patch"). A platform id made of
// anything but ASCII letters, digits and '_' is refused with a message and the default id used. Returns the count.
int settings_patch_candidates(const char *settings_fname, const char *platform_id, int console_model,
                              char (&out)[2][516]);
