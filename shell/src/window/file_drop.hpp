#pragma once

#include <gtk/gtk.h>

namespace tavro {

// Drags that carry local files (file: addresses) are taken by the shell:
// the drop is reported as handled, so the web engine neither opens the files
// nor hands them to the page. Other drags, links from a browser among them,
// reach the page as usual.
void takeFileDrops(GtkWidget* webView);

} // namespace tavro
