#pragma once

#include "passkey/core/secret.hpp"

#include <gtk/gtk.h>
#include <string>

namespace tavro::passkey {

// The pieces the passkey dialogs are made of.

GtkWidget* wrappedLabel(const std::string& text);
GtkWidget* headingLabel(const std::string& text);
// A hidden entry for a PIN; Enter confirms the dialog.
GtkWidget* pinEntry();
// The caption of a field, with its mnemonic. The mnemonic label is the
// field's "labelled by" relation; the name is set as well, since screen
// readers ask a password field for its name.
GtkWidget* fieldLabel(const char* caption, GtkWidget* field);
// Reads an entry into wiped memory and empties the entry; GTK wipes the
// entry's own buffer when its text is replaced.
SecretBytes takeText(GtkWidget* entry);

}
