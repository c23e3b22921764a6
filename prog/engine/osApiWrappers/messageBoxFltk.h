// The entry point of the FLTK message-box module.
#pragma once

// The name messageBox.cpp looks the entry point up by.
#define KOR_FLTK_MESSAGE_BOX_ENTRY "kor_fltk_message_box"

// Shows `text` under `caption` with up to three buttons (null labels are left out) and returns the index of the
// pressed one, 0 when the dialog is closed; -1 without a display to show it on. One call at a time.
extern "C" int kor_fltk_message_box(const char *text, const char *caption, const char *const label[3]);
typedef int (*kor_fltk_message_box_t)(const char *text, const char *caption, const char *const label[3]);

// Whether the module file at the absolute path, and every folder above it, can have been written only by this user
// or the superuser: owned by one of them and writable by nobody else, a sticky folder such as /tmp excepted; the
// path as written and the file its links lead to must both pass.
bool kor_module_path_trusted(const char *path);
