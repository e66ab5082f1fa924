#pragma once

#include <glib-object.h>
#include <memory>
#include <utility>

namespace tavro {

// Holds one reference to a GObject. `adopt` takes over a reference the
// caller already owns (a transfer-full return); `retain` adds one.
template<typename T>
class GRef {
public:
    GRef() = default;
    GRef(const GRef& other) : m_ptr(other.m_ptr)
    {
        if (m_ptr)
            g_object_ref(m_ptr);
    }
    GRef(GRef&& other) noexcept : m_ptr(std::exchange(other.m_ptr, nullptr)) {}
    GRef& operator=(GRef other) noexcept
    {
        std::swap(m_ptr, other.m_ptr);
        return *this;
    }
    ~GRef()
    {
        if (m_ptr)
            g_object_unref(m_ptr);
    }

    static GRef adopt(T* ptr)
    {
        GRef ref;
        ref.m_ptr = ptr;
        return ref;
    }
    static GRef retain(T* ptr)
    {
        if (ptr)
            g_object_ref(ptr);
        return adopt(ptr);
    }

    T* get() const { return m_ptr; }
    T* release() { return std::exchange(m_ptr, nullptr); }
    explicit operator bool() const { return m_ptr != nullptr; }

private:
    T* m_ptr = nullptr;
};

struct GFreeDeleter {
    void operator()(void* ptr) const { g_free(ptr); }
};
struct GErrorDeleter {
    void operator()(GError* error) const { g_error_free(error); }
};
struct GBytesDeleter {
    void operator()(GBytes* bytes) const { g_bytes_unref(bytes); }
};

using GCharPtr = std::unique_ptr<char, GFreeDeleter>;
using GErrorPtr = std::unique_ptr<GError, GErrorDeleter>;
using GBytesPtr = std::unique_ptr<GBytes, GBytesDeleter>;

// Hands a `GError**` to a C call and stores what it set:
//   GErrorPtr error; call(..., GErrorOut(error));
class GErrorOut {
public:
    explicit GErrorOut(GErrorPtr& target) : m_target(target) {}
    GErrorOut(const GErrorOut&) = delete;
    GErrorOut& operator=(const GErrorOut&) = delete;
    ~GErrorOut() { m_target.reset(m_error); }
    operator GError**() { return &m_error; }

private:
    GErrorPtr& m_target;
    GError* m_error = nullptr;
};

} // namespace tavro
