// Modal GTK confirmation dialogs behind one seam; GTK is started once, and a failed start answers No.
#include "confirmDialog.h"

#include <debug/kor_log.h>
#include <startup/kor_argv.h>

#include <atomic>
#include <gtk/gtk.h>
#include <mutex>
#include <vector>

namespace
{
std::atomic<confirm_dialog_t> dialog{nullptr};

bool gtkStarted()
{
  static std::once_flag once;
  static bool started = false;
  std::call_once(once,
                 []
                 {
                   // GTK may reorder the vector it is given, so it gets a copy of the process's arguments.
                   std::vector<char *> args;
                   if (kgs_argv) args.assign(kgs_argv, kgs_argv + kgs_argc);
                   args.push_back(nullptr);
                   int argc = int(args.size()) - 1;
                   char **argv = args.data();
                   started = gtk_init_check(&argc, &argv);
                   if (!started) logdbg("Couldn't start GTK for a confirmation dialog, answering No");
                 });
  return started;
}
} // namespace

int gtk_confirm_dialog(ConfirmKind kind, const char *text, bool withDelete)
{
  if (!gtkStarted()) return CONFIRM_NO;
  GtkMessageType type = kind == ConfirmKind::Warning ? GTK_MESSAGE_WARNING : GTK_MESSAGE_INFO;
  GtkWidget *box = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, type, GTK_BUTTONS_YES_NO, "%s", text);
  if (!box) return CONFIRM_NO;
  if (withDelete) gtk_dialog_add_button(GTK_DIALOG(box), "Delete", CONFIRM_DELETE);
  gtk_dialog_set_default_response(GTK_DIALOG(box), GTK_RESPONSE_NO);
  int response = gtk_dialog_run(GTK_DIALOG(box));
  gtk_widget_destroy(box);
  while (gtk_events_pending()) gtk_main_iteration();
  // Only the buttons count: a closed window or any other end of the dialog is No.
  return response == CONFIRM_YES || (withDelete && response == CONFIRM_DELETE) ? response : CONFIRM_NO;
}

int confirm_dialog(ConfirmKind kind, const char *text, bool withDelete)
{
  confirm_dialog_t d = dialog.load();
  return (d ? d : gtk_confirm_dialog)(kind, text, withDelete);
}

confirm_dialog_t set_confirm_dialog(confirm_dialog_t d)
{
  return dialog.exchange(d);
}
