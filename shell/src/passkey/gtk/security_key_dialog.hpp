#pragma once

#include "passkey/core/secret.hpp"

#include <functional>
#include <gtk/gtk.h>
#include <optional>
#include <string>

namespace tavro::passkey {

// The dialog of a ceremony with a USB security key, over the main window.
// It shows one step at a time: waiting for a touch, the key's PIN, a new PIN
// for a key that has none, or the key at work. Destroying the object closes
// the dialog without calling back.
class SecurityKeyDialog {
public:
    using OnPin = std::function<void(SecretBytes pin)>;
    using OnCancel = std::function<void()>;

    // heading: what the product asks for, e.g. "Tavro Finance asks you to sign in with your security key."
    SecurityKeyDialog(GtkWindow* parent, const std::string& heading, OnPin onPin, OnCancel onCancel);
    ~SecurityKeyDialog();
    SecurityKeyDialog(const SecurityKeyDialog&) = delete;
    SecurityKeyDialog& operator=(const SecurityKeyDialog&) = delete;

    // A spinner and the text, e.g. "Insert your security key and touch it".
    void showWaiting(const std::string& text);
    // The "Security key PIN" field; error is the line under it (wrong PIN, tries left).
    void askPin(const std::optional<std::string>& error);
    // Two fields for the key's first PIN, with why it is needed.
    void askNewPin(const std::string& explanation, const std::optional<std::string>& error);

private:
    static void onResponse(GtkDialog* dialog, int response, gpointer self);
    static void onDestroyed(GtkWidget* widget, gpointer self);
    void confirm();
    void showOnly(GtkWidget* visible);
    void setError(const std::optional<std::string>& error);

    OnPin m_onPin;
    OnCancel m_onCancel;
    GtkWidget* m_dialog = nullptr;
    GtkWidget* m_waiting = nullptr;
    GtkWidget* m_waitingLabel = nullptr;
    GtkWidget* m_spinner = nullptr;
    GtkWidget* m_pinBox = nullptr;
    GtkWidget* m_explanation = nullptr;
    GtkWidget* m_pin = nullptr;
    GtkWidget* m_repeatLabel = nullptr;
    GtkWidget* m_repeat = nullptr;
    GtkWidget* m_error = nullptr;
    bool m_choosing = false;
    bool m_cancelled = false;
};

}
