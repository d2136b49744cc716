#pragma once

// Pointers to GObjects. GObjectPtr owns one reference, released on destruction: adopting a
// "transfer full" result takes over its reference; wrapping a borrowed one adds a reference.
// GObjectWeakPtr owns none and reads null once the object is finalized.

#include <utility>

#include <glib-object.h>

namespace quillmar {

template <typename T>
class GObjectPtr {
public:
    GObjectPtr() = default;
    GObjectPtr(std::nullptr_t) { }
    GObjectPtr(const GObjectPtr& other) : m_object(other.m_object) { ref(); }
    GObjectPtr(GObjectPtr&& other) noexcept : m_object(std::exchange(other.m_object, nullptr)) { }
    GObjectPtr& operator=(GObjectPtr other) noexcept
    {
        std::swap(m_object, other.m_object);
        return *this;
    }
    ~GObjectPtr() { unref(); }

    // Takes over a reference the caller already owns (a "transfer full" return value).
    static GObjectPtr adopt(T* object)
    {
        GObjectPtr pointer;
        pointer.m_object = object;
        return pointer;
    }
    // Adds a reference of our own to a borrowed object.
    static GObjectPtr retain(T* object)
    {
        GObjectPtr pointer;
        pointer.m_object = object;
        pointer.ref();
        return pointer;
    }

    T* get() const noexcept { return m_object; }
    T* operator->() const noexcept { return m_object; }
    explicit operator bool() const noexcept { return m_object != nullptr; }
    T* release() noexcept { return std::exchange(m_object, nullptr); }
    void reset() { GObjectPtr().swap(*this); }
    void swap(GObjectPtr& other) noexcept { std::swap(m_object, other.m_object); }

private:
    void ref()
    {
        if (m_object)
            g_object_ref(m_object);
    }
    void unref()
    {
        if (m_object)
            g_object_unref(std::exchange(m_object, nullptr));
    }

    T* m_object = nullptr;
};

// Not copyable or movable: GLib holds the address of the pointer and clears it there.
template <typename T>
class GObjectWeakPtr {
public:
    GObjectWeakPtr() = default;
    explicit GObjectWeakPtr(T* object) { reset(object); }
    ~GObjectWeakPtr() { reset(); }
    GObjectWeakPtr(const GObjectWeakPtr&) = delete;
    GObjectWeakPtr& operator=(const GObjectWeakPtr&) = delete;

    void reset(T* object = nullptr)
    {
        if (object == m_object)
            return;
        if (m_object)
            g_object_remove_weak_pointer(G_OBJECT(m_object), slot());
        m_object = object;
        if (m_object)
            g_object_add_weak_pointer(G_OBJECT(m_object), slot());
    }

    T* get() const noexcept { return m_object; }
    explicit operator bool() const noexcept { return m_object != nullptr; }

private:
    gpointer* slot() noexcept { return reinterpret_cast<gpointer*>(&m_object); }

    T* m_object = nullptr;
};

template <typename T>
GObjectPtr<T> adoptGObject(T* object) { return GObjectPtr<T>::adopt(object); }

} // namespace quillmar
