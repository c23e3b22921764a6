// The speed peer of uiengine_firstframe_bench: WebKitGTK 4.1 shows the page file given and prints the monotonic
// microseconds of its first frame drawn after the load finished.
#include <gtk/gtk.h>
#include <stdio.h>
#include <webkit2/webkit2.h>

// Loads the HTML text of the file named in argv[1] into a WebKit view and prints one monotonic
// timestamp. The load signal sets this flag, and the view's draw handler, connected to run after
// the default drawing, passes over frames until the flag is set, then prints and ends the main
// loop. Both handlers run in the main loop's thread, so the flag needs no lock.
static bool loaded;

int main(int argc, char **argv)
{
  gchar *html = nullptr;
  if (argc != 2 || !g_file_get_contents(argv[1], &html, nullptr, nullptr)) return 1;
  gtk_init(nullptr, nullptr);
  GtkWidget *win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(win), 1000, 700);
  GtkWidget *view = webkit_web_view_new();
  gtk_container_add(GTK_CONTAINER(win), view);
  g_signal_connect(view, "load-changed",
                   G_CALLBACK(+[](WebKitWebView *, WebKitLoadEvent e, gpointer)
                              {
                                if (e == WEBKIT_LOAD_FINISHED) loaded = true;
                              }),
                   nullptr);
  g_signal_connect_after(view, "draw",
                         G_CALLBACK(+[](GtkWidget *, cairo_t *, gpointer) -> gboolean
                                    {
                                      if (!loaded) return FALSE;
                                      printf("%lld\n", (long long)g_get_monotonic_time());
                                      fflush(stdout);
                                      gtk_main_quit();
                                      return FALSE;
                                    }),
                         nullptr);
  webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), html, nullptr);
  gtk_widget_show_all(win);
  // Bounds the run at 20 s when no frame follows the load; main then still returns 0, with no line
  // printed.
  g_timeout_add_seconds(
      20,
      [](gpointer) -> gboolean
      {
        gtk_main_quit();
        return G_SOURCE_REMOVE;
      },
      nullptr);
  gtk_main();
  g_free(html);
  return 0;
}
