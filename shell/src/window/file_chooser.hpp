#pragma once

#include <chrono>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

namespace tavro {

// Answers the page's file inputs with the shell's own chooser, a modal
// dialog of the window. While it is open the window's page is told, from a
// script world of the shell's own (app page only), that its window's blur is
// this chooser and for how long that holds; and when the person leaves the
// window and its chooser both, or minimises the window, that they left.
void chooseFilesInShell(GtkWindow* window, WebKitWebView* webView);

#if TAVRO_TEST_CONTROL
// Test builds only: how long the page stays open behind the chooser, so that
// a test need not wait the full time.
void setChooserHoldForTests(std::chrono::milliseconds hold);
#endif

} // namespace tavro
