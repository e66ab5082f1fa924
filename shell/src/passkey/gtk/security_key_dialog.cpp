/*
 * Keeps one modal window open through the steps of a security key ceremony and swaps its content
 * between a waiting row and a PIN form. The owner switches between them as the ceremony moves on,
 * in any order; these calls do nothing once the window is gone. OK leads to confirm, which checks
 * the text by the rules for a new or an existing PIN and passes it to the owner, who is expected
 * to switch back to the waiting row. Any other response, or the window's destruction, reports a
 * cancel at most once.
 */
#include "passkey/gtk/security_key_dialog.hpp"

#include "passkey/core/pin_rules.hpp"
#include "passkey/gtk/dialog_widgets.hpp"

namespace tavro::passkey {

SecurityKeyDialog::SecurityKeyDialog(GtkWindow* parent, const std::string& heading, OnPin onPin, OnCancel onCancel)
    : m_onPin(std::move(onPin))
    , m_onCancel(std::move(onCancel))
{
    m_dialog = gtk_dialog_new_with_buttons("Security key", parent, static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
        "_Cancel", GTK_RESPONSE_CANCEL, "C_ontinue", GTK_RESPONSE_OK, nullptr);
    gtk_window_set_resizable(GTK_WINDOW(m_dialog), FALSE);
    gtk_window_set_position(GTK_WINDOW(m_dialog), GTK_WIN_POS_CENTER_ON_PARENT);
    gtk_dialog_set_default_response(GTK_DIALOG(m_dialog), GTK_RESPONSE_OK);

    GtkWidget* area = gtk_dialog_get_content_area(GTK_DIALOG(m_dialog));
    gtk_container_set_border_width(GTK_CONTAINER(area), 18);
    gtk_box_set_spacing(GTK_BOX(area), 12);

    gtk_box_pack_start(GTK_BOX(area), headingLabel(heading), FALSE, FALSE, 0);

    m_waiting = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 8);
    m_spinner = gtk_spinner_new();
    // Created empty, like the explanation and error labels below; the texts are filled in when a
    // step is shown.
    m_waitingLabel = wrappedLabel("");
    gtk_box_pack_start(GTK_BOX(m_waiting), m_spinner, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(m_waiting), m_waitingLabel, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(area), m_waiting, FALSE, FALSE, 0);

    m_pinBox = gtk_box_new(GTK_ORIENTATION_VERTICAL, 8);
    m_explanation = wrappedLabel("");
    gtk_box_pack_start(GTK_BOX(m_pinBox), m_explanation, FALSE, FALSE, 0);
    GtkWidget* grid = gtk_grid_new();
    gtk_grid_set_row_spacing(GTK_GRID(grid), 8);
    gtk_grid_set_column_spacing(GTK_GRID(grid), 12);
    m_pin = pinEntry();
    gtk_grid_attach(GTK_GRID(grid), fieldLabel("Security key _PIN", m_pin), 0, 0, 1, 1);
    gtk_grid_attach(GTK_GRID(grid), m_pin, 1, 0, 1, 1);
    m_repeat = pinEntry();
    m_repeatLabel = fieldLabel("_Repeat PIN", m_repeat);
    gtk_grid_attach(GTK_GRID(grid), m_repeatLabel, 0, 1, 1, 1);
    gtk_grid_attach(GTK_GRID(grid), m_repeat, 1, 1, 1, 1);
    gtk_box_pack_start(GTK_BOX(m_pinBox), grid, FALSE, FALSE, 0);
    m_error = wrappedLabel("");
    gtk_style_context_add_class(gtk_widget_get_style_context(m_error), "error");
    gtk_box_pack_start(GTK_BOX(m_pinBox), m_error, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(area), m_pinBox, FALSE, FALSE, 0);

    g_signal_connect(m_dialog, "response", G_CALLBACK(onResponse), this);
    g_signal_connect(m_dialog, "destroy", G_CALLBACK(onDestroyed), this);
    // Shows the contents but not yet the window. showWaiting then hides the PIN form, so the
    // window first appears with only the waiting row.
    gtk_widget_show_all(area);
    showWaiting("Insert your security key and touch it");
    gtk_widget_show(m_dialog);
    gtk_window_present(GTK_WINDOW(m_dialog));
}

SecurityKeyDialog::~SecurityKeyDialog()
{
    if (m_dialog) {
        // Without this, destroying the window would run onDestroyed and report a cancel while the
        // object is being deleted.
        g_signal_handlers_disconnect_by_data(m_dialog, this);
        gtk_widget_destroy(m_dialog);
    }
}

// Expects m_waiting or m_pinBox; any other widget would hide both. OK can be pressed only while
// the PIN form is visible.
void SecurityKeyDialog::showOnly(GtkWidget* visible)
{
    gtk_widget_set_visible(m_waiting, visible == m_waiting);
    gtk_widget_set_visible(m_pinBox, visible == m_pinBox);
    gtk_dialog_set_response_sensitive(GTK_DIALOG(m_dialog), GTK_RESPONSE_OK, visible == m_pinBox);
}

