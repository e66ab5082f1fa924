/*
 * Declares the GTK side of ShellHost, so that the code running operations depends only on that
 * interface. Queries read the widgets afresh on each call, and the label is the only answer stored
 * here. toggleMaximize is the one method that changes the window.
 */
#pragma once

#include <gtk/gtk.h>
#include <string>
#include <webkit2/webkit2.h>

#include "bridge/native_operations.hpp"

namespace tavro::bridge {

// Answers the native operations' questions from one GTK window and its web
// view. Positions and sizes are physical pixels.
class GtkShellHost final : public ShellHost {
public:
    GtkShellHost(GtkWindow* window, WebKitWebView* webView, std::string label);

    std::vector<std::string> windowLabels() const override;
    std::string windowLabel() const override;
    double scaleFactor() const override;
    Point innerPosition() const override;
    Point outerPosition() const override;
    Size innerSize() const override;
    Size outerSize() const override;
    WindowState state() const override;
    std::string title() const override;
    WindowTheme theme() const override;
    std::optional<MonitorInfo> currentMonitor() const override;
    std::optional<MonitorInfo> primaryMonitor() const override;
    std::optional<MonitorInfo> monitorAt(Point point) const override;
    std::vector<MonitorInfo> monitors() const override;
    Point cursorPosition() const override;
    void toggleMaximize() override;
    Point webviewPosition() const override;
    Size webviewSize() const override;
    std::optional<std::string> directory(StandardDirectory base) const override;
    std::string workingDirectory() const override;

private:
    // The window's scale factor as an integer; scaleFactor gives the same number as a double.
    int scale() const;

    // Both pointers are borrowed: the constructor takes no reference and nothing here releases
    // one, so the window and web view must outlive this object.
    GtkWindow* m_window;
    WebKitWebView* m_webView;
    std::string m_label;
};

} // namespace tavro::bridge
