#pragma once

#include "passkey/core/key_store.hpp"
#include "passkey/core/secret.hpp"

#include <cstdint>
#include <functional>
#include <gtk/gtk.h>
#include <string>
#include <vector>

namespace tavro::passkey {

enum class DialogPurpose {
    Create,
    Get,
};

struct PinDialogContent {
    DialogPurpose purpose = DialogPurpose::Create;
    PinUse pinUse = PinUse::VerifyExisting;
    // The product that asks: only the shell's own page can.
    std::string productName;
    // Create: the account the new passkey is for, by the name the server gave it.
    std::string accountName;
    // Get: one line per passkey that fits; a choice appears when there are several.
    std::vector<std::string> accounts;
    std::uint32_t failedPins = 0;
    // Where this device's passkeys are kept, said in the dialog.
    KeyHome home = KeyHome::PasskeyStore;
    bool erasedBefore = false;
    // The choice between this device (the default) and a USB security key.
    bool offerSecurityKey = false;
};

// The modal dialog over the main window that asks for the PIN (chosen twice
// the first time) and, for a get with several passkeys, which one to use.
// Destroying the object closes the dialog without calling back.
class PinDialog {
public:
    using OnConfirm = std::function<void(SecretBytes pin, std::size_t choice)>;
    using OnCancel = std::function<void()>;
    using OnSecurityKey = std::function<void()>;

    PinDialog(GtkWindow* parent, const PinDialogContent& content, OnConfirm onConfirm, OnCancel onCancel, OnSecurityKey onSecurityKey = {});
    ~PinDialog();
    PinDialog(const PinDialog&) = delete;
    PinDialog& operator=(const PinDialog&) = delete;

    // The PIN is being checked: inputs off, a spinner on.
    void showWorking();

private:
    static void onResponse(GtkDialog* dialog, int response, gpointer self);
    static void onDestroyed(GtkWidget* widget, gpointer self);
    static void onChoice(GtkToggleButton* button, gpointer self);
    void confirm();
    void showError(const std::string& text);

    PinDialogContent m_content;
    OnConfirm m_onConfirm;
    OnCancel m_onCancel;
    OnSecurityKey m_onSecurityKey;
    GtkWidget* m_dialog = nullptr;
    GtkWidget* m_securityKey = nullptr;
    GtkWidget* m_local = nullptr;
    GtkWidget* m_pin = nullptr;
    GtkWidget* m_repeat = nullptr;
    GtkWidget* m_accounts = nullptr;
    GtkWidget* m_error = nullptr;
    GtkWidget* m_working = nullptr;
    GtkWidget* m_spinner = nullptr;
    bool m_answered = false;
    bool m_cancelled = false;
};

}
