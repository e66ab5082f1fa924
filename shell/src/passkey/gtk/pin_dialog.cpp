/*
 * Builds a modal GTK dialog that collects a PIN, and where offered a passkey or a switch to a
 * security key, then hands the answer to callbacks. The constructor lays out every widget and
 * connects the signals; a response then runs onResponse, which goes to confirm or to the cancel
 * callback. A refused PIN keeps the dialog open with an error line, while an accepted one leaves
 * it in its working state until the owner destroys the object. The flags m_answered and
 * m_cancelled let one answer and one cancel through, and a cancel may still follow an answer.
 */
#include "passkey/gtk/pin_dialog.hpp"

#include "passkey/core/key_store.hpp"
#include "passkey/core/pin_rules.hpp"
#include "passkey/gtk/dialog_widgets.hpp"

namespace tavro::passkey {

namespace {

// The caller counts the rows, since some of them appear only in certain cases.
void addRow(GtkGrid* grid, int row, const char* caption, GtkWidget* field)
{
    gtk_grid_attach(grid, fieldLabel(caption, field), 0, row, 1, 1);
    gtk_grid_attach(grid, field, 1, row, 1, 1);
}

}

PinDialog::PinDialog(GtkWindow* parent, const PinDialogContent& content, OnConfirm onConfirm, OnCancel onCancel, OnSecurityKey onSecurityKey)
    : m_content(content)
    , m_onConfirm(std::move(onConfirm))
    , m_onCancel(std::move(onCancel))
    , m_onSecurityKey(std::move(onSecurityKey))
{
    // These are two separate questions: creating a passkey with an existing PIN asks for it once,
    // and only ChooseNew adds the second entry.
    bool create = content.purpose == DialogPurpose::Create;
    bool choosing = content.pinUse == PinUse::ChooseNew;
    // DESTROY_WITH_PARENT lets GTK destroy the dialog without the destructor running; onDestroyed
    // handles that case.
    m_dialog = gtk_dialog_new_with_buttons(create ? "Create a passkey" : "Use a passkey", parent,
        static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT), "_Cancel", GTK_RESPONSE_CANCEL,
        create ? "Cr_eate passkey" : "_Sign in", GTK_RESPONSE_OK, nullptr);
    gtk_window_set_resizable(GTK_WINDOW(m_dialog), FALSE);
    gtk_window_set_position(GTK_WINDOW(m_dialog), GTK_WIN_POS_CENTER_ON_PARENT);
    gtk_dialog_set_default_response(GTK_DIALOG(m_dialog), GTK_RESPONSE_OK);

    GtkWidget* area = gtk_dialog_get_content_area(GTK_DIALOG(m_dialog));
    gtk_container_set_border_width(GTK_CONTAINER(area), 18);
    gtk_box_set_spacing(GTK_BOX(area), 12);

