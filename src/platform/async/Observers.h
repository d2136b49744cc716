#pragma once

// An observer list whose callbacks receive arguments (none for ChangeNotifier): subscriptions end
// when their token is dropped, and callbacks may subscribe or unsubscribe while being told.

#include <functional>
#include <memory>
#include <vector>

namespace quillmar {

template <typename... Args>
class Observers {
public:
    using Callback = std::function<void(Args...)>;
    using Subscription = std::shared_ptr<Callback>;

    [[nodiscard]] Subscription subscribe(Callback callback)
    {
        auto subscription = std::make_shared<Callback>(std::move(callback));
        m_subscribers.push_back(subscription);
        return subscription;
    }

    void notify(Args... args)
    {
        if (m_subscribers.empty())
            return;
        std::vector<std::shared_ptr<Callback>> live;
        std::erase_if(m_subscribers, [&](const std::weak_ptr<Callback>& weak) {
            auto strong = weak.lock();
            if (!strong)
                return true;
            live.push_back(std::move(strong));
            return false;
        });
        for (auto& callback : live)
            (*callback)(args...);
    }

private:
    std::vector<std::weak_ptr<Callback>> m_subscribers;
};

} // namespace quillmar
