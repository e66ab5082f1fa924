/*
 * Makes the labels and the PIN entry for dialogs, and moves typed text out of an entry. Both text
 * labels share one wrapping setup. New widgets carry a floating reference, which the container
 * they are added to takes over.
 */
#include "passkey/gtk/dialog_widgets.hpp"

#include <memory>

namespace tavro::passkey {

namespace {

struct GFree {
    void operator()(char* text) const { g_free(text); }
};

GtkWidget* wrapped(GtkWidget* label)
{
    gtk_label_set_line_wrap(GTK_LABEL(label), TRUE);
    gtk_label_set_max_width_chars(GTK_LABEL(label), 52);
    gtk_label_set_xalign(GTK_LABEL(label), 0);
    return label;
}

}

GtkWidget* wrappedLabel(const std::string& text)
{
    return wrapped(gtk_label_new(text.c_str()));
}

GtkWidget* headingLabel(const std::string& text)
{
    GtkWidget* label = gtk_label_new(nullptr);
    // Escaping keeps a text such as "A & B" from being parsed as markup; GLib allocates the
    // result, hence GFree.
    std::unique_ptr<char, GFree> markup(g_markup_printf_escaped("<b>%s</b>", text.c_str()));
    gtk_label_set_markup(GTK_LABEL(label), markup.get());
    return wrapped(label);
}

GtkWidget* pinEntry()
{
    GtkWidget* entry = gtk_entry_new();
    gtk_entry_set_visibility(GTK_ENTRY(entry), FALSE);
    gtk_entry_set_input_purpose(GTK_ENTRY(entry), GTK_INPUT_PURPOSE_PIN);
    gtk_entry_set_activates_default(GTK_ENTRY(entry), TRUE);
    gtk_widget_set_hexpand(entry, TRUE);
    return entry;
}

GtkWidget* fieldLabel(const char* caption, GtkWidget* field)
{
    GtkWidget* label = gtk_label_new_with_mnemonic(caption);
    gtk_label_set_xalign(GTK_LABEL(label), 0);
    gtk_label_set_mnemonic_widget(GTK_LABEL(label), field);
    // The label's text comes without the mnemonic underscore, so "_PIN" is announced as "PIN".
    atk_object_set_name(gtk_widget_get_accessible(field), gtk_label_get_text(GTK_LABEL(label)));
    return label;
}

SecretBytes takeText(GtkWidget* entry)
{
    // Copied before the entry is emptied, since the returned pointer belongs to the entry.
    SecretBytes text(std::string_view(gtk_entry_get_text(GTK_ENTRY(entry))));
    gtk_entry_set_text(GTK_ENTRY(entry), "");
    return text;
}

}
