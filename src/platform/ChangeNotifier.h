#pragma once

// A minimal observer list: dependants subscribe a callback and are told, on the main thread,
// each time the owner announces a change. Subscriptions end when their token is dropped.

#include <functional>
#include <memory>
#include <vector>

namespace quillmar {

class ChangeNotifier {
public:
    using Callback = std::function<void()>;
    // Keeps the subscription alive; destroying it unsubscribes.
    using Subscription = std::shared_ptr<Callback>;

    [[nodiscard]] Subscription subscribe(Callback callback)
    {
        auto subscription = std::make_shared<Callback>(std::move(callback));
        m_subscribers.push_back(subscription);
        return subscription;
    }

    void notify()
    {
        // Copy first: a callback may subscribe or unsubscribe while we walk the list.
        std::vector<std::shared_ptr<Callback>> live;
        std::erase_if(m_subscribers, [&](const std::weak_ptr<Callback>& weak) {
            auto strong = weak.lock();
            if (!strong)
                return true;
            live.push_back(std::move(strong));
            return false;
        });
        for (auto& callback : live)
            (*callback)();
    }

private:
    std::vector<std::weak_ptr<Callback>> m_subscribers;
};

} // namespace quillmar