    std::string heading;
    if (create)
        heading = content.productName + " wants to create a passkey for \xe2\x80\x9c" + content.accountName + "\xe2\x80\x9d.";
    else if (content.accounts.size() == 1)
        heading = content.productName + " asks you to sign in with the passkey for \xe2\x80\x9c" + content.accounts.front() + "\xe2\x80\x9d.";
    else
        heading = content.productName + " asks you to sign in with one of your passkeys.";
    gtk_box_pack_start(GTK_BOX(area), headingLabel(heading), FALSE, FALSE, 0);
    // Without both the request and a callback, m_securityKey stays null and confirm goes straight
    // to the PIN. The first radio button of a group starts active, so this device is the default.
    if (content.offerSecurityKey && m_onSecurityKey) {
        GtkWidget* thisDevice = gtk_radio_button_new_with_mnemonic(nullptr, "_This device");
        m_securityKey = gtk_radio_button_new_with_mnemonic_from_widget(GTK_RADIO_BUTTON(thisDevice), "_A security key");
        gtk_box_pack_start(GTK_BOX(area), thisDevice, FALSE, FALSE, 0);
        gtk_box_pack_start(GTK_BOX(area), m_securityKey, FALSE, FALSE, 0);
        g_signal_connect(m_securityKey, "toggled", G_CALLBACK(onChoice), this);
    }
    // What this device's passkeys need; hidden while the security key is chosen.
    m_local = gtk_box_new(GTK_ORIENTATION_VERTICAL, 12);
    gtk_box_pack_start(GTK_BOX(area), m_local, FALSE, FALSE, 0);
    // From here on everything is packed into m_local, so hiding that one box hides the PIN fields,
    // the notes and the error line together.
    area = m_local;
    if (choosing && content.erasedBefore)
        gtk_box_pack_start(GTK_BOX(area), wrappedLabel("The passkeys on this device were erased after 8 wrong PINs."), FALSE, FALSE, 0);
    std::string explanation = choosing ? "Choose a PIN for the passkeys on this device. You will type it whenever one of them is used. "
                                         "It needs at least 6 characters."
                                       : "Type the PIN of the passkeys on this device.";
    gtk_box_pack_start(GTK_BOX(area), wrappedLabel(explanation), FALSE, FALSE, 0);
    const char* home = content.home == KeyHome::SecurityChip ? "They are kept in this computer's security chip."
                                                             : "They are kept in this device's passkey store.";
    gtk_box_pack_start(GTK_BOX(area), wrappedLabel(home), FALSE, FALSE, 0);
    // One failure reads "1 wrong PIN in a row so far", two read "2 wrong PINs in a row so far";
    // zero shows no warning.
    if (!choosing && content.failedPins > 0) {
        std::string warning = std::to_string(content.failedPins) + (content.failedPins == 1 ? " wrong PIN" : " wrong PINs")
            + " in a row so far. After " + std::to_string(maxWrongPins) + " the passkeys on this device are erased.";
        gtk_box_pack_start(GTK_BOX(area), wrappedLabel(warning), FALSE, FALSE, 0);
    }

    GtkWidget* grid = gtk_grid_new();
    gtk_grid_set_row_spacing(GTK_GRID(grid), 8);
    gtk_grid_set_column_spacing(GTK_GRID(grid), 12);
    int row = 0;
    // With a single account the heading already names it and confirm reports choice 0. With two
    // accounts the choice takes row 0 and the PIN row 1.
    if (!create && content.accounts.size() > 1) {
        m_accounts = gtk_combo_box_text_new();
        for (const auto& account : content.accounts)
            gtk_combo_box_text_append_text(GTK_COMBO_BOX_TEXT(m_accounts), account.c_str());
        // Lines are appended in the order of content.accounts, so the active index is also the
        // index into that list.
        gtk_combo_box_set_active(GTK_COMBO_BOX(m_accounts), 0);
        addRow(GTK_GRID(grid), row++, "Pass_key", m_accounts);
    }
    m_pin = pinEntry();
    addRow(GTK_GRID(grid), row++, "_PIN", m_pin);
    if (choosing) {
        m_repeat = pinEntry();
        addRow(GTK_GRID(grid), row++, "_Repeat PIN", m_repeat);
    }
    gtk_box_pack_start(GTK_BOX(area), grid, FALSE, FALSE, 0);

    m_error = wrappedLabel("");
    gtk_style_context_add_class(gtk_widget_get_style_context(m_error), "error");
    // Without this the show_all below would reveal the error line before there is an error.
    gtk_widget_set_no_show_all(m_error, TRUE);
    gtk_box_pack_start(GTK_BOX(area), m_error, FALSE, FALSE, 0);

    m_working = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 8);
    m_spinner = gtk_spinner_new();
    gtk_box_pack_start(GTK_BOX(m_working), m_spinner, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(m_working), gtk_label_new("Checking the PIN\xe2\x80\xa6"), FALSE, FALSE, 0);
    gtk_widget_set_no_show_all(m_working, TRUE);
    gtk_box_pack_start(GTK_BOX(area), m_working, FALSE, FALSE, 0);

    // Both handlers get this object as their data, which is what the destructor uses to find and
    // disconnect them.
    g_signal_connect(m_dialog, "response", G_CALLBACK(onResponse), this);
    g_signal_connect(m_dialog, "destroy", G_CALLBACK(onDestroyed), this);
    gtk_widget_show_all(m_dialog);
    gtk_widget_grab_focus(m_pin);
    gtk_window_present(GTK_WINDOW(m_dialog));
}

