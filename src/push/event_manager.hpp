// The in-process event bus: named events with typed payloads, delivered synchronously.
//
// One mutex guards the whole bus and is held while listeners run, so every fire in the process is
// serialised: two messages for one user reach its queue in the order their fires took the lock.
// Listeners run on the firing thread in registration order; a listener's error is logged as
// "event error:" and the next listener still runs. A listener must not fire; an On() made by a
// listener is applied when that fire ends, before MustFire returns.
#pragma once

#include "lib/error.hpp"

#include <atomic>
#include <concepts>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <typeinfo>
#include <unordered_map>
#include <utility>
#include <vector>

namespace qznn::push {

template <class T>
class EventBase;
template <class T>
using Event = EventBase<T>;

// A plain function or lambda that listens to events of T.
template <class F, class T>
concept ListenerOf = requires(F& f, Event<T>& e) {
    { f(e) } -> std::convertible_to<lib::Error>;
};

template <class T>
class Listener {
  public:
    virtual ~Listener() = default;
    // None for success; the bus logs any other error.
    virtual lib::Error Handle(Event<T>& event) = 0;
};

template <class T>
class ListenerFunc final : public Listener<T> {
  public:
    explicit ListenerFunc(std::function<lib::Error(Event<T>&)> f) : f_(std::move(f)) {}
    lib::Error Handle(Event<T>& event) override { return f_(event); }

  private:
    std::function<lib::Error(Event<T>&)> f_;
};

namespace detail {
struct Registration {
    Registration(const std::type_info& t, std::weak_ptr<void> o, bool owned)
        : type_(&t), owner_(std::move(o)), hasOwner_(owned) {}
    virtual ~Registration() = default;
    bool Gone() const { return hasOwner_ && owner_.expired(); }
    const std::type_info& Type() const { return *type_; }

  private:
    const std::type_info* type_;
    std::weak_ptr<void> owner_;
    bool hasOwner_;
};
}  // namespace detail

// One registration, reused for every fire of its name; the listener's view of the fire.
template <class T>
class EventBase final : public detail::Registration {
  public:
    EventBase(std::shared_ptr<Listener<T>> l, std::weak_ptr<void> owner, bool owned)
        : Registration(typeid(T), std::move(owner), owned), listener_(std::move(l)) {}

    const std::string& Name() const { return EventName; }
    // The payload of the fire in progress.
    const T& Data() const { return *data_; }
    void SetData(T payload) {
        own_ = std::move(payload);
        data_ = &*own_;
    }
    Listener<T>& GetListener() { return *listener_; }

    std::string EventName;  // left empty, as nothing reads it

  private:
    friend class EventManager;
    void Bind(const T* payload) {
        own_.reset();
        data_ = payload;
    }
    const T* data_ = nullptr;
    std::optional<T> own_;
    std::shared_ptr<Listener<T>> listener_;
};

class EventManager {
  public:
    EventManager() = default;
    EventManager(const EventManager&) = delete;
    EventManager& operator=(const EventManager&) = delete;

    // Registers a listener under `name`. When `owner` is given, the registration is dropped once
    // the owner is gone, so short-lived subscribers (a user's queue) do not pile up.
    template <class T>
    void On(std::string_view name, std::shared_ptr<Listener<T>> listener, std::weak_ptr<void> owner = {}) {
        bool owned = !owner.expired();
        add(name, std::make_shared<EventBase<T>>(std::move(listener), std::move(owner), owned));
    }
    template <class T, ListenerOf<T> F>
    void On(std::string_view name, F&& f, std::weak_ptr<void> owner = {}) {
        std::shared_ptr<Listener<T>> l = std::make_shared<ListenerFunc<T>>(std::forward<F>(f));
        On<T>(name, std::move(l), std::move(owner));
    }

    template <class T>
    void MustFire(std::string_view name, const T& payload) {
        fire(name, typeid(T), [&payload](detail::Registration& r) -> lib::Error {
            auto& e = static_cast<EventBase<T>&>(r);
            e.Bind(&payload);
            lib::Error err = e.GetListener().Handle(e);
            e.Bind(nullptr);
            return err;
        });
    }

    // Registrations under `name` (tests, diagnostics).
    std::size_t Count(std::string_view name) const;

  private:
    using Call = std::function<lib::Error(detail::Registration&)>;
    using Regs = std::vector<std::shared_ptr<detail::Registration>>;
    struct Hash {
        using is_transparent = void;
        std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
    };

    void add(std::string_view name, std::shared_ptr<detail::Registration> reg);
    void fire(std::string_view name, const std::type_info& type, const Call& call);
    // Whether the calling thread is running this bus's listeners (and so holds locker_).
    bool firingHere() const;

    mutable std::mutex locker_;
    std::unordered_map<std::string, Regs, Hash, std::equal_to<>> eventListMap_;
    // The thread running listeners while a fire holds locker_; none otherwise.
    std::atomic<std::thread::id> firing_{};
    // Registrations made by listeners of the fire in progress; guarded by locker_.
    std::vector<std::pair<std::string, std::shared_ptr<detail::Registration>>> pending_;
};

}  // namespace qznn::push
