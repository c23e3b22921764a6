// The one seam in front of the modal confirmation dialogs: GTK, started once and checked, or a test's answers.
#pragma once

// Responses, as GTK numbers them; Delete is the plugin dialog's own third button.
enum
{
  CONFIRM_YES = -8,
  CONFIRM_NO = -9,
  CONFIRM_DELETE = 10001,
};

enum class ConfirmKind
{
  Warning,
  Information,
};

// Shows `text` as it is (never as a format) with Yes and No, and Delete when `withDelete`; No is the default
// button. Returns the response; closing the window, no display, or GTK failing to start all answer No.
typedef int (*confirm_dialog_t)(ConfirmKind kind, const char *text, bool withDelete);

// The dialog in use; the GTK dialog unless a test has replaced it.
int confirm_dialog(ConfirmKind kind, const char *text, bool withDelete);
// Replaces the dialog (null restores GTK's); returns the previous one.
confirm_dialog_t set_confirm_dialog(confirm_dialog_t dialog);
// The GTK dialog on the calling thread, GTK started on the first call with the process's arguments.
int gtk_confirm_dialog(ConfirmKind kind, const char *text, bool withDelete);