// No value empties the label and hides it, so a message from an earlier try does not stay beside
// the next question.
void SecurityKeyDialog::setError(const std::optional<std::string>& error)
{
    gtk_label_set_text(GTK_LABEL(m_error), error.value_or("").c_str());
    gtk_widget_set_visible(m_error, error.has_value());
}

// Leaves the error text alone, since hiding the PIN form hides it too and the next question sets
// it anew.
void SecurityKeyDialog::showWaiting(const std::string& text)
{
    if (!m_dialog)
        return;
    gtk_label_set_text(GTK_LABEL(m_waitingLabel), text.c_str());
    // The title names the step, for the window list and screen readers alike.
    gtk_window_set_title(GTK_WINDOW(m_dialog), "Security key");
    showOnly(m_waiting);
    gtk_spinner_start(GTK_SPINNER(m_spinner));
    // Cancel keeps the keyboard focus, so Escape and Enter both cancel.
    gtk_widget_grab_focus(gtk_dialog_get_widget_for_response(GTK_DIALOG(m_dialog), GTK_RESPONSE_CANCEL));
}

// The error line also carries plain notes: after the first touch it can say how many tries are
// left, before any PIN was wrong.
void SecurityKeyDialog::askPin(const std::optional<std::string>& error)
{
    if (!m_dialog)
        return;
    // Makes confirm check the text as an existing PIN and ignore the repeat field, which is hidden
    // below.
    m_choosing = false;
    gtk_window_set_title(GTK_WINDOW(m_dialog), "Security key PIN");
    gtk_label_set_text(GTK_LABEL(m_explanation), "Type the PIN of your security key.");
    gtk_widget_hide(m_repeatLabel);
    gtk_widget_hide(m_repeat);
    setError(error);
    showOnly(m_pinBox);
    gtk_spinner_stop(GTK_SPINNER(m_spinner));
    gtk_widget_grab_focus(m_pin);
}

// Unlike askPin, the caller gives the explanation. The error is empty at the first question and
// holds the reason when the key has refused a chosen PIN.
void SecurityKeyDialog::askNewPin(const std::string& explanation, const std::optional<std::string>& error)
{
    if (!m_dialog)
        return;
    m_choosing = true;
    gtk_window_set_title(GTK_WINDOW(m_dialog), "New security key PIN");
    gtk_label_set_text(GTK_LABEL(m_explanation), explanation.c_str());
    gtk_widget_show(m_repeatLabel);
    gtk_widget_show(m_repeat);
    setError(error);
    showOnly(m_pinBox);
    gtk_spinner_stop(GTK_SPINNER(m_spinner));
    gtk_widget_grab_focus(m_pin);
}

void SecurityKeyDialog::confirm()
{
    // showOnly sets the visibility tested here, so an OK that arrives while a step is running
    // sends no PIN.
    if (m_cancelled || !gtk_widget_get_visible(m_pinBox))
        return;
    SecretBytes pin = takeText(m_pin);
    SecretBytes repeated = takeText(m_repeat);
    // The repeated text counts only when a PIN is being chosen; for an existing PIN it is read but
    // not compared.
    auto problem = m_choosing ? checkNewKeyPin(pin.view(), repeated.view()) : checkTypedKeyPin(pin.view());
    // A refused PIN stays in the dialog: the form remains open with the problem shown, and the
    // owner is not told.
    if (problem) {
        setError(*problem);
        gtk_widget_grab_focus(m_pin);
        return;
    }
    // No flag marks the PIN as sent. The ceremony's handler calls showWaiting, which hides the
    // form, and that makes a second OK return at the top.
    m_onPin(std::move(pin));
}

void SecurityKeyDialog::onResponse(GtkDialog*, int response, gpointer self)
{
    auto* dialog = static_cast<SecurityKeyDialog*>(self);
    if (response == GTK_RESPONSE_OK) {
        dialog->confirm();
        return;
    }
    // Cancel, Escape or the window's close button. The callback may delete
    // this object, so nothing here touches it afterwards.
    if (dialog->m_cancelled)
        return;
    dialog->m_cancelled = true;
    dialog->m_onCancel();
}

// The pointer is cleared before the callback, so that the destructor, if the callback leads to it,
// skips the dead widget, and later calls to show a step return early.
void SecurityKeyDialog::onDestroyed(GtkWidget*, gpointer self)
{
    auto* dialog = static_cast<SecurityKeyDialog*>(self);
    dialog->m_dialog = nullptr;
    if (!dialog->m_cancelled) {
        dialog->m_cancelled = true;
        dialog->m_onCancel();
    }
}

}
