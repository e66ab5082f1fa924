#pragma once

#include <gtk/gtk.h>
#include <map>
#include <string>

namespace tavro {

// The open windows by label. The shell ends when it becomes empty.
class WindowRegistry {
public:
    bool contains(const std::string& label) const { return m_windows.contains(label); }
    // False when the label is already taken.
    bool add(const std::string& label, GtkWindow* window) { return m_windows.emplace(label, window).second; }
    void remove(const std::string& label) { m_windows.erase(label); }
    bool empty() const { return m_windows.empty(); }
    GtkWindow* find(const std::string& label) const
    {
        auto it = m_windows.find(label);
        return it == m_windows.end() ? nullptr : it->second;
    }

private:
    std::map<std::string, GtkWindow*> m_windows;
};

} // namespace tavro
