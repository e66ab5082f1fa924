#pragma once

#include "passkey/core/authenticator.hpp"
#include "passkey/gtk/pin_dialog.hpp"
#include "passkey/keyring/secret_service_vault.hpp"
#include "passkey/requests/request_reader.hpp"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <webkit2/webkit2.h>

namespace tavro::passkey {

// The script world of the relay, the only one the shell talks with.
inline constexpr const char* relayWorld = "tavro-passkey";

// Carries out the page's passkey calls for one web view: checks who asks,
// plans the ceremony, asks for the PIN in a dialog over the window, and runs
// the key store work on a worker thread. At most one ceremony is open; it
// ends exactly once, by its result, the user's cancel, its time-out or the
// page's abort.
class PasskeyService {
public:
    PasskeyService(WebKitWebView* webView, GtkWindow* window, std::string productName, std::filesystem::path storePath,
        KdfCost cost = KdfCost::standard());
    ~PasskeyService();
    PasskeyService(const PasskeyService&) = delete;
    PasskeyService& operator=(const PasskeyService&) = delete;

    // A message from the relay, answered before this returns: at once with
    // its result, or with null when a ceremony starts and its result follows
    // later (see deliver). Returns false, leaving the reply unanswered, when
    // the page that sent it is not the app page or the message is not the
    // relay's.
    bool handleMessage(JSCValue* message, WebKitScriptMessageReply* reply);

    // The web view starts loading another page: an open ceremony belongs to
    // the page that is going away, so its dialog closes.
    void pageLeft();

private:
    struct Ceremony;
    struct StoreRead;
    struct Job;

    bool pageIsTheApp() const;
    // Starts a ceremony; returns the page's answer when it cannot start.
    std::optional<std::string> start(std::int64_t id, const std::string& document, std::variant<CreateRequest, GetRequest> request);
    // Hands a ceremony's result to the relay of the document that asked.
    void deliver(const std::string& document, const std::string& replyJson);
    void planCeremony(const std::shared_ptr<Ceremony>& ceremony, std::variant<CreateRequest, GetRequest> request,
        const std::variant<StoreView, StoreFailure>& inspected);
    static void readStore(GTask* task, gpointer source, gpointer data, GCancellable* cancellable);
    static void storeRead(GObject* source, GAsyncResult* result, gpointer data);
    void cancel(std::int64_t id);
    void confirmed(const std::shared_ptr<Ceremony>& ceremony, SecretBytes pin, std::size_t choice);
    // Hands the ceremony to a USB security key (chosen in the dialog, or the only authenticator allowed).
    void startSecurityKey(const std::shared_ptr<Ceremony>& ceremony);
    template<typename Owned>
    static void closeLater(std::unique_ptr<Owned> owned);
    void endEarly(const std::shared_ptr<Ceremony>& ceremony, const ClientError& error);
    void finish(const std::shared_ptr<Ceremony>& ceremony, const std::string& replyJson);
    static void runJob(GTask* task, gpointer source, gpointer data, GCancellable* cancellable);
    static void jobDone(GObject* source, GAsyncResult* result, gpointer data);
    static gboolean timedOut(gpointer data);

    WebKitWebView* m_webView;
    GtkWindow* m_window;
    std::string m_productName;
    std::filesystem::path m_storePath;
    KdfCost m_cost;
    std::shared_ptr<DeviceSecretVault> m_vault;
    std::shared_ptr<SecurityChip> m_chip;
    std::shared_ptr<Ceremony> m_current;
};

// Where the key store lives: the user's data directory for the application.
std::filesystem::path keyStorePath(const std::string& applicationIdentifier);

// True when a page address belongs to the shell's own origin.
bool isAppPageAddress(std::string_view uri);

}
