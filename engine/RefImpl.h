#pragma once
// Reference counting for the engine's objects, and a smart pointer that holds one reference.

#include <soundsystem/audio/AudiereApi.h>

#include <atomic>
#include <cstdint>
#include <utility>

namespace adr {

// Implements ref and unref of an API interface. The count starts at 0; the last unref destroys the
// object. The virtual destructor comes after the interface's own slots, so their order is kept.
template <class Interface> class RefImpl : public Interface {
public:
    void ADR_CALL ref() override { m_refCount.fetch_add(1, std::memory_order_relaxed); }
    void ADR_CALL unref() override {
        if (m_refCount.fetch_sub(1, std::memory_order_acq_rel) == 1)
            delete this;
    }
    std::int32_t refCount() const { return m_refCount.load(std::memory_order_relaxed); }

protected:
    RefImpl() = default;
    virtual ~RefImpl() = default;

private:
    std::atomic<std::int32_t> m_refCount{0};
};

// Holds one reference on an object for as long as it lives.
template <class T> class RefPtr {
public:
    RefPtr() = default;
    RefPtr(T* object) : m_object(object) { // NOLINT: implicit on purpose, like a raw pointer
        if (m_object)
            m_object->ref();
    }
    RefPtr(const RefPtr& other) : RefPtr(other.m_object) {}
    RefPtr(RefPtr&& other) noexcept : m_object(std::exchange(other.m_object, nullptr)) {}
    ~RefPtr() { reset(); }
    RefPtr& operator=(RefPtr other) noexcept {
        std::swap(m_object, other.m_object);
        return *this;
    }
    void reset() {
        if (T* object = std::exchange(m_object, nullptr))
            object->unref();
    }
    T* get() const { return m_object; }
    T* operator->() const { return m_object; }
    T& operator*() const { return *m_object; }
    explicit operator bool() const { return m_object != nullptr; }

private:
    T* m_object = nullptr;
};

} // namespace adr
