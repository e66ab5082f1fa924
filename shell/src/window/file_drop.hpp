#pragma once

#include <gtk/gtk.h>

namespace tavro {

// Drags that carry files are taken by the shell: the drop is reported as
// handled, so the web engine neither opens the files nor hands them to the
// page. Other drags reach the page as usual.
void takeFileDrops(GtkWidget* webView);

} // namespace tavro