PinDialog::~PinDialog()
{
    // The pointer is null when GTK has already destroyed the dialog. Otherwise the handlers must
    // go first, or destroying the widget would run onDestroyed and report a cancel.
    if (m_dialog) {
        g_signal_handlers_disconnect_by_data(m_dialog, this);
        gtk_widget_destroy(m_dialog);
    }
}

void PinDialog::showWorking()
{
    if (!m_dialog)
        return;
    gtk_widget_hide(m_error);
    // The repeat entry and the account list exist only in some dialogs, hence the null check.
    for (GtkWidget* widget : { m_pin, m_repeat, m_accounts }) {
        if (widget)
            gtk_widget_set_sensitive(widget, FALSE);
    }
    // Only the confirming button is turned off; Cancel keeps working while the PIN is checked.
    gtk_dialog_set_response_sensitive(GTK_DIALOG(m_dialog), GTK_RESPONSE_OK, FALSE);
    // The row is left out of the dialog's show_all, so it is shown piece by piece.
    gtk_widget_show(m_working);
    gtk_container_foreach(GTK_CONTAINER(m_working), [](GtkWidget* child, gpointer) { gtk_widget_show(child); }, nullptr);
    gtk_spinner_start(GTK_SPINNER(m_spinner));
}

// The text stays until another error replaces it or showWorking hides it.
void PinDialog::showError(const std::string& text)
{
    gtk_label_set_text(GTK_LABEL(m_error), text.c_str());
    gtk_widget_show(m_error);
}

void PinDialog::confirm()
{
    // A second OK, or one after a cancel, is ignored.
    if (m_answered || m_cancelled)
        return;
    if (m_securityKey && gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(m_securityKey))) {
        // The security key's own dialog takes over; this one may be deleted by the callback.
        m_answered = true;
        m_onSecurityKey();
        return;
    }
    // GTK reports -1 when no line is active, which becomes 0; the third line gives 2.
    std::size_t choice = m_accounts ? static_cast<std::size_t>(std::max(0, gtk_combo_box_get_active(GTK_COMBO_BOX(m_accounts)))) : 0;
    SecretBytes pin = takeText(m_pin);
    // The repeat entry exists only when a new PIN is chosen, so its presence selects the check. A
    // problem returns before m_answered is set, so the user can correct the PIN and confirm again.
    if (m_repeat) {
        SecretBytes repeated = takeText(m_repeat);
        if (auto problem = checkNewPin(pin.view(), repeated.view())) {
            showError(*problem);
            gtk_widget_grab_focus(m_pin);
            return;
        }
    } else if (auto problem = checkTypedPin(pin.view())) {
        showError(*problem);
        gtk_widget_grab_focus(m_pin);
        return;
    }
    // The flag and the working state are set before the callback, so nothing here needs the object
    // once the callback has run.
    m_answered = true;
    showWorking();
    m_onConfirm(std::move(pin), choice);
}

void PinDialog::onResponse(GtkDialog*, int response, gpointer self)
{
    auto* dialog = static_cast<PinDialog*>(self);
    if (response == GTK_RESPONSE_OK) {
        dialog->confirm();
        return;
    }
    // Cancel, Escape or the window's close button; also while the PIN is
    // being checked, which then ends the call too. The callback may delete
    // this object, so nothing here touches it afterwards.
    if (dialog->m_cancelled)
        return;
    // Set before the callback: closing the window first sends a response and then destroys the
    // dialog, and onDestroyed must not report the same cancel again.
    dialog->m_cancelled = true;
    dialog->m_onCancel();
}

// The signal fires when the button is switched on and when it is switched off, so the state is
// read from the button.
void PinDialog::onChoice(GtkToggleButton* button, gpointer self)
{
    auto* dialog = static_cast<PinDialog*>(self);
    gtk_widget_set_visible(dialog->m_local, !gtk_toggle_button_get_active(button));
}

// Runs when the dialog goes away other than through the destructor, for example with its parent
// window. Clearing m_dialog first keeps the destructor and showWorking off the dead widget; the
// cancel callback comes last.
void PinDialog::onDestroyed(GtkWidget*, gpointer self)
{
    auto* dialog = static_cast<PinDialog*>(self);
    dialog->m_dialog = nullptr;
    if (!dialog->m_cancelled) {
        dialog->m_cancelled = true;
        dialog->m_onCancel();
    }
}

}
